// The serial link of a transport over a pseudo-terminal with the scanner
// simulator on the far side, offered as a COM number through a private port
// directory: open, probe and close, the probe's answers and time-outs, and
// the loss of the device seen by the reader thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "sim/scanner_sim.h"
#include "test_support/scratch.h"
#include "transport/receive_ring.h"
#include "transport/serial_link.h"
#include "transport/serial_port.h"
#include "transport/transport.h"

namespace {

using logtest::ScratchDir;
using sim::Action;
using sim::Bytes;

using logtest::count_of;
using logtest::wait_for;

class SerialLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetConfig();
        ASSERT_FALSE(logdir.path().empty());
        ASSERT_EQ(Status::kOk, LogOpen(logdir.path().c_str(), 0x24, nullptr));
        ASSERT_TRUE(scanner.ok());
        scanner.set_env();
        ASSERT_NE(nullptr, link);
    }
    void TearDown() override
    {
        CloseComPort(link);
        LogOpen(nullptr, 0, nullptr);
        LogClose();
        ResetConfig();
    }
    std::string log() const { return logtest::read_file(log_state_view().file_path); }
    ReceiveRing *ring() { return &t.ring; }
    // ReadDev on the link's ring, the bytes it read in got.
    Status read(unsigned char *buf, int count, int timeout_ms, int *got)
    {
        return ReadDev(ring(), buf, count, timeout_ms, got);
    }

    ScratchDir logdir;
    sim::ScannerSim scanner{7};
    Transport t{kSystemLinkKinds, nullptr, PortClaims{}};
    SerialLink *link = static_cast<SerialLink *>(transport_state(&t, kTransportSerial));
};

TEST_F(SerialLinkTest, ExplicitPortIsOpenedProbedAndClosed)
{
    scanner.set_probe_byte(0x7F);
    EXPECT_EQ(Status::kOk, OpenComPort(link, 7, 115200));
    EXPECT_TRUE(link->port.IsOpen());
    ASSERT_TRUE(scanner.wait_for_requests(1, 1000));
    EXPECT_EQ((Bytes{0x23, 0x10, 0x40}), scanner.requests()[0].bytes);
    // A plain port belongs to no known USB device.
    EXPECT_EQ(-1, link->current_com.load());
    EXPECT_EQ(nullptr, link->matched_vendor.load());

    // The reader thread runs: unasked bytes reach the ring.
    scanner.send_raw(Bytes{0x41, 0x42});
    unsigned char buf[8];
    int got = 0;
    EXPECT_EQ(Status::kOk, read(buf, 8, 1000, &got));
    EXPECT_EQ(2, got);
    EXPECT_EQ(0x41, buf[0]);

    CloseComPort(link);
    EXPECT_FALSE(link->port.IsOpen());
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn com 7 baudrate 115200\n"));
    EXPECT_NE(std::string::npos, text.find("CheckPortOpen read 4\n"));
    EXPECT_NE(std::string::npos, text.find("CheckPortOpen success port 7\n"));
    EXPECT_NE(std::string::npos, text.find("Close serial port\n"));
}

TEST_F(SerialLinkTest, PortWithoutValidAnswerIsClosedAgain)
{
    struct Case {
        const char *what;
        Action action;
        int read;
    } cases[] = {
        {"silent", Action::silent(), 0},
        {"24 10 41 00", Action::reply(Bytes{0x24, 0x10, 0x41, 0x00}), 4},
        {"three bytes", Action::reply(Bytes{0x24, 0x10, 0x40}), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scanner.clear_records();
        scanner.script_next(c.action);
        EXPECT_EQ(Status::kFail, CheckPortOpenAsyn(link, 7, 115200));
        EXPECT_FALSE(link->port.IsOpen());
        EXPECT_NE(std::string::npos, log().find("CheckPortOpen read " + std::to_string(c.read) + "\n"));
        EXPECT_EQ(1u, scanner.request_count());
    }
    // Closed for good: the port opens again and this time answers.
    EXPECT_EQ(Status::kOk, CheckPortOpenAsyn(link, 7, 115200));
}

TEST_F(SerialLinkTest, ProbeTimeOutFollowsCheckovtWithFiveAsFloor)
{
    scanner.script_match(Bytes{0x23, 0x10, 0x40}, Action::silent());
    struct Case {
        int checkovt, low_ms, high_ms;
    } cases[] = {{2, 480, 700}, {20, 1950, 2300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.checkovt);
        t.settings.checkovt = c.checkovt;
        int64_t start = plat_monotonic_ms();
        EXPECT_EQ(Status::kFail, CheckPortOpenAsyn(link, 7, 115200));
        int64_t took = plat_monotonic_ms() - start;
        EXPECT_GE(took, c.low_ms);
        EXPECT_LE(took, c.high_ms);
    }
}

TEST_F(SerialLinkTest, CommonPortTakesAnyOpeningPortWithoutProbe)
{
    t.settings.commonport = 1;
    EXPECT_EQ(Status::kOk, CheckPortOpenAsyn(link, 7, 9600));
    plat_sleep_ms(30);
    EXPECT_EQ(0u, scanner.received().size());
}

TEST_F(SerialLinkTest, OpenFailuresAndASecondOpen)
{
    // No such port: not opened, and what was half made is undone.
    EXPECT_EQ(Status::kNotOpen, CheckPortOpenAsyn(link, 150, 115200));
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Unable to open serial port \\\\.\\COM150 specified!\n"));
    EXPECT_NE(std::string::npos, text.find("OpenPortAsyn fail 0\n"));
    EXPECT_EQ(1, count_of(text, "Close serial port\n"));

    // A second open while one is open changes nothing but the ring.
    ASSERT_EQ(Status::kOk, CheckPortOpenAsyn(link, 7, 115200));
    scanner.send_raw(Bytes{0x55});
    ASSERT_TRUE(wait_for([&] { return ring_unread(ring()) == 1; }, 1000));
    EXPECT_EQ(Status::kNotOpen, OpenPortAsyn(link, 7, 115200));
    EXPECT_EQ(0, ring_unread(ring()));
    EXPECT_EQ(Status::kNotOpen, CheckPortOpenAsyn(link, 7, 115200));
    EXPECT_NE(std::string::npos, log().find("OpenPortAsyn fail -1\n"));
    EXPECT_TRUE(link->port.IsOpen());
    scanner.send_raw(Bytes{0x56});
    unsigned char b = 0;
    int got = 0;
    EXPECT_EQ(Status::kOk, read(&b, 1, 1000, &got));
    EXPECT_EQ(1, got);
    EXPECT_EQ(0x56, b);
}

// Unplugged (node gone, writes failing): the offline marker comes once per
// reader run, and the reads answer -3 from then on.
TEST_F(SerialLinkTest, UnplugRaisesOfflineOncePerReaderRun)
{
    ASSERT_EQ(Status::kOk, OpenComPort(link, 7, 115200));
    ring_blocks_clear(ring());
    int64_t unplugged = plat_monotonic_ms();
    scanner.unplug();
    ASSERT_TRUE(wait_for([&] { return IsOffline(ring()) == 1; }, 1500));
    // The hang-up is reported at once, not at the next presence check.
    EXPECT_LT(plat_monotonic_ms() - unplugged, 300);
    unsigned char buf[4];
    int got = -1;
    EXPECT_EQ(Status::kReadError, read(buf, 4, 100, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, link->port.WritePort(buf, 1));

    // Another presence check finds it gone again, without a second marker.
    plat_sleep_ms(1100);
    std::string text = log();
    EXPECT_EQ(1, count_of(text, "s_offline disconnected\n"));
    EXPECT_GE(count_of(text, "isUsbDeviceExist 0\n"), 2);
    int sizes[16];
    EXPECT_EQ(1, ring_blocks(ring(), sizes, 16));
    EXPECT_EQ(4, sizes[0]);

    // A new run after a reconnect sends its own marker.
    CloseComPort(link);
    EXPECT_EQ(0, IsOffline(ring()));
    ASSERT_TRUE(scanner.replug());
    ASSERT_EQ(Status::kOk, OpenComPort(link, 7, 115200));
    EXPECT_EQ(0, IsOffline(ring()));
    scanner.unplug();
    ASSERT_TRUE(wait_for([&] { return IsOffline(ring()) == 1; }, 1500));
    EXPECT_EQ(2, count_of(log(), "s_offline disconnected\n"));
}

// A plain serial port that stays put is not declared lost, although no known
// USB device is attached.
TEST_F(SerialLinkTest, PlainPortStaysOnlineAcrossPresenceChecks)
{
    ASSERT_EQ(Status::kOk, OpenComPort(link, 7, 115200));
    plat_sleep_ms(1150);
    EXPECT_EQ(0, IsOffline(ring()));
    EXPECT_EQ(0, count_of(log(), "isUsbDeviceExist 0\n"));

    // The close shuts the port before it stops the reader: a presence check
    // in between sees a port closed by its own link, which is no loss.
    link->port.ClosePort();
    plat_sleep_ms(1100);
    EXPECT_EQ(0, IsOffline(ring()));
    EXPECT_EQ(0, count_of(log(), "isUsbDeviceExist 0\n"));
    EXPECT_EQ(0, count_of(log(), "s_offline disconnected\n"));
}

TEST_F(SerialLinkTest, FailedWriteRaisesOfflineWithinASecond)
{
    ASSERT_EQ(Status::kOk, OpenComPort(link, 7, 115200));
    // A write that takes no byte counts as failed.
    unsigned char byte = 0;
    EXPECT_EQ(0, link->port.WritePort(&byte, 0));
    EXPECT_EQ(1, link->port.write_error.load());
    ASSERT_TRUE(wait_for([&] { return IsOffline(ring()) == 1; }, 1500));
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Serial write err\n"));
    EXPECT_EQ(0, count_of(text, "isUsbDeviceExist 0\n"));
}

} // namespace

// Two transports, each with its serial link on a port of its own: every
// ring gets its own scanner's bytes, and a loss is the lost link's alone.
TEST_F(SerialLinkTest, TwoLinksOnTwoPortsKeepToTheirOwnScanners)
{
    sim::ScannerSim second_scanner(8, scanner.com_dir());
    ASSERT_TRUE(second_scanner.ok());
    Transport t2(kSystemLinkKinds, nullptr, PortClaims{});
    SerialLink *link2 = static_cast<SerialLink *>(transport_state(&t2, kTransportSerial));
    ASSERT_EQ(Status::kOk, OpenComPort(link, 7, 115200));
    ASSERT_EQ(Status::kOk, OpenComPort(link2, 8, 115200));
    EXPECT_EQ(1u, scanner.request_count());
    EXPECT_EQ(1u, second_scanner.request_count());

    scanner.send_raw(Bytes{0x41});
    second_scanner.send_raw(Bytes{0x42, 0x43});
    unsigned char buf[8];
    int got = 0;
    EXPECT_EQ(Status::kOk, read(buf, 8, 1000, &got));
    EXPECT_EQ((Bytes{0x41}), Bytes(buf, buf + got));
    EXPECT_EQ(Status::kOk, ReadDev(&t2.ring, buf, 8, 1000, &got));
    EXPECT_EQ((Bytes{0x42, 0x43}), Bytes(buf, buf + got));

    const unsigned char request[3] = {'C', 0x02, 0xC2};
    EXPECT_EQ(3, link2->port.WritePort(request, 3));
    ASSERT_TRUE(second_scanner.wait_for_requests(2, 1000));
    EXPECT_EQ(1u, scanner.request_count());

    second_scanner.unplug();
    ASSERT_TRUE(wait_for([&] { return IsOffline(&t2.ring) == 1; }, 1500));
    EXPECT_EQ(0, IsOffline(ring()));
    scanner.send_raw(Bytes{0x44});
    EXPECT_EQ(Status::kOk, read(buf, 8, 1000, &got));
    EXPECT_EQ((Bytes{0x44}), Bytes(buf, buf + got));
    CloseComPort(link2);
}
