// The decode reader thread: collects decoded data, either by short reads of
// the link between exchanges (direct mode) or from the blocks the receive
// path hands over (hand-off mode, decodep1 = 1), and delivers each piece
// once: typed by the keyboard emulation, to the DecodeCallback, or into the
// DecodeSlot.
#include "workers/decode_reader.h"

#include <cstring>

#include "config/config_record.h"
#include "log/log.h"
#include "protocol/exchange_lock.h"
#include "support/locks.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/transport_ops.h"
#include "workers/keyboard.h"

DecodeSlot g_decode_slot;
std::atomic<int32_t> g_output_mode{-1};

namespace {

// Hand-off queue: every block the receive path hands over is kept, in order,
// until the reader takes it. The blocks are stored back to back in a static
// byte ring, each behind a 2-byte length, so that a burst of short barcodes
// (a scanner emptying its batch memory) fits without any allocation. A block
// that does not fit is dropped with a level-1 line; older blocks stay.
constexpr int kHandoffBytes = 256 * 1024;
constexpr int kHandoffHeader = 2;

SpinLock HandoffLock;
unsigned char g_handoff_ring[kHandoffBytes];
int g_handoff_head = 0; // next byte to take
int g_handoff_used = 0; // bytes in the ring (headers included)
int g_handoff_blocks = 0;

void ring_write(int pos, const unsigned char *src, int n)
{
    int first = kHandoffBytes - pos < n ? kHandoffBytes - pos : n;
    std::memcpy(g_handoff_ring + pos, src, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(g_handoff_ring, src + first, static_cast<size_t>(n - first));
}

void ring_read(int pos, unsigned char *dst, int n)
{
    int first = kHandoffBytes - pos < n ? kHandoffBytes - pos : n;
    std::memcpy(dst, g_handoff_ring + pos, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(dst + first, g_handoff_ring, static_cast<size_t>(n - first));
}

// Takes the oldest block into out (kDecodePiece bytes). Call with HandoffLock.
int handoff_take(unsigned char *out)
{
    if (g_handoff_blocks == 0)
        return 0;
    unsigned char hdr[kHandoffHeader];
    ring_read(g_handoff_head, hdr, kHandoffHeader);
    int n = (hdr[0] << 8) | hdr[1];
    ring_read((g_handoff_head + kHandoffHeader) % kHandoffBytes, out, n);
    g_handoff_head = (g_handoff_head + kHandoffHeader + n) % kHandoffBytes;
    g_handoff_used -= kHandoffHeader + n;
    --g_handoff_blocks;
    return n;
}

// One piece to the callback, or else into the slot when it is empty.
void deliver(DecodeTarget *target, const unsigned char *data, int n)
{
    DecodeCallback cb = target->callback.load();
    if (cb) {
        LogTrace("decode call back\n");
        cb(reinterpret_cast<const char *>(data), n, target->user.load());
        LogTrace("decode call back end\n");
        return;
    }
    if (g_decode_slot.length.load(std::memory_order_acquire) > 0) {
        LogTrace("data not be read\n");
        return;
    }
    std::memcpy(g_decode_slot.data, data, static_cast<size_t>(n));
    g_decode_slot.length.store(n, std::memory_order_release);
}

// One pass of hand-off mode. Returns the bytes taken (0: none).
int handoff_pass(unsigned char *buf)
{
    if (spin_lock(&HandoffLock) != 0) {
        sleep_ms(kDecodeIdleMs);
        return 0;
    }
    int n = handoff_take(buf);
    spin_unlock(&HandoffLock);
    if (n <= 0) {
        sleep_ms(kDecodeIdleMs);
        return 0;
    }
    LogTrace("Decode Data %d:\n", n);
    LogHex(4, buf, n);
    return n;
}

// One pass of direct mode: a 20 ms read while holding the ExchangeMutex.
// Returns the bytes left to deliver (0: none, or typed).
int direct_pass(unsigned char *buf)
{
    if (bsp_try_lock() == 0) {
        sleep_ms(kDecodeIdleMs);
        return 0;
    }
    clock_push();
    int n = transport_read(buf, kDecodePiece, kDecodeReadMs);
    LogPrint(7, "drd %dms\n", clock_pop_ms());
    bsp_unlock();
    if (n <= 0) {
        sleep_ms(kDecodeIdleMs);
        return 0;
    }
    if (n > kDecodePiece)
        n = kDecodePiece;
    LogTrace("Decode Data %d:\n", n);
    LogHex(4, buf, n);
    if (type_decoded_data(buf, n, g_output_mode.load()) != 0)
        return 0;
    return n;
}

} // namespace

int s_read_decode_thread(void *arg)
{
    DecodeReaderLink *link = static_cast<DecodeReaderLink *>(arg);
    unsigned char buf[kDecodePiece];
    LogPrint(2, "begin read decode\n");
    worker_enter(link->self);
    do {
        int n = g_config.decodep1.load() == 1 ? handoff_pass(buf) : direct_pass(buf);
        if (n > 0)
            deliver(link->target, buf, n);
    } while (!worker_stop_asked(link->self));
    // The callback is cleared before the state says "ended", so that a new
    // open that follows the release keeps its own callback.
    link->target->callback.store(nullptr);
    LogPrint(2, "stop read decode\n");
    worker_exit(link->self);
    return 0;
}

int decode_handoff_put(const unsigned char *data, int length)
{
    if (!data || length <= 0)
        return 0;
    if (length > kDecodePiece)
        length = kDecodePiece;
    int r = spin_lock(&HandoffLock);
    if (r != 0)
        return r;
    bool fits = g_handoff_used + kHandoffHeader + length <= kHandoffBytes;
    if (fits) {
        int tail = (g_handoff_head + g_handoff_used) % kHandoffBytes;
        unsigned char hdr[kHandoffHeader] = {static_cast<unsigned char>(length >> 8),
                                             static_cast<unsigned char>(length & 0xFF)};
        ring_write(tail, hdr, kHandoffHeader);
        ring_write((tail + kHandoffHeader) % kHandoffBytes, data, length);
        g_handoff_used += kHandoffHeader + length;
        ++g_handoff_blocks;
    }
    int queued = g_handoff_blocks;
    r = spin_unlock(&HandoffLock);
    if (!fits)
        LogPrint(1, "decode hand-off full (%d blocks), %d bytes dropped\n", queued, length);
    return r;
}

void decode_handoff_clear()
{
    spin_lock(&HandoffLock);
    g_handoff_head = 0;
    g_handoff_used = 0;
    g_handoff_blocks = 0;
    spin_unlock(&HandoffLock);
}

int read_decode_slot(int wait, unsigned char *output, unsigned int capacity, unsigned int *length)
{
    int k = wait & 0xFFFF;
    if (k == 0)
        k = 1;
    while (g_decode_slot.length.load(std::memory_order_acquire) <= 0) {
        sleep_ms(kReadDecodeStepMs);
        if (--k < 0)
            return 0;
    }
    unsigned int n = static_cast<unsigned int>(g_decode_slot.length.load(std::memory_order_acquire));
    unsigned int m = n < capacity ? n : capacity;
    if (output && length) {
        std::memcpy(output, g_decode_slot.data, m);
        if (m < capacity)
            output[m] = 0;
        *length = m;
    }
    g_decode_slot.length.store(0, std::memory_order_release);
    return 1;
}
