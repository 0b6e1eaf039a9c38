// The receive ring: the link's reader thread appends every block it receives
// (PushReceived); the reply reader takes bytes out with time-outs. With
// decodep1 set, complete decode frames are cut out on the reader thread and
// handed to the frame sink.
//
// A short spin lock, taken by the receive path's cut and by every taking step
// of the readers, keeps a reader from looking at bytes while they move. The
// receive path cuts the frames of a block out before it publishes the
// block's bytes to the readers, in one step under that lock, so a reader
// never takes a byte of a frame that the cut will take; the start of a frame
// whose end has not come yet is held back behind the published end while
// nobody reads, or while the reader knows the shape of its reply. Bytes that
// cannot begin a frame are dropped, with a level-1 line, while nobody holds
// the link. The receive path never waits for the link: it only tries it.
#include "transport/receive_ring.h"

#include <cstring>

#include "log/log.h"
#include "platform/platform.h"
#include "support/timing.h"
#include "transport/exchange_lock.h"

const unsigned char OfflineMarker[4] = {0x44, 0x02, 0x44, 0x00};

namespace {

// Bytes in front of a reply go to the decode path in pieces of this size.
constexpr int kAsidePiece = 4096;

int64_t now_us() { return plat_monotonic_us(); }

bool hand_off_mode(const ReceiveRing *ring) { return ring->hand_off.load(std::memory_order_relaxed) == 1; }

int put_to_sink(ReceiveRing *ring, const unsigned char *data, int length)
{
    auto put = ring->sink.load(std::memory_order_acquire);
    return put ? put(ring->sink_arg.load(std::memory_order_acquire), data, length) : 0;
}

// ---- The cut, applied to the storage ----------------------------------------

struct CutApply {
    ReceiveRing *ring;
    const char *line; // the level-5 line of a delivered frame
};

// A frame at offset off of the unread bytes: its data goes to the sink; the
// bytes in front of it move up against the bytes behind it and the read
// position skips the frame.
void apply_frame(void *ctx, int off, int, int length)
{
    CutApply *a = static_cast<CutApply *>(ctx);
    RingStorage *s = &a->ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    unsigned char *scratch = a->ring->scratch.get();
    ring_copy_out(s, ring_index(r, off + 3), length, scratch);
    const int frame = 3 + length;
    for (int j = off - 1; j >= 0; --j)
        s->data[ring_index(r, j + frame)] = ring_byte(s, r, j);
    s->read.store(ring_index(r, frame), std::memory_order_release);
    ReceiveRing *ring = a->ring;
    ring->changes.fetch_add(1, std::memory_order_relaxed);
    if (ring->frame_line_count < kPendingFrameLines)
        ring->frame_lines[ring->frame_line_count++] = {a->line, length};
    else
        LogPrint(5, a->line, length);
    put_to_sink(ring, scratch, length);
}

void apply_drop(void *ctx, int count)
{
    CutApply *a = static_cast<CutApply *>(ctx);
    RingStorage *s = &a->ring->storage;
    s->read.store(ring_index(s->read.load(std::memory_order_relaxed), count), std::memory_order_release);
}

// The receive path's one step: the cutter over every stored unread byte,
// applied; then the published end moves. Take lock held.
void cut_and_publish(ReceiveRing *ring, const CutRules &rules, const char *line)
{
    RingStorage *s = &ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    // The bulk read runs this step too (after its reply is in), beside a
    // producer that stores bytes and then their end outside the take lock:
    // the bytes up to the end it sees must be visible to it.
    const int n = ring_distance(r, s->stored.load(std::memory_order_acquire));
    CutApply apply{ring, line};
    CutVisitor visitor;
    visitor.frame = apply_frame;
    visitor.drop = apply_drop;
    visitor.ctx = &apply;
    CutOutcome out = cut_frames(ring_view(s, r, n), ring->kept.load(std::memory_order_relaxed), rules, visitor);
    ring->kept.store(out.kept, std::memory_order_relaxed);
    ring->frame_in_progress.store(out.in_progress, std::memory_order_relaxed);
    s->published.store(ring_index(s->read.load(std::memory_order_relaxed), out.publish), std::memory_order_release);
    if (out.dropped > 0) {
        ring->changes.fetch_add(1, std::memory_order_relaxed);
        ring->dropped.fetch_add(out.dropped, std::memory_order_relaxed);
        ring->dropped_line += out.dropped;
    }
}

// A reader took count bytes from the front.
void taken_from_front(ReceiveRing *ring, int count)
{
    int kept = ring->kept.load(std::memory_order_relaxed);
    ring->kept.store(kept > count ? kept - count : 0, std::memory_order_relaxed);
}

} // namespace

ReceiveRing::ReceiveRing() : scratch(new unsigned char[kMaxFrameData]) {}

void ring_lock(ReceiveRing *ring) { spin_lock(&ring->take_lock); }

void ring_unlock(ReceiveRing *ring)
{
    // The lines are taken out under the lock and written after it.
    ReceiveRing::FrameLine lines[kPendingFrameLines];
    const int frames = ring->frame_line_count;
    for (int i = 0; i < frames; ++i)
        lines[i] = ring->frame_lines[i];
    ring->frame_line_count = 0;
    const int32_t dropped = ring->dropped_line;
    ring->dropped_line = 0;
    spin_unlock(&ring->take_lock);
    for (int i = 0; i < frames; ++i)
        LogPrint(5, lines[i].line, lines[i].length);
    if (dropped > 0)
        LogPrint(1, "not a decode frame, %d bytes dropped\n", dropped);
}

void ResetRing(ReceiveRing *ring)
{
    ring_lock(ring);
    ring_clear(&ring->storage);
    ring->kept.store(0, std::memory_order_relaxed);
    ring->frame_in_progress.store(false, std::memory_order_relaxed);
    ring->marks_made.store(0, std::memory_order_release);
    ring->offline.store(0, std::memory_order_release);
    ring_unlock(ring);
    wake_post(&ring->arrivals);
}

void SetReceiveCallback(ReceiveRing *ring, FrameSink sink)
{
    ring->sink_arg.store(sink.arg, std::memory_order_release);
    ring->sink.store(sink.put, std::memory_order_release);
}

int IsOffline(const ReceiveRing *ring) { return ring->offline.load(std::memory_order_acquire); }

int32_t ReceiveTicket(const ReceiveRing *ring) { return wake_ticket(&ring->arrivals); }

int WaitReceived(ReceiveRing *ring, int32_t ticket, int ms)
{
    if (ms != 0)
        wake_wait(&ring->arrivals, ticket, ms);
    return ring_unread(ring) > 0 ? 1 : 0;
}

void WakeReaders(ReceiveRing *ring) { wake_post(&ring->arrivals); }

namespace {

// The cut of what is stored, by the rules of who holds the link now, and the
// publication, in one step under the take lock; then the readers are woken
// and the link given back. The receive entry's (and the idle check's) step.
// stale_end: the stored end (an index) up to which the unread bytes stopped
// coming long ago, or -1; reckoned from the read position under the take
// lock, as a reader may take bytes in between.
void cut_step(ReceiveRing *ring, int stale_end)
{
    const bool hand_off = hand_off_mode(ring);
    ExchangeLock *guard = hand_off ? ring->guard : nullptr;
    const bool ours = guard == nullptr || bsp_try_lock(guard) != 0;
    CutRules rules;
    ring_lock(ring);
    if (stale_end >= 0) {
        const RingStorage *s = &ring->storage;
        const int r = s->read.load(std::memory_order_relaxed);
        const int stored = s->stored.load(std::memory_order_relaxed);
        // Still unread bytes of the stale span: from the read position to its end.
        if (ring_distance(r, stored) >= ring_distance(stale_end, stored))
            rules.stale_before = ring_distance(r, stale_end);
    }
    const ReplyShape posted = ring->expect;
    const bool has_shape = ring->expect_posted;
    if (!hand_off) {
        rules.cut = false;
    } else if (!ours && bsp_bulk_active(guard) == 1 && ring->raw_done.load(std::memory_order_acquire) == 0) {
        // A bulk read wants every byte of its reply as it came; only the
        // frames at the front, before its reply has begun, are not its own.
        rules.cut = false;
        rules.front_only = has_shape && ring->raw_started.load(std::memory_order_relaxed) == 0;
    } else {
        // Once the bulk read has its whole reply, the shape no longer covers
        // what follows. A reply without a lead cannot be told from a frame
        // in its place: frames are cut in front of it, and held back.
        rules.shape = has_shape && ring->raw_done.load(std::memory_order_acquire) == 0 && posted.lead_count > 0;
        rules.expect = posted;
        // Holding the link proves that nobody reads only once its lock exists.
        rules.drop = ours && guard != nullptr && exchange_mutex_exists(guard) == 1;
        rules.hold_back = rules.drop || (has_shape && reply_shape_known(posted));
    }
    const char *line = ours ? " ** Get Decode Data %d\n" : " ***** BSP ing Get Decode Data %d\n";
    cut_and_publish(ring, rules, line);
    ring_unlock(ring);
    wake_post(&ring->arrivals);
    if (ours && guard != nullptr)
        bsp_unlock(guard);
}

} // namespace

void PushReceived(ReceiveRing *ring, const unsigned char *bytes, int count)
{
    int elapsed = clock_slot_ms(ring->clocks, kSlotLastBlock);
    clock_slot_start(ring->clocks, kSlotLastBlock);
    LogPrint(5, "lp %d %dms\n", count, elapsed);

    // The count stops at its largest value instead of running over into
    // negative indexes.
    int block = ring->blocks.load(std::memory_order_relaxed);
    if (block >= 0 && block < kKeptBlocks)
        ring->block_sizes[block].store(count, std::memory_order_relaxed);
    if (block >= 0 && block < INT32_MAX)
        ring->blocks.store(block + 1, std::memory_order_release);

    if (!bytes || count <= 0)
        return;
    if (count == 4 && std::memcmp(bytes, OfflineMarker, 4) == 0) {
        ring->offline.store(1, std::memory_order_release);
        wake_post(&ring->arrivals);
        wake_post(&ring->lost); // the state monitor
        LogPrint(1, "s_offline disconnected\n");
        return;
    }
    ring->offline.store(0, std::memory_order_release);

    // A full ring keeps its unread bytes and drops what does not fit: the
    // reader then sees the stream as it began, and never bytes being written
    // over while it takes them.
    RingStorage *s = &ring->storage;
    const int room =
        kRingSize - ring_distance(s->read.load(std::memory_order_acquire), s->stored.load(std::memory_order_relaxed));
    if (count > room) {
        LogPrint(1, "receive ring full, %d bytes dropped\n", count - room);
        count = room;
    }
    // A frame in progress whose bytes stopped coming long before this block
    // is none.
    const int64_t now = now_us();
    const int64_t since = now - ring->last_block_us.exchange(now, std::memory_order_relaxed);
    const int stale_end =
        since > static_cast<int64_t>(kFrameStaleMs) * 1000 ? s->stored.load(std::memory_order_relaxed) : -1;
    ring_store(s, bytes, count);
    const uint32_t made = ring->marks_made.load(std::memory_order_relaxed);
    ReceiveRing::BlockMark &mark = ring->marks[made % kBlockMarks];
    mark.end.store(s->stored.load(std::memory_order_relaxed), std::memory_order_relaxed);
    mark.us.store(now, std::memory_order_relaxed);
    ring->marks_made.store(made + 1, std::memory_order_release);

    cut_step(ring, stale_end);
}

void ring_idle(ReceiveRing *ring)
{
    if (!hand_off_mode(ring) || !ring->frame_in_progress.load(std::memory_order_relaxed))
        return;
    const int64_t quiet = now_us() - ring->last_block_us.load(std::memory_order_relaxed);
    if (quiet < static_cast<int64_t>(kFrameStaleMs) * 1000)
        return;
    // The frame held back waits in vain: its header was none.
    cut_step(ring, ring->storage.stored.load(std::memory_order_relaxed));
}

void await_ring(ReceiveRing *ring, int32_t ticket, int64_t due_us)
{
    if (ring->no_delay.load(std::memory_order_relaxed) != 1) {
        wake_wait_until(&ring->arrivals, ticket, due_us);
        return;
    }
    while (wake_ticket(&ring->arrivals) == ticket && (due_us < 0 || now_us() < due_us)) {
    }
}

int take_now(ReceiveRing *ring, unsigned char *buffer, int count, bool raw_first)
{
    const bool offline = IsOffline(ring) == 1;
    if (!buffer || count <= 0)
        return offline ? kTakeOffline : 0;
    const int limit = offline ? 1 : count;
    ring_lock(ring);
    RingStorage *s = &ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    const int there = ring_distance(r, s->published.load(std::memory_order_acquire));
    const int taken = there < limit ? there : limit;
    ring_copy_out(s, r, taken, buffer);
    s->read.store(ring_index(r, taken), std::memory_order_release);
    taken_from_front(ring, taken);
    if (raw_first && taken > 0)
        ring->raw_started.store(1, std::memory_order_relaxed);
    ring_unlock(ring);
    return offline ? kTakeOffline : taken;
}

void hand_aside(ReceiveRing *ring, int count)
{
    RingStorage *s = &ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    const bool deliver = !hand_off_mode(ring) && ring->sink.load(std::memory_order_acquire) != nullptr;
    if (deliver) {
        unsigned char piece[kAsidePiece];
        for (int done = 0; done < count;) {
            int k = count - done < kAsidePiece ? count - done : kAsidePiece;
            ring_copy_out(s, ring_index(r, done), k, piece);
            put_to_sink(ring, piece, k);
            done += k;
        }
    } else {
        ring->dropped.fetch_add(count, std::memory_order_relaxed);
        ring->dropped_line += count;
    }
    s->read.store(ring_index(r, count), std::memory_order_release);
    taken_from_front(ring, count);
    // The decode reader takes the pieces from its queue, also while the
    // link is held.
    wake_post(&ring->arrivals);
    if (deliver && ring->guard != nullptr)
        wake_post(&ring->guard->released);
}

void take_front(ReceiveRing *ring, unsigned char *buffer, int count)
{
    RingStorage *s = &ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    ring_copy_out(s, r, count, buffer);
    s->read.store(ring_index(r, count), std::memory_order_release);
    taken_from_front(ring, count);
}

RingView unread_view(const ReceiveRing *ring)
{
    const RingStorage *s = &ring->storage;
    const int r = s->read.load(std::memory_order_relaxed);
    return ring_view(s, r, ring_distance(r, s->published.load(std::memory_order_acquire)));
}

void cut_behind_bulk_reply(ReceiveRing *ring)
{
    CutRules rules;
    ring_lock(ring);
    ring->raw_done.store(1, std::memory_order_release);
    cut_and_publish(ring, rules, " ***** BSP ing Get Decode Data %d\n");
    ring_unlock(ring);
    wake_post(&ring->arrivals);
}

int ring_unread(const ReceiveRing *ring)
{
    const RingStorage *s = &ring->storage;
    return ring_distance(s->read.load(std::memory_order_acquire), s->published.load(std::memory_order_acquire));
}

int ring_held_back(const ReceiveRing *ring)
{
    const RingStorage *s = &ring->storage;
    return ring_distance(s->published.load(std::memory_order_acquire), s->stored.load(std::memory_order_acquire));
}

void ring_positions(const ReceiveRing *ring, int *write_pos, int *read_pos)
{
    if (write_pos)
        *write_pos = ring->storage.published.load(std::memory_order_acquire);
    if (read_pos)
        *read_pos = ring->storage.read.load(std::memory_order_acquire);
}

void ring_set_positions(ReceiveRing *ring, int write_pos, int read_pos)
{
    ring_lock(ring);
    ring->storage.published.store(write_pos, std::memory_order_release);
    ring->storage.stored.store(write_pos, std::memory_order_release);
    ring->storage.read.store(read_pos, std::memory_order_release);
    ring->kept.store(0, std::memory_order_relaxed);
    ring_unlock(ring);
    wake_post(&ring->arrivals);
}

int ring_blocks(const ReceiveRing *ring, int *sizes, int room)
{
    int n = ring->blocks.load(std::memory_order_acquire);
    for (int i = 0; i < room && i < n && i < kKeptBlocks; ++i)
        sizes[i] = ring->block_sizes[i].load(std::memory_order_relaxed);
    return n;
}

void ring_blocks_clear(ReceiveRing *ring) { ring->blocks.store(0, std::memory_order_release); }
void ring_blocks_set(ReceiveRing *ring, int count) { ring->blocks.store(count, std::memory_order_release); }

void ring_count_read(ReceiveRing *ring, int count, int timeout_ms)
{
    int n = ring->reads.load(std::memory_order_relaxed);
    if (n >= 0 && n < kKeptReads) {
        ring->read_counts[n].store(count, std::memory_order_relaxed);
        ring->read_timeouts[n].store(timeout_ms, std::memory_order_relaxed);
    }
    if (n >= 0 && n < INT32_MAX)
        ring->reads.store(n + 1, std::memory_order_release);
}

int ring_reads(const ReceiveRing *ring, int *counts, int *timeouts, int room)
{
    int n = ring->reads.load(std::memory_order_acquire);
    for (int i = 0; i < room && i < n && i < kKeptReads; ++i) {
        if (counts)
            counts[i] = ring->read_counts[i].load(std::memory_order_relaxed);
        if (timeouts)
            timeouts[i] = ring->read_timeouts[i].load(std::memory_order_relaxed);
    }
    return n;
}

void ring_reads_clear(ReceiveRing *ring) { ring->reads.store(0, std::memory_order_release); }
