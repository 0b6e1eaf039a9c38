// The receive ring of one transport: the offline marker, decode frames cut
// out of the ring, wrap-around and overrun, and the timing of the reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/locks.h"
#include "support/timing.h"
#include "test_support/log_capture.h"
#include "test_support/waits.h"
#include "transport/exchange_lock.h"
#include "transport/receive_ring.h"
#include "transport/reply_reader.h"
#include "transport/transport.h"

namespace {

using test_support::LogCapture;
using test_support::ms_since;
using test_support::wait_for;

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// A transport with no kind of link: its ring, its lock and its clocks as an
// open wires them, and bytes pushed as a link's reader thread pushes them.
const LinkKinds kNoLinks = {{nullptr, nullptr}, 0};

// What the frame sink received.
class Frames {
public:
    FrameSink sink() { return FrameSink{put, this}; }
    std::vector<Bytes> all()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        frames_.clear();
    }

private:
    static int put(void *arg, const unsigned char *data, int length)
    {
        Frames *f = static_cast<Frames *>(arg);
        std::lock_guard<std::mutex> g(f->mu_);
        f->frames_.emplace_back(data, data + length);
        return 0;
    }
    std::mutex mu_;
    std::vector<Bytes> frames_;
};

class RingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetReceiveCallback(ring(), received.sink());
        reset();
    }
    void TearDown() override
    {
        t.lock.bulk_active.store(0);
        SetReceiveCallback(ring(), FrameSink{});
        ResetRing(ring());
    }
    // Back to an empty ring in direct mode, the records empty.
    void reset()
    {
        set_mode(0, 0);
        ResetRing(ring());
        ring_set_positions(ring(), 0, 0);
        received.clear();
    }
    void set_mode(int decodep1, int nodelayread = 0)
    {
        TransportSettings s;
        s.decodep1 = decodep1;
        s.nodelayread = nodelayread;
        transport_apply_settings(&t, s);
    }

    ReceiveRing *ring() { return &t.ring; }
    std::vector<Bytes> frames() { return received.all(); }
    void push(const Bytes &b) { PushReceived(ring(), b.data(), static_cast<int>(b.size())); }
    void push_marker() { PushReceived(ring(), OfflineMarker, 4); }
    // The line brought nothing for longer than a scanner pauses inside a
    // frame (the last block's time moved back).
    void pause_line() { ring()->last_block_us.fetch_sub((kFrameStaleMs + 1) * int64_t{1000}); }

    // Everything unread, taken without waiting.
    Bytes drain()
    {
        Bytes out(kRingSize);
        int n = ReadRingNow(ring(), out.data(), kRingSize);
        out.resize(n > 0 ? n : 0);
        return out;
    }
    int misses()
    {
        int count = 0;
        ring_miss_stats(ring(), &count, nullptr);
        return count;
    }
    // ReadDev, with the bytes it read in got.
    Status read(unsigned char *buf, int count, int timeout_ms, int *got = nullptr)
    {
        int n = 0;
        Status r = ReadDev(ring(), buf, count, timeout_ms, &n);
        if (got)
            *got = n;
        return r;
    }
    Status read_raw(unsigned char *buf, int count, int *got = nullptr)
    {
        int n = 0;
        Status r = ReadDevRaw(ring(), buf, count, &n);
        if (got)
            *got = n;
        return r;
    }

    Transport t{kNoLinks, nullptr, PortClaims{}};
    Frames received;
};

TEST_F(RingTest, OfflineMarkerSetsTheFlagAndIsNotStored)
{
    push({0x41, 0x42});
    push_marker();
    EXPECT_EQ(IsOffline(ring()), 1);
    EXPECT_EQ(ring_unread(ring()), 2);

    unsigned char buf[8];
    int got = -1;
    EXPECT_EQ(read(buf, 4, 20, &got), Status::kReadError);
    EXPECT_EQ(got, 0);
    EXPECT_GE(ring_unread(ring()), 1) << "an offline read takes at most one byte";
    EXPECT_EQ(ReadRingNow(ring(), buf, 4), kTakeOffline);
    EXPECT_EQ(read_raw(buf, 4), Status::kReadError);

    // Any other block clears the flag and is stored.
    ResetRing(ring());
    push_marker();
    push({0x41});
    EXPECT_EQ(IsOffline(ring()), 0);
    EXPECT_EQ(drain(), (Bytes{0x41}));

    // Five bytes starting with the marker are ordinary data.
    push({0x44, 0x02, 0x44, 0x00, 0x41});
    EXPECT_EQ(IsOffline(ring()), 0);
    EXPECT_EQ(drain(), (Bytes{0x44, 0x02, 0x44, 0x00, 0x41}));
}

// The count of received blocks kept for the tests stops at its largest value:
// a long-lived link never runs it over into memory in front of its table.
TEST_F(RingTest, TheBlockCountStopsAtItsLargestValue)
{
    ring_blocks_set(ring(), INT32_MAX - 1);
    for (int i = 0; i < 3; ++i)
        push({0x41});
    int sizes[1] = {0};
    EXPECT_EQ(INT32_MAX, ring_blocks(ring(), sizes, 1));
    EXPECT_EQ(3, ring_unread(ring()));
    ring_blocks_clear(ring());
}

TEST_F(RingTest, ResetEmptiesTheRingAndClearsOfflineButKeepsTheCallback)
{
    push({1, 2, 3});
    push_marker();
    ResetRing(ring());
    int w = -1, r = -1;
    ring_positions(ring(), &w, &r);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(IsOffline(ring()), 0);
    set_mode(1);
    push({0x03, 0x00, 0x01, 0x41});
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x41}}));
}

// Two transports, two rings: what one link receives never reaches the other.
TEST_F(RingTest, EveryTransportHasARingOfItsOwn)
{
    Transport other(kNoLinks, nullptr, PortClaims{});
    Frames other_frames;
    SetReceiveCallback(&other.ring, other_frames.sink());
    TransportSettings hand_off;
    hand_off.decodep1 = 1;
    transport_apply_settings(&other, hand_off);
    set_mode(1);
    push({0x03, 0x00, 0x01, 0x41, 0x24});
    PushReceived(&other.ring, OfflineMarker, 4);
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x41}}));
    EXPECT_TRUE(other_frames.all().empty());
    EXPECT_EQ(IsOffline(ring()), 0);
    EXPECT_EQ(IsOffline(&other.ring), 1);
    EXPECT_EQ(ring_unread(&other.ring), 0);
    EXPECT_EQ(drain(), (Bytes{0x24}));
    SetReceiveCallback(&other.ring, FrameSink{});
}

// The bytes in blocks of at most n.
std::vector<Bytes> split_into(const Bytes &b, size_t n)
{
    std::vector<Bytes> blocks;
    for (size_t at = 0; at < b.size(); at += n)
        blocks.emplace_back(b.begin() + at, b.begin() + (at + n < b.size() ? at + n : b.size()));
    return blocks;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FrameCase {
    const char *name;
    int start;                  // both positions before the test
    Bytes unread;               // already in the ring before the blocks
    std::vector<Bytes> blocks;  // then pushed with decodep1 1
    std::vector<int> delivered; // frames delivered after each block
    std::vector<Bytes> frames;
    Bytes left; // what a reader then finds
};

TEST_F(RingTest, DecodeFramesAreCutOutAndEverythingElseStays)
{
    Bytes longest{0x03, 0xFF, 0xFF}; // the 16-bit length field's largest frame
    longest.resize(3 + 0xFFFF, 0x55);
    Bytes past_4k{0x03, 0x0F, 0xFE}; // longer than a first look at the ring goes
    past_4k.resize(3 + 4094, 0x56);
    const int last_index = kRingSlots - 1;

    const FrameCase cases[] = {
        {"one frame", 0, {}, {{0x03, 0x00, 0x02, 0x41, 0x42}}, {1}, {{0x41, 0x42}}, {}},
        {"frame across two blocks",
         0,
         {},
         {{0x03, 0x00, 0x05, 0x41, 0x42}, {0x43, 0x44, 0x45}},
         {0, 1},
         {{0x41, 0x42, 0x43, 0x44, 0x45}},
         {}},
        {"two frames in one block",
         0,
         {},
         {{0x03, 0x00, 0x01, 0x41, 0x03, 0x00, 0x01, 0x42}},
         {2},
         {{0x41}, {0x42}},
         {}},
        {"unread bytes before the frame stay",
         0,
         {0x24, 0x10, 0x40, 0x04},
         {{0x03, 0x00, 0x01, 0x41}},
         {1},
         {{0x41}},
         {0x24, 0x10, 0x40, 0x04}},
        {"bytes behind the frame in its block stay",
         0,
         {},
         {{0x03, 0x00, 0x01, 0x41, 0x24, 0x10, 0x40, 0x04}},
         {1},
         {{0x41}},
         {0x24, 0x10, 0x40, 0x04}},
        {"a reply around two frames keeps its order",
         0,
         {0xAA},
         {{0xBB, 0x03, 0x00, 0x01, 0x41, 0xCC, 0x03, 0x00, 0x02, 0x42, 0x43, 0xDD}},
         {2},
         {{0x41}, {0x42, 0x43}},
         {0xAA, 0xBB, 0xCC, 0xDD}},
        {"length 0 is no header",
         0,
         {},
         {{0x03, 0x00, 0x00, 0x03, 0x00, 0x01, 0x41}},
         {1},
         {{0x41}},
         {0x03, 0x00, 0x00}},
        {"an incomplete frame stays", 0, {}, {{0x03, 0x00, 0x05, 0x41}}, {0}, {}, {0x03, 0x00, 0x05, 0x41}},
        {"a frame across the end of the array",
         last_index - 1,
         {0x24},
         {{0x03, 0x00, 0x02, 0x41, 0x42, 0x25}},
         {1},
         {{0x41, 0x42}},
         {0x24, 0x25}},
        {"the longest frame, in blocks of 4 KB",
         0,
         {},
         split_into(longest, 4096),
         std::vector<int>(16, 0) + std::vector<int>{1},
         {Bytes(0xFFFF, 0x55)},
         {}},
        {"a frame of 4094 bytes between two replies' bytes",
         0,
         {0x24},
         {past_4k, {0x25}},
         {1, 1},
         {Bytes(4094, 0x56)},
         {0x24, 0x25}},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ring_set_positions(ring(), c.start, c.start);
        push(c.unread);
        set_mode(1);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            push(c.blocks[i]);
            EXPECT_EQ(static_cast<int>(frames().size()), c.delivered[i]) << "after block " << i;
        }
        EXPECT_EQ(frames(), c.frames);
        EXPECT_EQ(drain(), c.left);
    }
}

TEST_F(RingTest, WithoutDecodep1FramesStayForTheReaders)
{
    push({0x03, 0x00, 0x01, 0x41});
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(drain(), (Bytes{0x03, 0x00, 0x01, 0x41}));
}

// The ExchangeMutex of the transport held by another thread, as during an
// exchange.
class HeldExchange {
public:
    explicit HeldExchange(ExchangeLock *lock) : lock_(lock)
    {
        exchange_mutex_create(lock_);
        holder_ = std::thread([this] {
            exchange_lock(lock_);
            held_.store(true);
            while (!release_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bsp_unlock(lock_);
        });
        while (!held_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldExchange()
    {
        release_.store(true);
        holder_.join();
        exchange_mutex_destroy(lock_);
    }

private:
    ExchangeLock *lock_;
    std::atomic<bool> held_{false}, release_{false};
    std::thread holder_;
};

TEST_F(RingTest, FramesBesideAnExchangeAreTakenButNotDuringABulkTransfer)
{
    set_mode(1);
    {
        HeldExchange exchange(&t.lock);
        push({0x24, 0x03, 0x00, 0x01, 0x41, 0x25});
        EXPECT_EQ(frames(), (std::vector<Bytes>{{0x41}}));
        EXPECT_EQ(drain(), (Bytes{0x24, 0x25}));

        t.lock.bulk_active.store(1);
        push({0x03, 0x00, 0x01, 0x42});
        EXPECT_EQ(frames().size(), 1u) << "a bulk transfer gets every byte";
        EXPECT_EQ(drain(), (Bytes{0x03, 0x00, 0x01, 0x42}));
        t.lock.bulk_active.store(0);
    }
    // With the mutex free the receive path takes it and gives it back.
    exchange_mutex_create(&t.lock);
    push({0x03, 0x00, 0x01, 0x43});
    EXPECT_EQ(frames().size(), 2u);
    int other = -1;
    std::thread([&] {
        other = bsp_try_lock(&t.lock);
        if (other == 1)
            bsp_unlock(&t.lock);
    }).join();
    EXPECT_EQ(other, 1) << "the receive path left the exchange mutex held";
    exchange_mutex_destroy(&t.lock);
}

// A reader takes bytes while the producer cuts frames out beside it: every
// byte reaches the reader exactly once and in order, except whole frames,
// which reach the callback instead: a block's frames are cut before the
// reader can see any of its bytes.
TEST_F(RingTest, AReaderBesideTheFrameCutSeesEveryOtherByteOnceInOrder)
{
    set_mode(1);
    constexpr int kBlocks = 4000;
    struct Segment {
        bool frame;
        Bytes bytes;
    };
    std::vector<Segment> segments;
    std::vector<Bytes> blocks;
    unsigned char next = 0x10;
    auto data = [&](int n) {
        Bytes b;
        for (int i = 0; i < n; ++i) {
            b.push_back(next);
            next = next == 0xEF ? 0x10 : next + 1; // never 0x03
        }
        return b;
    };
    size_t stream_bytes = 0;
    for (int k = 0; k < kBlocks; ++k) {
        Bytes before = data(k % 7), after = data(k % 5);
        Bytes frame{0x03, 0x00, 0x02, static_cast<unsigned char>(0x10 + k % 200),
                    static_cast<unsigned char>(k % 199 + 0x10)};
        Bytes block = before;
        block.insert(block.end(), frame.begin(), frame.end());
        block.insert(block.end(), after.begin(), after.end());
        segments.push_back({false, before});
        segments.push_back({true, frame});
        segments.push_back({false, after});
        blocks.push_back(block);
        stream_bytes += before.size() + after.size();
    }

    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (const Bytes &b : blocks)
            push(b);
        done.store(true);
    });
    Bytes got;
    unsigned char buf[64];
    for (;;) {
        bool finished = done.load();
        int n = ReadRingNow(ring(), buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        if (finished && n == 0)
            break;
    }
    producer.join();

    std::vector<Bytes> delivered = frames();
    size_t at = 0, df = 0;
    for (const Segment &s : segments) {
        bool in_stream =
            at + s.bytes.size() <= got.size() && std::equal(s.bytes.begin(), s.bytes.end(), got.begin() + at);
        if (!s.frame) {
            ASSERT_TRUE(in_stream) << "reader stream diverges at byte " << at;
            at += s.bytes.size();
        } else {
            ASSERT_LT(df, delivered.size());
            ASSERT_EQ(delivered[df], Bytes(s.bytes.begin() + 3, s.bytes.end()));
            ++df;
        }
    }
    EXPECT_EQ(at, got.size());
    EXPECT_EQ(df, delivered.size());
    EXPECT_EQ(got.size(), stream_bytes);
}

struct ResyncCase {
    const char *name;
    // Pushed with decodep1 1 while nobody holds the link; an empty block is
    // a pause of the line longer than a scanner pauses inside a frame, after
    // which the link's reader finds nothing (idle) or the next block comes.
    std::vector<Bytes> blocks;
    bool idle;                  // the reader's idle look follows each pause
    std::vector<int> delivered; // frames delivered after each block
    std::vector<Bytes> frames;
    int dropped; // bytes the level-1 lines count
};

// While nobody holds the link, bytes that cannot begin a frame go; a header
// whose frame cannot be complete waits as long as its bytes keep coming, and
// goes once the line paused without completing it.
TEST_F(RingTest, JunkIsDroppedAndNeverStopsTheFramesBehindIt)
{
    const Bytes pause;
    const ResyncCase cases[] = {
        {"junk before a frame", {{0xAA, 0xBB, 0x03, 0x00, 0x01, 0x41}}, false, {1}, {{0x41}}, 2},
        {"a stray 03 FF FF", {{0x03, 0xFF, 0xFF}, pause, {0x03, 0x00, 0x01, 0x41}}, false, {0, 0, 1}, {{0x41}}, 3},
        {"a stray 03 FF FF, then the reader idles",
         {{0x03, 0xFF, 0xFF}, pause, {0x03, 0x00, 0x01, 0x41}},
         true,
         {0, 0, 1},
         {{0x41}},
         3},
        {"a length that claims more than follows",
         {{0x03, 0x00, 0xFF, 0x58, 0x59}, pause, {0x03, 0x00, 0x01, 0x41}, {0x03, 0x00, 0x01, 0x42}},
         false,
         {0, 0, 1, 2},
         {{0x41}, {0x42}},
         5},
        {"a lying length in one block, then the reader idles",
         {{0x03, 0x00, 0x0A, 0x03, 0x00, 0x01, 0x41, 0x03, 0x00, 0x01, 0x42}, pause},
         true,
         {0, 2},
         {{0x41}, {0x42}},
         3},
        {"length 0", {{0x03, 0x00, 0x00, 0x03, 0x00, 0x01, 0x41}}, false, {1}, {{0x41}}, 3},
        {"a frame in three blocks", {{0x03}, {0x00, 0x02, 0x41}, {0x42}}, false, {0, 0, 1}, {{0x41, 0x42}}, 0},
        {"junk behind a frame", {{0x03, 0x00, 0x01, 0x41, 0xEE, 0xEF}}, false, {1}, {{0x41}}, 2},
    };
    for (const ResyncCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        exchange_mutex_create(&t.lock);
        set_mode(1);
        LogCapture log;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            if (c.blocks[i].empty()) {
                pause_line();
                if (c.idle)
                    ring_idle(ring());
            } else {
                push(c.blocks[i]);
            }
            EXPECT_EQ(static_cast<int>(frames().size()), c.delivered[i]) << "after block " << i;
        }
        EXPECT_EQ(frames(), c.frames);
        EXPECT_EQ(drain(), Bytes());
        EXPECT_EQ(ring_held_back(ring()), 0);
        int dropped = 0;
        for (size_t at = log.text().find("not a decode frame, "); at != std::string::npos;
             at = log.text().find("not a decode frame, ", at + 1))
            dropped += std::atoi(log.text().c_str() + at + 20);
        EXPECT_EQ(dropped, c.dropped) << log.text();
        EXPECT_EQ(ring()->dropped.load(), c.dropped);
        ring()->dropped.store(0);
        exchange_mutex_destroy(&t.lock);
    }
}

// The beginning of a frame whose end has not come is held back from the
// readers while nobody holds the link; once complete it is cut.
TEST_F(RingTest, TheStartOfAnIncompleteFrameIsHeldBack)
{
    exchange_mutex_create(&t.lock);
    set_mode(1);
    push({0x03, 0x00, 0x03, 0x41});
    EXPECT_EQ(ring_unread(ring()), 0);
    EXPECT_EQ(ring_held_back(ring()), 4);
    push({0x42, 0x43});
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x41, 0x42, 0x43}}));
    EXPECT_EQ(ring_held_back(ring()), 0);
    exchange_mutex_destroy(&t.lock);
}

// Beside an exchange that posted its reply's shape, a header inside the reply
// is the reply's, and a frame behind it is cut.
TEST_F(RingTest, TheExpectedReplyIsNeverCutAndFramesBehindItAre)
{
    set_mode(1);
    HeldExchange exchange(&t.lock);
    ReplyShape shape;
    shape.length = ReplyLength::kItemWidth;
    shape.lead_count = 3;
    shape.lead[0] = '$';
    shape.lead[1] = 0x03;
    shape.lead[2] = 0x05;
    shape.anywhere = true;
    ExpectReply(ring(), &shape);
    push({'$', 0x03, 0x05, 0x07, 0x03, 0x00, 0x01, 0x41, 0x03, 0x00});
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x41}}));
    unsigned char buf[16];
    int got = 0;
    EXPECT_EQ(read(buf, sizeof buf, 100, &got), Status::kOk);
    ASSERT_EQ(got, 4);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{'$', 0x03, 0x05, 0x07}));
    EXPECT_EQ(ring_unread(ring()), 0) << "the start of a frame stays held back";
    EXPECT_EQ(ring_held_back(ring()), 2);
    ExpectReply(ring(), nullptr);
}

// A typed reply looked for among other bytes must begin within the read's
// first-byte time-out: a line that never goes quiet and never brings the
// reply's kind and echo (a trickle of other bytes, or a stream of the kind
// byte alone) ends the read then, with what came, instead of holding the
// exchange for as long as the bytes keep coming.
TEST_F(RingTest, AReplyThatNeverBeginsEndsByItsTimeoutWhileBytesKeepComing)
{
    struct Case {
        const char *what;
        unsigned char byte;
    } cases[] = {{"other bytes", 'x'}, {"the kind byte alone", 'D'}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetRing(ring());
        ReplyShape shape;
        shape.length = ReplyLength::kItemWidth;
        shape.lead_count = 3;
        shape.lead[0] = 'D';
        shape.lead[1] = 0x02;
        shape.lead[2] = 0xC2;
        shape.anywhere = true;
        ExpectReply(ring(), &shape);
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            auto until = Clock::now() + std::chrono::milliseconds(4000);
            while (!stop.load() && Clock::now() < until) {
                push({c.byte});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        unsigned char buf[kMaxFrameData];
        auto start = Clock::now();
        int got = 0;
        Status r = read(buf, sizeof buf, 150, &got);
        double ms = ms_since(start);
        stop.store(true);
        trickle.join();
        ExpectReply(ring(), nullptr);
        EXPECT_EQ(r, Status::kOk);
        EXPECT_GT(got, 0);
        EXPECT_LT(ms, 2000.0) << "the read lasted as long as the bytes kept coming";
    }
}

TEST_F(RingTest, TheReceivePathAndTheReadsWriteTheirLogLines)
{
    unsigned char buf[16];
    int got = 0;
    {
        LogCapture log(7);
        push_marker();
        EXPECT_TRUE(log.has("[ERR] s_offline disconnected\n")) << log.text();
        push({1, 2, 3});
        EXPECT_TRUE(log.has("lp 3 ")) << log.text();
        EXPECT_EQ(read(buf, 10, 20, &got), Status::kOk);
        EXPECT_EQ(got, 3);
        EXPECT_TRUE(log.has("1rf 0 0ms\n")) << log.text();
        EXPECT_TRUE(log.has("rn ")) << log.text();
        EXPECT_TRUE(log.has("rs ")) << log.text();
        EXPECT_TRUE(log.has("1rd ")) << log.text();
        EXPECT_EQ(read(buf, 4, 20), Status::kTimeout);
        EXPECT_TRUE(log.has("0rf 1 ")) << log.text();
        EXPECT_TRUE(log.has("0rd ")) << log.text();

        set_mode(1);
        push({0x03, 0x00, 0x02, 0x41, 0x42});
        EXPECT_TRUE(log.has(" ** Get Decode Data 2\n")) << log.text();
        {
            HeldExchange exchange(&t.lock);
            push({0x03, 0x00, 0x01, 0x43});
        }
        EXPECT_TRUE(log.has(" ***** BSP ing Get Decode Data 1\n")) << log.text();
        set_mode(0);

        // A raw read counts its misses but logs nothing.
        std::string before = log.text();
        push({7, 8});
        EXPECT_EQ(read_raw(buf, 2, &got), Status::kOk);
        EXPECT_EQ(got, 2);
        std::string added = log.text().substr(before.size());
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added; // the "lp" line only
        EXPECT_NE(added.find("] lp 2 "), std::string::npos) << added;
    }
    {
        // The timing lines are level 7; the duration line is level 5.
        LogCapture log(5);
        push({1});
        EXPECT_EQ(read(buf, 1, 20, &got), Status::kOk);
        EXPECT_EQ(got, 1);
        EXPECT_TRUE(log.has("1rd ")) << log.text();
        EXPECT_FALSE(log.contains("1rf")) << log.text();
    }
}

TEST_F(RingTest, AReplyAcrossTheEndOfTheArrayIsReadInOrder)
{
    ring_set_positions(ring(), kRingSlots - 1, kRingSlots - 1);
    push({1, 2, 3, 4, 5});
    unsigned char buf[8] = {0};
    int got = 0;
    EXPECT_EQ(read(buf, 5, 20, &got), Status::kOk);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 5}));
    int w = -1, r = -1;
    ring_positions(ring(), &w, &r);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(r, 4);
}

TEST_F(RingTest, AFullRingKeepsEveryUnreadByteAndDropsWhatDoesNotFit)
{
    // The largest reply (an image fetch of 479989 + 11 bytes) fills the ring
    // exactly and must survive a reader that comes late.
    Bytes block(4000, 0x11);
    for (int i = 0; i < kRingSize / 4000; ++i)
        push(block);
    EXPECT_EQ(ring_unread(ring()), kRingSize);
    EXPECT_EQ(drain(), Bytes(kRingSize, 0x11));
    // Beyond that the newest bytes are dropped; the unread ones stay intact.
    for (int i = 0; i < kRingSize / 4000 - 1; ++i)
        push(block);
    {
        LogCapture log(1);
        push(Bytes(4000 + 7, 0x22));
        EXPECT_TRUE(log.has("[ERR] receive ring full, 7 bytes dropped\n")) << log.text();
    }
    EXPECT_EQ(ring_unread(ring()), kRingSize);
    Bytes all = drain();
    ASSERT_EQ(all.size(), static_cast<size_t>(kRingSize));
    EXPECT_EQ(all.front(), 0x11);
    EXPECT_EQ(all.back(), 0x22);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0x22), 4000);
}

TEST_F(RingTest, FirstByteAttemptsFollowTheTimeout)
{
    struct Case {
        int timeout, attempts;
    } cases[] = {{20, 1}, {14, 1}, {0, 1}, {45, 3}, {100, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout);
        unsigned char buf[4];
        auto start = Clock::now();
        EXPECT_EQ(read(buf, 4, c.timeout), Status::kTimeout);
        double ms = ms_since(start);
        EXPECT_EQ(misses(), c.attempts);
        EXPECT_GE(ms, 15.0 * c.attempts - 1);
        EXPECT_LT(ms, 30.0 * c.attempts + 60);
    }
}

TEST_F(RingTest, ASixSecondReplyTimeoutMakes400Attempts)
{
    unsigned char buf[4];
    auto start = Clock::now();
    EXPECT_EQ(read(buf, 4, 6000), Status::kTimeout);
    EXPECT_EQ(misses(), 400);
    EXPECT_GE(ms_since(start), 5999.0);
}

// A read sleeps until its bytes come, not to the end of its time-out or of
// an attempt; the offline marker ends the sleep the same way.
TEST_F(RingTest, ReadsWakeWhenTheirBytesOrTheMarkerCome)
{
    struct Case {
        const char *what;
        bool raw;
        bool marker;
        Status result;
    } cases[] = {
        {"reply", false, false, Status::kOk},
        {"reply, device lost", false, true, Status::kReadError},
        {"long reply", true, false, Status::kOk},
        {"long reply, device lost", true, true, Status::kReadError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetRing(ring());
        std::thread producer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            if (c.marker)
                push_marker();
            else
                push({0x5A});
        });
        unsigned char buf[1];
        auto start = Clock::now();
        Status r = c.raw ? read_raw(buf, 1) : read(buf, 1, kReplyTimeoutMs);
        double ms = ms_since(start);
        producer.join();
        EXPECT_EQ(r, c.result);
        EXPECT_GE(ms, 39.0);
        EXPECT_LT(ms, 3000.0) << "slept on after the bytes came";
    }
}

// The wait of the decode reader between its reads: it ends with whatever
// happened after the ticket was taken, and only then.
TEST_F(RingTest, WaitReceivedEndsWithWhatHappenedSinceTheTicket)
{
    struct Case {
        const char *what;
        int event; // 0 nothing, 1 a block, 2 the marker, 3 WakeReaders, 4 a reset
        bool before;
        int result;
    } cases[] = {
        {"a block before the wait", 1, true, 1},
        {"a block during the wait", 1, false, 1},
        {"the marker", 2, false, 0},
        {"a wake", 3, false, 0},
        {"a wake before the wait", 3, true, 0},
        {"a reset", 4, false, 0},
    };
    auto happen = [this](int event) {
        switch (event) {
        case 1: push({0x41, 0x42}); break;
        case 2: push_marker(); break;
        case 3: WakeReaders(ring()); break;
        case 4: ResetRing(ring()); break;
        }
    };
    exchange_mutex_create(&t.lock);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetRing(ring());
        int32_t ticket = ReceiveTicket(ring());
        std::thread other;
        if (c.before)
            happen(c.event);
        else
            other = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                happen(c.event);
            });
        auto start = Clock::now();
        EXPECT_EQ(WaitReceived(ring(), ticket, 5000), c.result);
        double ms = ms_since(start);
        if (other.joinable())
            other.join();
        EXPECT_LT(ms, 2000.0);
        if (!c.before) {
            EXPECT_GE(ms, 29.0);
        }
    }
    exchange_mutex_destroy(&t.lock);
    // Nothing happens: the time-out; a ticket of now with bytes unread: 1 at
    // once without sleeping (ms 0).
    ResetRing(ring());
    auto start = Clock::now();
    EXPECT_EQ(WaitReceived(ring(), ReceiveTicket(ring()), 40), 0);
    EXPECT_GE(ms_since(start), 39.0);
    push({0x43});
    EXPECT_EQ(WaitReceived(ring(), ReceiveTicket(ring()), 0), 1);
}

TEST_F(RingTest, AShortReplyEndsTenMillisecondsAfterItsLastByte)
{
    Clock::time_point last;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int i = 0; i < 3; ++i) {
            Bytes b(10);
            for (int j = 0; j < 10; ++j)
                b[j] = static_cast<unsigned char>(i * 10 + j);
            push(b);
            last = Clock::now();
            if (i < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    unsigned char buf[100] = {0};
    int got = 0;
    EXPECT_EQ(read(buf, 100, 6000, &got), Status::kOk);
    auto end = Clock::now();
    producer.join();
    ASSERT_EQ(got, 30);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(buf[i], i);
    double after = std::chrono::duration<double, std::milli>(end - last).count();
    EXPECT_GE(after, 9.0);
    EXPECT_LT(after, 60.0);
}

TEST_F(RingTest, ACompleteReplyReturnsAtOnce)
{
    push({1, 2, 3, 4, 5});
    unsigned char buf[5];
    auto start = Clock::now();
    int got = 0;
    EXPECT_EQ(read(buf, 5, 6000, &got), Status::kOk);
    EXPECT_EQ(got, 5);
    EXPECT_LT(ms_since(start), 5.0);
    EXPECT_EQ(read(buf, 0, 20, &got), Status::kTimeout) << "nothing is read for a count of 0";
    EXPECT_EQ(got, 0);
}

TEST_F(RingTest, AZeroWaitMakesQuickPollsOnly)
{
    unsigned char buf[4];
    auto start = Clock::now();
    EXPECT_EQ(ReadRing(ring(), buf, 4, 0), 0);
    EXPECT_LT(ms_since(start), 5.0);
    push({7, 8});
    EXPECT_EQ(ReadRing(ring(), buf, 4, 0), 2);
}

TEST_F(RingTest, NodelayreadPollsWithoutSleeping)
{
    set_mode(0, 1);
    auto start = Clock::now();
    double pushed_at = 0;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        push({0x41});
        pushed_at = ms_since(start);
    });
    unsigned char buf[1];
    EXPECT_EQ(read(buf, 1, 1000), Status::kOk);
    double ms = ms_since(start);
    producer.join();
    // A sleeping poll would look again only after 15 ms.
    if (pushed_at < 10) {
        EXPECT_LT(ms, 14.0) << "pushed at " << pushed_at << " ms";
    }
}

TEST_F(RingTest, RawReadWaitsForItsFirstByteAndEndsAfter41EmptyChunks)
{
    unsigned char buf[4000];
    int got = 0;
    push({9});
    EXPECT_EQ(read_raw(buf, 1, &got), Status::kOk);
    EXPECT_EQ(got, 1);

    // A first byte 100 ms late, then the rest in pieces.
    std::thread producer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < 6; ++i) {
            push(Bytes(500, static_cast<unsigned char>(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(read_raw(buf, 3000, &got), Status::kOk);
    EXPECT_EQ(got, 3000);
    producer.join();
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[2999], 5);

    // A short reply: 41 empty chunk reads of 15 ms end it.
    push(Bytes(10, 0x33));
    auto start = Clock::now();
    EXPECT_EQ(read_raw(buf, 100, &got), Status::kOk);
    EXPECT_EQ(got, 10);
    double ms = ms_since(start);
    EXPECT_GE(ms, 41 * 15.0 - 1);
    EXPECT_LT(ms, 41 * 30.0 + 200);
}

} // namespace
