// The decode reader thread of one link in direct and hand-off mode, the
// hand-off queue, delivery to the callback or the slot, and
// read_decode_slot's polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "plxm.h"
#include "test_support/fake_link.h"
#include "test_support/scratch.h"
#include "test_support/waits.h"
#include "test_support/worker_thread.h"
#include "transport/transport.h"
#include "workers/decode_reader.h"
#include "workers/keyboard.h"

namespace {

using Clock = std::chrono::steady_clock;
using fake::Bytes;
using test_support::ms_since;
using test_support::wait_for;

// An exchange on a thread of its own: holds the link's ExchangeMutex from
// its construction until release().
class LinkHeld {
public:
    explicit LinkHeld(ExchangeLock *lock)
        : thread_([this, lock] {
              exchange_lock(lock);
              phase_ = 1;
              while (phase_.load() != 2)
                  plat_sleep_ms(1);
              bsp_unlock(lock);
          })
    {
        while (phase_.load() != 1)
            plat_sleep_ms(1);
    }
    ~LinkHeld() { release(); }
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

int PLXM_CALL collect(const char *data, int length, void *user)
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

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A link's decode reader over a scripted link: the reader's own part of the
// link as the open hands it over.
class DecodeReader : public ::testing::Test {
protected:
    test_support::LogCapture log{4};
    fake::FakeTransport fake;
    DecodeDelivery delivery;
    Worker reader;
    DecodeReaderLink reader_link{&reader, &delivery, fake.transport(), nullptr, 0, false, {}};
    test_support::WorkerThread thread_;

    void SetUp() override
    {
        ASSERT_TRUE(log.live());
        {
            std::lock_guard<std::mutex> lk(g_got.m);
            g_got.pieces.clear();
            g_got.users.clear();
        }
        g_key_events = 0;
        keyboard_set_sink(&kCountingSink);
    }

    void TearDown() override
    {
        stop();
        keyboard_set_sink(nullptr);
    }

    void start(DecodeCallback cb, void *user = nullptr)
    {
        delivery.target.callback = cb;
        delivery.target.user = user;
        thread_.start(&reader, s_read_decode_thread, &reader_link);
    }

    // The stop protocol: 2, then wait for 3. Returns the milliseconds it took.
    double stop() { return thread_.stop(); }

    // Hand-off mode, as decodep1 = 1 opens the link.
    void hand_off()
    {
        TransportSettings settings;
        settings.decodep1 = 1;
        transport_apply_settings(fake.transport(), settings);
        reader_link.hand_off = 1;
    }

    // The scanner sends a piece, and the direct reader has read it (its
    // "Decode Data" line is there) before the next piece can come.
    void send_piece(const std::string &piece)
    {
        int before = count("Decode Data ");
        fake.send(bytes(piece));
        ASSERT_TRUE(wait_for([&] { return count("Decode Data ") > before; }, 2000)) << piece;
    }

    int count(const std::string &message) const { return logtest::count_of(log.text(), "] " + message); }
};

} // namespace

TEST_F(DecodeReader, DirectModeDeliversToTheCallbackAndClearsItOnExit)
{
    int user = 0;
    start(collect, &user);
    send_piece("ABC");
    send_piece("DEF12");
    ASSERT_TRUE(wait_pieces(2, 2000));
    EXPECT_LT(stop(), 200);
    EXPECT_EQ(got(), (std::vector<std::string>{"ABC", "DEF12"}));
    EXPECT_EQ(g_got.users[0], &user);
    EXPECT_EQ(delivery.target.callback.load(), nullptr);
    EXPECT_EQ(reader.state.load(), kWorkerEnded);
    EXPECT_EQ(delivery.slot.length.load(), 0);
    EXPECT_EQ(fake.reads().size(), 2u) << "one read per piece";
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
    start(nullptr);
    for (const char *piece : {"FIRST", "SECOND", "THIRD"})
        send_piece(piece);
    stop();
    EXPECT_EQ(count("data not be read\n"), 0);
    for (const char *want : {"FIRST", "SECOND", "THIRD"}) {
        unsigned char out[16];
        unsigned int len = 0;
        ASSERT_EQ(read_decode_slot(&delivery, 0, nullptr, out, sizeof out, &len), 1) << want;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), want);
        EXPECT_EQ(out[len], 0);
    }
    EXPECT_EQ(delivery.slot.length.load(), 0);
    unsigned int len = 0;
    EXPECT_EQ(read_decode_slot(&delivery, 0, nullptr, nullptr, 0, &len), 0);
}

TEST_F(DecodeReader, TypedDataIsNotDeliveredOtherwise)
{
    delivery.output_mode = 1; // type everything
    start(collect);
    fake.send(bytes("TYPED"));
    for (int i = 0; i < 200 && g_key_events.load() == 0; ++i)
        plat_sleep_ms(5);
    plat_sleep_ms(50);
    EXPECT_GT(g_key_events.load(), 0);
    EXPECT_TRUE(got().empty());

    delivery.output_mode = 3; // only kind-2 digit codes: letters go on to the callback
    int typed = g_key_events.load();
    fake.send(bytes("NOTTYPED"));
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    EXPECT_EQ(got(), std::vector<std::string>{"NOTTYPED"});
    EXPECT_EQ(g_key_events.load(), typed);
}

TEST_F(DecodeReader, DirectModeDoesNotReadWhileAnExchangeHoldsTheLink)
{
    LinkHeld exchange(&fake.transport()->lock);
    fake.send(bytes("LATER"));
    start(collect);
    plat_sleep_ms(150);
    EXPECT_TRUE(fake.reads().empty());
    exchange.release();
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    EXPECT_EQ(got(), std::vector<std::string>{"LATER"});
    EXPECT_EQ(fake.reads().size(), 1u);
}

// The direct reader reads only once bytes are there: it sleeps until they
// come, sleeps again while an exchange holds the link (the release wakes it),
// and a stop wakes it wherever it sleeps.
TEST_F(DecodeReader, DirectModeReadsOnlyWhenBytesCome)
{
    LogSetLevel(7); // one "drd" line per direct read
    start(collect);
    plat_sleep_ms(150);
    EXPECT_EQ(count("drd "), 0) << "no read while nothing came";

    fake.send(bytes("FIRST"));
    ASSERT_TRUE(wait_pieces(1, 2000));
    EXPECT_EQ(count("drd "), 1);

    LinkHeld exchange(&fake.transport()->lock);
    fake.send(bytes("LATER"));
    plat_sleep_ms(100);
    EXPECT_EQ(count("drd "), 1) << "no read while the link is held";
    exchange.release();
    ASSERT_TRUE(wait_pieces(2, 2000));
    plat_sleep_ms(100);
    EXPECT_EQ(count("drd "), 2);
    EXPECT_EQ(fake.reads().size(), 2u);

    EXPECT_LT(stop(), 1000.0);
    EXPECT_EQ(got(), (std::vector<std::string>{"FIRST", "LATER"}));
}

TEST_F(DecodeReader, HandoffModeDeliversEveryBlockOfABurstInOrder)
{
    hand_off();
    delivery.output_mode = 1; // the hand-off path never types
    const int kBurst = 1000;
    // Half queued before the thread runs, half while it runs, as fast as the
    // receive path can hand them over.
    for (int i = 0; i < kBurst / 2; ++i) {
        std::string b = barcode(i);
        ASSERT_EQ(decode_handoff_put(&delivery, reinterpret_cast<const unsigned char *>(b.data()), (int)b.size()), 0);
    }
    start(collect);
    std::thread producer([this] {
        for (int i = kBurst / 2; i < kBurst; ++i) {
            std::string b = barcode(i);
            decode_handoff_put(&delivery, reinterpret_cast<const unsigned char *>(b.data()), (int)b.size());
        }
    });
    producer.join();
    ASSERT_TRUE(wait_pieces(kBurst, 10000)) << got().size() << " of " << kBurst;
    stop();
    std::vector<std::string> v = got();
    ASSERT_EQ(v.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(v[i], barcode(i)) << "at " << i;
    EXPECT_TRUE(fake.reads().empty());
    EXPECT_EQ(g_key_events.load(), 0);
    EXPECT_EQ(count("decode call back\n"), kBurst);
    EXPECT_EQ(log.text().find("[ERR]"), std::string::npos);
}

TEST_F(DecodeReader, HandoffQueueOverflowDropsTheNewBlockWithAnErrorLine)
{
    hand_off();
    std::vector<unsigned char> block(4096);
    int queued = 0;
    while (count("[ERR] decode hand-off full") == 0 && queued < 1000) {
        std::memset(block.data(), 'a' + queued % 26, block.size());
        decode_handoff_put(&delivery, block.data(), (int)block.size());
        ++queued;
    }
    ASSERT_LT(queued, 1000);
    int kept = queued - 1;
    EXPECT_GE(kept, 60); // a quarter megabyte of full-size blocks
    start(collect);
    ASSERT_TRUE(wait_pieces(kept, 5000));
    plat_sleep_ms(50);
    stop();
    std::vector<std::string> v = got();
    ASSERT_EQ(v.size(), static_cast<size_t>(kept));
    for (int i = 0; i < kept; ++i)
        EXPECT_EQ(v[i], std::string(4096, static_cast<char>('a' + i % 26))) << i;
}

TEST_F(DecodeReader, HandoffBlockWaitsAcrossAStop)
{
    hand_off();
    start(collect);
    stop();
    decode_handoff_put(&delivery, reinterpret_cast<const unsigned char *>("KEPT"), 4);
    plat_sleep_ms(30);
    EXPECT_TRUE(got().empty());
    start(collect);
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    EXPECT_EQ(got(), std::vector<std::string>{"KEPT"});
}

TEST_F(DecodeReader, StopAskedBeforeTheThreadRunsStillEndsIt)
{
    reader.state = kWorkerStopAsked; // asked before the thread set 1
    PlatThread *thread = plat_thread_start(s_read_decode_thread, &reader_link);
    ASSERT_NE(thread, nullptr);
    auto t0 = Clock::now();
    while (reader.state.load() != kWorkerEnded && ms_since(t0) < 2000)
        plat_sleep_ms(1);
    EXPECT_EQ(reader.state.load(), kWorkerEnded);
    plat_thread_join(thread);
}

TEST_F(DecodeReader, ReadDecodeSlotPollingAndCopyRules)
{
    struct Wait {
        int wait;
        int min_ms, max_ms;
    } waits[] = {{0, 190, 320}, {1, 190, 320}, {0x10000, 190, 320}, {3, 390, 520}};
    for (const Wait &w : waits) {
        auto t0 = Clock::now();
        EXPECT_EQ(read_decode_slot(&delivery, w.wait, nullptr, nullptr, 0, nullptr), 0) << w.wait;
        double took = ms_since(t0);
        EXPECT_GE(took, w.min_ms) << "wait " << w.wait;
        EXPECT_LE(took, w.max_ms) << "wait " << w.wait;
    }

    DecodeSlot *slot = &delivery.slot;
    auto put = [slot](const char *text) {
        int n = static_cast<int>(std::strlen(text));
        std::memcpy(slot->data, text, static_cast<size_t>(n));
        slot->length.store(n, std::memory_order_release);
    };
    unsigned char out[16];
    unsigned int len = 99;
    put("12345678");
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(read_decode_slot(&delivery, 0, nullptr, out, 5, &len), 1);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::memcmp(out, "12345", 5), 0);
    EXPECT_EQ(out[5], 0xEE); // no terminator when the capacity is used up
    EXPECT_EQ(slot->length.load(), 0);

    put("12345678");
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(read_decode_slot(&delivery, 0, nullptr, out, 10, &len), 1);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(std::memcmp(out, "12345678", 9), 0);

    put("12345678");
    EXPECT_EQ(read_decode_slot(&delivery, 0, nullptr, nullptr, 10, nullptr), 1);
    EXPECT_EQ(slot->length.load(), 0);

    // Data that arrives during the wait is taken.
    std::thread late([&] {
        plat_sleep_ms(150);
        put("LATE");
    });
    auto t0 = Clock::now();
    EXPECT_EQ(read_decode_slot(&delivery, 5, nullptr, out, sizeof out, &len), 1);
    late.join();
    EXPECT_LT(ms_since(t0), 400);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), "LATE");
}

TEST_F(DecodeReader, WithACallbackTheSlotStaysEmpty)
{
    start(collect);
    fake.send(bytes("CB"));
    ASSERT_TRUE(wait_pieces(1, 2000));
    stop();
    unsigned char out[8];
    unsigned int len = 0;
    EXPECT_EQ(read_decode_slot(&delivery, 0, nullptr, out, sizeof out, &len), 0);
}

TEST_F(DecodeReader, BurstOfFramesThroughTheReceiveRingAllArrive)
{
    hand_off();
    SetReceiveCallback(fake.ring(), decode_handoff_sink(&delivery));
    start(collect);
    const int kBurst = 1000;
    // The link's reader thread: one frame per received block, back to back.
    for (int i = 0; i < kBurst; ++i) {
        std::string b = barcode(i);
        Bytes frame = {0x03, 0x00, static_cast<unsigned char>(b.size())};
        frame.insert(frame.end(), b.begin(), b.end());
        fake.send(frame, false);
    }
    ASSERT_TRUE(wait_pieces(kBurst, 10000)) << got().size() << " of " << kBurst;
    stop();
    std::vector<std::string> v = got();
    ASSERT_EQ(v.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(v[i], barcode(i)) << "at " << i;
}
