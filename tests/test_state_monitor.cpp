// The state monitor against a scripted link: loss, "[offline]", close under
// the ExchangeMutex, reconnect attempts with their log level, "[online]".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/exchange_lock.h"
#include "support/locks.h"
#include "test_support/exchange_probe.h"
#include "test_support/scratch.h"
#include "test_support/waits.h"
#include "test_support/worker_thread.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"
#include "workers/state_monitor.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::wait_for;

// The qualified name matters: a bare ms_since inside this body would find this function itself and
// recurse.
int64_t ms_since(Clock::time_point t0) { return static_cast<int64_t>(test_support::ms_since(t0)); }

// The monitor's own part of the link, as BSPInit hands it over.
Worker g_monitor;
DecodeTarget g_target;
LinkPort g_port;
// Holds pointers, so what a test writes to g_target and g_port is what the running monitor works
// with. The objects outlive the individual tests, which is why SetUp and TearDown put their fields
// back.
MonitorLink g_monitor_link{&g_monitor, &g_target, &g_port};

// 1 when another thread holds the ExchangeMutex now.
int mutex_held_elsewhere() { return test_support::exchange_free_elsewhere() == 1 ? 0 : 1; }

// One record per open attempt, taken as the attempt begins. The log level and the mutex state have
// to be sampled at that moment, because both may be different again by the time a test looks.
struct OpenCall {
    int port;
    std::string name;
    int baud;
    bool handoff_callback;
    int log_level;
    int mutex_held;
    int64_t at_ms;
};

// The far end of the scripted link, shared by the test thread and the monitor thread. The switches
// and counters are atomic, while opens is guarded by m. t0 has neither protection and is written
// only before the monitor thread is started.
struct Link {
    std::atomic<int> offline{0};
    std::atomic<int> device_present{1};
    std::atomic<int> closes{0};
    std::atomic<int> connects{0};
    // -1 means no close has happened since SetUp, which keeps that state apart from a close
    // without the mutex (0) and one with it (1).
    std::atomic<int> close_mutex_held{-1};
    std::mutex m;
    std::vector<OpenCall> opens;
    Clock::time_point t0;
} g_script;

// Stands in for a connect, called by the monitor. It records the arguments before it changes
// anything, then succeeds or fails by device_present. The record is built before g_script.m is
// taken, so the lock covers just the push.
int script_open(int *port, const char *name, int baud, ReceiveCallback cb)
{
    OpenCall c{*port,
               name ? name : "(null)",
               baud,
               cb == decode_handoff_put,
               LogGetLevel(),
               mutex_held_elsewhere(),
               ms_since(g_script.t0)};
    {
        std::lock_guard<std::mutex> lk(g_script.m);
        g_script.opens.push_back(c);
    }
    *port = 99; // a connect may settle on another number; the monitor keeps its own
    if (!g_script.device_present.load())
        return 0;
    g_script.connects++;
    return 1;
}
int script_close()
{
    // Sampled before closes is raised, so a test that sees the new count also finds the mutex
    // state of that close.
    g_script.close_mutex_held = mutex_held_elsewhere();
    g_script.closes++;
    g_script.offline = 0; // closing clears the offline flag
    return 1;
}
int script_write(const unsigned char *, int count) { return count; }
int script_read(unsigned char *, int, int) { return 0; }
int script_read_raw(unsigned char *, int) { return 0; }
int script_offline() { return g_script.offline.load(); }
// The entries are positional and must stay in the field order of TransportOps.
const TransportOps kScriptOps = {script_open,    script_close, script_write, script_read, script_read_raw,
                                 script_offline, nullptr,      nullptr,      nullptr,     nullptr};

// Returns a copy made under the lock, so a test can walk through it while the monitor goes on
// adding attempts.
std::vector<OpenCall> opens()
{
    std::lock_guard<std::mutex> lk(g_script.m);
    return g_script.opens;
}

struct Call {
    std::string text;
    void *user;
    int mutex_held;
};
std::mutex g_calls_m;
std::vector<Call> g_calls;

// The monitor's data callback. It builds the text from the length it is given, so a length that
// counted a terminating zero would show as a tenth character in "[offline]". The mutex probe runs
// before g_calls_m is taken.
int on_data(const char *data, int length, void *user)
{
    Call c{std::string(data, static_cast<size_t>(length)), user, mutex_held_elsewhere()};
    std::lock_guard<std::mutex> lk(g_calls_m);
    g_calls.push_back(c);
    return 0;
}

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> lk(g_calls_m);
    return g_calls;
}

class StateMonitor : public ::testing::Test {
protected:
    logtest::ScratchDir dir_;
    test_support::WorkerThread thread_;
    // Only its address is used, as a distinct user pointer that must come back unchanged in the
    // callback.
    int user_ = 0;

    void SetUp() override
    {
        ResetConfig(); // autoconnect 1, cboffline 0
        LogOpen(dir_.path().c_str(), 0x24, nullptr);
        transport_set_current(&kScriptOps);
        g_script.offline = 0;
        g_script.device_present = 1;
        g_script.closes = 0;
        g_script.connects = 0;
        g_script.close_mutex_held = -1;
        {
            std::lock_guard<std::mutex> lk(g_script.m);
            g_script.opens.clear();
        }
        {
            std::lock_guard<std::mutex> lk(g_calls_m);
            g_calls.clear();
        }
        g_port.number = 7;
        g_port.baud = 9600;
        g_port.name[0] = 0;
        g_target.callback = on_data;
        g_target.user = &user_;
        // g_monitor is shared by the tests, and a finished run leaves kWorkerEnded in it.
        g_monitor.state = kWorkerNotStarted;
        exchange_mutex_create();
    }

    void TearDown() override
    {
        // The thread has to be gone first: it uses the mutex, the port, the target and the link
        // operations that are taken away below. Tests that stop the monitor themselves come
        // through here a second time.
        stop();
        exchange_mutex_destroy();
        g_port.number = kNoLinkPort;
        g_port.baud = kNoLinkPort;
        g_target.callback = nullptr;
        g_target.user = nullptr;
        transport_set_current(nullptr);
        ResetConfig();
        LogOpen(nullptr, 0, nullptr);
        LogClose();
    }

    void start()
    {
        // Set before the thread exists, so script_open can read it without a lock.
        g_script.t0 = Clock::now();
        thread_.start(&g_monitor, state_monitor_thread, &g_monitor_link);
    }

    int64_t stop() { return static_cast<int64_t>(thread_.stop()); }

    std::string log() const { return logtest::read_file(log_state_view().file_path); }
    // Counts the places where message occurs in the log so far. The search resumes one character
    // after each hit, so overlapping hits would count as well.
    int count(const std::string &message) const
    {
        std::string text = log();
        int n = 0;
        for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1))
            ++n;
        return n;
    }
};

} // namespace

TEST_F(StateMonitor, LossGivesOneOfflineAndTheReturnOneOnline)
{
    g_config.cboffline = 1;
    // The device is already absent while the link still reports online. Nothing may happen yet,
    // since the monitor reacts to the offline flag and not to the device.
    g_script.device_present = 0;
    start();
    plat_sleep_ms(200);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(opens().empty()); // connected: no attempts

    g_script.offline = 1;
    // script_close clears the offline flag, so attempts that continue after it show that the
    // monitor itself remembers the outage. Waiting for three of them also shows that repeated
    // attempts bring no further callback and no further close.
    ASSERT_TRUE(wait_for([] { return opens().size() >= 3; }, 3000));
    std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].text, "[offline]");
    EXPECT_EQ(c[0].text.size(), 9u);
    EXPECT_EQ(c[0].user, &user_);
    EXPECT_EQ(c[0].mutex_held, 0); // called before the mutex is taken
    EXPECT_EQ(g_script.closes.load(), 1);
    EXPECT_EQ(g_script.close_mutex_held.load(), 1);

    g_script.device_present = 1;
    ASSERT_TRUE(wait_for([] { return calls().size() >= 2; }, 3000));
    plat_sleep_ms(400); // no more attempts, no more calls once back
    size_t attempts = opens().size();
    plat_sleep_ms(400);
    EXPECT_EQ(opens().size(), attempts);
    // Ends the thread before the final look, so the calls, attempts and log lines compared below
    // can no longer grow.
    stop();

    c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].text, "[online]");
    EXPECT_EQ(c[1].text.size(), 8u);
    EXPECT_EQ(c[1].mutex_held, 1); // called with the mutex held
    EXPECT_EQ(g_script.closes.load(), 1);

    std::vector<OpenCall> o = opens();
    for (size_t i = 0; i < o.size(); ++i) {
        EXPECT_EQ(o[i].port, 7) << i; // the copy written back is not kept
        EXPECT_EQ(o[i].name, "");
        EXPECT_EQ(o[i].baud, 9600);
        EXPECT_TRUE(o[i].handoff_callback);
        EXPECT_EQ(o[i].mutex_held, 1);
        EXPECT_EQ(o[i].log_level, 0); // within 5 s of the loss: silent
        if (i > 0) {
            // Measured from the start of one attempt to the start of the next: attempts at 100 and
            // 460 ms give 360, which is within the bounds.
            int64_t gap = o[i].at_ms - o[i - 1].at_ms;
            EXPECT_GE(gap, 340) << i;
            EXPECT_LE(gap, 700) << i;
        }
    }
    EXPECT_EQ(g_port.number.load(), 7);
    EXPECT_EQ(LogGetLevel(), 4);
    EXPECT_EQ(count("] [ERR] detect disconnected CloseDev\n"), 1);
    // The attempts run at log level 0, yet this line is written, so the level is back before the
    // monitor reports success. The "re-connect port" line stays absent because no attempt was due
    // to be logged.
    EXPECT_EQ(count("] [ERR] re-connected\n"), 1);
    EXPECT_EQ(count("re-connect port"), 0);
    EXPECT_EQ(count("] begin state_monitor\n"), 1);
    EXPECT_EQ(count("] stop state_monitor\n"), 1);
}

TEST_F(StateMonitor, NoCallsWithoutCbofflineOrWithoutCallback)
{
    struct Case {
        int cboffline;
        // Each case takes away one of the two conditions for a call: first the setting is off with
        // a callback present, then the setting is on with a null callback. Closing and
        // reconnecting must go on in both.
        bool callback;
    } cases[] = {{0, true}, {1, false}};
    for (const Case &k : cases) {
        {
            std::lock_guard<std::mutex> lk(g_calls_m);
            g_calls.clear();
        }
        g_script.closes = 0;
        g_config.cboffline = static_cast<uint8_t>(k.cboffline);
        g_target.callback = k.callback ? on_data : nullptr;
        start();
        g_script.offline = 1;
        ASSERT_TRUE(wait_for([] { return g_script.closes.load() == 1 && !opens().empty(); }, 2000));
        plat_sleep_ms(100);
        stop();
        EXPECT_TRUE(calls().empty()) << "cboffline " << k.cboffline;
        EXPECT_EQ(g_script.closes.load(), 1);
    }
}

// autoconnect governs only the attempts: the loss is still reported and the link still closed,
// once each. The 500 ms wait gives an unwanted attempt time to show up.
TEST_F(StateMonitor, WithoutAutoconnectTheLinkStaysClosed)
{
    g_config.autoconnect = 0;
    g_config.cboffline = 1;
    start();
    g_script.offline = 1;
    ASSERT_TRUE(wait_for([] { return g_script.closes.load() == 1; }, 2000));
    plat_sleep_ms(500);
    stop();
    EXPECT_TRUE(opens().empty());
    EXPECT_EQ(g_script.closes.load(), 1);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].text, "[offline]");
}

TEST_F(StateMonitor, NoAttemptWithoutALinkPort)
{
    // autoconnect is still on from ResetConfig, so the missing port number alone must hold the
    // attempts back. The close is still expected.
    g_port.number = kNoLinkPort;
    start();
    g_script.offline = 1;
    ASSERT_TRUE(wait_for([] { return g_script.closes.load() == 1; }, 2000));
    plat_sleep_ms(500);
    EXPECT_TRUE(opens().empty());
    EXPECT_LT(stop(), 450);
}

TEST_F(StateMonitor, StopDuringAnOutageEndsAfterThePassInProgress)
{
    g_script.device_present = 0;
    start();
    g_script.offline = 1;
    ASSERT_TRUE(wait_for([] { return opens().size() >= 2; }, 2000));
    int64_t took = stop();
    EXPECT_LT(took, 450);
    EXPECT_EQ(g_monitor.state.load(), kWorkerEnded);
    // The attempts lower the level to 0, so a stop in the middle of an outage must still leave the
    // configured level behind.
    EXPECT_EQ(LogGetLevel(), 4);
    EXPECT_EQ(count("] stop state_monitor\n"), 1);
}

TEST_F(StateMonitor, StopWhileConnectedEndsThePause)
{
    start();
    plat_sleep_ms(100);
    EXPECT_LT(stop(), 60); // not the rest of the 80 ms pause and another pass
}

TEST_F(StateMonitor, LongOutageLogsOneAttemptInFiveSecondsAtLevelFour)
{
    // Level 1 differs from the 4 used for the logged attempt, so the checks can tell a raised
    // level from the configured one.
    LogOpen(dir_.path().c_str(), 0x21, nullptr); // configured level 1
    g_script.device_present = 0;
    start();
    g_script.offline = 1;
    // Attempts until one lands after the 5-second quiet period, and two more.
    ASSERT_TRUE(wait_for(
        [] {
            std::vector<OpenCall> o = opens();
            for (size_t i = 0; i < o.size(); ++i)
                if (o[i].log_level == 4)
                    return o.size() >= i + 3;
            return false;
        },
        8000));
    g_script.device_present = 1;
    ASSERT_TRUE(wait_for([] { return g_script.connects.load() == 1; }, 2000));
    stop();

    std::vector<OpenCall> o = opens();
    int loud = 0;
    for (const OpenCall &c : o) {
        if (c.log_level == 4) {
            ++loud;
            // at_ms counts from start(), slightly before the loss, so an attempt made more than 5
            // s after the loss is also above 5000 here.
            EXPECT_GT(c.at_ms, 5000);
        } else {
            EXPECT_EQ(c.log_level, 0);
        }
    }
    // The two attempts after the logged one must be silent again, which shows that the quiet
    // period starts anew and does not end for good.
    EXPECT_EQ(loud, 1);
    EXPECT_EQ(count("] [ERR] re-connect port 7\n"), 1);
    EXPECT_EQ(count("] [ERR] re-connected\n"), 1); // written at the restored level 1
    EXPECT_EQ(LogGetLevel(), 1);
}

// A serial link found by a search is found again by the same search: a USB
// serial device that returns while its old node is held open gets another
// node, and so another COM number. HID links and explicit ports reconnect to
// the port they have.
TEST_F(StateMonitor, ReconnectRepeatsTheSearchThatFoundASerialLink)
{
    struct Case {
        int requested, link, reopened;
    } cases[] = {{-1, 65, -1}, {-10, 66, -10}, {-3, 5, -3}, {-1, 1100, 1100}, {7, 7, 7}, {kNoLinkPort, 7, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        {
            std::lock_guard<std::mutex> lk(g_script.m);
            g_script.opens.clear();
        }
        g_script.offline = 0;
        // The device stays away, so each case ends in an unfinished outage. The offline flag is
        // put back above so that the next run starts connected.
        g_script.device_present = 0;
        g_port.asked = c.requested == kNoLinkPort ? kNoPortTarget : port_target(c.requested);
        g_port.number = static_cast<int16_t>(c.link);
        start();
        g_script.offline = 1;
        ASSERT_TRUE(wait_for([] { return !opens().empty(); }, 2000));
        stop();
        EXPECT_EQ(opens()[0].port, c.reopened);
        // script_open wrote 99 into the number it was handed, so this shows that the monitor
        // passed a copy, also when it repeated a search.
        EXPECT_EQ(g_port.number.load(), c.link);
    }
    // SetUp does not touch this field, so the last request would otherwise carry over into later
    // tests.
    g_port.asked = kNoPortTarget;
}
