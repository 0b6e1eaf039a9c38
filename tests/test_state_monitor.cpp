// The state monitor of one link against a scripted kind of link: loss,
// "[offline]", close under the ExchangeMutex, reconnect attempts with their
// log level, "[online]".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "plxm.h"
#include "support/link_tag.h"
#include "test_support/fake_link.h"
#include "test_support/scratch.h"
#include "test_support/waits.h"
#include "test_support/worker_thread.h"
#include "transport/transport.h"
#include "workers/decode_reader.h"
#include "workers/state_monitor.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::wait_for;

// The qualified name matters: a bare ms_since inside this body would find this function itself and
// recurse.
int64_t ms_since(Clock::time_point t0) { return static_cast<int64_t>(test_support::ms_since(t0)); }

// ---- A scripted kind of link: opens that are recorded and succeed only
// while the device is there ----

struct OpenCall {
    int port; // the number the open was asked for
    int baud;
    bool handoff_sink; // the decode hand-off of the link's delivery is the frame sink
    int log_level;     // the level the open's own lines are filtered at
    int mutex_held;
    int64_t at_ms;
};

struct Script {
    std::atomic<int> device_present{1};
    std::atomic<int> closes{0};
    std::atomic<int> connects{0};
    std::atomic<int> close_mutex_held{-1};
    std::atomic<DecodeDelivery *> delivery{nullptr};
    // Each open logs a line of its own and has another thread log one.
    std::atomic<bool> open_logs{false};
    std::mutex m;
    std::vector<OpenCall> opens;
    Clock::time_point t0;
} g_script;

// 1 when another thread holds the link's ExchangeMutex now.
int mutex_held_elsewhere(Transport *t) { return fake::exchange_free_elsewhere(&t->lock) == 1 ? 0 : 1; }

struct ScriptKind {
    Transport *host;
};

int script_present() { return 1; }
void *script_create(Transport *host) { return new ScriptKind{host}; }
void script_destroy(void *self) { delete static_cast<ScriptKind *>(self); }

Status script_open(void *self, PortTarget target, int baud, int *port, char *name)
{
    Transport *t = static_cast<ScriptKind *>(self)->host;
    const LinkTag *tag = link_tag_current();
    int level = tag != nullptr && tag->log_level.load() >= 0 ? tag->log_level.load() : LogGetLevel();
    OpenCall c{target.number,
               baud,
               t->ring.sink.load() == decode_handoff_put && t->ring.sink_arg.load() == g_script.delivery.load(),
               level,
               mutex_held_elsewhere(t),
               ms_since(g_script.t0)};
    {
        std::lock_guard<std::mutex> lk(g_script.m);
        g_script.opens.push_back(c);
    }
    if (g_script.open_logs.load()) {
        LogPrint(2, "the attempt's own line\n");
        std::thread([] { LogPrint(2, "another thread's line\n"); }).join();
    }
    if (!g_script.device_present.load())
        return Status::kFail;
    *port = 99; // a connect may settle on another number; the monitor keeps its own
    std::snprintf(name, 32, "com7");
    g_script.connects++;
    return Status::kOk;
}

void script_close(void *self)
{
    Transport *t = static_cast<ScriptKind *>(self)->host;
    g_script.close_mutex_held = mutex_held_elsewhere(t);
    g_script.closes++;
}

Status script_write(void *, const unsigned char *, int) { return Status::kOk; }

// A HID kind (for the HID port and the HID-first searches) and a serial kind.
const LinkOps kScriptHid = {kTransportHid, script_present, script_create, script_destroy,
                            script_open,   script_close,   script_write};
const LinkOps kScriptSerial = {kTransportSerial, script_present, script_create, script_destroy,
                               script_open,      script_close,   script_write};
const LinkKinds kScriptKinds = {{&kScriptHid, &kScriptSerial}, 2};

// Returns a copy made under the lock, so a test can walk through it while the monitor goes on
// adding attempts.
std::vector<OpenCall> opens()
{
    std::lock_guard<std::mutex> lk(g_script.m);
    return g_script.opens;
}

void forget_opens()
{
    std::lock_guard<std::mutex> lk(g_script.m);
    g_script.opens.clear();
}

// ---- What the decode callback received ----

struct Call {
    std::string text;
    void *user;
    int mutex_held;
};
std::mutex g_calls_m;
std::vector<Call> g_calls;
Transport *g_transport = nullptr;

int PLXM_CALL on_data(const char *data, int length, void *user)
{
    Call c{std::string(data, static_cast<size_t>(length)), user, mutex_held_elsewhere(g_transport)};
    std::lock_guard<std::mutex> lk(g_calls_m);
    g_calls.push_back(c);
    return 0;
}

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> lk(g_calls_m);
    return g_calls;
}

void forget_calls()
{
    std::lock_guard<std::mutex> lk(g_calls_m);
    g_calls.clear();
}

// The monitor's own part of one link, as the open hands it over, over a
// transport connected on port 7 at 9600 baud.
class StateMonitor : public ::testing::Test {
protected:
    test_support::LogCapture log{4};
    LinkTag tag;
    Transport transport{kScriptKinds, &tag, PortClaims{}};
    DecodeDelivery delivery;
    LinkPort port;
    Worker monitor;
    MonitorLink monitor_link{&monitor, &delivery, &transport, &port, &tag};
    test_support::WorkerThread thread_;
    // Only its address is used, as a distinct user pointer that must come back unchanged in the
    // callback.
    int user_ = 0;

    void SetUp() override
    {
        ASSERT_TRUE(log.live());
        g_transport = &transport;
        g_script.delivery = &delivery;
        g_script.device_present = 1;
        g_script.open_logs = false;
        int number = 7;
        ASSERT_EQ(Status::kOk, OpenDev(&transport, &number, nullptr, 9600, decode_handoff_sink(&delivery)));
        exchange_mutex_create(&transport.lock);
        g_script.closes = 0;
        g_script.connects = 0;
        g_script.close_mutex_held = -1;
        forget_opens();
        forget_calls();
        port.asked = port_target(7);
        port.number = 7;
        port.baud = 9600;
        delivery.target.callback = on_data;
        delivery.target.user = &user_;
    }

    void TearDown() override
    {
        stop();
        exchange_mutex_destroy(&transport.lock);
        CloseDev(&transport);
        g_transport = nullptr;
        g_script.delivery = nullptr;
    }

    void start()
    {
        g_script.t0 = Clock::now();
        thread_.start(&monitor, state_monitor_thread, &monitor_link);
    }

    int64_t stop() { return static_cast<int64_t>(thread_.stop()); }

    // The link's reader thread signals the loss.
    void lose_link() { PushReceived(&transport.ring, OfflineMarker, 4); }

    int count(const std::string &message) const { return logtest::count_of(log.text(), message); }
};

} // namespace

TEST_F(StateMonitor, LossGivesOneOfflineAndTheReturnOneOnline)
{
    monitor_link.cboffline = 1;
    g_script.device_present = 0;
    start();
    plat_sleep_ms(200);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(opens().empty()); // connected: no attempts

    lose_link();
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
        EXPECT_EQ(o[i].baud, 9600);
        EXPECT_TRUE(o[i].handoff_sink);
        EXPECT_EQ(o[i].mutex_held, 1);
        EXPECT_EQ(o[i].log_level, 0); // within 5 s of the loss: silent
        if (i > 0) {
            int64_t gap = o[i].at_ms - o[i - 1].at_ms;
            EXPECT_GE(gap, 340) << i;
            EXPECT_LE(gap, 700) << i;
        }
    }
    EXPECT_EQ(port.number.load(), 7);
    EXPECT_EQ(tag.log_level.load(), -1) << "the link's own filter is given back";
    EXPECT_EQ(LogGetLevel(), 4);
    EXPECT_EQ(count("] [ERR] detect disconnected CloseDev\n"), 1);
    EXPECT_EQ(count("] [ERR] re-connected\n"), 1);
    EXPECT_EQ(count("re-connect port"), 0);
    EXPECT_EQ(count("] begin state_monitor\n"), 1);
    EXPECT_EQ(count("] stop state_monitor\n"), 1);
}

TEST_F(StateMonitor, NoCallsWithoutCbofflineOrWithoutCallback)
{
    struct Case {
        int cboffline;
        bool callback;
    } cases[] = {{0, true}, {1, false}};
    for (const Case &k : cases) {
        forget_calls();
        forget_opens();
        g_script.closes = 0;
        monitor_link.cboffline = k.cboffline;
        delivery.target.callback = k.callback ? on_data : nullptr;
        start();
        lose_link();
        ASSERT_TRUE(wait_for([] { return g_script.closes.load() == 1 && !opens().empty(); }, 2000));
        plat_sleep_ms(100);
        stop();
        EXPECT_TRUE(calls().empty()) << "cboffline " << k.cboffline;
        EXPECT_EQ(g_script.closes.load(), 1);
    }
}

TEST_F(StateMonitor, WithoutAutoconnectTheLinkStaysClosed)
{
    monitor_link.autoconnect = 0;
    monitor_link.cboffline = 1;
    start();
    lose_link();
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
    port.number = kNoLinkPort;
    start();
    lose_link();
    ASSERT_TRUE(wait_for([] { return g_script.closes.load() == 1; }, 2000));
    plat_sleep_ms(500);
    EXPECT_TRUE(opens().empty());
    EXPECT_LT(stop(), 450);
}

TEST_F(StateMonitor, StopDuringAnOutageEndsAfterThePassInProgress)
{
    g_script.device_present = 0;
    start();
    lose_link();
    ASSERT_TRUE(wait_for([] { return opens().size() >= 2; }, 2000));
    int64_t took = stop();
    EXPECT_LT(took, 450);
    EXPECT_EQ(monitor.state.load(), kWorkerEnded);
    EXPECT_EQ(tag.log_level.load(), -1);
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
    LogSetLevel(1); // configured level 1
    g_script.device_present = 0;
    start();
    lose_link();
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
            EXPECT_GT(c.at_ms, 5000);
        } else {
            EXPECT_EQ(c.log_level, 0);
        }
    }
    EXPECT_EQ(loud, 1);
    EXPECT_EQ(count("] [ERR] re-connect port 7\n"), 1);
    EXPECT_EQ(count("] [ERR] re-connected\n"), 1); // written at the restored level 1
    EXPECT_EQ(LogGetLevel(), 1);
    EXPECT_EQ(tag.log_level.load(), -1);
}

// The quiet attempts are the link's own: while an attempt is silent, a line
// of another thread still passes the log's filter.
TEST_F(StateMonitor, QuietAttemptsSilenceOnlyTheLinksOwnThreads)
{
    g_script.device_present = 0;
    g_script.open_logs = true;
    start();
    lose_link();
    ASSERT_TRUE(wait_for([] { return opens().size() >= 2; }, 2000));
    stop();
    g_script.open_logs = false;
    size_t attempts = opens().size();
    EXPECT_EQ(count("] another thread's line\n"), int(attempts));
    EXPECT_EQ(count("the attempt's own line"), 0);
    EXPECT_EQ(LogGetLevel(), 4);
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
        forget_opens();
        g_script.device_present = 0;
        port.asked = c.requested == kNoLinkPort ? kNoPortTarget : port_target(c.requested);
        port.number = static_cast<int16_t>(c.link);
        start();
        lose_link();
        ASSERT_TRUE(wait_for([] { return !opens().empty(); }, 2000));
        stop();
        EXPECT_EQ(opens()[0].port, c.reopened);
        EXPECT_EQ(port.number.load(), c.link);
    }
}
