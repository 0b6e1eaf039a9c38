// Open, close, delivery of barcodes and the life of the link, through
// libplxm.so against the scanner simulator on a pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/fifo_guard.h"
#include "test_support/public_support.h"
#include "test_support/received.h"
#include "test_support/waits.h"

namespace {

using test_support::wait_for;

using namespace std::chrono_literals;

using test_support::Received;

// A callback that closes the link from inside (the first time), or that calls
// an export for every piece.
struct Caller {
    std::atomic<int> calls{0};
    std::atomic<int> close_result{-100};
    std::atomic<int> led_results{0};
    std::atomic<bool> led{false};
    static int close_inside(const char *, int, void *user)
    {
        Caller *c = static_cast<Caller *>(user);
        if (c->calls.fetch_add(1) == 0)
            c->close_result = PLXM_Close();
        return 0;
    }
    static int led_inside(const char *, int, void *user)
    {
        Caller *c = static_cast<Caller *>(user);
        c->calls++;
        PLXM_Led(1);
        c->led_results++;
        return 0;
    }
};

// Each test writes the library's settings, opens the link to a simulated scanner and then checks
// three views of the result: the return codes, the requests the simulator recorded and what
// reached the callback or the log. The settings must be written before the open they are meant
// for. Barcodes and the offline and online notices both arrive in received_, which the library
// fills while the test waits, so the tests poll with a time limit instead of reading at once.
class OpenClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok());
        sim_.set_env();
        log_dir_ = plxm_test::temp_dir("open");
    }
    void TearDown() override
    {
        // The close comes first and runs after a failed test too: received_ was handed to the
        // library as callback context and must outlive the link.
        PLXM_Close();
        plxm_test::write_ini("");
    }
    // Settings for the next open: a level-4 file log in log_dir_ plus extra lines.
    void settings(const std::string &param = std::string(), int level = 4)
    {
        // The extra text lands at the end of the [PARAM] section, so it can only hold keys of that
        // section, each ending in a line break.
        plxm_test::write_ini("[LOG]\nlevel=" + std::to_string(level) + "\nout=2\npath=" + log_dir_ + "\n[PARAM]\n" +
                             param);
    }
    std::string log() { return plxm_test::read_file(log_dir_ + "/plxmlib.log"); }
    int open(DecodeCallback cb = Received::callback) { return PLXM_Open2(sim_.com(), 115200, cb, &received_); }

    // The 7 is the port number that the log shows as "OpenDev 7 115200".
    sim::ScannerSim sim_{7};
    std::string log_dir_;
    Received received_;
};

TEST_F(OpenClose, OpenReadsTheVersionIntoTheLogHeaderAndCloseStopsEverything)
{
    sim_.set_version("SIM 2.5");
    settings();
    ASSERT_EQ(open(), PLXM_SUCCESS);
    std::string text = log();
    // rfind with position 0 matches only at the very start, so this demands that the header is the
    // first line of the log.
    EXPECT_EQ(text.rfind("PLXM/SIM 2.5/1.3.26.3\n", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("DEV_VERION SIM 2.5"), std::string::npos);
    auto reqs = sim_.requests();
    ASSERT_GE(reqs.size(), 2u);
    // The order matters: the probe goes out first, then the version query. Other tests count on
    // these two requests when they check request_count().
    EXPECT_EQ(reqs[0].bytes, (sim::Bytes{0x23, 0x10, 0x40}));
    EXPECT_EQ(reqs[1].bytes, (sim::Bytes{'C', 0x02, 0xC2}));

    EXPECT_EQ(PLXM_Close(), 1);
    text = log();
    for (const char *line : {"stop read decode", "stop state_monitor", "Close serial port", "PLXM_Close"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Reading has to end before the port is closed under it.
    EXPECT_LT(text.find("stop read decode"), text.find("Close serial port"));
}

// A version text with line breaks cannot put lines of its own into the log.
TEST_F(OpenClose, AVersionTextCannotForgeLogLines)
{
    sim_.set_version("SIM\n[250101-000000.000] [ERR] forged\r\n");
    settings();
    ASSERT_EQ(open(), PLXM_SUCCESS);
    std::string text = log();
    EXPECT_EQ(text.rfind("PLXM/SIM?[250101-000000.000] [ERR] forged?\?/1.3.26.3\n", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("] DEV_VERION SIM?[250101-000000.000] [ERR] forged?\?\n"), std::string::npos);
    EXPECT_EQ(text.find("\n[250101-000000.000]"), std::string::npos);
}

TEST_F(OpenClose, SecondOpenReleasesTheFirstLinkBeforeItConnects)
{
    settings();
    ASSERT_EQ(open(), PLXM_SUCCESS);
    ASSERT_EQ(open(), PLXM_SUCCESS);
    // The log holds both opens: the second one's release must stop the first
    // link's threads and close its port before the second connect.
    std::string text = log();
    // All later searches start here, so lines logged before the first connect cannot be taken for
    // the second open's release.
    size_t first_connect = text.find("OpenDev 7 115200");
    ASSERT_NE(first_connect, std::string::npos);
    size_t release = text.find("BSPRelease", first_connect);
    size_t stopped = text.find("stop read decode", first_connect);
    size_t closed = text.find("Close serial port", first_connect);
    size_t connect = text.find("OpenDev 7 115200", first_connect + 1);
    ASSERT_NE(release, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(closed, std::string::npos);
    ASSERT_NE(connect, std::string::npos);
    EXPECT_LT(release, stopped);
    EXPECT_LT(stopped, closed);
    EXPECT_LT(closed, connect);
}

TEST_F(OpenClose, ConnectFailureReturnsInitFailAndStartsNothing)
{
    settings();
    EXPECT_EQ(PLXM_Open2(1200, 115200, Received::callback, &received_), PLXM_INIT_FAIL);
    std::string text = log();
    EXPECT_NE(text.find("plxm_open (1200 NULL) -4(INIT_FAIL)"), std::string::npos);
    EXPECT_EQ(text.find("begin read decode"), std::string::npos);
    // The simulator has another port number, so a request here would mean the failed open reached
    // the wrong device.
    EXPECT_EQ(sim_.request_count(), 0u);
}

TEST_F(OpenClose, CommonPortSkipsTheProbeAndTheVersionQuery)
{
    settings("commonport=1\n");
    ASSERT_EQ(open(), PLXM_SUCCESS);
    // The pause gives a late request time to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim_.request_count(), 0u);
}

TEST_F(OpenClose, BarcodesReachTheCallbackInDirectMode)
{
    settings();
    ASSERT_EQ(open(), PLXM_SUCCESS);
    sim_.send_raw(sim::text("4006381333931\r\n"));
    ASSERT_TRUE(received_.wait_for(1, 2000));
    EXPECT_EQ(received_.snapshot()[0], "4006381333931\r\n");
}

TEST_F(OpenClose, HandOffModeDeliversAThousandBarcodesInOrder)
{
    settings("decodep1=1\n", 1);
    ASSERT_EQ(open(), PLXM_SUCCESS);
    // The open switched the scanner to framed output.
    ASSERT_TRUE(wait_for([&] { return sim_.request_count() >= 3; }, 1000));
    // Requests 0 and 1 are the probe and the version query, so the switch to framed output is the
    // third. The barcodes below are framed and must not be sent before it.
    EXPECT_EQ(sim_.requests()[2].bytes, (sim::Bytes{'!', 'Q', 'C', 0x01}));

    auto codes = sim::numbered_barcodes(1000);
    sim_.send_barcodes(codes, true, 0);
    ASSERT_TRUE(received_.wait_for(1000, 20000)) << received_.snapshot().size();
    auto got = received_.snapshot();
    // Waiting ends at a thousand or more, so the exact count also catches duplicates that have
    // arrived by then.
    ASSERT_EQ(got.size(), 1000u);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], std::string(codes[i].begin(), codes[i].end())) << i;
}

TEST_F(OpenClose, WithoutACallbackReadDecodeTakesTheData)
{
    settings();
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    unsigned char buf[64];
    unsigned int length = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_ReadDecode(0, buf, sizeof buf, &length), 0);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // An empty read gives up after about 200 ms; the lower bound leaves 10 ms for timer tolerance.
    EXPECT_GE(waited.count(), 190);
    EXPECT_LT(waited.count(), 400);

    sim_.send_raw(sim::text("ABC123"));
    EXPECT_EQ(PLXM_ReadDecode(20, buf, sizeof buf, &length), 1);
    EXPECT_EQ(length, 6u);
    // The string is built without a length, so this also needs a zero byte behind the six data
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), "ABC123");
}

TEST_F(OpenClose, UnplugGivesOneOfflineAndReplugOneOnline)
{
    settings("cboffline=1\n", 1);
    ASSERT_EQ(open(), PLXM_SUCCESS);
    sim_.unplug();
    ASSERT_TRUE(wait_for([&] { return received_.count("[offline]") == 1; }, 3000));
    // Time for a second offline notice to appear while the scanner is still away; the pause after
    // the replug does the same for the online notice.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(sim_.replug());
    ASSERT_TRUE(wait_for([&] { return received_.count("[online]") == 1; }, 5000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received_.count("[offline]"), 1u);
    EXPECT_EQ(received_.count("[online]"), 1u);
    // The link works again.
    unsigned char cmd[2] = {0x02, 0xC2}, reply[100];
    int length = 0;
    EXPECT_EQ(PLXM_StatusRead(cmd, 2, reply, sizeof reply, &length), PLXM_SUCCESS);
}

TEST_F(OpenClose, WithoutAutoconnectTheLinkStaysClosed)
{
    settings("cboffline=1\nautoconnect=0\n", 1);
    ASSERT_EQ(open(), PLXM_SUCCESS);
    sim_.unplug();
    ASSERT_TRUE(wait_for([&] { return received_.count("[offline]") == 1; }, 3000));
    ASSERT_TRUE(sim_.replug());
    // Absence can only be shown by waiting: one second passes with the scanner back and no
    // reconnect.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(received_.count("[online]"), 0u);
    EXPECT_EQ(sim_.request_count(), 2u); // nothing after the open's probe and version query
    EXPECT_EQ(PLXM_Led(1), PLXM_WRITE_ERROR);
}

TEST_F(OpenClose, ExchangeFailuresHaveTheirCodes)
{
    settings();
    ASSERT_EQ(open(), PLXM_SUCCESS);
    unsigned char cmd[2] = {0x02, 0xC2}, reply[100];
    int length = 0;

    // The scripted reply stops after two bytes and lacks the 0xC2 that the request named.
    sim_.script_next(sim::Action::reply({'D', 0x02}));
    EXPECT_EQ(PLXM_StatusRead(cmd, 2, reply, sizeof reply, &length), PLXM_ILLEGAL_REPLY);

    sim_.script_next(sim::Action::silent());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_StatusRead(cmd, 2, reply, sizeof reply, &length), PLXM_READ_TIMEOUT);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The timeout is about six seconds, and the upper bound would expose a second full wait.
    EXPECT_GE(waited.count(), 5900);
    EXPECT_LT(waited.count(), 7000);

    // The scanner vanishes instead of answering.
    sim_.script_next(sim::Action::unplug());
    // A vanished port gives a different code from the silent scanner above. This case stands last
    // because it takes the link away.
    EXPECT_EQ(PLXM_StatusRead(cmd, 2, reply, sizeof reply, &length), PLXM_DEVICE_IO_FAILED);
}

// A close from inside the decode callback (or its "[offline]" call) returns
// at once; the close is done when the callback has returned: no callback
// after it, and no thread of the link left, also after the next open.
TEST_F(OpenClose, ACloseFromInsideTheCallbackReturnsAtOnceAndLeavesNoThread)
{
    const int base = plxm_test::threads_now();
    for (const char *param : {"decodep1=1\n", "cboffline=1\n"}) {
        SCOPED_TRACE(param);
        settings(param);
        Caller caller;
        ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, Caller::close_inside, &caller), PLXM_SUCCESS);
        auto t0 = std::chrono::steady_clock::now();
        if (std::string(param).find("cboffline") != std::string::npos)
            sim_.unplug();
        else
            sim_.send_barcodes(sim::numbered_barcodes(20, "C"), true, 1);
        ASSERT_TRUE(wait_for([&] { return caller.close_result.load() != -100; }, 5000));
        EXPECT_EQ(1, caller.close_result.load());
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
                  3000);
        EXPECT_TRUE(wait_for([&] { return plxm_test::threads_now() <= base; }, 5000))
            << plxm_test::threads_now() << " against " << base;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(1, caller.calls.load());
        if (!sim_.is_plugged()) {
            ASSERT_TRUE(sim_.replug());
        }
        // The link is closed, and opens again as before.
        EXPECT_EQ(PLXM_Led(1), PLXM_WRITE_ERROR);
        ASSERT_EQ(open(), PLXM_SUCCESS);
        EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
        EXPECT_EQ(1, PLXM_Close());
        EXPECT_TRUE(wait_for([&] { return plxm_test::threads_now() <= base; }, 5000));
    }
}

// The application closes while the callback calls an export for every piece
// of a burst: the close ends within the callback's own time.
TEST_F(OpenClose, ACloseBesideACallbackThatCallsExportsEndsAtOnce)
{
    settings("decodep1=1\n");
    for (int round = 0; round < 5; round++) {
        Caller caller;
        ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, Caller::led_inside, &caller), PLXM_SUCCESS);
        sim_.send_barcodes(sim::numbered_barcodes(200, "B"), true, 0);
        ASSERT_TRUE(wait_for([&] { return caller.calls.load() > 2; }, 5000));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(1, PLXM_Close());
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(took.count(), 2000) << "round " << round;
        sim_.wait_sent(5000);
        sim_.clear_records();
    }
}

// A close ends a PLXM_ReadDecode that waits, whatever its wait.
TEST_F(OpenClose, ACloseEndsAWaitingReadDecode)
{
    settings();
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    // Barcodes of an earlier link that were handed over but not taken are
    // delivered after the next open: take them first.
    unsigned char left[64];
    unsigned int left_n = 0;
    while (PLXM_ReadDecode(0, left, sizeof left, &left_n) == 1) {
    }
    std::atomic<int> result{-100};
    std::thread reader([&] {
        unsigned char buf[16] = {0};
        unsigned int n = 0;
        result = PLXM_ReadDecode(0xFFFF, buf, sizeof buf, &n);
    });
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1, PLXM_Close());
    reader.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              300);
    EXPECT_EQ(0, result.load());
}

// An open from inside a callback of the link is refused at once.
TEST_F(OpenClose, AnOpenFromInsideTheCallbackIsRefused)
{
    settings("decodep1=1\n");
    struct Opener {
        std::atomic<int> result{-100};
        static int cb(const char *, int, void *user)
        {
            Opener *o = static_cast<Opener *>(user);
            if (o->result.load() == -100)
                o->result = PLXM_Open2(7, 115200, nullptr, nullptr);
            return 0;
        }
    } opener;
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, Opener::cb, &opener), PLXM_SUCCESS);
    sim_.send_frame(sim::text("X"));
    ASSERT_TRUE(wait_for([&] { return opener.result.load() != -100; }, 3000));
    EXPECT_EQ(PLXM_DEVICE_BUSY, opener.result.load());
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

// A plxm.ini that is a FIFO is no settings file: the open neither waits on it
// nor reads it.
TEST_F(OpenClose, APlxmIniThatIsAFifoIsNotWaitedOn)
{
    plxm_test::write_ini("");
    const std::string ini = plxm_test::library_dir() + "/plxm.ini";
    ASSERT_TRUE(test_support::make_fifo(ini));
    test_support::FifoCall r = test_support::call_beside_fifo(ini, [&] { return open(); });
    unlink(ini.c_str());
    EXPECT_FALSE(r.stuck);
    EXPECT_EQ(PLXM_SUCCESS, r.result);
}

} // namespace
