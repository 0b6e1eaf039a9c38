// The receive ring: the link's reader thread appends every block it receives
// (PushReceived); the readers take bytes out with time-outs (ReadDev,
// ReadDevRaw). With decodep1 set, complete decode frames (0x03, 16-bit
// big-endian length, data) are cut out on the reader thread and handed to the
// decode callback.
//
// One producer and one reader at a time. The positions are single atomic
// words: the producer stores a block's bytes before it publishes the new write
// position. Cutting a frame out moves the bytes in front of the frame up to
// close the gap and advances the read position past them; a short spin lock,
// taken by the cut and by every taking step of the readers, keeps a reader
// from taking bytes while they move. The receive path never waits for the
// link: it only tries the guard that the open installed (SetLinkGuard).
#include "transport/receive_ring.h"

#include <atomic>
#include <cstring>

#include "config/config_record.h"
#include "log/log.h"
#include "support/locks.h"
#include "support/timers.h"
#include "support/timing.h"

const unsigned char OfflineMarker[4] = {0x44, 0x02, 0x44, 0x00};

namespace {

constexpr int kKeptBlocks = 16;

// One slot more than the ring holds, so that a reply of exactly kRingSize
// bytes (the largest image fetch) is kept whole instead of looking empty.
constexpr int kRingSlots = kRingSize + 1;
unsigned char s_data[kRingSlots];
unsigned char s_scratch[kFrameScanWindow];

std::atomic<int32_t> s_write{0};
std::atomic<int32_t> s_read{0};
std::atomic<int32_t> s_offline{0};
std::atomic<ReceiveCallback> s_callback{nullptr};
std::atomic<int32_t> s_miss_count{0};
std::atomic<int32_t> s_miss_time{0};
SpinLock s_take_lock;

std::atomic<const LinkGuard *> s_guard{nullptr};

std::atomic<int32_t> s_blocks{0};
std::atomic<int32_t> s_block_sizes[kKeptBlocks];

inline int next_index(int i) { return i + 1 == kRingSlots ? 0 : i + 1; }

inline int no_delay() { return g_config.nodelayread.load(std::memory_order_relaxed) == 1; }

void add_miss(int ms)
{
    s_miss_count.fetch_add(1, std::memory_order_relaxed);
    s_miss_time.fetch_add(ms, std::memory_order_relaxed);
}

// Hands every complete decode frame of the unread bytes to the callback, in
// order. Runs on the producer thread; the scratch buffer is its own.
void deliver_frames(const char *line)
{
    for (;;) {
        DecodeFrame frame = TakeDecodeFrame();
        if (frame.length <= 0)
            return;
        LogPrint(5, line, frame.length);
        ReceiveCallback cb = s_callback.load(std::memory_order_acquire);
        if (cb)
            cb(s_scratch + frame.data_offset, frame.length);
    }
}

} // namespace

void ResetRing()
{
    spin_lock(&s_take_lock);
    s_write.store(0, std::memory_order_release);
    s_read.store(0, std::memory_order_release);
    s_offline.store(0, std::memory_order_release);
    spin_unlock(&s_take_lock);
}

void SetLinkGuard(const LinkGuard *guard) { s_guard.store(guard, std::memory_order_release); }

void SetReceiveCallback(ReceiveCallback callback) { s_callback.store(callback, std::memory_order_release); }

int IsOffline() { return s_offline.load(std::memory_order_acquire); }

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
        LogPrint(1, "s_offline disconnected\n");
        return;
    }
    s_offline.store(0, std::memory_order_release);

    // A full ring keeps its unread bytes and drops what does not fit: the
    // reader then sees the stream as it began, and never bytes being written
    // over while it takes them.
    int w = s_write.load(std::memory_order_relaxed);
    const int r = s_read.load(std::memory_order_acquire);
    const int room = kRingSize - (w - r + kRingSlots) % kRingSlots;
    if (count > room) {
        LogPrint(1, "receive ring full, %d bytes dropped\n", count - room);
        count = room;
    }
    for (int i = 0; i < count; ++i) {
        s_data[w] = bytes[i];
        w = next_index(w);
    }
    s_write.store(w, std::memory_order_release);

    if (g_config.decodep1.load(std::memory_order_relaxed) != 1)
        return;
    const LinkGuard *guard = s_guard.load(std::memory_order_acquire);
    if (guard != nullptr && guard->try_hold() == 0) {
        // Someone holds the link: a bulk transfer wants every byte as it came.
        if (guard->bulk_active() == 1)
            return;
        deliver_frames(" ***** BSP ing Get Decode Data %d\n");
    } else {
        deliver_frames(" ** Get Decode Data %d\n");
        if (guard != nullptr)
            guard->release();
    }
}

DecodeFrame TakeDecodeFrame()
{
    DecodeFrame found{0, 0};
    spin_lock(&s_take_lock);
    const int read = s_read.load(std::memory_order_relaxed);
    const int write = s_write.load(std::memory_order_relaxed);
    int p = read;
    bool header = false;
    int length = 0, offset = 0, k = 0;
    for (int i = 0; i < kFrameScanWindow; ++i, ++p) {
        if (p == kRingSlots)
            p = 0;
        if (p == write)
            break;
        s_scratch[i] = s_data[p];
        if (header) {
            if (++k == length) {
                // Cut out only the frame: the bytes in front of it (they are
                // in scratch[0 .. offset-3)) move up against the bytes behind
                // it, and the read position skips the frame's length.
                const int frame = 3 + length;
                const int before = offset - 3;
                int dst = (read + frame) % kRingSlots;
                for (int j = 0; j < before; ++j) {
                    s_data[dst] = s_scratch[j];
                    dst = next_index(dst);
                }
                s_read.store((read + frame) % kRingSlots, std::memory_order_release);
                found.length = length;
                found.data_offset = offset;
                break;
            }
        } else if (i >= 2 && s_scratch[i - 2] == 0x03) {
            length = s_scratch[i - 1] * 256 + s_scratch[i];
            if (length > 0) {
                header = true;
                offset = i + 1;
                k = 0;
            }
        }
    }
    spin_unlock(&s_take_lock);
    return found;
}

const unsigned char *ring_scratch() { return s_scratch; }

int ReadRing(unsigned char *buffer, int count, int wait_ms)
{
    clock_slot_start(kSlotRingWait);
    if (count <= 0 || !buffer)
        return 0;
    int taken = 0;
    int empty_polls = 0;
    bool gap_timing = false;
    for (;;) {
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
            // The data has started and the ring ran dry: poll without sleeping
            // until the gap after the last byte exceeds the wait.
            if (!gap_timing) {
                clock_slot_start(kSlotRingWait);
                gap_timing = true;
            } else if (clock_slot_ms(kSlotRingWait) > wait_ms) {
                return taken;
            }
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
        if (!no_delay())
            sleep_ms(kRingStepMs);
        int waited = clock_slot_ms(kSlotRingWait);
        if (waited >= wait_ms) {
            add_miss(waited);
            return 0;
        }
    }
}

int ReadRingNow(unsigned char *buffer, int count)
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
    spin_unlock(&s_take_lock);
    return offline ? -3 : taken;
}

int ReadDev(unsigned char *buffer, int count, int timeout_ms)
{
    if (!buffer || count <= 0)
        return 0;
    clock_push();
    s_miss_count.store(0, std::memory_order_relaxed);
    s_miss_time.store(0, std::memory_order_relaxed);

    int result = 0;
    int first_misses = 0, first_time = 0;
    int attempts = timeout_ms / kRingStepMs;
    if (attempts <= 0)
        attempts = 1;

    int r = 0;
    for (int a = 0; a < attempts; ++a) {
        r = ReadRing(buffer, 1, kRingStepMs);
        if (r != 0)
            break;
    }
    if (r == -3) {
        result = -3;
    } else if (r == 1) {
        first_misses = s_miss_count.exchange(0, std::memory_order_relaxed);
        first_time = s_miss_time.exchange(0, std::memory_order_relaxed);
        int taken = 1;
        int remaining = count - 1;
        int chunk = remaining < kReplyChunk ? remaining : kReplyChunk;
        int quiet = 0;
        while (remaining > 0) {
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
    bool got = false;
    for (int a = 0; a < kRawAttempts && !got; ++a) {
        clock_slot_start(kSlotRingWait);
        for (;;) {
            int r = ReadRingNow(buffer, 1);
            if (r == -3)
                return -3;
            if (r == 1) {
                got = true;
                break;
            }
            if (!no_delay())
                sleep_ms(kRingStepMs);
            int waited = clock_slot_ms(kSlotRingWait);
            if (waited >= kRingStepMs) {
                add_miss(waited);
                break;
            }
        }
    }
    if (!got)
        return 0;

    int taken = 1;
    int remaining = count - 1;
    if (remaining <= 0)
        return 1;
    int chunk = remaining < kRawChunk ? remaining : kRawChunk;
    int misses = 0;
    for (;;) {
        int r = ReadRing(buffer + taken, chunk, kRingStepMs);
        if (r == -3)
            return -3;
        if (r > 0) {
            taken += r;
            remaining -= r;
            if (remaining <= 0)
                return taken;
            if (remaining < chunk)
                chunk = remaining;
            misses = 0;
        } else if (++misses > kRawMisses) {
            return taken;
        }
    }
}

int ring_unread()
{
    int w = s_write.load(std::memory_order_acquire);
    int r = s_read.load(std::memory_order_acquire);
    return (w - r + kRingSlots) % kRingSlots;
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
    s_read.store(read_pos, std::memory_order_release);
    spin_unlock(&s_take_lock);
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

void ring_blocks_clear() { s_blocks.store(0, std::memory_order_release); }
void ring_blocks_set(int count) { s_blocks.store(count, std::memory_order_release); }
