// Device commands through libplxm.so against the scanner simulator:
// pass-through requests, LEDs and scan mode, start and stop, device
// information, the user store, the decode slot and the presence test.
#include "test_support/api_link.h"

namespace {

using apitest::Bytes;
using apitest::in_order;
using apitest::ms_since;

class DeviceCommands : public apitest::LinkSuite {};

using PassThrough = ResultCode (*)(const unsigned char *, int, unsigned char *, unsigned int, int *);

// Each case lists the command as the caller gives it, the frame expected on the wire with its kind
// byte in front, and the reply the caller should see. Each function is then called with ample
// room, with limited room and with no output at all.
TEST_F(DeviceCommands, PassThroughPutsTheKindInFrontAndHandsTheReplyBackWithoutIt)
{
    // The model looks replies up by the command without its kind byte: x 01 is answered with 3 x
    // 01 42, of which the caller gets the last three bytes.
    sim_->with_model([](sim::ScannerModel &m) { m.control_replies[Bytes{'x', 0x01}] = Bytes{'3', 'x', 0x01, 0x42}; });
    struct Case {
        const char *name;
        PassThrough fn;
        Bytes cmd;
        Bytes wire;
        Bytes reply;
    };
    const Case cases[] = {
        {"SetupRead", PLXM_SetupRead, {0x01, 0x85}, {'#', 0x01, 0x85}, {0x01, 0x85, 0x12, 0x34}},
        {"SetupWrite", PLXM_SetupWrite, {'b', 'A', 0x07}, {'!', 'b', 'A', 0x07}, {'b', 'A', 0x00, 0x00}},
        {"StatusRead",
         PLXM_StatusRead,
         {0x02, 0xC1},
         {'C', 0x02, 0xC1},
         [] {
             // The fourth byte is the text's length: STATUS-TEXT has 11 characters, so the whole
             // reply is 15 bytes.
             Bytes r{0x02, 0xC1, 0x00, 11};
             auto t = sim::text("STATUS-TEXT");
             r.insert(r.end(), t.begin(), t.end());
             return r;
         }()},
        {"ControlCmd", PLXM_ControlCmd, {'x', 0x01}, {'2', 'x', 0x01}, {'x', 0x01, 0x42}},
    };
    for (const Case &c : cases) {
        // Without this, wire() would still hold the previous case's three requests and the
        // comparison with a single frame would fail.
        sim_->clear_records();
        unsigned char reply[64] = {0};
        // Starts at -1 so that a call which never stores the length is noticed.
        int length = -1;
        EXPECT_EQ(c.fn(c.cmd.data(), int(c.cmd.size()), reply, sizeof reply, &length), PLXM_SUCCESS) << c.name;
        EXPECT_EQ(wire(), std::vector<Bytes>{c.wire}) << c.name;
        ASSERT_EQ(length, int(c.reply.size())) << c.name;
        EXPECT_EQ(Bytes(reply, reply + length), c.reply) << c.name;

        // A short capacity takes the front of the reply; no output at all is
        // fine. (A control command reads only capacity + 1 reply bytes and
        // would leave the rest in the line: it gets exactly its reply's room.)
        int room = c.fn == PLXM_ControlCmd ? int(c.reply.size()) : 2;
        length = -1;
        // Clears the first call's reply, so a byte written past the room can show up at
        // reply[room]. For SetupRead that would be 0x12, the third reply byte.
        memset(reply, 0, sizeof reply);
        EXPECT_EQ(c.fn(c.cmd.data(), int(c.cmd.size()), reply, unsigned(room), &length), PLXM_SUCCESS) << c.name;
        EXPECT_EQ(length, room) << c.name;
        EXPECT_EQ(Bytes(reply, reply + room), Bytes(c.reply.begin(), c.reply.begin() + room)) << c.name;
        EXPECT_EQ(reply[room], 0) << c.name;
        EXPECT_EQ(c.fn(c.cmd.data(), int(c.cmd.size()), nullptr, 0, nullptr), PLXM_SUCCESS) << c.name;
    }
}

// Checks both sides of the limit: 105 bytes are refused by all four functions, 104 go out. A
// negative size and a null command are refused too, the latter with its own code.
TEST_F(DeviceCommands, PassThroughOfMoreThan104BytesIsRefusedBeforeAnyTraffic)
{
    Bytes cmd(105, 0x11);
    cmd[0] = 0x01;
    cmd[1] = 0x45;
    for (PassThrough fn : {PLXM_SetupRead, PLXM_SetupWrite, PLXM_StatusRead, PLXM_ControlCmd})
        EXPECT_EQ(fn(cmd.data(), 105, nullptr, 0, nullptr), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_SetupRead(cmd.data(), -1, nullptr, 0, nullptr), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_SetupRead(nullptr, 2, nullptr, 0, nullptr), PLXM_PARAM_POINT_NULL);
    // Gives a frame sent by mistake time to reach the simulator before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_->received().size(), 0u);

    // 104 bytes fill the frame exactly.
    EXPECT_EQ(PLXM_SetupWrite(cmd.data(), 104, nullptr, 0, nullptr), PLXM_SUCCESS);
    // The kind byte comes on top of the 104 command bytes, so the frame expected is 105 bytes
    // long.
    Bytes sent{'!'};
    sent.insert(sent.end(), cmd.begin(), cmd.begin() + 104);
    EXPECT_EQ(wire(), std::vector<Bytes>{sent});
    EXPECT_TRUE(in_order(log(), {"PLXM_SetupRead {{{", " PLXM_SetupRead -11(PARAM_INVALID)"}));
}

TEST_F(DeviceCommands, LedsAndScanModeSendTheLowByteOfTheValue)
{
    EXPECT_EQ(PLXM_Led(0x1234), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_LocationLed(-1), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_ScanMode(0x102), PLXM_SUCCESS);
    // 0x1234 leaves as 34, -1 as FF and 0x102 as 02; larger values are cut, not refused.
    EXPECT_EQ(wire(), (std::vector<Bytes>{{'!', 'b', 'A', 0x34}, {'!', 'b', 'B', 0xFF}, {'!', 'a', 'A', 0x02}}));
    EXPECT_TRUE(in_order(log(), {"PLXM_Led {{{\n", " }}} 1(SUCCESS)\n", "PLXM_LocationLed {{{\n", " }}} 1(SUCCESS)\n",
                                 "PLXM_ScanMode {{{\n", " }}} 1(SUCCESS)\n"}));

    // A reply of the wrong kind is passed up as it is, with its exit line.
    sim_->script_next(sim::Action::reply({'$', 'b', 'A', 0x00, 0x00}));
    // The reply echoes b A like the request, yet its kind byte alone is enough for a refusal.
    EXPECT_EQ(PLXM_Led(1), PLXM_ILLEGAL_REPLY);
    EXPECT_NE(log().find("[ERR]  PLXM_Led -7(ILLEGAL_REPLY)\n"), std::string::npos) << log();
}

// Timing separates the two commands: the start must return within 100 ms, while the stop must last
// as long as the simulator delays its reply.
TEST_F(DeviceCommands, StartScanReturnsAtOnceAndStopScanWaitsForItsReply)
{
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_StartScan(), 1);
    EXPECT_LT(ms_since(t0), 100.0);
    // The start does not wait for the scanner, so its request may still be under way. It has to
    // arrive before the next reply is scripted, or it could use up the reply meant for the stop.
    ASSERT_TRUE(sim_->wait_for_requests(1, 1000));

    sim_->script_next(sim::Action::reply({'3', 'u', 0x02, 0x00}).after(300));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_StopScan(), 1);
    // The reply is held back for 300 ms; the 10 ms of slack allow for timer tolerance.
    EXPECT_GE(ms_since(t0), 290.0);
    EXPECT_EQ(wire(), (std::vector<Bytes>{{'2', 'u', 0x01}, {'2', 'u', 0x02}}));
    EXPECT_TRUE(
        in_order(log(), {"PLXM_StartScan {{{\n", " }}} 1(SUCCESS)\n", "PLXM_StopScan {{{\n", " }}} 1(SUCCESS)\n"}));

    // With no-reply control the stop does not wait either.
    ASSERT_EQ(PLXM_SetNumParam(0xFF02, 1), PLXM_SUCCESS);
    // No reply will come at all, so a stop that still waited for one would exceed the 100 ms bound
    // below.
    sim_->script_next(sim::Action::silent());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_StopScan(), 1);
    EXPECT_LT(ms_since(t0), 100.0);
    // The third request after one start and one stop shows that the command is still sent, only
    // not waited for.
    ASSERT_TRUE(sim_->wait_for_requests(3, 1000));
}

TEST_F(DeviceCommands, ReadDecodeTakesDataAndCountsOnlyTheLow16BitsOfTheWait)
{
    sim_->send_raw(sim::text("4006381333931"));
    unsigned char buf[8];
    unsigned int length = 0;
    // Only 5 of the 13 digits fit. The call still succeeds and reports the 5 bytes copied, not the
    // size of the data.
    ASSERT_EQ(PLXM_ReadDecode(30, buf, 5, &length), 1);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "40063");
    // The rest was dropped with the slot; wait 0x10000 counts as 0: two looks.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_ReadDecode(0x10000, buf, sizeof buf, &length), 0) << std::string((char *)buf, length);
    double waited = ms_since(t0);
    // The lower bound shows that a wait of 0 still takes some time, the upper one that the 65536
    // was not taken as the wait.
    EXPECT_GE(waited, 150.0);
    EXPECT_LT(waited, 600.0);
}

// All three frames are checked together, in sending order. The second byte is 0x12 for the first
// arguments 1 and 0x101, and 0x10 for 2, so the high bits of that argument do not matter either.
TEST_F(DeviceCommands, DeviceInformationFrames)
{
    const Bytes data = sim::text("SERIAL-0042");
    EXPECT_EQ(PLXM_WriteDeviceInfo(1, 0xC4, data.data(), unsigned(data.size())), PLXM_SUCCESS);
    // The item 0x3C8 goes out as C8, and a length of 0 gives a frame of just the five header
    // bytes.
    EXPECT_EQ(PLXM_WriteDeviceInfo(2, 0x3C8, data.data(), 0), PLXM_SUCCESS); // low byte of item
    Bytes twenty(20, 'z');
    // Twenty bytes is the longest content accepted; the next test has 21 refused.
    EXPECT_EQ(PLXM_WriteDeviceInfo(0x101, 0xC6, twenty.data(), 20), PLXM_SUCCESS);
    Bytes first{0x16, 0x12, 0xC4, 0x00, 11};
    first.insert(first.end(), data.begin(), data.end());
    Bytes third{0x16, 0x12, 0xC6, 0x00, 20};
    third.insert(third.end(), twenty.begin(), twenty.end());
    EXPECT_EQ(wire(), (std::vector<Bytes>{first, {0x16, 0x10, 0xC8, 0x00, 0x00}, third}));
}

TEST_F(DeviceCommands, DeviceInformationRefusalsAndReplies)
{
    Bytes data(21, 'a');
    struct Bad {
        int item;
        unsigned length;
        const unsigned char *data;
    };
    const Bad bad[] = {{0xC3, 3, data.data()}, {0xC9, 3, data.data()}, {0xC4, 21, data.data()}, {0xC5, 3, nullptr}};
    for (const Bad &b : bad)
        EXPECT_EQ(PLXM_WriteDeviceInfo(0, b.item, b.data, b.length), PLXM_PARAM_INVALID) << b.item << " " << b.length;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_->received().size(), 0u);

    sim_->with_model([](sim::ScannerModel &m) { m.device_info_status = 3; });
    EXPECT_EQ(PLXM_WriteDeviceInfo(0, 0xC5, data.data(), 4), PLXM_BSP_ILLEGAL);
    sim_->script_next(sim::Action::reply({0x17, 0x10, 0xC5, 0x00}));
    EXPECT_EQ(PLXM_WriteDeviceInfo(0, 0xC5, data.data(), 4), PLXM_ILLEGAL_REPLY);
    // A byte behind the five of the reply is not the reply's.
    sim_->script_next(sim::Action::reply({0x17, 0x10, 0xC5, 0x00, 0x00, 0x00}));
    EXPECT_EQ(PLXM_WriteDeviceInfo(0, 0xC5, data.data(), 4), PLXM_SUCCESS);
}

TEST_F(DeviceCommands, UserStoreWritesOf0And2048BytesAndTheirFrames)
{
    // The largest write accepted; 2049 bytes are refused in the next test.
    Bytes data = apitest::ramp(2048);
    EXPECT_EQ(PLXM_WriteUserStore(1, data.data(), 2048), PLXM_SUCCESS);
    EXPECT_EQ(sim_->user_area(1), data);
    // The header carries the area and the size with its high byte first: 2048 is 08 00.
    Bytes frame{'U', 'W', 0x01, 0x08, 0x00};
    frame.insert(frame.end(), data.begin(), data.end());
    // The checksum covers the data only, not the header. The whole frame is 5 + 2048 + 2 = 2055
    // bytes.
    sim::put16(frame, sim::crc16(data));
    EXPECT_EQ(wire(), std::vector<Bytes>{frame});

    sim_->clear_records();
    // A size of 0 permits null data and sends the header without any checksum. It empties area 1,
    // which the write above had filled.
    EXPECT_EQ(PLXM_WriteUserStore(1, nullptr, 0), PLXM_SUCCESS);
    EXPECT_EQ(wire(), std::vector<Bytes>{Bytes({'U', 'W', 0x01, 0x00, 0x00})});
    EXPECT_TRUE(sim_->user_area(1).empty());

    // The scanner's refusal ('V' 'W' a 00 01) is a failure.
    sim_->script_next(sim::Action::reply({'V', 'W', 0x02, 0x00, 0x01}));
    EXPECT_EQ(PLXM_WriteUserStore(2, data.data(), 10), PLXM_FAIL);
}

TEST_F(DeviceCommands, UserStoreRefusalsSendNothing)
{
    Bytes data(2049, 1);
    int length = 7;
    unsigned char buf[16];
    EXPECT_EQ(PLXM_WriteUserStore(0, data.data(), 2049), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_WriteUserStore(0, data.data(), -1), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_WriteUserStore(3, data.data(), 4), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_WriteUserStore(0, nullptr, 4), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_ReadUserStore(3, buf, sizeof buf, &length), PLXM_PARAM_INVALID);
    // A value that would be -1 as a signed number must not slip under the upper limit of the area.
    EXPECT_EQ(PLXM_ReadUserStore(0xFFFFFFFFu, buf, sizeof buf, &length), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_ReadUserStore(0, buf, sizeof buf, nullptr), PLXM_PARAM_POINT_NULL);
    EXPECT_EQ(PLXM_ReadUserStore(0, nullptr, sizeof buf, &length), PLXM_PARAM_POINT_NULL);
    // A refused call leaves the caller's length alone, unlike a failed exchange with the scanner,
    // which sets it to 0.
    EXPECT_EQ(length, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_->received().size(), 0u);
}

TEST_F(DeviceCommands, UserStoreReads)
{
    // Reads go up to at least 4096 bytes, twice the largest write, so the area is filled through
    // the simulator rather than through the library.
    Bytes data = apitest::ramp(4096, 5);
    sim_->set_user_area(2, data);
    std::vector<unsigned char> buf(4096);
    int length = -1;
    EXPECT_EQ(PLXM_ReadUserStore(2, buf.data(), 4096, &length), PLXM_SUCCESS);
    EXPECT_EQ(wire(), std::vector<Bytes>{Bytes({'U', 'R', 0x02})});
    ASSERT_EQ(length, 4096);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), data);

    // Empty area: success and length 0.
    length = 55;
    EXPECT_EQ(PLXM_ReadUserStore(0, buf.data(), 4096, &length), PLXM_SUCCESS);
    EXPECT_EQ(length, 0);

    // A capacity one short: -9, length 0, nothing copied.
    sim_->set_user_area(1, Bytes(100, 0xAB));
    // Wipes the ramp left by the first read. The area now holds 0xAB bytes, so a zero at the front
    // proves that nothing was copied.
    std::fill(buf.begin(), buf.end(), 0);
    length = 55;
    EXPECT_EQ(PLXM_ReadUserStore(1, buf.data(), 99, &length), PLXM_OUT_OF_SIZE);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buf[0], 0);

    // A wrong checksum: -14, nothing copied.
    sim_->with_model([](sim::ScannerModel &m) { m.corrupt_user_crc = true; });
    length = 55;
    // The capacity is ample this time, so only the checksum can cause the failure.
    EXPECT_EQ(PLXM_ReadUserStore(1, buf.data(), 4096, &length), PLXM_CRC_ERROR);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buf[0], 0);
}

// The order of the checks is visible because most replies have several faults. The three-byte body
// never fits the two-byte buffer, yet capacity is reported only once kind, area, size and checksum
// have passed.
TEST_F(DeviceCommands, UserStoreReplyChecksInOrder)
{
    Bytes body = sim::text("abc");
    auto reply_with = [&](Bytes head, Bytes data, int crc_delta) {
        Bytes r = std::move(head);
        r.insert(r.end(), data.begin(), data.end());
        // crc_delta spoils the checksum on purpose; the mask keeps it at 16 bits, so FFFF plus 1
        // becomes 0000.
        sim::put16(r, unsigned(sim::crc16(data) + crc_delta) & 0xFFFF);
        return r;
    };
    struct Case {
        const char *what;
        Bytes reply;
        int result;
    };
    // In "size not L+7" the header claims 4 bytes, which needs 11 in all, but the reply has 5 + 3
    // + 2 = 10. The bad checksum case would also fail on capacity, so its result shows which check
    // comes first.
    const Case cases[] = {
        {"4 bytes", {'V', 'R', 0x00, 0x00}, PLXM_FAIL},
        {"wrong kind", reply_with({'W', 'R', 0x00, 0x00, 3}, body, 0), PLXM_FAIL},
        {"wrong area", reply_with({'V', 'R', 0x01, 0x00, 3}, body, 0), PLXM_FAIL},
        {"size not L+7", reply_with({'V', 'R', 0x00, 0x00, 4}, body, 0), PLXM_ILLEGAL_REPLY},
        {"bad crc before capacity", reply_with({'V', 'R', 0x00, 0x00, 3}, body, 1), PLXM_CRC_ERROR},
        {"capacity", reply_with({'V', 'R', 0x00, 0x00, 3}, body, 0), PLXM_OUT_OF_SIZE},
    };
    for (const Case &c : cases) {
        sim_->script_next(sim::Action::reply(c.reply));
        unsigned char buf[2] = {0, 0};
        int length = 9;
        EXPECT_EQ(PLXM_ReadUserStore(0, buf, 2, &length), c.result) << c.what;
        // Starts at 9 and must be 0 after each failure, so a caller never sees a stale length.
        EXPECT_EQ(length, 0) << c.what;
    }
}

TEST_F(DeviceCommands, UserStoreRoundTrip)
{
    // The bytes 01 to 03 show that the store is binary and not limited to printable text.
    Bytes data = sim::text("user data \x01\x02\x03");
    ASSERT_EQ(PLXM_WriteUserStore(0, data.data(), int(data.size())), PLXM_SUCCESS);
    unsigned char buf[64];
    int length = 0;
    ASSERT_EQ(PLXM_ReadUserStore(0, buf, sizeof buf, &length), PLXM_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + length), data);
}

// The presence test needs no link; the link of the suite is not touched.
TEST_F(DeviceCommands, GetDeviceAsksTheSystemNotTheScanner)
{
    int present = PLXM_GetDevice();
    EXPECT_TRUE(present == 0 || present == 1);
    EXPECT_EQ(sim_->received().size(), 0u);
    // This machine has no scanner of the known USB identities attached.
    EXPECT_EQ(present, 0);
    // The 0 for an absent device is logged as FAIL, although here it is merely the answer to the
    // question.
    EXPECT_TRUE(in_order(log(), {"PLXM_GetDevice {{{\n", " PLXM_GetDevice 0(FAIL)\n"}));
}

// The port list names the simulator's COM port (an entry of the port
// directory) with what it opens, sends nothing, and counts past the room.
TEST_F(DeviceCommands, ListPortsNamesThePortsAndCountsPastTheRoom)
{
    std::vector<PortInfo> ports(64);
    int n = PLXM_ListPorts(ports.data(), int(ports.size()));
    ASSERT_GE(n, 1);
    // Because the count may exceed the room, this must hold before n is used to index the vector.
    ASSERT_LE(n, int(ports.size()));
    const PortInfo *com = nullptr;
    for (int i = 0; i < n; i++) {
        if (ports[size_t(i)].port == sim_->com())
            com = &ports[size_t(i)];
        // Ports come in strictly rising order, which also rules out duplicates. Entries numbered
        // 1100 are exempt from the comparison with their predecessor.
        if (i > 0 && ports[size_t(i)].port != 1100) {
            EXPECT_LT(ports[size_t(i) - 1].port, ports[size_t(i)].port);
        }
    }
    ASSERT_NE(com, nullptr);
    EXPECT_EQ(std::string(com->path), sim_->com_entry());
    EXPECT_EQ(com->known, 0);
    EXPECT_EQ(com->vendor_id, 0);
    EXPECT_STREQ(com->product, "");

    // Less room: the same count, only the room filled.
    std::vector<PortInfo> one(2);
    // A marker behind the room of one entry: it must survive the call, or the list was written too
    // far.
    one[1].port = -77;
    EXPECT_EQ(PLXM_ListPorts(one.data(), 1), n);
    EXPECT_EQ(one[0].port, ports[0].port);
    EXPECT_EQ(one[1].port, -77);
    // Null with a room of 0 is a valid way to ask for the count alone; null with any room is an
    // error.
    EXPECT_EQ(PLXM_ListPorts(nullptr, 0), n);
    EXPECT_EQ(PLXM_ListPorts(nullptr, 1), PLXM_PARAM_POINT_NULL);
    EXPECT_EQ(PLXM_ListPorts(ports.data(), -1), PLXM_PARAM_INVALID);
    EXPECT_EQ(sim_->received().size(), 0u);
}

// Without any open link.
TEST(DeviceWithoutLink, GetDeviceWorksAndCommandsFail)
{
    // Drops a link an earlier test in the same process may have left open.
    PLXM_Close();
    EXPECT_EQ(PLXM_GetDevice(), 0);
    // The scan commands report failure as 0, whereas the other commands here return a negative
    // code.
    EXPECT_EQ(PLXM_StartScan(), 0);
    EXPECT_EQ(PLXM_StopScan(), 0);
    EXPECT_LT(PLXM_Led(1), 0);
    unsigned char buf[8];
    int length = 0;
    EXPECT_LT(PLXM_ReadUserStore(0, buf, sizeof buf, &length), 0);
}

// An unplug makes the scan commands fail with 0 while their exit lines keep
// the command's own code.
class DeviceUnplug : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok());
        sim_.set_env();
        log_dir_ = plxm_test::temp_dir("unplug");
        // Sends the log to a fresh directory, because the test reads the exit lines back from
        // plxmlib.log there. It has to be written before the link is opened.
        plxm_test::write_ini("[LOG]\nlevel=3\nout=2\npath=" + log_dir_ + "\n[PARAM]\nautoconnect=0\n");
    }
    void TearDown() override
    {
        PLXM_Close();
        // Blanks the settings again so that later tests do not inherit this log path.
        plxm_test::write_ini("");
    }
    sim::ScannerSim sim_{11};
    std::string log_dir_;
};

TEST_F(DeviceUnplug, ScanCommandsReduceTheirResultButLogTheirOwnCode)
{
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    sim_.unplug();
    // Leaves time for the loss of the device to take effect before the commands are issued.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(PLXM_StartScan(), 0);
    EXPECT_EQ(PLXM_StopScan(), 0);
    std::string text = plxm_test::read_file(log_dir_ + "/plxmlib.log");
    // The trailing minus is the point of the search: the caller got 0, but the log must show a
    // negative code. Which code it is remains open.
    size_t start = text.find(" PLXM_StartScan -");
    size_t stop = text.find(" PLXM_StopScan -");
    EXPECT_NE(start, std::string::npos) << text;
    EXPECT_NE(stop, std::string::npos) << text;
}

} // namespace
