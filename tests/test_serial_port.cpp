// The serial port object on pseudo-terminals: opening by COM name or path,
// a transparent raw line, reads that hand bytes on at once, read and write
// time-outs, the write-error flag and a device that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "sim/scanner_sim.h"
#include "test_support/scratch.h"
#include "transport/serial_port.h"

namespace {

using logtest::ScratchDir;
using sim::Bytes;

using test_support::wait_for;

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetConfig();
        ASSERT_EQ(Status::kOk, LogOpen(logdir.path().c_str(), 0x24, nullptr));
        ASSERT_TRUE(scanner.ok());
        scanner.set_env();
    }
    void TearDown() override
    {
        port.ClosePort();
        LogOpen(nullptr, 0, nullptr);
        LogClose();
        ResetConfig();
    }
    std::string log() const { return logtest::read_file(log_state_view().file_path); }

    // Everything the port delivers within timeout_ms, read as the link's
    // reader does: read after read, each sleeping until bytes come.
    Bytes read_all(size_t want, int timeout_ms)
    {
        Bytes got;
        int64_t end = plat_monotonic_ms() + timeout_ms;
        unsigned char buf[1024];
        while (got.size() < want && plat_monotonic_ms() < end) {
            int n = port.ReadPort(buf, static_cast<int>(sizeof buf));
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    ScratchDir logdir;
    sim::ScannerSim scanner{7};
    CPSerialPort port;
};

TEST_F(SerialPort, OpenFailuresNameTheDeviceAndLeaveThePortClosed)
{
    struct Case {
        const char *name;
        uint32_t baud;
        const char *line;
    } cases[] = {
        {"/nonexistent/ttyX", 115200, "Unable to open serial port /nonexistent/ttyX specified!\n"},
        {"COM150", 115200, "Unable to open serial port COM150 specified!\n"},
        {"/dev/null", 115200, "Unable to open serial port /dev/null specified!\n"}, // no terminal
        {"COM7", 12345, "Unable to SetupComm\n"},                                   // baud rate
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, port.OpenPort(c.name, c.baud, 8, 0, 0));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_NE(std::string::npos, log().find(c.line));
    }
    // The object is still good for a real port.
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    EXPECT_TRUE(port.IsOpen());
}

// What the last failed open reports stays until the next failure: an open
// that succeeds leaves it as it was.
TEST_F(SerialPort, AnOpenThatSucceedsLeavesTheLastFailureAsItWas)
{
    EXPECT_EQ(-1, plat_serial_open(scanner.com_entry().c_str(), 12345, 8, 0, 0));
    EXPECT_EQ(2, plat_serial_open_error());
    int h = plat_serial_open(scanner.com_entry().c_str(), 115200, 8, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(2, plat_serial_open_error());
    PlatSerialOpenFailure why;
    plat_serial_open_failure(&why);
    EXPECT_EQ(0u, std::string(why.reason).rfind("the line settings are not supported (12345 baud", 0)) << why.reason;
    EXPECT_EQ(0, why.held);
    EXPECT_EQ(0, plat_serial_close(h));
}

TEST_F(SerialPort, SecondOpenAndUseWhileClosed)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    EXPECT_EQ(0, port.OpenPort("COM7", 115200, 8, 0, 0));
    // Exclusive: nobody else gets the device while it is open.
    EXPECT_EQ(-1, plat_serial_open(scanner.com_entry().c_str(), 115200, 8, 0, 0));
    const unsigned char probe[3] = {0x23, 0x10, 0x40};
    EXPECT_EQ(3, port.WritePort(probe, 3));
    ASSERT_TRUE(scanner.wait_for_bytes(3, 1000));

    EXPECT_EQ(1, port.ClosePort());
    EXPECT_EQ(1, port.ClosePort());
    std::string before = log();
    EXPECT_EQ(-1, port.WritePort(probe, 3));
    unsigned char buf[4];
    EXPECT_EQ(0, port.ReadPort(buf, 4));
    EXPECT_EQ(0, port.DeviceAlive());
    EXPECT_EQ(before, log()); // a write on a closed port logs nothing

    // Closed for good: it opens again, and so does anyone else afterwards.
    ASSERT_EQ(1, port.OpenPort(scanner.com_entry().c_str(), 115200, 8, 0, 0));
    port.ClosePort();
    int h = plat_serial_open(scanner.com_entry().c_str(), 115200, 8, 0, 0);
    EXPECT_GE(h, 0);
    plat_serial_close(h);
}

// A device that another program holds (by its lock alone) is not opened, and
// is left as it was: no exclusive mark that would lock its later openers out.
TEST_F(SerialPort, ADeviceHeldElsewhereIsLeftWithoutTheExclusiveMark)
{
    int other = open(scanner.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    EXPECT_EQ(-1, plat_serial_open(scanner.device_path().c_str(), 115200, 8, 0, 0));
    EXPECT_EQ(0, port.OpenPort("COM7", 115200, 8, 0, 0));
    int exclusive = -1;
    ASSERT_EQ(0, ioctl(other, TIOCGEXCL, &exclusive));
    EXPECT_EQ(0, exclusive);
    close(other);
}

TEST_F(SerialPort, RawLineCarriesEveryByteValueBothWays)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    Bytes all(256);
    for (int i = 0; i < 256; i++)
        all[size_t(i)] = uint8_t(i);

    ASSERT_EQ(256, port.WritePort(all.data(), 256));
    ASSERT_TRUE(scanner.wait_for_bytes(256, 1000));
    EXPECT_EQ(all, scanner.received());

    scanner.send_raw(all);
    EXPECT_EQ(all, read_all(256, 2000));
}

TEST_F(SerialPort, AReadSleepsUntilBytesComeAndHandsThemOnAtOnce)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    // Bytes that come while the read sleeps end it with what came, not after
    // count ms.
    unsigned char buf[1000];
    scanner.send_raw(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50);
    int64_t start = plat_monotonic_ms();
    Bytes got;
    while (got.size() < 10 && plat_monotonic_ms() - start < 1000) {
        int n = port.ReadPort(buf, 1000);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_LT(plat_monotonic_ms() - start, 500);

    // With nothing there it ends empty after count milliseconds.
    start = plat_monotonic_ms();
    EXPECT_EQ(0, port.ReadPort(buf, 150));
    int64_t took = plat_monotonic_ms() - start;
    EXPECT_GE(took, 145);
    EXPECT_LE(took, 300);
}

TEST_F(SerialPort, CloseEndsAPendingReadAtOnce)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    std::atomic<int64_t> returned{0};
    std::thread reader([&] {
        unsigned char buf[1024];
        port.ReadPort(buf, 1024);
        returned = plat_monotonic_ms();
    });
    plat_sleep_ms(50);
    int64_t closing = plat_monotonic_ms();
    EXPECT_EQ(1, port.ClosePort());
    EXPECT_LT(plat_monotonic_ms() - closing, 100);
    reader.join();
    EXPECT_LT(returned.load() - closing, 100);
}

TEST_F(SerialPort, CloseEndsAWriteWaitingForRoom)
{
    // A terminal whose far side reads nothing: the write waits for room
    // until the close ends it, not for the whole 2000 ms.
    std::unique_ptr<sim::Device> dev = sim::open_pty_device();
    ASSERT_NE(nullptr, dev);
    ASSERT_EQ(1, port.OpenPort(dev->path().c_str(), 115200, 8, 0, 0));
    std::atomic<int> written{-2};
    std::thread writer([&] {
        std::vector<unsigned char> big(1 << 20, 0x5A);
        written = port.WritePort(big.data(), int(big.size()));
    });
    plat_sleep_ms(200);
    int64_t closing = plat_monotonic_ms();
    EXPECT_EQ(1, port.ClosePort());
    writer.join();
    EXPECT_LT(plat_monotonic_ms() - closing, 1000);
    EXPECT_EQ(0, written.load());
    EXPECT_EQ(std::string::npos, log().find("WAIT_TIMEOUT"));
}

TEST_F(SerialPort, WriteTimesOutAfterTwoSecondsAndALaterWriteClearsTheFlag)
{
    // A terminal whose far side reads nothing: its queues fill up.
    std::unique_ptr<sim::Device> dev = sim::open_pty_device();
    ASSERT_NE(nullptr, dev);
    ASSERT_EQ(1, port.OpenPort(dev->path().c_str(), 115200, 8, 0, 0));
    std::vector<unsigned char> big(1 << 20, 0x5A);
    int64_t start = plat_monotonic_ms();
    EXPECT_EQ(0, port.WritePort(big.data(), int(big.size())));
    int64_t took = plat_monotonic_ms() - start;
    EXPECT_GE(took, 1990);
    EXPECT_LE(took, 2400);
    EXPECT_EQ(1, port.write_error.load());
    std::string text = log();
    size_t cause = text.find("WritePort err WAIT_TIMEOUT 0x102\n");
    ASSERT_NE(std::string::npos, cause);
    EXPECT_NE(std::string::npos, text.find("WritePort err WAIT_OBJECT_0\n", cause));

    // Drain the far side; the next write goes through and clears the flag.
    unsigned char sink[4096];
    bool end = false;
    while (dev->read(sink, sizeof sink, &end) > 0) {
    }
    const unsigned char three[3] = {1, 2, 3};
    EXPECT_EQ(3, port.WritePort(three, 3));
    EXPECT_EQ(0, port.write_error.load());
    EXPECT_EQ(1, port.ClosePort());
    EXPECT_EQ(0, port.write_error.load());
}

TEST_F(SerialPort, HangUpEndsTheReadAtOnceAndFailsWrites)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    EXPECT_EQ(1, port.DeviceAlive());
    EXPECT_EQ(0, port.DeviceLost());

    // A read that sleeps when the device goes ends at once and tells.
    unsigned char buf[1024];
    int64_t start = plat_monotonic_ms();
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        scanner.unplug();
    });
    EXPECT_EQ(0, port.ReadPort(buf, 1024));
    unplug.join();
    EXPECT_LT(plat_monotonic_ms() - start, 500);
    EXPECT_EQ(1, port.DeviceLost());
    EXPECT_EQ(0, port.DeviceAlive());
    start = plat_monotonic_ms();
    EXPECT_EQ(0, port.ReadPort(buf, 1024));
    EXPECT_LT(plat_monotonic_ms() - start, 50);
    EXPECT_EQ(0, port.WritePort(buf, 3));
    EXPECT_EQ(1, port.write_error.load());
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("WritePort err WAIT_OBJECT_0\n"));
    EXPECT_EQ(std::string::npos, text.find("WAIT_TIMEOUT"));
    EXPECT_EQ(1, port.ClosePort());
}

TEST_F(SerialPort, RemovedNodeMeansTheDeviceIsGone)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    EXPECT_EQ(1, port.DeviceAlive());
    std::filesystem::remove(scanner.com_entry());
    EXPECT_EQ(0, port.DeviceAlive());
    EXPECT_EQ(0, port.DeviceLost());
}

TEST_F(SerialPort, WritesFromTwoThreadsTakeTurns)
{
    ASSERT_EQ(1, port.OpenPort("COM7", 115200, 8, 0, 0));
    // Blocks larger than the terminal queue go out in several pieces.
    constexpr int kWrites = 10, kSize = 20000;
    auto writer = [&](int first) {
        std::vector<unsigned char> block(kSize);
        for (int i = 0; i < kWrites; i++) {
            std::fill(block.begin(), block.end(), static_cast<unsigned char>(0x80 + first + i));
            EXPECT_EQ(kSize, port.WritePort(block.data(), kSize));
        }
    };
    std::thread a(writer, 0), b(writer, kWrites);
    a.join();
    b.join();
    ASSERT_TRUE(scanner.wait_for_bytes(2 * kWrites * kSize, 3000));
    Bytes got = scanner.received();
    // Every write arrived whole: the stream is runs of exactly kSize bytes.
    for (size_t at = 0; at < got.size(); at += kSize) {
        for (size_t k = at; k < at + kSize; k++)
            ASSERT_EQ(got[at], got[k]) << "at " << k;
        if (at + kSize < got.size()) {
            ASSERT_NE(got[at], got[at + kSize]);
        }
    }
}

} // namespace
