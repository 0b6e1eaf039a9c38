// The reply reader. The readers sleep on the ring's wake word, which moves
// wherever they may find something new; each time-out of a read is the
// moment its sleep ends when nothing comes.
#include "transport/reply_reader.h"

#include "log/log.h"
#include "platform/platform.h"
#include "support/timing.h"
#include "transport/exchange_lock.h"

namespace {

int64_t now_us() { return plat_monotonic_us(); }

bool offline(const ReceiveRing *ring) { return IsOffline(ring) == 1; }

void add_miss(ReceiveRing *ring, int ms)
{
    ring->miss_count.fetch_add(1, std::memory_order_relaxed);
    ring->miss_time.fetch_add(ms, std::memory_order_relaxed);
}

// The quiet that ends a reply, and the wait for a reply's lead, under the
// ring's cap (tests).
int quiet_ms(const ReceiveRing *ring, int ms)
{
    int cap = ring->quiet_cap_ms.load(std::memory_order_relaxed);
    return cap > 0 && ms > cap ? cap : ms;
}

// When the last block came (plat_monotonic_us): the quiet of the line is
// counted from it.
int64_t last_arrival(const ReceiveRing *ring) { return ring->last_block_us.load(std::memory_order_relaxed); }

// The earlier of two moments, where below 0 is none.
int64_t earliest(int64_t a, int64_t b)
{
    if (a < 0)
        return b;
    return b < 0 || a < b ? a : b;
}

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

bool posted_shape(const ReceiveRing *ring, ReplyShape *shape)
{
    // Posted by this same thread (the exchange that reads).
    if (!ring->expect_posted)
        return false;
    *shape = ring->expect;
    return true;
}

// Takes what is published, up to count bytes, in one step. The bytes taken,
// or kTakeOffline.
int take_step(ReceiveRing *ring, unsigned char *buffer, int count)
{
    if (offline(ring))
        return kTakeOffline;
    ring_lock(ring);
    RingView there = unread_view(ring);
    int copied = there.count < count ? there.count : count;
    take_front(ring, buffer, copied);
    ring_unlock(ring);
    return offline(ring) ? kTakeOffline : copied;
}

// ReadRing, with an optional bound on the whole.
int ring_take(ReceiveRing *ring, unsigned char *buffer, int count, int wait_ms, const Deadline *deadline)
{
    Clocks *clocks = ring->clocks;
    clock_slot_start(clocks, kSlotRingWait);
    if (count <= 0 || !buffer)
        return 0;
    // The first byte gets wait_ms in full.
    const int64_t first_due = now_us() + static_cast<int64_t>(wait_ms) * 1000;
    int taken = 0;
    int empty_polls = 0;
    for (;;) {
        const int32_t ticket = wake_ticket(&ring->arrivals);
        int copied = take_step(ring, buffer + taken, count - taken);
        if (copied == kTakeOffline)
            return kTakeOffline;
        if (copied > 0) {
            taken += copied;
            if (taken == count)
                return count;
            continue;
        }
        if (taken > 0) {
            // The data has started and the ring ran dry: the read ends once
            // the gap after the last byte's arrival exceeds the wait.
            const int64_t gap_due = last_arrival(ring) + static_cast<int64_t>(wait_ms) * 1000 + 1;
            if (now_us() >= gap_due || passed(deadline))
                return taken;
            await_ring(ring, ticket, earliest(gap_due, due_of(deadline)));
            continue;
        }
        ++empty_polls;
        if (wait_ms <= 0) {
            if (empty_polls > kQuickPolls) {
                ring->miss_count.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            continue;
        }
        if (now_us() >= first_due || passed(deadline)) {
            add_miss(ring, clock_slot_ms(clocks, kSlotRingWait));
            return 0;
        }
        await_ring(ring, ticket, earliest(first_due, due_of(deadline)));
    }
}

// The first-byte wait of a read that looks at its reply in place: 1 when
// unread bytes are there, 0 when none came within wait_ms, kTakeOffline.
int wait_unread(ReceiveRing *ring, int wait_ms)
{
    clock_slot_start(ring->clocks, kSlotRingWait);
    const int64_t due = now_us() + static_cast<int64_t>(wait_ms) * 1000;
    for (;;) {
        const int32_t ticket = wake_ticket(&ring->arrivals);
        bool there = ring_unread(ring) > 0;
        if (offline(ring))
            return kTakeOffline;
        if (there)
            return 1;
        if (now_us() >= due) {
            add_miss(ring, clock_slot_ms(ring->clocks, kSlotRingWait));
            return 0;
        }
        await_ring(ring, ticket, due);
    }
}

// The reply is what there is of it (or, without its lead, everything up to
// count): what lies in front of its lead goes aside. Returns the bytes taken.
int take_what_came(ReceiveRing *ring, unsigned char *buffer, int count, const ReplyShape &shape)
{
    ring_lock(ring);
    RingView there = unread_view(ring);
    int n = there.count;
    ReplyPlace at = locate_reply(shape, there);
    if (at.start > 0) {
        hand_aside(ring, at.start);
        n -= at.start;
    }
    int want = n < count ? n : count;
    if (at.start >= 0 && at.length > 0 && at.length < want)
        want = at.length;
    take_front(ring, buffer, want);
    ring_unlock(ring);
    return want;
}

// The rest of a reply whose shape is known, looked at in place: it is taken
// as soon as it is complete, with what lies in front of it handed aside and
// nothing behind it taken; when the line goes quiet first, what there is.
// The reply must have begun (its whole lead in) by begin_due_us, the end of
// the read's first-byte wait: bytes that keep coming after that without it
// end the read, as the quiet would. Returns the reply's bytes, 0 none,
// kTakeOffline.
int read_shaped_rest(ReceiveRing *ring, unsigned char *buffer, int count, const ReplyShape &shape, int64_t begin_due_us,
                     bool yield = false)
{
    int seen_unread = -1;
    uint32_t seen_changes = 0;
    int quiet = 0;
    bool lead_seen = false;
    bool begun = false;
    bool lead_waiting = false;
    Stopwatch lead_wait = 0;
    for (;;) {
        const int32_t ticket = wake_ticket(&ring->arrivals);
        if (yield && ring->guard != nullptr && exchange_wanted(ring->guard) == 1)
            return take_what_came(ring, buffer, count, shape);
        bool changed = false;
        {
            ring_lock(ring);
            if (offline(ring)) {
                ring_unlock(ring);
                return kTakeOffline;
            }
            RingView there = unread_view(ring);
            const int n = there.count;
            uint32_t changes = ring->changes.load(std::memory_order_relaxed);
            if (n != seen_unread || changes != seen_changes) {
                seen_unread = n;
                seen_changes = changes;
                changed = true;
                ReplyPlace at = locate_reply(shape, there);
                lead_seen = at.start >= 0;
                int want = at.length < count ? at.length : count;
                if (at.start >= 0 && at.length > 0 && n - at.start >= want) {
                    if (at.start > 0)
                        hand_aside(ring, at.start);
                    take_front(ring, buffer, want);
                    ring_unlock(ring);
                    return want;
                }
                begun = at.start >= 0 && n - at.start >= shape.lead_count;
            }
            ring_unlock(ring);
        }
        if (changed && !begun && now_us() >= begin_due_us)
            return take_what_came(ring, buffer, count, shape);
        if (changed) {
            quiet = 0;
            continue;
        }
        ring->miss_count.fetch_add(1, std::memory_order_relaxed);
        ++quiet;
        const int64_t last = last_arrival(ring);
        const int64_t quiet_due = last + static_cast<int64_t>(quiet_ms(ring, kReplyQuietMs)) * 1000;
        if (now_us() < quiet_due) {
            await_ring(ring, ticket, quiet_due);
            continue;
        }
        const int gap = static_cast<int>((now_us() - last) / 1000);
        if (!lead_seen) {
            // Only bytes in front of the reply so far: its beginning may
            // still come.
            if (!lead_waiting) {
                stopwatch_start(&lead_wait);
                lead_waiting = true;
            }
            const int lead_end = quiet_ms(ring, kReplyLeadWaitMs);
            if (stopwatch_ms(lead_wait) < lead_end) {
                await_ring(ring, ticket, stopwatch_due_us(lead_wait, lead_end));
                continue;
            }
        }
        LogPrint(7, "rn %d %dms\n", quiet, gap);
        // The line went quiet before the reply was complete.
        return take_what_came(ring, buffer, count, shape);
    }
}

// The rest of a reply that nothing shapes: what comes until count bytes
// are in or no byte came for kReplyQuietMs; for a
// reader that reads only for itself (yield set), also as soon as an
// exchange waits for the link. Returns the bytes in buffer in all (first
// included), or kTakeOffline.
int read_until_quiet(ReceiveRing *ring, unsigned char *buffer, int count, bool yield = false)
{
    const int64_t quiet_us = static_cast<int64_t>(quiet_ms(ring, kReplyQuietMs)) * 1000;
    int taken = 1;
    int quiet = 0;
    while (taken < count) {
        const int32_t ticket = wake_ticket(&ring->arrivals);
        if (yield && ring->guard != nullptr && exchange_wanted(ring->guard) == 1)
            break;
        int r = take_step(ring, buffer + taken, count - taken);
        if (r == kTakeOffline)
            return kTakeOffline;
        if (r > 0) {
            taken += r;
            quiet = 0;
            continue;
        }
        ring->miss_count.fetch_add(1, std::memory_order_relaxed);
        ++quiet;
        // The quiet is counted from the arrival of the last byte.
        const int64_t last = last_arrival(ring);
        const int64_t now = now_us();
        if (now - last >= quiet_us) {
            LogPrint(7, "rn %d %dms\n", quiet, static_cast<int>((now - last) / 1000));
            break;
        }
        await_ring(ring, ticket, last + quiet_us);
    }
    return taken;
}

Status status_of_read(int result, int *got)
{
    if (result == kTakeOffline) {
        *got = 0;
        return Status::kReadError;
    }
    *got = result > 0 ? result : 0;
    return result > 0 ? Status::kOk : Status::kTimeout;
}

} // namespace

void ExpectReply(ReceiveRing *ring, const ReplyShape *shape)
{
    ring_lock(ring);
    ring->expect_posted = shape != nullptr;
    ring->expect = shape ? *shape : ReplyShape();
    ring->raw_started.store(0, std::memory_order_relaxed);
    ring->raw_done.store(0, std::memory_order_relaxed);
    ring_unlock(ring);
}

int ReadRing(ReceiveRing *ring, unsigned char *buffer, int count, int wait_ms)
{
    return ring_take(ring, buffer, count, wait_ms, nullptr);
}

int ReadRingNow(ReceiveRing *ring, unsigned char *buffer, int count) { return take_now(ring, buffer, count, false); }

namespace {

// A first-byte wait under the ring's cap (tests).
int capped(const ReceiveRing *ring, int ms)
{
    int cap = ring->wait_cap_ms.load(std::memory_order_relaxed);
    return cap > 0 && ms > cap ? cap : ms;
}

} // namespace

namespace {

// ReadDev; a reader for itself (yield) gives the link up to a waiting
// exchange and may bring the shape of its own piece (own_shape).
Status read_dev(ReceiveRing *ring, unsigned char *buffer, int count, int timeout_ms, int *got, bool yield,
                const ReplyShape *own_shape);

} // namespace

Status ReadDev(ReceiveRing *ring, unsigned char *buffer, int count, int timeout_ms, int *got)
{
    return read_dev(ring, buffer, count, timeout_ms, got, false, nullptr);
}

Status ReadDecodePiece(ReceiveRing *ring, unsigned char *buffer, int count, int timeout_ms, const ReplyShape *end,
                       int *got)
{
    return read_dev(ring, buffer, count, timeout_ms, got, true, end);
}

namespace {

Status read_dev(ReceiveRing *ring, unsigned char *buffer, int count, int timeout_ms, int *got, bool yield,
                const ReplyShape *own_shape)
{
    *got = 0;
    ring_count_read(ring, count, timeout_ms);
    if (!buffer || count <= 0)
        return Status::kTimeout;
    timeout_ms = capped(ring, timeout_ms);
    Clocks *clocks = ring->clocks;
    ReplyShape shape;
    bool shaped = false;
    if (own_shape != nullptr) {
        shape = *own_shape;
        shaped = true;
    } else {
        shaped = posted_shape(ring, &shape) && reply_shape_known(shape);
    }
    clock_push(clocks);
    ring->miss_count.store(0, std::memory_order_relaxed);
    ring->miss_time.store(0, std::memory_order_relaxed);

    int result = 0;
    int first_misses = 0, first_time = 0;
    int attempts = timeout_ms / kRingStepMs;
    if (attempts <= 0)
        attempts = 1;
    // A reply looked for among other bytes must begin within the same wait.
    const int64_t begin_due = now_us() + static_cast<int64_t>(attempts) * kRingStepMs * 1000;

    int r = 0;
    for (int a = 0; a < attempts; ++a) {
        r = shaped ? wait_unread(ring, kRingStepMs) : ReadRing(ring, buffer, 1, kRingStepMs);
        if (r != 0)
            break;
    }
    if (r == kTakeOffline) {
        result = kTakeOffline;
    } else if (r == 1) {
        first_misses = ring->miss_count.exchange(0, std::memory_order_relaxed);
        first_time = ring->miss_time.exchange(0, std::memory_order_relaxed);
        result = shaped ? read_shaped_rest(ring, buffer, count, shape, begin_due, yield)
                        : read_until_quiet(ring, buffer, count, yield);
    }

    int duration = clock_pop_ms(clocks);
    if (result > 0) {
        LogPrint(7, "1rf %d %dms\n", first_misses, first_time);
        int rest_misses = ring->miss_count.load(std::memory_order_relaxed);
        if (rest_misses > 0)
            LogPrint(7, "rs %d %dms\n", rest_misses, ring->miss_time.load(std::memory_order_relaxed));
        LogPrint(5, "1rd %dms\n", duration);
    } else if (result == 0) {
        LogPrint(7, "0rf %d %dms\n", ring->miss_count.load(std::memory_order_relaxed),
                 ring->miss_time.load(std::memory_order_relaxed));
        LogPrint(7, "0rd %dms\n", duration);
    }
    return status_of_read(result, got);
}

} // namespace

namespace {

enum class RawBegin { kFound, kNothing, kNotThere, kOffline };

// The beginning of a long reply looked for among other bytes, within the
// first-byte wait (from now until due_us): what lies in front of its lead is
// handed aside once the lead is in. A reply whose whole lead is not there may
// still begin at the first byte with the lead's first byte (a peer that does
// not echo what was asked): *shape then keeps that byte alone. kNothing: no
// byte came; kNotThere: bytes came, but no reply began before the wait ended
// or the line went quiet.
RawBegin find_raw_reply(ReceiveRing *ring, ReplyShape *shape, int64_t due_us)
{
    const int64_t quiet_us = static_cast<int64_t>(quiet_ms(ring, (kRawMisses + 1) * kRingStepMs)) * 1000;
    int seen = -1;
    uint32_t seen_changes = 0;
    int64_t last_change = now_us();
    for (;;) {
        const int32_t ticket = wake_ticket(&ring->arrivals);
        ring_lock(ring);
        if (offline(ring)) {
            ring_unlock(ring);
            return RawBegin::kOffline;
        }
        RingView there = unread_view(ring);
        const uint32_t changes = ring->changes.load(std::memory_order_relaxed);
        if (there.count != seen || changes != seen_changes) {
            seen = there.count;
            seen_changes = changes;
            last_change = now_us();
            ReplyPlace at = locate_reply(*shape, there);
            if (at.start >= 0 && there.count - at.start >= shape->lead_count) {
                if (at.start > 0)
                    hand_aside(ring, at.start);
                ring_unlock(ring);
                return RawBegin::kFound;
            }
        }
        ring_unlock(ring);
        const int64_t now = now_us();
        const bool ended = now >= due_us || (seen > 0 && now - last_change >= quiet_us);
        if (ended) {
            if (seen <= 0)
                return RawBegin::kNothing;
            ring_lock(ring);
            RingView rest = unread_view(ring);
            const bool first_byte = rest.count > 0 && rest.at(0) == shape->lead[0];
            ring_unlock(ring);
            if (first_byte) {
                shape->lead_count = 1;
                return RawBegin::kFound;
            }
            return RawBegin::kNotThere;
        }
        const int64_t quiet_due = seen > 0 ? last_change + quiet_us : due_us;
        await_ring(ring, ticket, earliest(due_us, quiet_due));
    }
}

} // namespace

void set_aside_unread(ReceiveRing *ring)
{
    ring_lock(ring);
    int n = unread_view(ring).count;
    // In hand-off mode only what the cut judged no frame: a frame in
    // progress goes on to its end.
    if (ring->hand_off.load(std::memory_order_relaxed) == 1) {
        const int kept = ring->kept.load(std::memory_order_relaxed);
        n = kept < n ? kept : n;
    }
    if (n > 0)
        hand_aside(ring, n);
    ring_unlock(ring);
}

Status ReadDevRaw(ReceiveRing *ring, unsigned char *buffer, int count, int *got)
{
    *got = 0;
    ring_count_read(ring, count, -1);
    if (!buffer || count <= 0)
        return Status::kTimeout;
    Clocks *clocks = ring->clocks;
    ReplyShape shape;
    const bool shaped = posted_shape(ring, &shape) && reply_shape_known(shape);
    bool first = false;
    const int attempts = capped(ring, kRawAttempts * kRingStepMs) / kRingStepMs;
    if (shaped && shape.anywhere && shape.lead_count > 0) {
        // The reply must begin within the first-byte wait; what came
        // instead is no part of it.
        const int64_t due = now_us() + static_cast<int64_t>(attempts > 0 ? attempts : 1) * kRingStepMs * 1000;
        switch (find_raw_reply(ring, &shape, due)) {
        case RawBegin::kOffline: return status_of_read(kTakeOffline, got);
        case RawBegin::kNothing: return status_of_read(0, got);
        case RawBegin::kFound: break;
        case RawBegin::kNotThere:
            if (ring->hand_off.load(std::memory_order_relaxed) != 1) {
                // Raw decoded data, not a reply: it goes to the decode path.
                set_aside_unread(ring);
                return Status::kIllegalReply;
            }
            // What came is taken as the reply, for the caller to judge; no
            // more is waited for.
            return status_of_read(take_now(ring, buffer, count, true), got);
        }
    }
    for (int a = 0; a < (attempts > 0 ? attempts : 1) && !first; ++a) {
        clock_slot_start(clocks, kSlotRingWait);
        const int64_t due = now_us() + kRingStepMs * 1000;
        for (;;) {
            const int32_t ticket = wake_ticket(&ring->arrivals);
            int r = take_now(ring, buffer, 1, true);
            if (r == kTakeOffline)
                return status_of_read(kTakeOffline, got);
            if (r == 1) {
                first = true;
                break;
            }
            if (now_us() >= due) {
                add_miss(ring, clock_slot_ms(clocks, kSlotRingWait));
                break;
            }
            await_ring(ring, ticket, due);
        }
    }
    if (!first)
        return status_of_read(0, got);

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
        int r = ring_take(ring, buffer + taken, chunk, kRingStepMs, &deadline);
        if (r == kTakeOffline)
            return status_of_read(kTakeOffline, got);
        if (r > 0) {
            taken += r;
            misses = 0;
        } else if (++misses > kRawMisses) {
            return status_of_read(taken, got);
        }
        if (taken < goal && passed(&deadline))
            return status_of_read(taken, got);
    }
    // What follows the reply is the decode path's: frames behind an image
    // are barcodes, not pixels.
    if (complete && ring->hand_off.load(std::memory_order_relaxed) == 1)
        cut_behind_bulk_reply(ring);
    return status_of_read(taken, got);
}

namespace {

// The first burst of the unread bytes (take lock held): the blocks from the
// front on whose arrivals follow each other closer than gap_us. Its length,
// and whether it has ended (a block came gap_us or more behind it, or the
// line has been quiet that long since); *last_us is when its last block came.
struct Burst {
    int length = 0;
    bool ended = false;
    int64_t last_us = 0;
};

Burst first_burst(const ReceiveRing *ring, int unread, int64_t gap_us, int64_t now)
{
    const RingStorage *s = &ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    const uint32_t made = ring->marks_made.load(std::memory_order_acquire);
    const uint32_t oldest = made > uint32_t(kBlockMarks) ? made - kBlockMarks : 0;
    Burst b;
    bool begun = false;
    for (uint32_t k = oldest; k < made; ++k) {
        const int end = ring_distance(r, ring->marks[k % kBlockMarks].end.load(std::memory_order_relaxed));
        const int64_t us = ring->marks[k % kBlockMarks].us.load(std::memory_order_relaxed);
        if (end == 0 || end > unread)
            continue; // read already, or not published yet
        if (begun && us - b.last_us >= gap_us) {
            b.ended = true;
            return b;
        }
        begun = true;
        b.length = end;
        b.last_us = us;
    }
    if (!begun || b.length < unread) {
        // Blocks older than the marks: all that is unread, as one.
        b.length = unread;
        b.last_us = ring->last_block_us.load(std::memory_order_relaxed);
    }
    b.ended = now - b.last_us >= gap_us;
    return b;
}

} // namespace

Status ReadDevAlone(ReceiveRing *ring, unsigned char *byte, int timeout_ms, int *got)
{
    *got = 0;
    if (!byte)
        return Status::kTimeout;
    // Hand-off mode has no raw data: what is left beside the frames is the
    // answer.
    if (ring->hand_off.load(std::memory_order_relaxed) == 1)
        return ReadDev(ring, byte, 1, timeout_ms, got);
    ring_count_read(ring, 1, timeout_ms);
    const int64_t due = now_us() + static_cast<int64_t>(capped(ring, timeout_ms)) * 1000;
    const int64_t by_line =
        static_cast<int64_t>(kLoneGapByteTimes) * ring->byte_time_us.load(std::memory_order_relaxed);
    const int64_t gap_us = by_line > kLoneGapMinUs ? by_line : kLoneGapMinUs;
    for (;;) {
        const int32_t ticket = wake_ticket(&ring->arrivals);
        ring_lock(ring);
        if (offline(ring)) {
            ring_unlock(ring);
            return status_of_read(kTakeOffline, got);
        }
        const int64_t now = now_us();
        const int n = unread_view(ring).count;
        Burst burst;
        if (n > 0) {
            burst = first_burst(ring, n, gap_us, now);
            if (burst.ended && burst.length == 1) {
                // A byte that came alone: the answer.
                take_front(ring, byte, 1);
                ring_unlock(ring);
                return status_of_read(1, got);
            }
            if (burst.ended) {
                // Decoded data.
                hand_aside(ring, burst.length);
                ring_unlock(ring);
                continue;
            }
        }
        ring_unlock(ring);
        if (n == 0 && now >= due)
            return status_of_read(0, got);
        await_ring(ring, ticket, n > 0 ? burst.last_us + gap_us : due);
    }
}

void ring_miss_stats(const ReceiveRing *ring, int *count, int *time_ms)
{
    if (count)
        *count = ring->miss_count.load(std::memory_order_relaxed);
    if (time_ms)
        *time_ms = ring->miss_time.load(std::memory_order_relaxed);
}
