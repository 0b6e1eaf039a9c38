// The transport table: the forwarding calls, the port-number rules of the
// connect, close and write dispatch, and the device-present query.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/config_record.h"
#include "log/log.h"
#include "sim/scanner_sim.h"
#include "test_support/hid_standin.h"
#include "test_support/log_capture.h"
#include "test_support/scratch.h"
#include "test_support/waits.h"
#include "transport/hid_link.h"
#include "transport/receive_ring.h"
#include "transport/transport_ops.h"

namespace {

using test_support::LogCapture;
using test_support::ms_since;
using test_support::wait_for;

using Bytes = std::vector<unsigned char>;

std::vector<Bytes> g_frames;
int record_frame(const unsigned char *data, int length)
{
    g_frames.emplace_back(data, data + length);
    return 0;
}

// Whether the ring's decode callback is set: a frame pushed with decodep1
// reaches it or not.
bool callback_set()
{
    // Frames of an earlier check would otherwise count as a sign that the callback is still set.
    g_frames.clear();
    g_config.decodep1.store(1);
    const Bytes frame{0x03, 0x00, 0x01, 0x5A};
    PushReceived(frame.data(), 4);
    g_config.decodep1.store(0);
    // Draining up to 16 bytes keeps a frame that no callback took from staying in the ring and
    // showing up in a later read.
    Bytes rest(16);
    ReadRingNow(rest.data(), 16);
    return !g_frames.empty();
}

std::vector<std::string> all_hid_entries()
{
    std::vector<std::string> ids;
    for (int i = 0; i < kHidDevices; ++i) {
        char s[16];
        std::snprintf(s, sizeof s, "%04X:%04X", HidDeviceTable[i].vendor, HidDeviceTable[i].product);
        ids.push_back(s);
    }
    return ids;
}

// entry indexes HidDeviceTable unchecked and must be below kHidDevices. The path is the same for
// each entry, so only the identity tells devices apart.
void add_hid(int entry)
{
    standin_add_device(HidDeviceTable[entry].vendor, HidDeviceTable[entry].product, "/dev/hidraw3");
}

// Counts line ends, so a last line without a newline is not counted.
int count_lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_config.hidonly.store(0);
        g_config.decodep1.store(0);
        standin_reset();
        InstallTransportOps();
    }
    void TearDown() override
    {
        CloseDev();
        g_config.hidonly.store(0);
        g_config.decodep1.store(0);
        standin_reset();
        // Takes out the table that SetUp installed, so no table outlives the test.
        transport_set_current(nullptr);
    }
};

TEST_F(TransportTest, WithoutATableEveryForwardingCallAnswers0)
{
    transport_set_current(nullptr);
    int port = 1100;
    // With a device attached, an answer of 0 and an empty enumeration record come from the missing
    // table, not from a missing device.
    add_hid(1);
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(transport_open(&port, nullptr, 115200, record_frame), 0);
    EXPECT_EQ(transport_close(), 0);
    EXPECT_EQ(transport_write(buf, 4), 0);
    EXPECT_EQ(transport_read(buf, 4, 20), 0);
    EXPECT_EQ(transport_read_raw(buf, 4), 0);
    EXPECT_EQ(transport_offline(), 0);
    EXPECT_EQ(port, 1100);
    EXPECT_TRUE(standin_enumerations().empty());
}

TEST_F(TransportTest, TheTableHoldsTheSixOperationsInSlotOrder)
{
    TransportOps *ops = GetTransportOps();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->OpenDev, &OpenDev);
    EXPECT_EQ(ops->CloseDev, &CloseDev);
    EXPECT_EQ(ops->WriteDev, &WriteDev);
    EXPECT_EQ(ops->ReadDev, &ReadDev);
    EXPECT_EQ(ops->ReadDevRaw, &ReadDevRaw);
    EXPECT_EQ(ops->IsOffline, &IsOffline);
    EXPECT_EQ(GetTransportOps(), ops);

    // Installed, with no link open.
    unsigned char buf[4] = {1, 2, 3, 4};
    // The -1 comes from WriteDev itself; without a table the same call answers 0.
    EXPECT_EQ(transport_write(buf, 4), -1);
    ResetRing();
    PushReceived(buf, 3);
    unsigned char in[4] = {0};
    // The read asks for 4 bytes and gets the 3 that are there.
    EXPECT_EQ(transport_read(in, 4, 20), 3);
    PushReceived(OfflineMarker, 4);
    EXPECT_EQ(transport_offline(), 1);
    // Removes the offline marker, which would otherwise stay in the ring for the next test.
    ResetRing();
}

namespace scripted {
// What the scripted operations were given. Each operation also returns a number of its own, 7 to
// 12, so a call forwarded to the wrong slot shows in its result.
int open_port = 0, write_count = 0, read_timeout = 0, raw_count = 0;
// Writing baud into the port shows in one check that the pointer and the baud rate both came
// through.
int open(int *port, const char *, int baud, ReceiveCallback)
{
    open_port = *port;
    *port = baud;
    return 7;
}
int close() { return 8; }
int write(const unsigned char *, int count)
{
    write_count = count;
    return 9;
}
int read(unsigned char *, int, int timeout)
{
    read_timeout = timeout;
    return 10;
}
int read_raw(unsigned char *, int count)
{
    raw_count = count;
    return 11;
}
int offline() { return 12; }
// The initialiser goes by position, so the first six must keep the slot order. The four null slots
// are not called by this test.
const TransportOps table = {open, close, write, read, read_raw, offline, nullptr, nullptr, nullptr, nullptr};
} // namespace scripted

TEST_F(TransportTest, ForwardingCallsPassArgumentsAndResultsUnchanged)
{
    transport_set_current(&scripted::table);
    // May stay uninitialised, since no scripted operation touches the buffer.
    unsigned char buf[4];
    int port = 33;
    EXPECT_EQ(transport_open(&port, "x", 9600, nullptr), 7);
    EXPECT_EQ(scripted::open_port, 33);
    EXPECT_EQ(port, 9600);
    EXPECT_EQ(transport_close(), 8);
    EXPECT_EQ(transport_write(buf, 3), 9);
    EXPECT_EQ(scripted::write_count, 3);
    EXPECT_EQ(transport_read(buf, 4, 6000), 10);
    EXPECT_EQ(scripted::read_timeout, 6000);
    EXPECT_EQ(transport_read_raw(buf, 2), 11);
    EXPECT_EQ(scripted::raw_count, 2);
    EXPECT_EQ(transport_offline(), 12);
}

TEST_F(TransportTest, PortsAbove1100OpenNothingButSetTheCallback)
{
    add_hid(1);
    int port = 1200;
    EXPECT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 0);
    EXPECT_EQ(port, 1200);
    EXPECT_TRUE(standin_enumerations().empty());
    EXPECT_EQ(transport_kind(), kTransportNone);
    // The open answered 0 and still installed the callback, so a 0 does not mean that nothing
    // changed.
    EXPECT_TRUE(callback_set());
}

// With hidonly at 0 the ports 1100, -1 and -5 lead to HID. With hidonly at 1 so do 5 and -10,
// which otherwise mean a COM port and the USB serial search: port 5 goes in and 1100 comes back.
TEST_F(TransportTest, HidPortsOpenTheHidDeviceAndReport1100)
{
    struct Case {
        int port;
        int hidonly;
    } cases[] = {{1100, 0}, {-1, 0}, {-5, 0}, {5, 1}, {-10, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + " hidonly " + std::to_string(c.hidonly));
        // Clears the records of the case before, so that one write and one close are the exact
        // counts below.
        standin_reset();
        add_hid(1);
        g_config.hidonly.store(c.hidonly);
        int port = c.port;
        EXPECT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 1);
        EXPECT_EQ(port, 1100);
        EXPECT_EQ(transport_kind(), kTransportHid);
        EXPECT_STREQ(transport_port_name(), "0525&A402");

        const Bytes msg{0x01, 0x02, 0x03};
        // The result counts the 3 bytes of the message, although the first byte the device sees is
        // 0x04 and not the message's 0x01.
        EXPECT_EQ(WriteDev(msg.data(), 3), 3);
        ASSERT_EQ(standin_writes().size(), 1u);
        EXPECT_EQ(standin_writes()[0][0], 0x04);

        EXPECT_EQ(CloseDev(), 1);
        EXPECT_EQ(standin_closes(), 1);
        EXPECT_EQ(transport_kind(), kTransportNone);
        EXPECT_STREQ(transport_port_name(), "");
        EXPECT_FALSE(callback_set()) << "the close clears the callback";
    }
}

TEST_F(TransportTest, HidOnlyWithoutAHidDeviceLeavesTheSerialPortAlone)
{
    sim::ScannerSim com5(5);
    ASSERT_TRUE(com5.ok());
    com5.set_env();
    g_config.hidonly.store(1);
    int port = 5;
    {
        LogCapture log(4);
        EXPECT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 0);
        EXPECT_NE(log.text().find("] hidonly connect\n"), std::string::npos) << log.text();
    }
    EXPECT_EQ(port, 5);
    EXPECT_EQ(standin_enumerations(), all_hid_entries());
    // Gives a probe of COM5 time to arrive before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(com5.received().empty()) << "COM5 was probed: " << sim::hex(com5.received());
    EXPECT_EQ(transport_kind(), kTransportNone);

    // 1100 without a device: no serial attempt either.
    g_config.hidonly.store(0);
    port = 1100;
    EXPECT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 0);
    EXPECT_TRUE(com5.received().empty());
}

TEST_F(TransportTest, SerialPortNumbersOpenTheComPort)
{
    sim::ScannerSim com5(5);
    ASSERT_TRUE(com5.ok());
    com5.set_env();
    add_hid(1); // present, but not asked for
    int port = 5;
    ASSERT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 1);
    EXPECT_EQ(port, 5);
    EXPECT_EQ(transport_kind(), kTransportSerial);
    EXPECT_STREQ(transport_port_name(), "com5");
    EXPECT_TRUE(standin_enumerations().empty());
    // The open sends a request of its own, so the write below is the second one. The assertion
    // also keeps requests()[0] from being read while the list is empty.
    ASSERT_TRUE(com5.wait_for_requests(1, 1000));
    EXPECT_EQ(com5.requests()[0].bytes, (sim::Bytes{0x23, 0x10, 0x40}));

    // Writes go to the serial port.
    const Bytes msg{'C', 0x02, 0xC2};
    EXPECT_EQ(WriteDev(msg.data(), 3), 3);
    ASSERT_TRUE(com5.wait_for_requests(2, 1000));
    EXPECT_EQ(com5.requests()[1].bytes, (sim::Bytes{'C', 0x02, 0xC2}));
    EXPECT_TRUE(standin_writes().empty());

    EXPECT_EQ(CloseDev(), 1);
    EXPECT_EQ(transport_kind(), kTransportNone);
    EXPECT_EQ(standin_closes(), 0);
}

TEST_F(TransportTest, TheKnownUsbSearchTriesNoHid)
{
    add_hid(1);
    int port = -10;
    int r = OpenDev(&port, nullptr, 115200, record_frame);
    // Checks only that the search did not succeed; it needs a machine without a known USB serial
    // scanner.
    EXPECT_NE(r, 1) << "no known USB serial scanner here";
    EXPECT_TRUE(standin_enumerations().empty());
    EXPECT_TRUE(standin_opens().empty());
    EXPECT_EQ(port, -10);

    // -1 without a HID device tries HID first, then the search.
    standin_reset();
    port = -1;
    EXPECT_NE(OpenDev(&port, nullptr, 115200, record_frame), 1);
    EXPECT_EQ(standin_enumerations(), all_hid_entries());
    EXPECT_EQ(transport_kind(), kTransportNone);
}

TEST_F(TransportTest, AFailedOpenLeavesTheKindAsItWas)
{
    add_hid(2);
    int port = 1100;
    ASSERT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 1);
    port = 1200;
    // Port 1200 opens nothing, and the HID link opened before it stays the current one.
    EXPECT_EQ(OpenDev(&port, nullptr, 115200, record_frame), 0);
    EXPECT_EQ(transport_kind(), kTransportHid);
}

TEST_F(TransportTest, CloseWithNothingOpenRunsOnlyTheHidClose)
{
    ResetRing();
    // The temporary lives until the end of the statement, so its pointer holds for the whole call.
    PushReceived(Bytes{1, 2}.data(), 2);
    {
        LogCapture log(7);
        EXPECT_EQ(CloseDev(), 1);
        std::string text = log.text();
        EXPECT_EQ(count_lines(text), 1) << text;
        EXPECT_NE(text.find("] Close HID port\n"), std::string::npos) << text;
    }
    EXPECT_EQ(standin_closes(), 0);
    EXPECT_EQ(transport_kind(), kTransportNone);
    // The close empties the ring, here of the two bytes pushed above, even with no link open.
    EXPECT_EQ(ring_unread(), 0);
    EXPECT_EQ(WriteDev(Bytes{1}.data(), 1), -1);
}

TEST_F(TransportTest, DevicePresentAsksTheSerialDevicesThenTheHidTable)
{
    EXPECT_EQ(IsDevicePresent(), 0);
    EXPECT_EQ(standin_enumerations(), all_hid_entries());
    // Clears the record of the first query; the second then runs with only table entry 2 attached.
    standin_reset();
    add_hid(2);
    EXPECT_EQ(IsDevicePresent(), 1);
    EXPECT_TRUE(standin_opens().empty()) << "presence opens nothing";
}

} // namespace
