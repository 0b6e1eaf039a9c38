// The transport of one link: what a port number asks for, the connect that
// tries the kinds of link in that order, the close and write dispatch to the
// kind that is open, the ports a transport claims against the other links,
// and the device-present query. Scripted kinds of link show the order; the
// system's kinds run over the HID stand-in and the scanner simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "sim/scanner_sim.h"
#include "test_support/claim_table.h"
#include "test_support/hid_standin.h"
#include "test_support/log_capture.h"
#include "test_support/waits.h"
#include "transport/hid_link.h"
#include "transport/receive_ring.h"
#include "transport/transport.h"

namespace {

using test_support::ClaimTable;
using test_support::LogCapture;

using Bytes = std::vector<unsigned char>;

const char *kind_name(PortKind kind)
{
    switch (kind) {
    case PortKind::kNone: return "none";
    case PortKind::kCom: return "com";
    case PortKind::kHid: return "hid";
    case PortKind::kKnownSearch: return "known search";
    case PortKind::kHidThenKnown: return "hid then known";
    case PortKind::kHidThenListed: return "hid then listed";
    case PortKind::kBeyond: return "beyond";
    }
    return "?";
}

// ---- Two scripted kinds of link --------------------------------------------

// What the scripted kinds answer, and every call the transport made to them.
// (present has no state to reach, so the script is the suite's own.)
struct Script {
    std::mutex mu;
    std::vector<std::string> calls;
    int hid_present = 1;
    bool hid_create_fails = false;
    Status hid_open = Status::kOk;
    Status serial_open = Status::kOk;
    int serial_found = -1; // the COM number a search finds (-1: none)
    Status write = Status::kOk;

    void note(const std::string &call)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(call);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};
Script s_script;

struct ScriptedLink {
    const char *kind;
    Transport *host;
};

template <TransportKind K>
const char *scripted_name()
{
    return K == kTransportHid ? "hid" : "serial";
}

template <TransportKind K>
int scripted_present()
{
    s_script.note(std::string(scripted_name<K>()) + " present");
    return K == kTransportHid ? s_script.hid_present : 1;
}

template <TransportKind K>
void *scripted_create(Transport *host)
{
    if (K == kTransportHid && s_script.hid_create_fails)
        return nullptr;
    return new ScriptedLink{scripted_name<K>(), host};
}

void scripted_destroy(void *self) { delete static_cast<ScriptedLink *>(self); }

template <TransportKind K>
Status scripted_open(void *self, PortTarget target, int baud, int *port, char *name)
{
    ScriptedLink *link = static_cast<ScriptedLink *>(self);
    s_script.note(std::string(link->kind) + " open " + kind_name(target.kind) + " " + std::to_string(target.number) +
                  " at " + std::to_string(baud) + " on " + std::to_string(*port));
    Status r = K == kTransportHid ? s_script.hid_open : s_script.serial_open;
    if (r != Status::kOk)
        return r;
    if (K == kTransportSerial && target.kind != PortKind::kCom)
        *port = s_script.serial_found;
    std::snprintf(name, 32, "%s%d", link->kind, *port);
    return r;
}

void scripted_close(void *self) { s_script.note(std::string(static_cast<ScriptedLink *>(self)->kind) + " close"); }

Status scripted_write(void *self, const unsigned char *, int count)
{
    s_script.note(std::string(static_cast<ScriptedLink *>(self)->kind) + " write " + std::to_string(count));
    return s_script.write;
}

const LinkOps kScriptedHid = {kTransportHid,    scripted_present<kTransportHid>, scripted_create<kTransportHid>,
                              scripted_destroy, scripted_open<kTransportHid>,    scripted_close,
                              scripted_write};
const LinkOps kScriptedSerial = {
    kTransportSerial, scripted_present<kTransportSerial>, scripted_create<kTransportSerial>,
    scripted_destroy, scripted_open<kTransportSerial>,    scripted_close,
    scripted_write};
// As the system's kinds: HID, then serial.
const LinkKinds kScriptedKinds = {{&kScriptedHid, &kScriptedSerial}, 2};
const LinkKinds kScriptedSerialOnly = {{&kScriptedSerial, nullptr}, 1};

// What the frame sink received.
struct Frames {
    std::mutex mu;
    std::vector<Bytes> got;
    static int put(void *arg, const unsigned char *data, int length)
    {
        Frames *f = static_cast<Frames *>(arg);
        std::lock_guard<std::mutex> g(f->mu);
        f->got.emplace_back(data, data + length);
        return 0;
    }
    FrameSink sink() { return FrameSink{put, this}; }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
};

// Whether the ring's frame sink is set: a frame pushed in hand-off mode
// reaches frames or not.
bool sink_set(Transport *t, Frames *frames)
{
    TransportSettings before = t->settings;
    TransportSettings hand_off = before;
    hand_off.decodep1 = 1;
    transport_apply_settings(t, hand_off);
    size_t had = frames->count();
    const Bytes frame{0x03, 0x00, 0x01, 0x5A};
    PushReceived(&t->ring, frame.data(), 4);
    transport_apply_settings(t, before);
    Bytes rest(16);
    ReadRingNow(&t->ring, rest.data(), 16);
    return frames->count() > had;
}

void set_hidonly(Transport *t, int hidonly)
{
    TransportSettings s = t->settings;
    s.hidonly = hidonly;
    transport_apply_settings(t, s);
}

class ScriptedTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_script.taken();
        s_script.hid_present = 1;
        s_script.hid_create_fails = false;
        s_script.hid_open = Status::kOk;
        s_script.serial_open = Status::kOk;
        s_script.serial_found = -1;
        s_script.write = Status::kOk;
    }
    Frames frames;
};

TEST(PortTarget, WhatEveryNumberAsksFor)
{
    struct Case {
        int number;
        PortKind kind;
        bool tries_hid, searches, valid;
    } cases[] = {
        {0, PortKind::kCom, false, false, true},           {5, PortKind::kCom, false, false, true},
        {1099, PortKind::kCom, false, false, true},        {1100, PortKind::kHid, true, false, true},
        {1101, PortKind::kBeyond, false, false, false},    {30000, PortKind::kBeyond, false, false, false},
        {-1, PortKind::kHidThenKnown, true, true, true},   {-10, PortKind::kKnownSearch, false, true, true},
        {-2, PortKind::kHidThenListed, true, true, true},  {-9, PortKind::kHidThenListed, true, true, true},
        {-11, PortKind::kHidThenListed, true, true, true}, {INT16_MIN, PortKind::kHidThenListed, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        PortTarget t = port_target(c.number);
        EXPECT_EQ(t.kind, c.kind) << kind_name(t.kind);
        EXPECT_EQ(t.number, c.number);
        EXPECT_EQ(port_tries_hid(t), c.tries_hid);
        EXPECT_EQ(port_searches(t), c.searches);
        EXPECT_EQ(port_number_valid(c.number), c.valid);
    }
    EXPECT_FALSE(port_number_valid(INT16_MIN - 1)) << "a number the port record cannot hold";
    EXPECT_EQ(port_number_hid(), 1100);
}

// OpenDev tries the kinds in the order the number asks for; a HID kind only
// when a device is present. The result is the last failing kind's; the port
// is written back only on success.
TEST_F(ScriptedTransport, OpenTriesTheKindsInTheOrderTheNumberAsks)
{
    const Status ok = Status::kOk, fail = Status::kFail, not_open = Status::kNotOpen;
    struct Case {
        const char *what;
        int number, hidonly, hid_present;
        Status hid_open, serial_open;
        const char *calls; // the calls to the kinds, in order, "; " between them
        Status result;
        int port, kind;
        const char *name;
    } cases[] = {
        {"a COM number", 5, 0, 1, ok, ok, "serial open com 5 at 9600 on 5", ok, 5, kTransportSerial, "serial5"},
        {"1100", 1100, 0, 1, ok, ok, "hid present; hid open hid 1100 at 9600 on 1100", ok, 1100, kTransportHid,
         "hid1100"},
        {"1100 without a device", 1100, 0, 0, ok, ok, "hid present", fail, 1100, kTransportNone, ""},
        {"-1 with a HID device", -1, 0, 1, ok, ok, "hid present; hid open hid then known -1 at 9600 on 1100", ok, 1100,
         kTransportHid, "hid1100"},
        {"-1 without one", -1, 0, 0, ok, ok, "hid present; serial open hid then known -1 at 9600 on -1", ok, 7,
         kTransportSerial, "serial7"},
        {"-1 with a HID device that does not open", -1, 0, 1, not_open, ok,
         "hid present; hid open hid then known -1 at 9600 on 1100; serial open hid then known -1 at 9600 on -1", ok, 7,
         kTransportSerial, "serial7"},
        {"-1 and nothing opens", -1, 0, 1, not_open, fail,
         "hid present; hid open hid then known -1 at 9600 on 1100; serial open hid then known -1 at 9600 on -1", fail,
         -1, kTransportNone, ""},
        {"-10 tries no HID", -10, 0, 1, ok, ok, "serial open known search -10 at 9600 on -10", ok, 7, kTransportSerial,
         "serial7"},
        {"-5", -5, 0, 0, ok, fail, "hid present; serial open hid then listed -5 at 9600 on -5", fail, -5,
         kTransportNone, ""},
        {"a COM port that does not open", 5, 0, 1, ok, not_open, "serial open com 5 at 9600 on 5", not_open, 5,
         kTransportNone, ""},
        {"above 1100", 1200, 0, 1, ok, ok, "", fail, 1200, kTransportNone, ""},
        {"hidonly makes 5 a HID port", 5, 1, 1, ok, ok, "hid present; hid open hid 1100 at 9600 on 1100", ok, 1100,
         kTransportHid, "hid1100"},
        {"hidonly without a HID device", -10, 1, 0, ok, ok, "hid present", fail, -10, kTransportNone, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Transport t(kScriptedKinds, nullptr, PortClaims{});
        set_hidonly(&t, c.hidonly);
        s_script.hid_present = c.hid_present;
        s_script.hid_open = c.hid_open;
        s_script.serial_open = c.serial_open;
        s_script.serial_found = 7;
        int port = c.number;
        LogCapture log(4);
        EXPECT_EQ(OpenDev(&t, &port, nullptr, 9600, frames.sink()), c.result);
        std::string calls;
        for (const std::string &call : s_script.taken())
            calls += (calls.empty() ? "" : "; ") + call;
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(transport_kind(&t), c.kind);
        EXPECT_STREQ(transport_port_name(&t), c.name);
        EXPECT_EQ(log.has("hidonly connect\n"), c.hidonly == 1) << log.text();
        EXPECT_TRUE(sink_set(&t, &frames)) << "the sink is set, even when nothing opened";
        CloseDev(&t);
        s_script.taken();
    }
}

TEST_F(ScriptedTransport, AKindWithoutStateIsNotTried)
{
    s_script.hid_create_fails = true;
    Transport t(kScriptedKinds, nullptr, PortClaims{});
    EXPECT_EQ(transport_state(&t, kTransportHid), nullptr);
    int port = -1;
    s_script.serial_found = 3;
    EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_EQ(s_script.taken(), (std::vector<std::string>{"serial open hid then known -1 at 115200 on -1"}));
    EXPECT_EQ(port, 3);
    port = 1100;
    CloseDev(&t);
    s_script.taken();
    EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kFail);
    EXPECT_TRUE(s_script.taken().empty());
}

TEST_F(ScriptedTransport, AFailedOpenLeavesTheOpenKindAsItWas)
{
    Transport t(kScriptedKinds, nullptr, PortClaims{});
    int port = 1100;
    ASSERT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk);
    port = 1200;
    EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kFail);
    EXPECT_EQ(transport_kind(&t), kTransportHid);
    s_script.taken();
    EXPECT_EQ(WriteDev(&t, Bytes{1, 2}.data(), 2), Status::kOk);
    EXPECT_EQ(s_script.taken(), (std::vector<std::string>{"hid write 2"}));
}

TEST_F(ScriptedTransport, CloseAndWriteGoToTheKindThatIsOpen)
{
    struct Case {
        int number;
        const char *kind;
    } cases[] = {{1100, "hid"}, {5, "serial"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Transport t(kScriptedKinds, nullptr, PortClaims{});
        int port = c.number;
        ASSERT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk);
        s_script.taken();
        const Bytes msg{1, 2, 3};
        EXPECT_EQ(WriteDev(&t, msg.data(), 3), Status::kOk);
        s_script.write = Status::kWriteError;
        EXPECT_EQ(WriteDev(&t, msg.data(), 2), Status::kWriteError) << "the kind's result, unchanged";
        s_script.write = Status::kOk;

        PushReceived(&t.ring, msg.data(), 3);
        CloseDev(&t);
        std::string k = c.kind;
        EXPECT_EQ(s_script.taken(), (std::vector<std::string>{k + " write 3", k + " write 2", k + " close"}));
        EXPECT_EQ(transport_kind(&t), kTransportNone);
        EXPECT_STREQ(transport_port_name(&t), "");
        EXPECT_EQ(ring_unread(&t.ring), 0) << "the close empties the ring";
        EXPECT_FALSE(sink_set(&t, &frames)) << "the close clears the sink";

        // Closed: the write reaches no kind.
        EXPECT_EQ(WriteDev(&t, msg.data(), 3), Status::kNotOpen);
        EXPECT_TRUE(s_script.taken().empty());
    }
}

// With nothing open, the close runs the HID kind's close (which only logs
// its line), or the first kind's when there is no HID kind.
TEST_F(ScriptedTransport, ACloseWithNothingOpenRunsTheHidKindsClose)
{
    {
        Transport t(kScriptedKinds, nullptr, PortClaims{});
        CloseDev(&t);
        EXPECT_EQ(s_script.taken(), (std::vector<std::string>{"hid close"}));
    }
    {
        Transport t(kScriptedSerialOnly, nullptr, PortClaims{});
        CloseDev(&t);
        EXPECT_EQ(s_script.taken(), (std::vector<std::string>{"serial close"}));
    }
}

// ---- The system's kinds ------------------------------------------------------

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

void add_hid(int entry, const char *path = "/dev/hidraw3")
{
    standin_add_device(HidDeviceTable[entry].vendor, HidDeviceTable[entry].product, path);
}

int count_lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class SystemTransport : public ::testing::Test {
protected:
    void SetUp() override { standin_reset(); }
    void TearDown() override
    {
        CloseDev(&t);
        EXPECT_EQ(standin_misuse(), 0);
        standin_reset();
    }
    Frames frames;
    Transport t{kSystemLinkKinds, nullptr, PortClaims{}};
};

TEST_F(SystemTransport, PortsAbove1100OpenNothingButSetTheSink)
{
    add_hid(1);
    int port = 1200;
    EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kFail);
    EXPECT_EQ(port, 1200);
    EXPECT_TRUE(standin_enumerations().empty());
    EXPECT_EQ(transport_kind(&t), kTransportNone);
    EXPECT_TRUE(sink_set(&t, &frames));
}

TEST_F(SystemTransport, HidPortsOpenTheHidDeviceAndReport1100)
{
    struct Case {
        int port;
        int hidonly;
    } cases[] = {{1100, 0}, {-1, 0}, {-5, 0}, {5, 1}, {-10, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + " hidonly " + std::to_string(c.hidonly));
        standin_reset();
        add_hid(1);
        set_hidonly(&t, c.hidonly);
        int port = c.port;
        EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk);
        EXPECT_EQ(port, 1100);
        EXPECT_EQ(transport_kind(&t), kTransportHid);
        EXPECT_STREQ(transport_port_name(&t), "0525&A402");

        const Bytes msg{0x01, 0x02, 0x03};
        EXPECT_EQ(WriteDev(&t, msg.data(), 3), Status::kOk);
        ASSERT_EQ(standin_writes().size(), 1u);
        EXPECT_EQ(standin_writes()[0][0], 0x04);

        CloseDev(&t);
        EXPECT_EQ(standin_closes(), 1);
        EXPECT_EQ(transport_kind(&t), kTransportNone);
        EXPECT_STREQ(transport_port_name(&t), "");
        EXPECT_FALSE(sink_set(&t, &frames)) << "the close clears the sink";
    }
}

TEST_F(SystemTransport, HidOnlyWithoutAHidDeviceLeavesTheSerialPortAlone)
{
    sim::ScannerSim com5(5);
    ASSERT_TRUE(com5.ok());
    com5.set_env();
    set_hidonly(&t, 1);
    int port = 5;
    {
        LogCapture log(4);
        EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kFail);
        EXPECT_NE(log.text().find("] hidonly connect\n"), std::string::npos) << log.text();
    }
    EXPECT_EQ(port, 5);
    EXPECT_EQ(standin_enumerations(), all_hid_entries());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(com5.received().empty()) << "COM5 was probed: " << sim::hex(com5.received());
    EXPECT_EQ(transport_kind(&t), kTransportNone);

    // 1100 without a device: no serial attempt either.
    set_hidonly(&t, 0);
    port = 1100;
    EXPECT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kFail);
    EXPECT_TRUE(com5.received().empty());
}

TEST_F(SystemTransport, SerialPortNumbersOpenTheComPort)
{
    sim::ScannerSim com5(5);
    ASSERT_TRUE(com5.ok());
    com5.set_env();
    add_hid(1); // present, but not asked for
    int port = 5;
    ASSERT_EQ(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_EQ(port, 5);
    EXPECT_EQ(transport_kind(&t), kTransportSerial);
    EXPECT_STREQ(transport_port_name(&t), "com5");
    EXPECT_TRUE(standin_enumerations().empty());
    ASSERT_TRUE(com5.wait_for_requests(1, 1000));
    EXPECT_EQ(com5.requests()[0].bytes, (sim::Bytes{0x23, 0x10, 0x40}));

    // Writes go to the serial port.
    const Bytes msg{'C', 0x02, 0xC2};
    EXPECT_EQ(WriteDev(&t, msg.data(), 3), Status::kOk);
    ASSERT_TRUE(com5.wait_for_requests(2, 1000));
    EXPECT_EQ(com5.requests()[1].bytes, (sim::Bytes{'C', 0x02, 0xC2}));
    EXPECT_TRUE(standin_writes().empty());

    CloseDev(&t);
    EXPECT_EQ(transport_kind(&t), kTransportNone);
    EXPECT_EQ(standin_closes(), 0);
}

TEST_F(SystemTransport, TheKnownUsbSearchTriesNoHid)
{
    add_hid(1);
    int port = -10;
    EXPECT_NE(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk) << "no known USB serial scanner here";
    EXPECT_TRUE(standin_enumerations().empty());
    EXPECT_TRUE(standin_opens().empty());
    EXPECT_EQ(port, -10);

    // -1 without a HID device tries HID first, then the search.
    standin_reset();
    port = -1;
    EXPECT_NE(OpenDev(&t, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_EQ(standin_enumerations(), all_hid_entries());
    EXPECT_EQ(transport_kind(&t), kTransportNone);
}

TEST_F(SystemTransport, CloseWithNothingOpenRunsOnlyTheHidClose)
{
    PushReceived(&t.ring, Bytes{1, 2}.data(), 2);
    {
        LogCapture log(7);
        CloseDev(&t);
        std::string text = log.text();
        EXPECT_EQ(count_lines(text), 1) << text;
        EXPECT_NE(text.find("] Close HID port\n"), std::string::npos) << text;
    }
    EXPECT_EQ(standin_closes(), 0);
    EXPECT_EQ(transport_kind(&t), kTransportNone);
    EXPECT_EQ(ring_unread(&t.ring), 0);
    EXPECT_EQ(WriteDev(&t, Bytes{1}.data(), 1), Status::kNotOpen);
}

TEST_F(SystemTransport, DevicePresentAsksTheSerialDevicesThenTheHidTable)
{
    EXPECT_EQ(IsDevicePresent(), 0);
    EXPECT_EQ(standin_enumerations(), all_hid_entries());
    standin_reset();
    add_hid(2);
    EXPECT_EQ(IsDevicePresent(), 1);
    EXPECT_TRUE(standin_opens().empty()) << "presence opens nothing";
}

// ---- Ports other links hold --------------------------------------------------

class Claims : public ::testing::Test {
protected:
    void SetUp() override { standin_reset(); }
    void TearDown() override
    {
        CloseDev(&a);
        CloseDev(&b);
        EXPECT_EQ(standin_misuse(), 0);
        standin_reset();
    }
    Frames frames;
    ClaimTable table;
    Transport a{kSystemLinkKinds, nullptr, table.claims()};
    Transport b{kSystemLinkKinds, nullptr, table.claims()};
};

// A COM port another link holds is never opened, nor probed (which would
// take the holder's bytes); once the holder closes, it can be had.
TEST_F(Claims, AnExplicitOpenOfAHeldComPortFailsWithoutOpeningIt)
{
    sim::ScannerSim com5(5);
    ASSERT_TRUE(com5.ok());
    com5.set_env();
    int port = 5;
    ASSERT_EQ(OpenDev(&a, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_EQ(table.keys_of(&a), (std::vector<std::string>{"com5"}));
    ASSERT_TRUE(com5.wait_for_requests(1, 1000));

    {
        LogCapture log(4);
        port = 5;
        EXPECT_EQ(OpenDev(&b, &port, nullptr, 115200, frames.sink()), Status::kNotOpen);
        EXPECT_TRUE(log.has("[ERR] Serial port COM5 is held by another scanner of this process\n")) << log.text();
        EXPECT_FALSE(log.contains("Close serial port")) << "nothing was opened: " << log.text();
    }
    EXPECT_EQ(transport_kind(&b), kTransportNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(com5.request_count(), 1u) << "the held port was probed again";
    EXPECT_TRUE(table.keys_of(&b).empty());

    // The holder still has its link.
    const Bytes msg{'C', 0x02, 0xC2};
    EXPECT_EQ(WriteDev(&a, msg.data(), 3), Status::kOk);
    ASSERT_TRUE(com5.wait_for_requests(2, 1000));

    CloseDev(&a);
    EXPECT_TRUE(table.keys_of(&a).empty()) << "the close gives the port back";
    port = 5;
    EXPECT_EQ(OpenDev(&b, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_EQ(table.keys_of(&b), (std::vector<std::string>{"com5"}));
}

// The claims name a port by its number; one device behind two numbers is
// still had by one link alone (the system's lock on the device refuses the
// second open, before any probe).
TEST_F(Claims, OneDeviceUnderTwoNumbersIsHadByOneLinkAlone)
{
    sim::ScannerSim com5(5);
    ASSERT_TRUE(com5.ok());
    com5.set_env();
    std::filesystem::create_symlink(com5.device_path(), com5.com_dir() + "/COM6");
    int port = 5;
    ASSERT_EQ(OpenDev(&a, &port, nullptr, 115200, frames.sink()), Status::kOk);
    ASSERT_TRUE(com5.wait_for_requests(1, 1000));
    port = 6;
    EXPECT_EQ(OpenDev(&b, &port, nullptr, 115200, frames.sink()), Status::kNotOpen);
    EXPECT_TRUE(table.keys_of(&b).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(com5.request_count(), 1u) << "the device was probed by the second link";
    std::filesystem::remove(com5.com_dir() + "/COM6");
}

// A HID scanner another link holds is skipped (never opened): the next one
// of the table is taken, and with none left the open fails.
TEST_F(Claims, AHeldHidDeviceIsSkipped)
{
    add_hid(1, "/dev/hidraw1");
    add_hid(2, "/dev/hidraw2");
    int port = 1100;
    ASSERT_EQ(OpenDev(&a, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_STREQ(transport_port_name(&a), "0525&A402");
    {
        LogCapture log(4);
        port = 1100;
        ASSERT_EQ(OpenDev(&b, &port, nullptr, 115200, frames.sink()), Status::kOk);
        EXPECT_TRUE(log.has("HID device /dev/hidraw1 is held by another scanner of this process\n")) << log.text();
    }
    EXPECT_STREQ(transport_port_name(&b), "0525&A4AC");
    EXPECT_EQ(standin_opens(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2"}));
    EXPECT_EQ(table.keys_of(&a), (std::vector<std::string>{"hid:/dev/hidraw1"}));
    EXPECT_EQ(table.keys_of(&b), (std::vector<std::string>{"hid:/dev/hidraw2"}));

    // A third link finds both held.
    Transport c(kSystemLinkKinds, nullptr, table.claims());
    port = 1100;
    EXPECT_EQ(OpenDev(&c, &port, nullptr, 115200, frames.sink()), Status::kNotOpen);
    EXPECT_EQ(standin_opens().size(), 2u);

    // Given back at the close, the device can be had again.
    CloseDev(&a);
    EXPECT_TRUE(table.keys_of(&a).empty());
    EXPECT_EQ(OpenDev(&c, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_STREQ(transport_port_name(&c), "0525&A402");
    CloseDev(&c);
}

// Two scanners of one model: the second link takes the device of the entry
// that the first does not hold.
TEST_F(Claims, TwoHidScannersOfOneModelAreHadByTwoLinks)
{
    add_hid(1, "/dev/hidraw1");
    add_hid(1, "/dev/hidraw3");
    int port = 1100;
    ASSERT_EQ(OpenDev(&a, &port, nullptr, 115200, frames.sink()), Status::kOk);
    port = 1100;
    ASSERT_EQ(OpenDev(&b, &port, nullptr, 115200, frames.sink()), Status::kOk);
    EXPECT_STREQ(transport_port_name(&b), "0525&A402");
    EXPECT_EQ(standin_opens(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw3"}));
    EXPECT_EQ(table.keys_of(&b), (std::vector<std::string>{"hid:/dev/hidraw3"}));
    CloseDev(&b);
    CloseDev(&a);
}

} // namespace
