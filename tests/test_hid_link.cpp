// The HID link of a transport over the scripted device: which device is
// opened, the output report layouts byte for byte, the reassembly of input
// reports, read errors and the reader's stop protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "test_support/hid_standin.h"
#include "test_support/log_capture.h"
#include "test_support/waits.h"
#include "transport/hid_link.h"
#include "transport/receive_ring.h"
#include "transport/transport.h"

namespace {

using test_support::LogCapture;
using test_support::ms_since;
using test_support::wait_for;

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// The number in each path is the table entry that open_entry() pairs it with.
const char *kPath0 = "/dev/hidraw0";
const char *kPath1 = "/dev/hidraw1";
const char *kPath2 = "/dev/hidraw2";

std::string id_of(int entry)
{
    char s[16];
    std::snprintf(s, sizeof s, "%04X:%04X", HidDeviceTable[entry].vendor, HidDeviceTable[entry].product);
    return s;
}

std::string name_of(int entry)
{
    char s[16];
    std::snprintf(s, sizeof s, "%04X&%04X", HidDeviceTable[entry].vendor, HidDeviceTable[entry].product);
    return s;
}

void add(int entry, const char *path)
{
    standin_add_device(HidDeviceTable[entry].vendor, HidDeviceTable[entry].product, path);
}

// Values wrap after 255, so a long message repeats its bytes every 256.
Bytes counting(int n, int from = 0)
{
    Bytes b(n);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(from + i);
    return b;
}

class HidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin_reset();
        ASSERT_NE(link, nullptr);
        ring_blocks_clear(ring());
    }
    void TearDown() override
    {
        CloseHidDev(link);
        EXPECT_EQ(standin_misuse(), 0) << "a read ran on a closing or closed device";
        standin_reset();
    }
    // Opens the device of one entry; the ring and its records start empty.
    void open_entry(int entry)
    {
        const char *paths[] = {kPath0, kPath1, kPath2};
        add(entry, paths[entry]);
        char name[32] = {0};
        ASSERT_EQ(OpenHidDev(link, name), Status::kOk);
        ASSERT_EQ(std::string(name), name_of(entry));
        ring_blocks_clear(ring());
    }

    ReceiveRing *ring() { return &t.ring; }
    void push(const Bytes &b) { PushReceived(ring(), b.data(), static_cast<int>(b.size())); }
    Bytes drain()
    {
        Bytes out(8192);
        int n = ReadRingNow(ring(), out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? n : 0);
        return out;
    }
    std::vector<int> blocks()
    {
        int sizes[16] = {0};
        int n = ring_blocks(ring(), sizes, 16);
        return std::vector<int>(sizes, sizes + (n < 16 ? n : 16));
    }
    int unread() { return ring_unread(ring()); }

    Transport t{kSystemLinkKinds, nullptr, PortClaims{}};
    HidLink *link = static_cast<HidLink *>(transport_state(&t, kTransportHid));
};

TEST_F(HidTest, NoDeviceIsFoundAfterTryingEveryEntry)
{
    LogCapture log(4);
    EXPECT_EQ(isHidDeviceExist(), 0);
    EXPECT_TRUE(log.has("No HID Scanner port\n")) << log.text();
    EXPECT_EQ(standin_enumerations(), (std::vector<std::string>{id_of(0), id_of(1), id_of(2)}));
    char name[32] = "untouched";
    EXPECT_EQ(OpenHidDev(link, name), Status::kNotOpen);
    EXPECT_TRUE(standin_opens().empty());
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(log.text().find("HID path"), std::string::npos) << "traced without a device";
}

TEST_F(HidTest, TheFirstEntryWithAnOpenableDeviceIsOpened)
{
    // Only entry 2: found after two empty enumerations.
    add(2, kPath2);
    EXPECT_EQ(isHidDeviceExist(), 1);
    EXPECT_EQ(standin_enumerations(), (std::vector<std::string>{id_of(0), id_of(1), id_of(2)}));
    char name[32] = {0};
    {
        LogCapture log(4);
        EXPECT_EQ(OpenHidDev(link, name), Status::kOk);
        EXPECT_TRUE(log.has("HID path /dev/hidraw2\n")) << log.text();
        EXPECT_TRUE(log.has("USB HID Device 0525&A4AC\n")) << log.text();
    }
    EXPECT_STREQ(name, "0525&A4AC");
    EXPECT_EQ(standin_opens(), (std::vector<std::string>{kPath2}));
    EXPECT_EQ(standin_nonblocking(), 1);
    CloseHidDev(link);

    // Entry 0 held elsewhere: entry 1 is opened instead.
    standin_reset();
    add(0, kPath0);
    add(1, kPath1);
    standin_fail_open(kPath0);
    {
        LogCapture log(1);
        EXPECT_EQ(OpenHidDev(link, name), Status::kOk);
        // The one that could not be had is named with its reason.
        EXPECT_TRUE(log.has(std::string("HID device ") + kPath0 + ": scripted to fail\n")) << log.text();
    }
    EXPECT_STREQ(name, "0525&A402");
    EXPECT_EQ(standin_opens(), (std::vector<std::string>{kPath0, kPath1}));
    CloseHidDev(link);

    // Every entry present: entry 0 wins, and presence stops at the first hit.
    standin_reset();
    add(2, kPath2);
    add(1, kPath1);
    add(0, kPath0);
    EXPECT_EQ(isHidDeviceExist(), 1);
    EXPECT_EQ(standin_enumerations(), (std::vector<std::string>{id_of(0)}));
    EXPECT_EQ(OpenHidDev(link, name), Status::kOk);
    EXPECT_EQ(std::string(name), name_of(0));
    EXPECT_EQ(HidDeviceTable[0].report_size, 65);
}

// A device path may carry the device's own text: the line that names a device
// that cannot be opened shows it with its control characters replaced, as the
// trace of every path does, so that it cannot start a line of its own.
TEST_F(HidTest, ADeviceThatCannotBeOpenedIsNamedPrintably)
{
    const char *path = "/dev/hid\n[ERR] forged";
    add(0, path);
    standin_fail_open(path);
    LogCapture log(4);
    EXPECT_EQ(OpenHidDev(link, nullptr), Status::kNotOpen);
    EXPECT_TRUE(log.has("HID path /dev/hid?[ERR] forged\n")) << log.text();
    EXPECT_TRUE(log.has("HID device /dev/hid?[ERR] forged: scripted to fail\n")) << log.text();
    EXPECT_FALSE(log.contains("\n[ERR] forged")) << log.text();
}

TEST_F(HidTest, OpenEmptiesTheRingAndAReopenClosesTheOldDeviceFirst)
{
    push({1, 2, 3});
    add(1, kPath1);
    EXPECT_EQ(OpenHidDev(link, nullptr), Status::kOk);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(OpenHidDev(link, nullptr), Status::kOk);
    EXPECT_EQ(standin_closes(), 1);
    EXPECT_EQ(standin_opens().size(), 2u);
}

// The reports expected for a message: 04 n payload(60) 00 more, with a
// report ID 0 in front for entry 0.
std::vector<Bytes> reports_for(const Bytes &msg, bool report_id)
{
    std::vector<Bytes> out;
    size_t sent = 0;
    // The loop body runs at least once, so an empty message would still give one report. 130 bytes
    // give payloads of 60, 60 and 10, with 1, 1 and 0 in the last byte.
    do {
        size_t n = msg.size() - sent > 60 ? 60 : msg.size() - sent;
        Bytes r(64, 0);
        r[0] = 0x04;
        r[1] = static_cast<unsigned char>(n);
        std::copy(msg.begin() + sent, msg.begin() + sent + n, r.begin() + 2);
        sent += n;
        r[63] = sent < msg.size() ? 1 : 0;
        // The ID is inserted after the report is filled, so the offsets above hold for both
        // layouts and the whole report moves up by one.
        if (report_id)
            r.insert(r.begin(), 0x00);
        out.push_back(r);
    } while (sent < msg.size());
    return out;
}

TEST_F(HidTest, ThreeBytesMakeOneReportOf64Or65Bytes)
{
    const Bytes msg{0x01, 0x02, 0x03};
    Bytes report64(64, 0);
    report64[0] = 0x04;
    report64[1] = 0x03;
    report64[2] = 0x01;
    report64[3] = 0x02;
    report64[4] = 0x03;
    Bytes report65 = report64;
    report65.insert(report65.begin(), 0x00);

    open_entry(1);
    EXPECT_EQ(WriteHidPort(link, msg.data(), 3), Status::kOk);
    EXPECT_EQ(standin_writes(), (std::vector<Bytes>{report64}));
    CloseHidDev(link);

    standin_reset();
    open_entry(0);
    EXPECT_EQ(WriteHidPort(link, msg.data(), 3), Status::kOk);
    EXPECT_EQ(standin_writes(), (std::vector<Bytes>{report65}));
}

TEST_F(HidTest, MessagesAreCutInto60BytePayloads)
{
    struct Case {
        int entry, count, reports;
    } cases[] = {{1, 60, 1}, {1, 61, 2}, {2, 130, 3}, {0, 61, 2}, {0, 130, 3}, {1, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("entry " + std::to_string(c.entry) + ", " + std::to_string(c.count) + " bytes");
        standin_reset();
        open_entry(c.entry);
        Bytes msg = counting(c.count, 0x20);
        EXPECT_EQ(WriteHidPort(link, msg.data(), c.count), Status::kOk);
        auto written = standin_writes();
        EXPECT_EQ(static_cast<int>(written.size()), c.reports);
        EXPECT_EQ(written, reports_for(msg, c.entry == 0));
        CloseHidDev(link);
    }
}

TEST_F(HidTest, WriteResults)
{
    const Bytes msg = counting(130);
    EXPECT_EQ(WriteHidPort(link, msg.data(), 3), Status::kNotOpen) << "no device open";

    open_entry(1);
    EXPECT_EQ(WriteHidPort(link, msg.data(), 0), Status::kWriteError);
    EXPECT_EQ(WriteHidPort(link, nullptr, 3), Status::kWriteError);
    EXPECT_TRUE(standin_writes().empty());

    // The second report fails: the write reports it and sends no more.
    standin_fail_write(1);
    EXPECT_EQ(WriteHidPort(link, msg.data(), 130), Status::kWriteError);
    EXPECT_EQ(standin_writes().size(), 2u);
}

TEST_F(HidTest, AnInputReportReachesTheRingAtOnce)
{
    open_entry(1);
    const Bytes hello{0x48, 0x45, 0x4C, 0x4C, 0x4F};
    auto t = Clock::now();
    standin_play_input(hello.data(), 5, 0);
    ASSERT_TRUE(wait_for([&] { return unread() == 5; }, 1000));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    EXPECT_LT(ms, 70.0) << "delivered only after the five empty reads";
    EXPECT_EQ(drain(), hello);
    EXPECT_EQ(blocks(), (std::vector<int>{5}));
    EXPECT_EQ(standin_read_length(), 64);
}

TEST_F(HidTest, ReportsOfOneMessageReachTheRingAsOneBlock)
{
    open_entry(1);
    const Bytes msg = counting(100);
    standin_play_input(msg.data(), 56, 1);
    standin_play_input(msg.data() + 56, 44, 0);
    ASSERT_TRUE(wait_for([&] { return unread() == 100; }, 500));
    EXPECT_EQ(drain(), msg);
    EXPECT_EQ(blocks(), (std::vector<int>{100}));
}

TEST_F(HidTest, ALongMessageIsHandedOnIn4088BytePieces)
{
    open_entry(1);
    const Bytes msg = counting(74 * 56);
    for (int i = 0; i < 74; ++i)
        standin_play_input(msg.data() + i * 56, 56, i < 73 ? 1 : 0);
    const Bytes tail = counting(10, 0x80);
    standin_play_input(tail.data(), 10, 0);
    ASSERT_TRUE(wait_for([&] { return unread() == 74 * 56 + 10; }, 2000));
    Bytes all = msg;
    all.insert(all.end(), tail.begin(), tail.end());
    EXPECT_EQ(drain(), all);
    EXPECT_EQ(blocks(), (std::vector<int>{4088, 56, 10}));
}

TEST_F(HidTest, AMessageWhoseLastReportSaysMoreEndsAfterFiveEmptyReads)
{
    open_entry(2); // entry 2 is read as well
    const Bytes part = counting(7);
    auto t = Clock::now();
    standin_play_input(part.data(), 7, 1);
    ASSERT_TRUE(wait_for([&] { return unread() == 7; }, 1000));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    EXPECT_GE(ms, 5 * 15.0 - 2);
    EXPECT_LT(ms, 400.0);
    EXPECT_EQ(blocks(), (std::vector<int>{7}));
}

TEST_F(HidTest, BadReportsDropTheMessageBeingAssembled)
{
    open_entry(1);
    const Bytes junk = counting(56);
    // A report of 63 bytes, then a message broken by a payload length of 57.
    Bytes short_report(63, 0);
    short_report[1] = 5;
    standin_play_report(short_report.data(), 63);
    standin_play_input(junk.data(), 56, 1);
    Bytes too_long(64, 0);
    too_long[1] = 57;
    too_long[63] = 0;
    standin_play_report(too_long.data(), 64);
    const Bytes ok{0x4F, 0x4B};
    standin_play_input(ok.data(), 2, 0);
    ASSERT_TRUE(wait_for([&] { return unread() >= 2 && standin_pending() == 0; }, 500));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(drain(), ok);
    EXPECT_EQ(blocks(), (std::vector<int>{2}));
}

TEST_F(HidTest, AnUnplugSendsTheMarkerOnceAndTheReaderPauses)
{
    open_entry(1);
    standin_unplug();
    ASSERT_TRUE(wait_for([&] { return IsOffline(ring()) == 1; }, 200));
    // Fresh data clears the flag; a second marker would set it again.
    push({0x41});
    int reads = standin_reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    reads = standin_reads() - reads;
    EXPECT_EQ(IsOffline(ring()), 0);
    EXPECT_EQ(blocks(), (std::vector<int>{4, 1}));
    // About one failing read per 15 ms pause, not a busy loop.
    EXPECT_GE(reads, 3);
    EXPECT_LE(reads, 20);
}

TEST_F(HidTest, AReadErrorDropsThePartialMessageAndTheReaderGoesOn)
{
    open_entry(1);
    const Bytes part = counting(56);
    standin_play_input(part.data(), 56, 1);
    standin_play_error();
    standin_play_error();
    const Bytes hello{0x48, 0x45, 0x4C, 0x4C, 0x4F};
    standin_play_input(hello.data(), 5, 0);
    ASSERT_TRUE(wait_for([&] { return unread() == 5; }, 500));
    EXPECT_EQ(drain(), hello);
    EXPECT_EQ(blocks(), (std::vector<int>{4, 5})) << "one marker, then the next message";
    EXPECT_EQ(IsOffline(ring()), 0);
}

TEST_F(HidTest, CloseStopsTheReaderBeforeClosingTheDevice)
{
    // Right after the open.
    open_entry(1);
    CloseHidDev(link);
    EXPECT_EQ(standin_closes(), 1);
    int reads = standin_reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(standin_reads(), reads) << "the reader still runs";

    // In the middle of a message: the reader finishes it first.
    standin_reset();
    open_entry(1);
    const Bytes msg = counting(168);
    for (int i = 0; i < 3; ++i)
        standin_play_input(msg.data() + i * 56, 56, 1);
    ASSERT_TRUE(wait_for([] { return standin_pending() == 0; }, 500));
    CloseHidDev(link);
    EXPECT_EQ(standin_closes(), 1);
    EXPECT_EQ(drain(), msg);

    // Nothing open: only the log line.
    standin_reset();
    CloseHidDev(link);
    EXPECT_EQ(standin_closes(), 0);
    EXPECT_EQ(WriteHidPort(link, msg.data(), 3), Status::kNotOpen);
}

} // namespace
