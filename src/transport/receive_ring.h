// The receive ring of one link: every received byte passes through it. One
// producer (the link's reader thread, through PushReceived), one reader at a
// time (the holder of the ExchangeMutex, or the serial probe before the
// mutex exists).
//
// Three parts: the byte storage (ring_storage.h); the frame cutter
// (frame_cutter.h), which the receive entry runs on every block in hand-off
// mode; and the reply reader (reply_reader.h), which owns the reads'
// deadlines and the posted reply shape. This header holds the ring itself,
// the receive entry and the taking steps the reply reader is made of.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/locks.h"
#include "support/timers.h"
#include "support/wake_word.h"
#include "transport/frame_cutter.h"
#include "transport/reply_shape.h"
#include "transport/ring_storage.h"

struct ExchangeLock;

// The loss signal a reader thread sends; never stored.
extern const unsigned char OfflineMarker[4];

// Where the receive path hands decoded data: the payload of every frame it
// cuts out (hand-off mode), and raw bytes that came in front of a reply
// (direct mode). Called with the ring's take lock held: it must only copy.
// 0 taken; anything else: the data could not be kept (it said so itself).
struct FrameSink {
    int (*put)(void *arg, const unsigned char *data, int length) = nullptr;
    void *arg = nullptr;
};

constexpr int kKeptBlocks = 16;
constexpr int kKeptReads = 16;

// Blocks whose arrival the ring remembers.
constexpr int kBlockMarks = 64;
// Frames cut under one hold of the take lock whose lines wait for its end
// (a block of 1024 bytes holds at most 256 frames); the lines of more are
// written at once.
constexpr int kPendingFrameLines = 256;

struct ReceiveRing {
    ReceiveRing();
    ReceiveRing(const ReceiveRing &) = delete;
    ReceiveRing &operator=(const ReceiveRing &) = delete;

    RingStorage storage;
    // Unread bytes at the front already judged to stay in the ring (not the
    // beginning of a frame, or the expected reply's): the cut looks behind them.
    std::atomic<int32_t> kept{0};
    // Every cut and every drop counts here: a reader that looks at the unread
    // bytes in place sees that they changed.
    std::atomic<uint32_t> changes{0};
    // The posted reply shape (take lock held; the poster, which is also the
    // reader, reads it without), and whether the bulk read has begun and has
    // taken its whole reply (then the cut may go on behind it).
    ReplyShape expect;
    bool expect_posted = false;
    std::atomic<int32_t> raw_started{0};
    std::atomic<int32_t> raw_done{0};
    std::atomic<int32_t> offline{0};
    // When the last block came (plat_monotonic_us): the quiet of the line is
    // counted from it.
    std::atomic<int64_t> last_block_us{0};
    // Where and when the last kBlockMarks blocks ended (the storage index
    // behind each, and plat_monotonic_us), written by the receive entry
    // before it publishes the block; ResetRing forgets them. The cut of a
    // frame moves bytes, so they tell the bursts of direct mode only.
    struct BlockMark {
        std::atomic<int32_t> end{0};
        std::atomic<int64_t> us{0};
    };
    BlockMark marks[kBlockMarks];
    std::atomic<uint32_t> marks_made{0};
    // The time one byte takes on the line, in microseconds (a serial link
    // sets it from its baud rate at the open; 0: the link has none).
    std::atomic<int32_t> byte_time_us{0};
    // The last cut stopped at a frame still in progress.
    std::atomic<bool> frame_in_progress{false};
    SpinLock take_lock;
    // Log lines of what happened under the take lock, written by whoever
    // lets go of it (ring_unlock): the log, and an application's log
    // callback, never run while the lock is held. The frames cut (the line
    // each takes, and its length), and the bytes dropped.
    struct FrameLine {
        const char *line;
        int32_t length;
    };
    FrameLine frame_lines[kPendingFrameLines] = {};
    int frame_line_count = 0;
    int32_t dropped_line = 0;
    // Moves wherever a reader may find something new: a publication, the
    // offline marker, bytes handed aside, a reset, an exchange that begins
    // to wait for the link (a reader holding it for itself gives it up).
    WakeWord arrivals;
    // Moves when the offline marker comes: the state monitor sleeps on it.
    WakeWord lost;
    std::atomic<int (*)(void *, const unsigned char *, int)> sink{nullptr};
    std::atomic<void *> sink_arg{nullptr};
    // Where a cut frame's data is gathered for the sink (take lock held).
    std::unique_ptr<unsigned char[]> scratch;

    // How the link was opened: decode frames handed over (decodep1), reads
    // that look again and again instead of sleeping (nodelayread).
    std::atomic<int32_t> hand_off{0};
    std::atomic<int32_t> no_delay{0};
    // The link's stopwatches (the ring wait and the last block) and the lock the receive
    // path tries before it cuts (null: the link counts as free).
    Clocks *clocks = nullptr;
    ExchangeLock *guard = nullptr;

    // Statistics: bytes dropped as no frame; the reads that ended without
    // data and the time they waited; the blocks handed in.
    std::atomic<int32_t> dropped{0};
    std::atomic<int32_t> miss_count{0};
    std::atomic<int32_t> miss_time{0};
    std::atomic<int32_t> blocks{0};
    std::atomic<int32_t> block_sizes[kKeptBlocks] = {};

    // Tests: the reads asked since ring_reads_clear (the first kKeptReads:
    // their count and first-byte time-out, -1 for a long reply), and a cap
    // on every first-byte wait (0: none), so that a suite need not wait out
    // a reply that is not coming.
    std::atomic<int32_t> reads{0};
    std::atomic<int32_t> read_counts[kKeptReads] = {};
    std::atomic<int32_t> read_timeouts[kKeptReads] = {};
    std::atomic<int32_t> wait_cap_ms{0};
    // Tests (the fuzzers, which answer every request at once): the quiet
    // that ends a reply and the wait for a reply's lead are cut to this
    // (0: as the protocol has them).
    std::atomic<int32_t> quiet_cap_ms{0};
};

// ---- The receive entry (the link's reader thread) ---------------------------

// Appends a block, or takes the offline marker. In hand-off mode it cuts the
// frames out first (the cutter's rules chosen by who holds the link) and
// publishes the rest; never blocks on the link (it only tries the guard).
void PushReceived(ReceiveRing *ring, const unsigned char *bytes, int count);
// The link's reader found nothing new (its wait ended empty): a decode frame
// in progress whose bytes stopped coming more than kFrameStaleMs ago is
// judged no frame, and what stood behind its header is cut and published.
// Cheap when there is none; never blocks on the link.
void ring_idle(ReceiveRing *ring);
// Takes and lets go of the ring's take lock; ring_unlock writes the log
// lines of what was done meanwhile, after the lock is free.
void ring_lock(ReceiveRing *ring);
void ring_unlock(ReceiveRing *ring);
// Empties the ring and clears the offline flag.
void ResetRing(ReceiveRing *ring);
void SetReceiveCallback(ReceiveRing *ring, FrameSink sink);
// 1 offline, 0 not. Never blocks.
int IsOffline(const ReceiveRing *ring);

// ---- Waiting for received bytes without reading them ------------------------

// The ticket is taken before the caller looks at what it waits for;
// WaitReceived then sleeps until something happened since: a received
// block, the offline marker, bytes handed to the decode path, a reset, a
// release of the link, or WakeReaders; or until ms pass (below 0: no limit;
// 0: no sleep). 1 when unread bytes are there afterwards, 0 when none.
int32_t ReceiveTicket(const ReceiveRing *ring);
int WaitReceived(ReceiveRing *ring, int32_t ticket, int ms);
// Wakes whoever sleeps in WaitReceived (and the reads, which look again).
void WakeReaders(ReceiveRing *ring);

// ---- Taking steps of the reply reader (a reader's own thread) ---------------

// A reader's sleep: until the ring changes after ticket, or until the clock
// reaches due_us (below 0: no limit); with nodelayread a look again and again.
void await_ring(ReceiveRing *ring, int32_t ticket, int64_t due_us);
// What take_now gives when the link is offline.
constexpr int kTakeOffline = -1;
// Takes up to count published bytes without waiting (ReadRingNow). A bulk
// read marks its first byte taken in the same step (raw_first). The bytes
// taken, 0 none; kTakeOffline after taking at most one byte when the link is
// offline.
int take_now(ReceiveRing *ring, unsigned char *buffer, int count, bool raw_first);
// Take lock held: the front count bytes go to the decode path in direct
// mode (raw data in front of a reply), and are dropped with a level-1 line
// in hand-off mode.
void hand_aside(ReceiveRing *ring, int count);
// Take lock held: copies count bytes from the front into buffer and takes them.
void take_front(ReceiveRing *ring, unsigned char *buffer, int count);
// Take lock held: the unread bytes as they are published now.
RingView unread_view(const ReceiveRing *ring);
// The cut behind a bulk reply that is complete: what follows the reply is
// the decode path's (hand-off mode).
void cut_behind_bulk_reply(ReceiveRing *ring);

// ---- Tests ------------------------------------------------------------------

// Unread byte count (what the readers can see), and the bytes held back
// behind it (the start of a decode frame not yet complete).
int ring_unread(const ReceiveRing *ring);
int ring_held_back(const ReceiveRing *ring);
void ring_positions(const ReceiveRing *ring, int *write_pos, int *read_pos);
void ring_set_positions(ReceiveRing *ring, int write_pos, int read_pos);
// Blocks PushReceived was handed since ring_blocks_clear (markers included);
// the sizes of the first ones go to sizes (up to room, at most 16).
int ring_blocks(const ReceiveRing *ring, int *sizes, int room);
void ring_blocks_clear(ReceiveRing *ring);
void ring_blocks_set(ReceiveRing *ring, int count);
// The reads asked since ring_reads_clear; the first ones' counts and
// time-outs go to counts and timeouts (either may be null; up to room, at
// most 16).
int ring_reads(const ReceiveRing *ring, int *counts, int *timeouts, int room);
void ring_reads_clear(ReceiveRing *ring);
// Counts one read (the reply reader at the start of every read).
void ring_count_read(ReceiveRing *ring, int count, int timeout_ms);
