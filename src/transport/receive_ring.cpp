// The receive ring: the link's reader thread appends every block it receives
// (PushReceived); the readers take bytes out with time-outs (ReadDev,
// ReadDevRaw). With decodep1 set, complete decode frames (0x03, 16-bit
// big-endian length, data) are cut out on the reader thread and handed to the
// decode callback.
//
// One producer and one reader at a time. The positions are single atomic
// words. A short spin lock, taken by the receive path's cut and by every
// taking step of the readers, keeps a reader from looking at bytes while they
// move. The receive path cuts the frames of a block out before it publishes
// the block's bytes to the readers, in one step under that lock, so a reader
// never takes a byte of a frame that the cut will take; the start of a frame
// whose end has not come yet is held back behind the published end while
// nobody reads, or while the reader knows the shape of its reply. Bytes that
// cannot begin a frame are dropped, with a level-1 line, while nobody holds
// the link. The receive path never waits for the link: it only tries the
// guard that the open installed (SetLinkGuard).
//
// The readers sleep on the ring's wake word, which moves wherever the readers
// may find something new: a publication, the offline marker, bytes handed
// aside, a reset, or WakeReaders. Each time-out of a read is the moment its
// sleep ends when nothing comes.
#include "transport/receive_ring.h"

#include <atomic>
#include <cstring>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "support/locks.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/wake_word.h"

const unsigned char OfflineMarker[4] = {0x44, 0x02, 0x44, 0x00};

namespace {

constexpr int kKeptBlocks = 16;
// Bytes in front of a reply go to the decode callback in pieces of this size.
constexpr int kAsidePiece = 4096;

// One slot more than the ring holds, so that a reply of exactly kRingSize
// bytes (the largest image fetch) is kept whole instead of looking empty.
constexpr int kRingSlots = kRingSize + 1;
unsigned char s_data[kRingSlots];
unsigned char s_scratch[kFrameScanWindow];

// The readers take from s_read up to s_write; the producer stores up to
// s_stored. Bytes between s_write and s_stored are held back: the beginning
// of a decode frame that is not complete yet.
std::atomic<int32_t> s_write{0};
std::atomic<int32_t> s_stored{0};
std::atomic<int32_t> s_read{0};
// Unread bytes at the front already judged to stay in the ring (not the
// beginning of a frame, or the expected reply's): the cut looks behind them.
std::atomic<int32_t> s_kept{0};
// Every cut and every drop counts here: a reader that looks at the unread
// bytes in place sees that they changed.
std::atomic<uint32_t> s_changes{0};
// The posted reply shape, packed (0: none), and whether the bulk read has
// taken its whole reply (then the cut may go on behind it).
std::atomic<uint64_t> s_expect{0};
std::atomic<int32_t> s_raw_started{0};
std::atomic<int32_t> s_raw_done{0};
// Bytes dropped as "not a decode frame" (tests).
std::atomic<int32_t> s_dropped{0};

std::atomic<int32_t> s_offline{0};
std::atomic<ReceiveCallback> s_callback{nullptr};
std::atomic<int32_t> s_miss_count{0};
std::atomic<int32_t> s_miss_time{0};
SpinLock s_take_lock;

std::atomic<const LinkGuard *> s_guard{nullptr};

// Moves wherever a reader may find something new (see above).
WakeWord s_arrivals;

std::atomic<int32_t> s_blocks{0};
std::atomic<int32_t> s_block_sizes[kKeptBlocks];

inline int next_index(int i) { return i + 1 == kRingSlots ? 0 : i + 1; }
inline int index_at(int base, int offset)
{
    int i = base + offset;
    return i >= kRingSlots ? i - kRingSlots : i;
}
inline unsigned char byte_at(int base, int offset) { return s_data[index_at(base, offset)]; }
inline int distance(int from, int to) { return (to - from + kRingSlots) % kRingSlots; }

inline int no_delay() { return g_config.nodelayread.load(std::memory_order_relaxed) == 1; }
inline bool hand_off_mode() { return g_config.decodep1.load(std::memory_order_relaxed) == 1; }

void add_miss(int ms)
{
    s_miss_count.fetch_add(1, std::memory_order_relaxed);
    s_miss_time.fetch_add(ms, std::memory_order_relaxed);
}

int64_t now_us() { return plat_monotonic_us(); }

// The earlier of two moments, where below 0 is none.
int64_t earliest(int64_t a, int64_t b)
{
    if (a < 0)
        return b;
    return b < 0 || a < b ? a : b;
}

// A reader's sleep: until the ring changes after ticket, or until the clock
// reaches due_us (below 0: no limit). With nodelayread the reader looks again
// and again instead (the lowest latency, one processor kept busy).
void await_ring(int32_t ticket, int64_t due_us)
{
    if (!no_delay()) {
        wake_wait_until(&s_arrivals, ticket, due_us);
        return;
    }
    while (wake_ticket(&s_arrivals) == ticket && (due_us < 0 || now_us() < due_us)) {
    }
}

// ---- The posted reply shape -------------------------------------------------

uint64_t pack_shape(const ReplyShape &s)
{
    return 1u | (uint64_t)(uint8_t)s.length << 8 | (uint64_t)s.lead_count << 16 | (uint64_t)s.lead[0] << 24 |
           (uint64_t)s.lead[1] << 32 | (uint64_t)s.lead[2] << 40 | (uint64_t)(s.anywhere ? 1 : 0) << 1 |
           (uint64_t)s.fixed << 48;
}

bool posted_shape(ReplyShape *s)
{
    uint64_t v = s_expect.load(std::memory_order_acquire);
    if (v == 0)
        return false;
    s->length = static_cast<ReplyLength>((v >> 8) & 0xFF);
    s->lead_count = (uint8_t)(v >> 16);
    s->lead[0] = (uint8_t)(v >> 24);
    s->lead[1] = (uint8_t)(v >> 32);
    s->lead[2] = (uint8_t)(v >> 40);
    s->anywhere = ((v >> 1) & 1) != 0;
    s->fixed = (uint16_t)(v >> 48);
    return true;
}

// Where the expected reply lies among the n unread bytes from r: the offset
// of its first byte (-1: not there yet) and its length (above 0 known, -1 not
// yet, 0 nothing fixes it). A lead cut short by the end of the bytes may be
// the reply's beginning. Call with the take lock.
struct Located {
    int start = -1;
    int length = 0;
};

Located locate_reply(const ReplyShape &shape, int r, int n)
{
    Located at;
    if (n <= 0)
        return at;
    if (!shape.anywhere) {
        at.start = 0;
    } else {
        for (int off = 0; off < n && at.start < 0; ++off) {
            int k = 0;
            while (k < shape.lead_count && off + k < n && byte_at(r, off + k) == shape.lead[k])
                ++k;
            if (k == shape.lead_count || off + k == n)
                at.start = off;
        }
        if (at.start < 0)
            return at;
    }
    unsigned char head[kReplyHeadMax];
    int have = n - at.start < kReplyHeadMax ? n - at.start : kReplyHeadMax;
    for (int i = 0; i < have; ++i)
        head[i] = byte_at(r, at.start + i);
    at.length = reply_length(shape, head, have);
    return at;
}

// ---- The cut ----------------------------------------------------------------

// The data length of a header at off among n bytes from r; 0 when the bytes
// there cannot begin a frame (or the length has not come yet: see the caller).
int header_length(int r, int off, int n)
{
    if (byte_at(r, off) != 0x03 || off + 2 >= n)
        return 0;
    int length = byte_at(r, off + 1) << 8 | byte_at(r, off + 2);
    return length <= kMaxFrameData ? length : 0;
}

// A complete frame at off that ends where the bytes end or where another
// header begins: it can be told from the bytes around it.
bool clear_frame_at(int r, int off, int n)
{
    int length = header_length(r, off, n);
    if (length == 0)
        return false;
    int end = off + 3 + length;
    return end == n || (end < n && byte_at(r, end) == 0x03);
}

bool clear_frame_in(int r, int from, int to, int n)
{
    for (int q = from; q < to; ++q)
        if (clear_frame_at(r, q, n))
            return true;
    return false;
}

struct CutRules {
    bool cut = true;         // frames are cut (else only published)
    bool front_only = false; // a bulk reply not begun yet: only frames in front of it
    bool drop = false;       // nobody reads: what cannot begin a frame goes
    bool hold_back = false;  // the beginning of an incomplete frame stays unpublished
    bool shape = false;      // the expected reply's bytes are never cut
    ReplyShape expect;
    // The log line of a delivered frame: beside a reader that holds the link.
    const char *line = " ***** BSP ing Get Decode Data %d\n";
};

// Takes the frame with this data length at off out of the ring and hands its
// data to the callback: the bytes in front of it move up against the bytes
// behind it and the read position skips the frame's length.
void cut_frame(int r, int off, int length, const char *line)
{
    for (int i = 0; i < length; ++i)
        s_scratch[i] = byte_at(r, off + 3 + i);
    const int frame = 3 + length;
    for (int j = off - 1; j >= 0; --j)
        s_data[index_at(r, j + frame)] = byte_at(r, j);
    s_read.store(index_at(r, frame), std::memory_order_release);
    s_changes.fetch_add(1, std::memory_order_relaxed);
    LogPrint(5, line, length);
    ReceiveCallback cb = s_callback.load(std::memory_order_acquire);
    if (cb)
        cb(s_scratch, length);
}

void cut_front_frames(const char *line);

// The receive path's one step: cuts every complete frame out of the stored
// bytes, drops or keeps what cannot begin one, and publishes the bytes up to
// the beginning of a frame still in progress. Call with the take lock.
void cut_and_publish(const CutRules &rules)
{
    if (!rules.cut) {
        if (rules.front_only)
            cut_front_frames(rules.line);
        s_write.store(s_stored.load(std::memory_order_relaxed), std::memory_order_release);
        return;
    }
    int r = s_read.load(std::memory_order_relaxed);
    // The bulk read runs this step too (after its reply is in), beside a
    // producer that stores bytes and then their end outside the take lock:
    // the bytes up to the end it sees must be visible to it.
    int n = distance(r, s_stored.load(std::memory_order_acquire));
    int off = s_kept.load(std::memory_order_relaxed);
    if (off > n)
        off = n;
    int dropped = 0;
    if (rules.drop && off > 0) {
        // Kept while somebody read; nobody wants them now.
        dropped = off;
        r = index_at(r, off);
        n -= off;
        off = 0;
        s_read.store(r, std::memory_order_release);
    }
    Located reply;
    if (rules.shape)
        reply = locate_reply(rules.expect, r, n);
    int publish = -1; // behind the last stored byte
    while (off < n) {
        if (reply.start >= 0 && off >= reply.start) {
            // The reply's own bytes never begin a frame; behind a reply of
            // unknown length nothing can be told yet.
            if (reply.length <= 0)
                break;
            if (off - reply.start < reply.length) {
                off = reply.length < n - reply.start ? reply.start + reply.length : n;
                continue;
            }
        }
        bool frame_start = false;
        if (byte_at(r, off) == 0x03 && off + 2 >= n) {
            // A header whose length has not come yet.
            if (rules.hold_back)
                publish = off;
            break;
        }
        int length = header_length(r, off, n);
        if (length > 0) {
            int end = off + 3 + length;
            bool crosses_reply = reply.start > off && end > reply.start;
            if (crosses_reply) {
                frame_start = false;
            } else if (end <= n) {
                // A complete frame, unless a frame that can be told apart
                // begins inside it: then it swallows that frame.
                frame_start = !clear_frame_in(r, off + 1, end, n);
                if (frame_start) {
                    cut_frame(r, off, length, rules.line);
                    r = s_read.load(std::memory_order_relaxed);
                    n -= 3 + length;
                    if (reply.start > off)
                        reply.start -= 3 + length;
                    continue;
                }
            } else if (reply.start < 0 && !clear_frame_in(r, off + 1, n, n)) {
                // Its end may still come: a frame in progress.
                if (rules.hold_back)
                    publish = off;
                break;
            }
        }
        // Not the beginning of a frame.
        if (rules.drop && off == 0) {
            r = next_index(r);
            s_read.store(r, std::memory_order_release);
            --n;
            ++dropped;
            if (reply.start > 0)
                --reply.start;
            continue;
        }
        ++off;
    }
    if (publish < 0)
        publish = n;
    s_kept.store(off < publish ? off : publish, std::memory_order_relaxed);
    s_write.store(index_at(r, publish), std::memory_order_release);
    if (dropped > 0) {
        s_changes.fetch_add(1, std::memory_order_relaxed);
        s_dropped.fetch_add(dropped, std::memory_order_relaxed);
        LogPrint(1, "not a decode frame, %d bytes dropped\n", dropped);
    }
}

// Cuts the complete frames that stand at the front of the stored bytes.
// Call with the take lock.
void cut_front_frames(const char *line)
{
    // Bytes judged before stay as they were: a frame must not be made of
    // bytes that a cut behind them brought together.
    if (s_kept.load(std::memory_order_relaxed) > 0)
        return;
    for (;;) {
        int r = s_read.load(std::memory_order_relaxed);
        int n = distance(r, s_stored.load(std::memory_order_relaxed));
        int length = header_length(r, 0, n);
        if (length == 0 || 3 + length > n)
            return;
        cut_frame(r, 0, length, line);
    }
}

// A reader took count bytes from the front.
void taken_from_front(int count)
{
    int kept = s_kept.load(std::memory_order_relaxed);
    s_kept.store(kept > count ? kept - count : 0, std::memory_order_relaxed);
}

// Bytes in front of a reply: raw decoded data in direct mode, handed to the
// decode path in the order they came; in hand-off mode nothing that can be
// delivered. Call with the take lock; takes them.
void hand_aside(int count)
{
    int r = s_read.load(std::memory_order_relaxed);
    ReceiveCallback cb = hand_off_mode() ? nullptr : s_callback.load(std::memory_order_acquire);
    if (cb) {
        unsigned char piece[kAsidePiece];
        for (int done = 0; done < count;) {
            int k = count - done < kAsidePiece ? count - done : kAsidePiece;
            for (int i = 0; i < k; ++i)
                piece[i] = byte_at(r, done + i);
            cb(piece, k);
            done += k;
        }
    } else {
        s_dropped.fetch_add(count, std::memory_order_relaxed);
        LogPrint(1, "not a decode frame, %d bytes dropped\n", count);
    }
    s_read.store(index_at(r, count), std::memory_order_release);
    taken_from_front(count);
    // The decode reader takes the pieces from its queue.
    wake_post(&s_arrivals);
}

// Copies count bytes from the front into buffer and takes them.
void take_front(unsigned char *buffer, int count)
{
    int r = s_read.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
        buffer[i] = byte_at(r, i);
    s_read.store(index_at(r, count), std::memory_order_release);
    taken_from_front(count);
}

} // namespace

void ResetRing()
{
    spin_lock(&s_take_lock);
    s_write.store(0, std::memory_order_release);
    s_stored.store(0, std::memory_order_release);
    s_read.store(0, std::memory_order_release);
    s_kept.store(0, std::memory_order_relaxed);
    s_offline.store(0, std::memory_order_release);
    spin_unlock(&s_take_lock);
    wake_post(&s_arrivals);
}

void SetLinkGuard(const LinkGuard *guard) { s_guard.store(guard, std::memory_order_release); }

void SetReceiveCallback(ReceiveCallback callback) { s_callback.store(callback, std::memory_order_release); }

int IsOffline() { return s_offline.load(std::memory_order_acquire); }

int32_t ReceiveTicket() { return wake_ticket(&s_arrivals); }

int WaitReceived(int32_t ticket, int ms)
{
    if (ms != 0)
        wake_wait(&s_arrivals, ticket, ms);
    return ring_unread() > 0 ? 1 : 0;
}

void WakeReaders() { wake_post(&s_arrivals); }

int ExpectReply(const ReplyShape *shape)
{
    spin_lock(&s_take_lock);
    s_expect.store(shape ? pack_shape(*shape) : 0, std::memory_order_release);
    s_raw_started.store(0, std::memory_order_relaxed);
    s_raw_done.store(0, std::memory_order_relaxed);
    spin_unlock(&s_take_lock);
    return 1;
}

void PushReceived(const unsigned char *bytes, int count)
{
    int elapsed = clock_slot_ms(kSlotLastBlock);
    clock_slot_start(kSlotLastBlock);
    LogPrint(5, "lp %d %dms\n", count, elapsed);

    // The count stops at its largest value instead of running over into
    // negative indexes.
    int block = s_blocks.load(std::memory_order_relaxed);
    if (block >= 0 && block < kKeptBlocks)
        s_block_sizes[block].store(count, std::memory_order_relaxed);
    if (block >= 0 && block < INT32_MAX)
        s_blocks.store(block + 1, std::memory_order_release);

    if (!bytes || count <= 0)
        return;
    if (count == 4 && std::memcmp(bytes, OfflineMarker, 4) == 0) {
        s_offline.store(1, std::memory_order_release);
        wake_post(&s_arrivals);
        LogPrint(1, "s_offline disconnected\n");
        return;
    }
    s_offline.store(0, std::memory_order_release);

    // A full ring keeps its unread bytes and drops what does not fit: the
    // reader then sees the stream as it began, and never bytes being written
    // over while it takes them.
    int w = s_stored.load(std::memory_order_relaxed);
    const int r = s_read.load(std::memory_order_acquire);
    const int room = kRingSize - distance(r, w);
    if (count > room) {
        LogPrint(1, "receive ring full, %d bytes dropped\n", count - room);
        count = room;
    }
    for (int i = 0; i < count; ++i) {
        s_data[w] = bytes[i];
        w = next_index(w);
    }
    s_stored.store(w, std::memory_order_release);

    CutRules rules;
    const LinkGuard *guard = hand_off_mode() ? s_guard.load(std::memory_order_acquire) : nullptr;
    bool ours = guard == nullptr || guard->try_hold() != 0;
    if (!hand_off_mode()) {
        rules.cut = false;
    } else if (!ours && guard->bulk_active() == 1 && s_raw_done.load(std::memory_order_acquire) == 0) {
        // A bulk transfer wants every byte as it came; only frames in front
        // of a reply that must begin with its first byte are not its own.
        ReplyShape bulk_shape;
        rules.cut = false;
        rules.front_only =
            posted_shape(&bulk_shape) && !bulk_shape.anywhere && s_raw_started.load(std::memory_order_relaxed) == 0;
    }
    // The cut and the publication in one step, then the readers woken and
    // the link given back.
    auto publish = [&] {
        spin_lock(&s_take_lock);
        cut_and_publish(rules);
        spin_unlock(&s_take_lock);
        wake_post(&s_arrivals);
        if (ours && guard != nullptr)
            guard->release();
    };
    if (!rules.cut) {
        publish();
        return;
    }
    // Once the bulk read has its whole reply, the shape no longer covers
    // what follows.
    rules.shape = posted_shape(&rules.expect) && s_raw_done.load(std::memory_order_acquire) == 0;
    // Holding the link proves that nobody reads only once its lock exists.
    rules.drop = ours && guard != nullptr && guard->exists != nullptr && guard->exists() == 1;
    rules.hold_back = rules.drop || (rules.shape && reply_shape_known(rules.expect));
    if (ours)
        rules.line = " ** Get Decode Data %d\n";
    publish();
}

namespace {

// A bound on a whole read, counted from a stopwatch (limit below 0: none).
struct Deadline {
    Stopwatch since = 0;
    int limit_ms = -1;
};

bool passed(const Deadline *d) { return d != nullptr && d->limit_ms >= 0 && stopwatch_ms(d->since) >= d->limit_ms; }

// When the bound passes (below 0: none).
int64_t due_of(const Deadline *d)
{
    return d != nullptr && d->limit_ms >= 0 ? stopwatch_due_us(d->since, d->limit_ms) : -1;
}

// The time a long reply of this many bytes gets at the floor rate.
int floor_time_ms(int bytes) { return kRawSlackMs + (int)((int64_t)bytes * 1000 / kRawFloorBytesPerSec); }

// The timed taking primitive (ReadRing), with an optional bound on the whole.
int ring_take(unsigned char *buffer, int count, int wait_ms, const Deadline *deadline)
{
    clock_slot_start(kSlotRingWait);
    if (count <= 0 || !buffer)
        return 0;
    // The first byte gets wait_ms in full.
    const int64_t first_due = now_us() + static_cast<int64_t>(wait_ms) * 1000;
    int taken = 0;
    int empty_polls = 0;
    bool gap_timing = false;
    for (;;) {
        const int32_t ticket = wake_ticket(&s_arrivals);
        int copied = 0;
        bool offline = false;
        spin_lock(&s_take_lock);
        int r = s_read.load(std::memory_order_relaxed);
        while (copied < count - taken && r != s_write.load(std::memory_order_acquire)) {
            buffer[taken + copied] = s_data[r];
            ++copied;
            r = next_index(r);
            s_read.store(r, std::memory_order_release);
            if (s_offline.load(std::memory_order_acquire) == 1) {
                offline = true;
                break;
            }
        }
        taken_from_front(copied);
        spin_unlock(&s_take_lock);
        if (offline || s_offline.load(std::memory_order_acquire) == 1)
            return -3;

        if (copied > 0) {
            taken += copied;
            gap_timing = false;
            if (taken == count)
                return count;
            continue;
        }
        if (taken > 0) {
            // The data has started and the ring ran dry: the read ends once
            // the gap after the last byte exceeds the wait.
            if (!gap_timing) {
                clock_slot_start(kSlotRingWait);
                gap_timing = true;
            } else if (clock_slot_ms(kSlotRingWait) > wait_ms || passed(deadline)) {
                return taken;
            }
            await_ring(ticket, earliest(clock_slot_due_us(kSlotRingWait, wait_ms + 1), due_of(deadline)));
            continue;
        }
        ++empty_polls;
        if (wait_ms <= 0) {
            if (empty_polls > kQuickPolls) {
                s_miss_count.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            continue;
        }
        if (now_us() >= first_due || passed(deadline)) {
            add_miss(clock_slot_ms(kSlotRingWait));
            return 0;
        }
        await_ring(ticket, earliest(first_due, due_of(deadline)));
    }
}

// The first-byte wait of a read that looks at its reply in place: 1 when
// unread bytes are there, 0 when none came within wait_ms, -3 offline.
int wait_unread(int wait_ms)
{
    clock_slot_start(kSlotRingWait);
    const int64_t due = now_us() + static_cast<int64_t>(wait_ms) * 1000;
    for (;;) {
        const int32_t ticket = wake_ticket(&s_arrivals);
        bool there = s_read.load(std::memory_order_acquire) != s_write.load(std::memory_order_acquire);
        if (s_offline.load(std::memory_order_acquire) == 1)
            return -3;
        if (there)
            return 1;
        if (now_us() >= due) {
            add_miss(clock_slot_ms(kSlotRingWait));
            return 0;
        }
        await_ring(ticket, due);
    }
}

// The reply is what there is of it (or, without its lead, everything up to
// count): what lies in front of its lead goes aside. Returns the bytes taken.
int take_what_came(unsigned char *buffer, int count, const ReplyShape &shape)
{
    spin_lock(&s_take_lock);
    int r = s_read.load(std::memory_order_relaxed);
    int n = distance(r, s_write.load(std::memory_order_acquire));
    Located at = locate_reply(shape, r, n);
    if (at.start > 0) {
        hand_aside(at.start);
        n -= at.start;
    }
    int want = n < count ? n : count;
    if (at.start >= 0 && at.length > 0 && at.length < want)
        want = at.length;
    take_front(buffer, want);
    spin_unlock(&s_take_lock);
    return want;
}

// The rest of a reply whose shape is known, looked at in place: it is taken
// as soon as it is complete, with what lies in front of it handed aside and
// nothing behind it taken; when the line goes quiet first, what there is.
// The reply must have begun (its whole lead in) by begin_due_us, the end of
// the read's first-byte wait: bytes that keep coming after that without it
// end the read, as the quiet would. Returns the reply's bytes, 0 none, -3 offline.
int read_shaped_rest(unsigned char *buffer, int count, const ReplyShape &shape, int64_t begin_due_us)
{
    int seen_unread = -1;
    uint32_t seen_changes = 0;
    int quiet = 0;
    bool lead_seen = false;
    bool begun = false;
    bool lead_waiting = false;
    Stopwatch lead_wait = 0;
    for (;;) {
        const int32_t ticket = wake_ticket(&s_arrivals);
        bool changed = false;
        {
            spin_lock(&s_take_lock);
            if (s_offline.load(std::memory_order_acquire) == 1) {
                spin_unlock(&s_take_lock);
                return -3;
            }
            int r = s_read.load(std::memory_order_relaxed);
            int n = distance(r, s_write.load(std::memory_order_acquire));
            uint32_t changes = s_changes.load(std::memory_order_relaxed);
            if (n != seen_unread || changes != seen_changes) {
                seen_unread = n;
                seen_changes = changes;
                changed = true;
                Located at = locate_reply(shape, r, n);
                lead_seen = at.start >= 0;
                int want = at.length < count ? at.length : count;
                if (at.start >= 0 && at.length > 0 && n - at.start >= want) {
                    if (at.start > 0)
                        hand_aside(at.start);
                    take_front(buffer, want);
                    spin_unlock(&s_take_lock);
                    return want;
                }
                begun = at.start >= 0 && n - at.start >= shape.lead_count;
            }
            spin_unlock(&s_take_lock);
        }
        if (changed && !begun && now_us() >= begin_due_us)
            return take_what_came(buffer, count, shape);
        if (changed) {
            quiet = 0;
            continue;
        }
        s_miss_count.fetch_add(1, std::memory_order_relaxed);
        if (quiet == 0)
            clock_slot_start(kSlotReplyGap);
        ++quiet;
        int gap = clock_slot_ms(kSlotReplyGap);
        if (gap < kReplyQuietMs) {
            await_ring(ticket, clock_slot_due_us(kSlotReplyGap, kReplyQuietMs));
            continue;
        }
        if (!lead_seen) {
            // Only bytes in front of the reply so far: its beginning may
            // still come.
            if (!lead_waiting) {
                stopwatch_start(&lead_wait);
                lead_waiting = true;
            }
            if (stopwatch_ms(lead_wait) < kReplyLeadWaitMs) {
                await_ring(ticket, stopwatch_due_us(lead_wait, kReplyLeadWaitMs));
                continue;
            }
        }
        LogPrint(7, "rn %d %dms\n", quiet, gap);
        // The line went quiet before the reply was complete.
        return take_what_came(buffer, count, shape);
    }
}

} // namespace

int ReadRing(unsigned char *buffer, int count, int wait_ms) { return ring_take(buffer, count, wait_ms, nullptr); }

namespace {

// Takes up to count bytes without waiting (ReadRingNow). A bulk read marks
// its first byte taken in the same step, so that the receive path knows its
// reply has begun.
int take_now(unsigned char *buffer, int count, bool raw_first)
{
    const bool offline = s_offline.load(std::memory_order_acquire) == 1;
    if (!buffer || count <= 0)
        return offline ? -3 : 0;
    const int limit = offline ? 1 : count;
    int taken = 0;
    spin_lock(&s_take_lock);
    int r = s_read.load(std::memory_order_relaxed);
    while (taken < limit && r != s_write.load(std::memory_order_acquire)) {
        buffer[taken++] = s_data[r];
        r = next_index(r);
        s_read.store(r, std::memory_order_release);
    }
    taken_from_front(taken);
    if (raw_first && taken > 0)
        s_raw_started.store(1, std::memory_order_relaxed);
    spin_unlock(&s_take_lock);
    return offline ? -3 : taken;
}

} // namespace

int ReadRingNow(unsigned char *buffer, int count) { return take_now(buffer, count, false); }

int ReadDev(unsigned char *buffer, int count, int timeout_ms)
{
    if (!buffer || count <= 0)
        return 0;
    ReplyShape shape;
    const bool shaped = posted_shape(&shape) && reply_shape_known(shape);
    clock_push();
    s_miss_count.store(0, std::memory_order_relaxed);
    s_miss_time.store(0, std::memory_order_relaxed);

    int result = 0;
    int first_misses = 0, first_time = 0;
    int attempts = timeout_ms / kRingStepMs;
    if (attempts <= 0)
        attempts = 1;
    // A reply looked for among other bytes must begin within the same wait.
    const int64_t begin_due = now_us() + static_cast<int64_t>(attempts) * kRingStepMs * 1000;

    int r = 0;
    for (int a = 0; a < attempts; ++a) {
        r = shaped ? wait_unread(kRingStepMs) : ReadRing(buffer, 1, kRingStepMs);
        if (r != 0)
            break;
    }
    if (r == -3) {
        result = -3;
    } else if (r == 1 && shaped) {
        first_misses = s_miss_count.exchange(0, std::memory_order_relaxed);
        first_time = s_miss_time.exchange(0, std::memory_order_relaxed);
        result = read_shaped_rest(buffer, count, shape, begin_due);
    } else if (r == 1) {
        first_misses = s_miss_count.exchange(0, std::memory_order_relaxed);
        first_time = s_miss_time.exchange(0, std::memory_order_relaxed);
        int taken = 1;
        int remaining = count - 1;
        int chunk = remaining < kReplyChunk ? remaining : kReplyChunk;
        int quiet = 0;
        while (remaining > 0) {
            const int32_t ticket = wake_ticket(&s_arrivals);
            r = ReadRing(buffer + taken, chunk, 0);
            if (r == -3) {
                taken = -3;
                break;
            }
            if (r > 0) {
                taken += r;
                remaining -= r;
                quiet = 0;
                if (remaining <= 0)
                    break;
                if (remaining < chunk)
                    chunk = remaining;
                if (r < chunk) {
                    clock_slot_start(kSlotReplyGap);
                    quiet = 1;
                }
                continue;
            }
            if (quiet == 0)
                clock_slot_start(kSlotReplyGap);
            ++quiet;
            int gap = clock_slot_ms(kSlotReplyGap);
            if (gap >= kReplyQuietMs) {
                LogPrint(7, "rn %d %dms\n", quiet, gap);
                break;
            }
            await_ring(ticket, clock_slot_due_us(kSlotReplyGap, kReplyQuietMs));
        }
        result = taken;
    }

    int duration = clock_pop_ms();
    if (result > 0) {
        LogPrint(7, "1rf %d %dms\n", first_misses, first_time);
        int rest_misses = s_miss_count.load(std::memory_order_relaxed);
        if (rest_misses > 0)
            LogPrint(7, "rs %d %dms\n", rest_misses, s_miss_time.load(std::memory_order_relaxed));
        LogPrint(5, "1rd %dms\n", duration);
    } else if (result == 0) {
        LogPrint(7, "0rf %d %dms\n", s_miss_count.load(std::memory_order_relaxed),
                 s_miss_time.load(std::memory_order_relaxed));
        LogPrint(7, "0rd %dms\n", duration);
    }
    return result;
}

int ReadDevRaw(unsigned char *buffer, int count)
{
    if (!buffer || count <= 0)
        return 0;
    ReplyShape shape;
    const bool shaped = posted_shape(&shape) && reply_shape_known(shape);
    bool got = false;
    for (int a = 0; a < kRawAttempts && !got; ++a) {
        clock_slot_start(kSlotRingWait);
        const int64_t due = now_us() + kRingStepMs * 1000;
        for (;;) {
            const int32_t ticket = wake_ticket(&s_arrivals);
            int r = take_now(buffer, 1, true);
            if (r == -3)
                return -3;
            if (r == 1) {
                got = true;
                break;
            }
            if (now_us() >= due) {
                add_miss(clock_slot_ms(kSlotRingWait));
                break;
            }
            await_ring(ticket, due);
        }
    }
    if (!got)
        return 0;

    // From the first byte on the whole reply is bounded: it must come at the
    // floor rate, for its own length once its head tells it.
    Deadline deadline;
    stopwatch_start(&deadline.since);
    deadline.limit_ms = floor_time_ms(count);
    int taken = 1;
    int misses = 0;
    bool complete = false;
    for (;;) {
        int goal = count;
        if (shaped) {
            int length = reply_length(shape, buffer, taken);
            if (length > 0) {
                goal = length < count ? length : count;
                deadline.limit_ms = floor_time_ms(goal);
                complete = goal == length;
            } else if (length < 0) {
                // The head first: nothing behind the reply is taken.
                goal = count < kReplyHeadMax ? count : kReplyHeadMax;
            }
        }
        if (taken >= goal)
            break;
        int chunk = goal - taken < kRawChunk ? goal - taken : kRawChunk;
        int r = ring_take(buffer + taken, chunk, kRingStepMs, &deadline);
        if (r == -3)
            return -3;
        if (r > 0) {
            taken += r;
            misses = 0;
        } else if (++misses > kRawMisses) {
            return taken;
        }
        if (taken < goal && passed(&deadline))
            return taken;
    }
    if (complete && hand_off_mode()) {
        // What follows the reply is the decode path's: frames behind an
        // image are barcodes, not pixels.
        CutRules rules;
        spin_lock(&s_take_lock);
        s_raw_done.store(1, std::memory_order_release);
        cut_and_publish(rules);
        spin_unlock(&s_take_lock);
        wake_post(&s_arrivals);
    }
    return taken;
}

int ring_unread()
{
    int w = s_write.load(std::memory_order_acquire);
    int r = s_read.load(std::memory_order_acquire);
    return distance(r, w);
}

int ring_held_back()
{
    return distance(s_write.load(std::memory_order_acquire), s_stored.load(std::memory_order_acquire));
}

void ring_positions(int *write_pos, int *read_pos)
{
    if (write_pos)
        *write_pos = s_write.load(std::memory_order_acquire);
    if (read_pos)
        *read_pos = s_read.load(std::memory_order_acquire);
}

void ring_set_positions(int write_pos, int read_pos)
{
    spin_lock(&s_take_lock);
    s_write.store(write_pos, std::memory_order_release);
    s_stored.store(write_pos, std::memory_order_release);
    s_read.store(read_pos, std::memory_order_release);
    s_kept.store(0, std::memory_order_relaxed);
    spin_unlock(&s_take_lock);
    wake_post(&s_arrivals);
}

void ring_miss_stats(int *count, int *time_ms)
{
    if (count)
        *count = s_miss_count.load(std::memory_order_relaxed);
    if (time_ms)
        *time_ms = s_miss_time.load(std::memory_order_relaxed);
}

int ring_blocks(int *sizes, int room)
{
    int n = s_blocks.load(std::memory_order_acquire);
    for (int i = 0; i < room && i < n && i < kKeptBlocks; ++i)
        sizes[i] = s_block_sizes[i].load(std::memory_order_relaxed);
    return n;
}

int ring_dropped() { return s_dropped.load(std::memory_order_relaxed); }

void ring_blocks_clear() { s_blocks.store(0, std::memory_order_release); }
void ring_blocks_set(int count) { s_blocks.store(count, std::memory_order_release); }
