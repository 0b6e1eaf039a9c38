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
#include "support/app_call.h"
#include "support/locks.h"
#include "support/piece_queue.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/transport_ops.h"
#include "workers/keyboard.h"

DecodeSlot g_decode_slot;
std::atomic<int32_t> g_output_mode{-1};

namespace {

// Hand-off queue: every block the receive path hands over is kept, in order,
// until the reader takes it: the decode frames of hand-off mode, and in
// direct mode the raw data that came in front of a reply. A block that does
// not fit is dropped with a level-1 line; older blocks stay.
constexpr int kHandoffBytes = 256 * 1024;
constexpr int kHandoffPieces = kHandoffBytes / 3; // as many as fit

SpinLock HandoffLock;
unsigned char g_handoff_bytes[kHandoffBytes];
PieceQueue g_handoff = piece_queue(g_handoff_bytes, kHandoffBytes, kHandoffPieces, &HandoffLock);

// Behind the DecodeSlot: every piece delivered without a callback, in order,
// for PLXM_ReadDecode to take one at a time. Pieces beyond its bounds are
// dropped with a level-1 line.
constexpr int kSlotQueueBytes = 256 * 1024;
constexpr int kSlotQueuePieces = 1024;

SpinLock SlotQueueLock;
unsigned char g_slot_queue_bytes[kSlotQueueBytes];
PieceQueue g_slot_queue = piece_queue(g_slot_queue_bytes, kSlotQueueBytes, kSlotQueuePieces, &SlotQueueLock);
// Pieces dropped since a piece last fitted into the queue.
std::atomic<int32_t> g_slot_dropped{0};

// One piece to the callback, or else behind the DecodeSlot.
void deliver(DecodeTarget *target, const unsigned char *data, int n)
{
    DecodeCallback cb = target->callback.load();
    if (cb) {
        LogTrace("decode call back\n");
        app_call(cb, reinterpret_cast<const char *>(data), n, target->user.load());
        LogTrace("decode call back end\n");
        return;
    }
    int waiting = 0;
    if (piece_put(&g_slot_queue, data, n, &waiting) == 1) {
        g_slot_dropped.store(0);
        return;
    }
    LogTrace("data not be read\n");
    int dropped = g_slot_dropped.fetch_add(1) + 1;
    LogPrint(1, "decode data not read (%d pieces waiting), %d pieces dropped\n", waiting, dropped);
}

// The oldest piece from the hand-off queue into buf; 0 none.
int handoff_take(unsigned char *buf)
{
    int n = piece_take(&g_handoff, buf, kDecodePiece);
    if (n <= 0)
        return 0;
    LogTrace("Decode Data %d:\n", n);
    LogHex(4, buf, n);
    return n;
}

// Wakes the reader for a stop, wherever it sleeps: on its queue, or on the
// received bytes.
void reader_wake()
{
    piece_wake(&g_handoff);
    transport_wake_readers();
}

// One pass of hand-off mode: the oldest block, else a sleep until one comes
// (or a stop). Returns the bytes taken (0: none).
int handoff_pass(unsigned char *buf, const Worker *self)
{
    const int32_t ticket = piece_ticket(&g_handoff);
    int n = handoff_take(buf);
    if (n <= 0 && !worker_stop_asked(self))
        piece_wait(&g_handoff, ticket, -1);
    return n;
}

// One pass of direct mode: what a reply read handed aside first (it came
// before anything in the ring), else, once bytes are there, a 20 ms read
// while holding the ExchangeMutex. With nothing there the reader sleeps until
// bytes come; with the link held by another thread, until the ring changes or
// the link is released. Returns the bytes left to deliver (0: none, or
// typed).
int direct_pass(unsigned char *buf, const Worker *self)
{
    const int32_t ticket = transport_receive_ticket();
    int n = handoff_take(buf);
    if (n > 0)
        return type_decoded_data(buf, n, g_output_mode.load()) != 0 ? 0 : n;
    if (worker_stop_asked(self))
        return 0;
    if (transport_wait_received(ticket, 0) == 0) {
        transport_wait_received(ticket, -1);
        return 0;
    }
    if (bsp_try_lock() == 0) {
        transport_wait_received(ticket, -1);
        return 0;
    }
    // An exchange may have handed data aside since the look above; it came
    // before anything the ring holds now, and with the link held no more
    // can come.
    n = handoff_take(buf);
    if (n > 0) {
        bsp_unlock();
        return type_decoded_data(buf, n, g_output_mode.load()) != 0 ? 0 : n;
    }
    clock_push();
    n = transport_read(buf, kDecodePiece, kDecodeReadMs);
    LogPrint(7, "drd %dms\n", clock_pop_ms());
    bsp_unlock();
    if (n <= 0) {
        // Offline with bytes left: the pause, or the next change.
        transport_wait_received(transport_receive_ticket(), kDecodeIdleMs);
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
    // Set before the first look for a stop, so that no stop is slept through.
    link->self->wake.store(reader_wake);
    worker_enter(link->self);
    do {
        int n = g_config.decodep1.load() == 1 ? handoff_pass(buf, link->self) : direct_pass(buf, link->self);
        if (n > 0)
            deliver(link->target, buf, n);
    } while (!worker_stop_asked(link->self));
    link->self->wake.store(nullptr);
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
    int waiting = 0;
    int r = piece_put(&g_handoff, data, length, &waiting);
    if (r == 0)
        LogPrint(1, "decode hand-off full (%d blocks), %d bytes dropped\n", waiting, length);
    return r == 1 ? 0 : r;
}

void decode_handoff_clear() { piece_clear(&g_handoff); }

void decode_slot_clear()
{
    piece_clear(&g_slot_queue);
    g_slot_dropped.store(0);
    g_decode_slot.length.store(0, std::memory_order_release);
}

namespace {

// The slot's length; an empty slot first takes the oldest queued piece.
int slot_fill()
{
    int n = g_decode_slot.length.load(std::memory_order_acquire);
    if (n > 0)
        return n;
    n = piece_take(&g_slot_queue, g_decode_slot.data, kDecodePiece);
    if (n > 0)
        g_decode_slot.length.store(n, std::memory_order_release);
    return n;
}

} // namespace

int read_decode_slot(int wait, unsigned char *output, unsigned int capacity, unsigned int *length)
{
    int k = wait & 0xFFFF;
    if (k == 0)
        k = 1;
    // The slot is looked at for k + 1 steps of 100 ms: at each step, and at
    // once when a piece is queued for it.
    const int64_t step_us = static_cast<int64_t>(kReadDecodeStepMs) * 1000;
    const int64_t due = plat_monotonic_us() + (k + 1) * step_us;
    for (;;) {
        const int32_t ticket = piece_ticket(&g_slot_queue);
        if (slot_fill() > 0)
            break;
        int64_t now = plat_monotonic_us();
        if (now >= due)
            return 0;
        piece_wait_until(&g_slot_queue, ticket, now + step_us < due ? now + step_us : due);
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
