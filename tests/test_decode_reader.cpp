// The decode reader thread in direct and hand-off mode, the hand-off queue,
// delivery to the callback or the slot, and read_decode_slot's polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
#include "transport/receive_ring.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"
#include "workers/keyboard.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ms_since;

// The reader's own part of the link, as BSPInit hands it over.
Worker g_reader;
DecodeTarget g_target;
// The thread receives the address of this link, so the link and both objects it points to have
// static storage and outlive any reader.
DecodeReaderLink g_reader_link{&g_reader, &g_target};

// ---- A scripted link: each direct read takes the next scripted piece ----
struct Link {
    // The mutex guards pieces alone; the counters are atomic because the test thread checks them
    // while the reader is running.
    std::mutex m;
    std::deque<std::string> pieces;
    std::atomic<int> reads{0};
    std::atomic<int> reads_while_held{0}; // reads made without holding the ExchangeMutex
} g_script;

// Stands in for a device read and has three outcomes: the bytes of one piece, -3 for the piece
// "<error>", or 0 after a short sleep when nothing is scripted.
int script_read(unsigned char *buffer, int count, int timeout_ms)
{
    g_script.reads++;
    // The reader must hold the ExchangeMutex during the read: another thread
    // cannot take it now.
    if (exchange_mutex_exists() == 1 && test_support::exchange_free_elsewhere() == 1)
        g_script.reads_while_held++;
    {
        // The lock ends with this block, before the sleep below, so script() can add pieces while
        // the reader idles.
        std::lock_guard<std::mutex> lk(g_script.m);
        if (!g_script.pieces.empty()) {
            std::string p = g_script.pieces.front();
            g_script.pieces.pop_front();
            if (p == "<error>")
                return -3;
            // The piece has already left the queue, so bytes beyond count are dropped rather than
            // kept for the next read.
            int n = static_cast<int>(p.size()) < count ? static_cast<int>(p.size()) : count;
            std::memcpy(buffer, p.data(), static_cast<size_t>(n));
            return n;
        }
    }
    // Sleeping at most 5 ms keeps an idle reader from spinning and still lets it notice a stop
    // request quickly, whatever timeout it passed.
    plat_sleep_ms(timeout_ms < 5 ? timeout_ms : 5);
    return 0;
}
int script_open(int *, const char *, int, ReceiveCallback) { return 1; }
int script_close() { return 1; }
int script_write(const unsigned char *, int count) { return count; }
int script_read_raw(unsigned char *, int) { return 0; }
int script_offline() { return 0; }
// The entries are matched by position, so their order must follow the members of TransportOps.
const TransportOps kScriptOps = {script_open,    script_close, script_write, script_read, script_read_raw,
                                 script_offline, nullptr,      nullptr,      nullptr,     nullptr};

// The pieces go in under one lock, so a running reader cannot take the first before the last is
// queued.
void script(std::initializer_list<std::string> pieces)
{
    std::lock_guard<std::mutex> lk(g_script.m);
    for (const std::string &p : pieces)
        g_script.pieces.push_back(p);
}

// An exchange on a thread of its own: holds the ExchangeMutex from its
// construction until release().
class LinkHeld {
public:
    // The constructor returns only once phase_ is 1, that is, once the thread owns the mutex.
    // Locking and unlocking both happen on that thread, because a mutex has to be released by the
    // thread that took it.
    LinkHeld()
        : thread_([this] {
              exchange_lock();
              phase_ = 1;
              while (phase_.load() != 2)
                  plat_sleep_ms(1);
              bsp_unlock();
          })
    {
        while (phase_.load() != 1)
            plat_sleep_ms(1);
    }
    ~LinkHeld() { release(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing further.
    void release()
    {
        phase_ = 2;
        if (thread_.joinable())
            thread_.join();
    }

private:
    // Must stay declared before thread_. Members are built in this order, and the thread uses
    // phase_ as soon as it starts.
    std::atomic<int> phase_{0};
    std::thread thread_;
};

// ---- What the callback received ----
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> pieces;
    std::vector<void *> users;
} g_got;

// Runs on the reader thread. It copies the bytes by length, since the data is of use to the tests
// after the call has returned.
int collect(const char *data, int length, void *user)
{
    std::lock_guard<std::mutex> lk(g_got.m);
    g_got.pieces.emplace_back(data, static_cast<size_t>(length));
    g_got.users.push_back(user);
    g_got.cv.notify_all();
    return 0;
}

bool wait_pieces(size_t n, int ms)
{
    std::unique_lock<std::mutex> lk(g_got.m);
    // Succeeds with n or more pieces and returns false on timeout. Tests that need an exact number
    // therefore compare the full list after stopping the reader.
    return g_got.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g_got.pieces.size() >= n; });
}

std::vector<std::string> got()
{
    std::lock_guard<std::mutex> lk(g_got.m);
    return g_got.pieces;
}

// ---- A key sink that records whether anything was typed ----
std::atomic<int> g_key_events{0};
int sink_available() { return 1; }
// Counts events without looking at them; the tests only need to know whether typing took place.
void sink_event(uint8_t, uint8_t, uint32_t) { g_key_events++; }
unsigned sink_map(unsigned) { return 0; }
const KeySink kCountingSink = {sink_available, sink_event, sink_map};

// barcode(7) gives "BATCH-000007-ABCDEFGH". The number makes each block of a burst distinct, so a
// lost, repeated or swapped one shows up.
std::string barcode(int i)
{
    char b[32];
    std::snprintf(b, sizeof b, "BATCH-%06d-ABCDEFGH", i); // 20 bytes
    return b;
}

class DecodeReader : public ::testing::Test {
protected:
    logtest::ScratchDir dir_;
    test_support::WorkerThread thread_;

    // The reader works on process-wide state, so whatever an earlier test may have left is cleared
    // here: script, received pieces, slot, hand-off queue, target and worker state. No reader runs
    // yet, so the order is free of races.
    void SetUp() override
    {
        ResetConfig();
        LogOpen(dir_.path().c_str(), 0x24, nullptr); // file only, level 4
        transport_set_current(&kScriptOps);
        {
            std::lock_guard<std::mutex> lk(g_script.m);
            g_script.pieces.clear();
        }
        g_script.reads = 0;
        g_script.reads_while_held = 0;
        {
            std::lock_guard<std::mutex> lk(g_got.m);
            g_got.pieces.clear();
            g_got.users.clear();
        }
        g_key_events = 0;
        keyboard_set_sink(&kCountingSink);
        g_output_mode = -1;
        decode_slot_clear();
        decode_handoff_clear();
        g_target.callback = nullptr;
        g_target.user = nullptr;
        g_reader.state = kWorkerNotStarted;
        exchange_mutex_create();
    }

    void TearDown() override
    {
        // The reader has to end first, because it uses the mutex, the transport and the key sink
        // that the next lines take away.
        stop();
        exchange_mutex_destroy();
        transport_set_current(nullptr);
        keyboard_set_sink(nullptr);
        g_output_mode = -1;
        decode_handoff_clear();
        ResetConfig();
        LogOpen(nullptr, 0, nullptr);
        LogClose();
    }

    // The target is filled in before the thread starts, so the reader finds it from its first
    // piece on. It must be passed again on each start, since the reader clears the callback when
    // it exits.
    void start(DecodeCallback cb, void *user = nullptr)
    {
        g_target.callback = cb;
        g_target.user = user;
        thread_.start(&g_reader, s_read_decode_thread, &g_reader_link);
    }

    // The stop protocol: 2, then wait for 3. Returns the milliseconds it took.
    double stop() { return thread_.stop(); }

    std::string log() const { return logtest::read_file(log_state_view().file_path); }
    int count(const std::string &message) const
    {
        // The bracket ties the match to the start of the message, right after the time stamp or
        // the [ERR] mark. The end stays open unless the caller adds a newline: "decode call
        // back\n" does not count "decode call back end\n", while "drd " matches any line beginning
        // so.
        std::string text = log(), needle = "] " + message;
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
};

} // namespace

TEST_F(DecodeReader, DirectModeDeliversToTheCallbackAndClearsItOnExit)
{
    int user = 0;
    script({"ABC", "DEF12"});
    start(collect, &user);
    ASSERT_TRUE(wait_pieces(2, 2000));
    EXPECT_LT(stop(), 200);
    // Compared after the stop, when no further piece can arrive.
    EXPECT_EQ(got(), (std::vector<std::string>{"ABC", "DEF12"}));
    EXPECT_EQ(g_got.users[0], &user);
    EXPECT_EQ(g_target.callback.load(), nullptr);
    EXPECT_EQ(g_reader.state.load(), kWorkerEnded);
    EXPECT_EQ(g_decode_slot.length.load(), 0);
    EXPECT_EQ(g_script.reads_while_held.load(), 0);
    EXPECT_EQ(count("begin read decode\n"), 1);
    EXPECT_EQ(count("Decode Data 3:\n"), 1);
    EXPECT_EQ(count("Decode Data 5:\n"), 1);
    EXPECT_EQ(count("decode call back\n"), 2);
    EXPECT_EQ(count("decode call back end\n"), 2);
    EXPECT_EQ(count("stop read decode\n"), 1);
}

// Without a callback every piece waits behind the DecodeSlot, in order, and
// PLXM_ReadDecode takes the oldest.
TEST_F(DecodeReader, WithoutCallbackThePiecesWaitInOrder)
{
    // The read error sits between two pieces to show that it neither ends the thread nor loses
    // what follows.
    script({"FIRST", "<error>", "SECOND", "THIRD"});
    start(nullptr);
    // Without a callback there is nothing to wait on, so a fixed pause gives the reader time for
    // all four reads.
    plat_sleep_ms(300);
    stop();
    EXPECT_EQ(count("data not be read\n"), 0);
    for (const char *want : {"FIRST", "SECOND", "THIRD"}) {
        unsigned char out[16];
        unsigned int len = 0;
        // Each successful call frees the slot for the next waiting piece, so three calls return
        // the three pieces in the order they were read.
        ASSERT_EQ(read_decode_slot(0, out, sizeof out, &len), 1) << want;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), want);
        EXPECT_EQ(out[len], 0);
    }
    EXPECT_EQ(g_decode_slot.length.load(), 0);
    unsigned int len = 0;
    EXPECT_EQ(read_decode_slot(0, nullptr, 0, &len), 0);
}

TEST_F(DecodeReader, TypedDataIsNotDeliveredOtherwise)
{
    g_output_mode = 1; // type everything
    script({"TYPED"});
    start(collect);
    // Waits up to a second, 200 rounds of 5 ms, for the first key event.
    for (int i = 0; i < 200 && g_key_events.load() == 0; ++i)
        plat_sleep_ms(5);
    // Lets the typing finish and gives a wrong delivery to the callback time to appear. The event
    // count taken further down relies on this pause too.
    plat_sleep_ms(50);
    EXPECT_GT(g_key_events.load(), 0);
    EXPECT_TRUE(got().empty());

    // The mode is changed while the reader runs, so the reader has to look at it for each piece
    // and not just at its start.
    g_output_mode = 3; // only kind-2 digit codes: letters go on to the callback
    int typed = g_key_events.load();
    script({"NOTTYPED"});
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    EXPECT_EQ(got(), std::vector<std::string>{"NOTTYPED"});
    EXPECT_EQ(g_key_events.load(), typed);
}

TEST_F(DecodeReader, DirectModeDoesNotReadWhileAnExchangeHoldsTheLink)
{
    // Created before the reader starts, so the reader finds the link taken from its very first
    // attempt.
    LinkHeld exchange;
    script({"LATER"});
    start(collect);
    plat_sleep_ms(150);
    EXPECT_EQ(g_script.reads.load(), 0);
    exchange.release();
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    EXPECT_EQ(got(), std::vector<std::string>{"LATER"});
    EXPECT_EQ(g_script.reads_while_held.load(), 0);
}

// On the receive ring the direct reader reads only once bytes are there: it
// sleeps until they come, sleeps again while an exchange holds the link (the
// release wakes it), and a stop wakes it wherever it sleeps.
TEST_F(DecodeReader, DirectModeOnTheReceiveRingReadsOnlyWhenBytesCome)
{
    // Replaces the scripted link with the real table, so the read counter of the script says
    // nothing here and the log lines are counted instead.
    transport_set_current(GetTransportOps());
    ResetRing();
    LogSetLevel(7); // one "drd" line per direct read
    start(collect);
    plat_sleep_ms(150);
    EXPECT_EQ(count("drd "), 0) << "no read while nothing came";

    PushReceived(reinterpret_cast<const unsigned char *>("FIRST"), 5);
    ASSERT_TRUE(wait_pieces(1, 2000));
    EXPECT_EQ(count("drd "), 1);

    LinkHeld exchange;
    PushReceived(reinterpret_cast<const unsigned char *>("LATER"), 5);
    plat_sleep_ms(100);
    EXPECT_EQ(count("drd "), 1) << "no read while the link is held";
    exchange.release();
    ASSERT_TRUE(wait_pieces(2, 2000));
    // Leaves time for a surplus read to show before the count is checked.
    plat_sleep_ms(100);
    EXPECT_EQ(count("drd "), 2);

    EXPECT_LT(stop(), 1000.0);
    EXPECT_EQ(got(), (std::vector<std::string>{"FIRST", "LATER"}));
    ResetRing();
}

TEST_F(DecodeReader, HandoffModeDeliversEveryBlockOfABurstInOrder)
{
    g_config.decodep1 = 1;
    g_output_mode = 1; // the hand-off path never types
    const int kBurst = 1000;
    // Half queued before the thread runs, half while it runs, as fast as the
    // receive path can hand them over.
    for (int i = 0; i < kBurst / 2; ++i) {
        std::string b = barcode(i);
        // A return of 0 means the block was queued.
        ASSERT_EQ(decode_handoff_put(reinterpret_cast<const unsigned char *>(b.data()), (int)b.size()), 0);
    }
    start(collect);
    // The producer ignores the return value; a block refused here would show as a missing piece
    // and as an error line in the checks below.
    std::thread producer([] {
        for (int i = kBurst / 2; i < kBurst; ++i) {
            std::string b = barcode(i);
            decode_handoff_put(reinterpret_cast<const unsigned char *>(b.data()), (int)b.size());
        }
    });
    producer.join();
    ASSERT_TRUE(wait_pieces(kBurst, 10000)) << got().size() << " of " << kBurst;
    stop();
    std::vector<std::string> v = got();
    ASSERT_EQ(v.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(v[i], barcode(i)) << "at " << i;
    // In this mode the reader takes its data from the queue alone and leaves the link unread.
    EXPECT_EQ(g_script.reads.load(), 0);
    EXPECT_EQ(g_key_events.load(), 0);
    EXPECT_EQ(count("decode call back\n"), kBurst);
    EXPECT_EQ(log().find("[ERR]"), std::string::npos);
}

TEST_F(DecodeReader, HandoffQueueOverflowDropsTheNewBlockWithAnErrorLine)
{
    g_config.decodep1 = 1;
    std::vector<unsigned char> block(4096);
    int queued = 0;
    // No reader is running, so nothing drains the queue, and the first error line marks the moment
    // it is full. The limit of 1000 ends the loop if that line does not come.
    while (count("decode hand-off full") == 0 && queued < 1000) {
        // Neighbouring blocks get different letters, block 0 'a', block 1 'b' and block 26 'a'
        // again, so a dropped or swapped block can be told apart.
        std::memset(block.data(), 'a' + queued % 26, block.size());
        decode_handoff_put(block.data(), (int)block.size());
        ++queued;
    }
    ASSERT_LT(queued, 1000);
    // The last block put was the one refused. 60 kept blocks are 245760 bytes.
    int kept = queued - 1;
    EXPECT_GE(kept, 60); // a quarter megabyte of full-size blocks
    EXPECT_NE(log().find("[ERR] decode hand-off full"), std::string::npos);
    start(collect);
    ASSERT_TRUE(wait_pieces(kept, 5000));
    // If the refused block had been queued after all, it would arrive during this pause and make
    // the list one too long.
    plat_sleep_ms(50);
    stop();
    std::vector<std::string> v = got();
    ASSERT_EQ(v.size(), static_cast<size_t>(kept));
    for (int i = 0; i < kept; ++i)
        EXPECT_EQ(v[i], std::string(4096, static_cast<char>('a' + i % 26))) << i;
}

TEST_F(DecodeReader, HandoffBlockWaitsAcrossAStop)
{
    g_config.decodep1 = 1;
    start(collect);
    stop();
    // The queue does not belong to the thread: a block put while no reader runs stays there until
    // the next start.
    decode_handoff_put(reinterpret_cast<const unsigned char *>("KEPT"), 4);
    plat_sleep_ms(30);
    EXPECT_TRUE(got().empty());
    start(collect);
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    EXPECT_EQ(got(), std::vector<std::string>{"KEPT"});
}

TEST_F(DecodeReader, StopAskedBeforeTheThreadRunsStillEndsIt)
{
    // The thread must not overwrite this request with its own running state, or it would go on and
    // the wait below would time out.
    g_reader.state = kWorkerStopAsked; // asked before the thread set 1
    PlatThread *thread = plat_thread_start(s_read_decode_thread, &g_reader_link);
    ASSERT_NE(thread, nullptr);
    auto t0 = Clock::now();
    while (g_reader.state.load() != kWorkerEnded && ms_since(t0) < 2000)
        plat_sleep_ms(1);
    EXPECT_EQ(g_reader.state.load(), kWorkerEnded);
    plat_thread_join(thread);
}

TEST_F(DecodeReader, ReadDecodeSlotPollingAndCopyRules)
{
    // Times are in milliseconds, with some slack around 200 and 400. A wait of 0 still takes about
    // 200, the same as 1, and so does 0x10000, whose low 16 bits are zero. A wait of 3 takes about
    // 400.
    struct Wait {
        int wait;
        int min_ms, max_ms;
    } waits[] = {{0, 190, 320}, {1, 190, 320}, {0x10000, 190, 320}, {3, 390, 520}};
    for (const Wait &w : waits) {
        auto t0 = Clock::now();
        EXPECT_EQ(read_decode_slot(w.wait, nullptr, 0, nullptr), 0) << w.wait;
        int64_t took = ms_since(t0);
        EXPECT_GE(took, w.min_ms) << "wait " << w.wait;
        EXPECT_LE(took, w.max_ms) << "wait " << w.wait;
    }

    auto put = [](const char *text) {
        int n = static_cast<int>(std::strlen(text));
        std::memcpy(g_decode_slot.data, text, static_cast<size_t>(n));
        // The length is set after the bytes, because a length above zero tells the polling side
        // that data is ready.
        g_decode_slot.length = n;
    };
    unsigned char out[16];
    unsigned int len = 99;
    put("12345678");
    std::memset(out, 0xEE, sizeof out);
    // With room for 5 of the 8 bytes the call returns 5 and empties the slot, so the remaining 3
    // are gone and not left for another call.
    EXPECT_EQ(read_decode_slot(0, out, 5, &len), 1);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::memcmp(out, "12345", 5), 0);
    EXPECT_EQ(out[5], 0xEE); // no terminator when the capacity is used up
    EXPECT_EQ(g_decode_slot.length.load(), 0);

    put("12345678");
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(read_decode_slot(0, out, 10, &len), 1);
    EXPECT_EQ(len, 8u);
    // Nine bytes are compared to include the terminator, which is written when there is room after
    // the data.
    EXPECT_EQ(std::memcmp(out, "12345678", 9), 0);

    put("12345678");
    // Null pointers are accepted, and the data is still consumed.
    EXPECT_EQ(read_decode_slot(0, nullptr, 10, nullptr), 1);
    EXPECT_EQ(g_decode_slot.length.load(), 0);

    // Data that arrives during the wait is taken.
    std::thread late([&] {
        plat_sleep_ms(150);
        put("LATE");
    });
    auto t0 = Clock::now();
    EXPECT_EQ(read_decode_slot(5, out, sizeof out, &len), 1);
    late.join();
    // A wait of 3 already lasts 390 ms or more when nothing comes, so ending below 400 with a wait
    // of 5 shows that the call returns soon after the data arrives at 150.
    EXPECT_LT(ms_since(t0), 400);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), "LATE");
}

TEST_F(DecodeReader, WithACallbackTheSlotStaysEmpty)
{
    script({"CB"});
    start(collect);
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    unsigned char out[8];
    unsigned int len = 0;
    // Delivery to the callback leaves no copy behind for a later PLXM_ReadDecode.
    EXPECT_EQ(read_decode_slot(0, out, sizeof out, &len), 0);
}

TEST_F(DecodeReader, BurstOfFramesThroughTheReceiveRingAllArrive)
{
    g_config.decodep1 = 1;
    ResetRing();
    // Joins the two halves: PushReceived passes received data to this callback, which queues it
    // for the reader.
    SetReceiveCallback(decode_handoff_put);
    start(collect);
    const int kBurst = 1000;
    // The link's reader thread: one frame per received block, back to back.
    std::thread link_reader([] {
        for (int i = 0; i < kBurst; ++i) {
            std::string b = barcode(i);
            // Three leading bytes, the last holding the payload length, come before the barcode.
            // The reader's callback must get the barcode alone, so the leading bytes have to be
            // removed on the way.
            std::vector<unsigned char> frame = {0x03, 0x00, static_cast<unsigned char>(b.size())};
            frame.insert(frame.end(), b.begin(), b.end());
            PushReceived(frame.data(), static_cast<int>(frame.size()));
        }
    });
    link_reader.join();
    ASSERT_TRUE(wait_pieces(kBurst, 10000)) << got().size() << " of " << kBurst;
    stop();
    // Unhooked only after the reader has stopped, and before the next test, because the callback
    // is shared by the whole process.
    SetReceiveCallback(nullptr);
    ResetRing();
    std::vector<std::string> v = got();
    ASSERT_EQ(v.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(v[i], barcode(i)) << "at " << i;
}
