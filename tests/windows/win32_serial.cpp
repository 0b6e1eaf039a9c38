// The Win32 serial backend against Wine's serial driver: COM5 is a dosdevices
// link to the pseudo-terminal of the native simulator, which this suite
// drives through its control channel (run-wine.sh --sim). Opening with the
// line settings, reads bounded by COMMTIMEOUTS (a timed-out read is "nothing
// came", whatever error the driver gives it), writes through the write
// request, the queue count, the loss of the device, and the serial link and
// port object on top.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "sim_client.h"
#include "test_support/log_capture.h"
#include "test_support/waits.h"
#include "transport/receive_ring.h"
#include "transport/reply_reader.h"
#include "transport/serial_link.h"
#include "transport/serial_port.h"
#include "transport/transport.h"

namespace {

using test_support::wait_for;

const unsigned char kProbe[3] = {0x23, 0x10, 0x40};

class Win32Serial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_connect()) << "no simulator: run through run-wine.sh --sim";
        com_ = sim_com();
        ASSERT_GT(com_, 0);
        snprintf(name_, sizeof name_, "\\\\.\\COM%d", com_);
        ASSERT_TRUE(sim_command(nullptr, 0, "clear"));
        ResetConfig();
    }
    void TearDown() override
    {
        if (h_ >= 0)
            plat_serial_close(h_);
        CloseComPort(link_);
        port_.ClosePort();
        sim_command(nullptr, 0, "replug");
    }
    // Reads until n bytes are in or ms have passed.
    std::string read_some(int n, int ms)
    {
        std::string got;
        int64_t until = plat_monotonic_ms() + ms;
        while (static_cast<int>(got.size()) < n && plat_monotonic_ms() < until) {
            char buf[256];
            int r = plat_serial_read(h_, buf, static_cast<int>(sizeof buf), 50, 1);
            if (r < 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    int com_ = -1;
    char name_[24] = {0};
    int h_ = -1;
    // A port object of its own, and the serial link of a transport.
    CPSerialPort port_;
    Transport transport_{kSystemLinkKinds, nullptr, PortClaims{}};
    SerialLink *link_ = static_cast<SerialLink *>(transport_state(&transport_, kTransportSerial));
};

TEST_F(Win32Serial, OpensTheComDeviceAndTalksToTheScanner)
{
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    ASSERT_GE(h_, 0);
    // (Windows opens a COM device once only; Wine does not keep it exclusive.)
    EXPECT_EQ(1, plat_serial_alive(h_));

    EXPECT_EQ(3, plat_serial_write(h_, kProbe, 3, 2000));
    std::string answer = read_some(4, 2000);
    ASSERT_EQ(4u, answer.size());
    EXPECT_EQ(0, memcmp(answer.data(), "\x24\x10\x40", 3));

    // The name forms a caller may give: "COM5" is the same device.
    EXPECT_EQ(0, plat_serial_close(h_));
    h_ = plat_serial_open(("COM" + std::to_string(com_)).c_str(), 115200, 8, 0, 0);
    EXPECT_GE(h_, 0);
}

TEST_F(Win32Serial, NoSuchDeviceAndSettingsTheDriverRefuses)
{
    EXPECT_EQ(-1, plat_serial_open("\\\\.\\COM77", 115200, 8, 0, 0));
    EXPECT_EQ(1, plat_serial_open_error());
    PlatSerialOpenFailure why;
    plat_serial_open_failure(&why);
    EXPECT_STREQ("", why.path); // the name is the device
    EXPECT_NE('\0', why.reason[0]);
    EXPECT_EQ(0, why.held);
    EXPECT_EQ(-1, plat_serial_open("COM77", 115200, 8, 0, 0));
    plat_serial_open_failure(&why);
    EXPECT_STREQ("\\\\.\\COM77", why.path); // what "COM77" opens
    EXPECT_EQ(-1, plat_serial_open("", 115200, 8, 0, 0));
    // Not a serial device: a plain file opens but has no line settings.
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    EXPECT_EQ(-1, plat_serial_open(path, 115200, 8, 0, 0));
    EXPECT_EQ(1, plat_serial_open_error());
    // Four data bits exist on no line.
    EXPECT_EQ(-1, plat_serial_open(name_, 115200, 4, 0, 0));
    EXPECT_EQ(2, plat_serial_open_error());
    plat_serial_open_failure(&why);
    EXPECT_EQ(0u, std::string(why.reason).rfind("the line settings are not supported (115200 baud, 4 data bits)", 0))
        << why.reason;
    // The port is free again after each failure; an open that succeeds
    // leaves the last failure as it was.
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    EXPECT_GE(h_, 0);
    EXPECT_EQ(2, plat_serial_open_error());
    plat_serial_open_failure(&why);
    EXPECT_EQ(0u, std::string(why.reason).rfind("the line settings are not supported (115200 baud, 4 data bits)", 0))
        << why.reason;
}

TEST_F(Win32Serial, AReadThatTimesOutMeansNothingCame)
{
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    ASSERT_GE(h_, 0);
    char buf[64];
    // Under Wine a timed-out read ends with ERROR_TIMEOUT and 0 bytes, where
    // Windows reports success with 0 bytes: both are "nothing came", not a
    // failed device.
    struct {
        int total, interval;
    } reads[] = {{0, 1}, {20, 1}, {150, 1}, {40, 0}};
    for (auto &r : reads) {
        int64_t t0 = plat_monotonic_ms();
        EXPECT_EQ(0, plat_serial_read(h_, buf, sizeof buf, r.total, r.interval)) << r.total;
        int64_t took = plat_monotonic_ms() - t0;
        EXPECT_GE(took, r.total - 16) << r.total; // the driver's time, within a timer tick
        EXPECT_LT(took, r.total + 500) << r.total;
    }
    EXPECT_EQ(1, plat_serial_alive(h_));
    EXPECT_EQ(0, plat_serial_queued(h_));
}

TEST_F(Win32Serial, QueuedBytesAndReadsThatEndAfterTheLastByte)
{
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    ASSERT_GE(h_, 0);
    ASSERT_TRUE(sim_send("0123456789", 10, 0));
    EXPECT_TRUE(wait_for([&] { return plat_serial_queued(h_) == 10; }, 2000));
    char buf[64];
    // Fewer bytes than asked: the read ends after the interval, not the total.
    int64_t t0 = plat_monotonic_ms();
    EXPECT_EQ(10, plat_serial_read(h_, buf, sizeof buf, 3000, 1));
    EXPECT_LT(plat_monotonic_ms() - t0, 1500);
    EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
    EXPECT_EQ(0, plat_serial_queued(h_));
    // As many as asked: at once, the rest stays queued.
    ASSERT_TRUE(sim_send("abcdef", 6, 0));
    EXPECT_TRUE(wait_for([&] { return plat_serial_queued(h_) == 6; }, 2000));
    EXPECT_EQ(4, plat_serial_read(h_, buf, 4, 3000, 1));
    EXPECT_EQ(2, plat_serial_queued(h_));
    plat_serial_purge(h_);
    EXPECT_EQ(0, plat_serial_queued(h_));
}

TEST_F(Win32Serial, WritesGoOutThroughTheWriteRequestInOrder)
{
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    ASSERT_GE(h_, 0);
    // Two frames back to back: the second waits for the first to be taken.
    const unsigned char first[3] = {0x23, 0x10, 0x40};
    const unsigned char second[3] = {'C', 0x02, 0xC2};
    EXPECT_EQ(3, plat_serial_write_now(h_, first, 3));
    int r = plat_serial_write_now(h_, second, 3);
    if (r == 0) {
        EXPECT_EQ(1, plat_serial_wait_writable(h_, 2000));
        r = plat_serial_write_now(h_, second, 3);
    }
    EXPECT_EQ(3, r);
    EXPECT_EQ(1, plat_serial_wait_writable(h_, 2000));
    char answer[64];
    EXPECT_TRUE(wait_for(
        [&] { return sim_command(answer, sizeof answer, "received") && strcmp(answer, "ok 2310404302C2") == 0; }, 2000))
        << answer;
    // A write larger than the driver's queue goes out whole, piece by piece.
    std::string big(40000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(static_cast<int>(big.size()), plat_serial_write(h_, big.data(), static_cast<int>(big.size()), 5000));
    EXPECT_TRUE(wait_for(
        [&] {
            return sim_command(answer, sizeof answer, "received-count") &&
                   atol(answer + 3) == static_cast<long>(6 + big.size());
        },
        5000))
        << answer;
}

TEST_F(Win32Serial, ACancelEndsTheWaitingReadAndEveryLaterWait)
{
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    ASSERT_GE(h_, 0);
    read_some(1 << 20, 200); // whatever an earlier test left on the line
    plat_serial_cancel(-2);  // no such handle: nothing happens
    struct Arg {
        int h;
    } arg{h_};
    PlatThread *t = plat_thread_start(
        [](void *p) {
            plat_sleep_ms(100);
            plat_serial_cancel(static_cast<Arg *>(p)->h);
            return 0;
        },
        &arg);
    char buf[16];
    int64_t t0 = plat_monotonic_ms();
    EXPECT_EQ(0, plat_serial_read(h_, buf, sizeof buf, 5000, 1)); // nothing came, and the wait ended
    int64_t took = plat_monotonic_ms() - t0;
    plat_thread_join(t);
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 2000);
    // Every later call on the handle returns at once.
    t0 = plat_monotonic_ms();
    EXPECT_EQ(0, plat_serial_read(h_, buf, sizeof buf, 5000, 1));
    EXPECT_EQ(-1, plat_serial_wait_writable(h_, 5000));
    EXPECT_EQ(0, plat_serial_write(h_, kProbe, 3, 5000));
    EXPECT_LT(plat_monotonic_ms() - t0, 500);
    EXPECT_EQ(0, plat_serial_close(h_));
    h_ = -1;
}

TEST_F(Win32Serial, AnUnpluggedDeviceIsGoneForEveryCall)
{
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    ASSERT_GE(h_, 0);
    ASSERT_TRUE(sim_command(nullptr, 0, "unplug"));
    // ClearCommError fails (ERROR_NOT_READY under Wine, ERROR_BAD_COMMAND on
    // Windows), a read fails at once.
    EXPECT_TRUE(wait_for([&] { return plat_serial_queued(h_) == -1; }, 2000));
    EXPECT_EQ(0, plat_serial_alive(h_));
    char buf[16];
    int64_t t0 = plat_monotonic_ms();
    EXPECT_EQ(-1, plat_serial_read(h_, buf, sizeof buf, 1000, 1));
    EXPECT_LT(plat_monotonic_ms() - t0, 500);
    EXPECT_EQ(0, plat_serial_close(h_));
    h_ = -1;
    // Back again, the same name opens the new device.
    ASSERT_TRUE(sim_command(nullptr, 0, "replug"));
    h_ = plat_serial_open(name_, 115200, 8, 0, 0);
    EXPECT_GE(h_, 0);
}

TEST_F(Win32Serial, PortObjectAndLinkOnTheComDevice)
{
    test_support::LogCapture log(2);
    // The port object: open once, write, close twice.
    ASSERT_EQ(1, port_.OpenPort(name_, 115200, 8, 0, 0));
    EXPECT_EQ(0, port_.OpenPort(name_, 115200, 8, 0, 0));
    EXPECT_EQ(3, port_.WritePort(kProbe, 3));
    EXPECT_EQ(0, port_.write_error.load());
    // (its answer is let in before the port goes, so that the next open
    // starts on a quiet line)
    plat_sleep_ms(100);
    EXPECT_EQ(1, port_.ClosePort());
    EXPECT_EQ(1, port_.ClosePort());
    EXPECT_EQ(-1, port_.WritePort(kProbe, 3));
    EXPECT_EQ(0, port_.OpenPort("\\\\.\\COM78", 115200, 8, 0, 0));
    EXPECT_TRUE(log.has("Unable to open serial port \\\\.\\COM78 specified!\n"));

    // The link: open and probe COM5, a barcode reaches the ring, and the
    // loss of the device is signalled by the reader within the second.
    ASSERT_EQ(Status::kOk, OpenComPort(link_, com_, 115200));
    EXPECT_TRUE(log.has("CheckPortOpen success port " + std::to_string(com_) + "\n"));
    // COM5 belongs to the registered USB serial device, so it is matched.
    EXPECT_EQ(com_, link_->current_com.load());
    ASSERT_STREQ("0525", link_->matched_vendor.load());
    ASSERT_TRUE(sim_send("HELLO", 5, 0));
    unsigned char buf[16];
    int got = 0;
    EXPECT_EQ(Status::kOk, ReadDev(&transport_.ring, buf, sizeof buf, 3000, &got));
    EXPECT_EQ(5, got);
    EXPECT_EQ(0, memcmp(buf, "HELLO", 5));
    EXPECT_EQ(0, IsOffline(&transport_.ring));
    int64_t t0 = plat_monotonic_ms();
    ASSERT_TRUE(sim_command(nullptr, 0, "unplug"));
    EXPECT_TRUE(wait_for([this] { return IsOffline(&transport_.ring) == 1; }, 2000));
    int64_t took = plat_monotonic_ms() - t0;
    EXPECT_LT(took, 1000) << "the loss was seen after " << took << " ms";
    RecordProperty("offline_ms", std::to_string(took));
    CloseComPort(link_);
    EXPECT_FALSE(link_->port.IsOpen());
}

} // namespace
