// The decode reader thread: collects decoded data, either by short reads of
// the link between exchanges (direct mode) or from the blocks the receive
// path hands over (hand-off mode, decodep1 = 1), and delivers each piece
// once: typed by the keyboard emulation, to the link's callback, or into the
// DecodeSlot.
#include "workers/decode_reader.h"

#include <cstring>
#include <memory>

#include "log/log.h"
#include "platform/platform.h"
#include "support/app_call.h"
#include "support/link_tag.h"
#include "support/timers.h"
#include "support/timing.h"
#include "transport/transport.h"
#include "workers/keyboard.h"

namespace {

constexpr int kHandoffBytes = 256 * 1024;
constexpr int kHandoffPieces = kHandoffBytes / 3; // as many as fit
constexpr int kSlotQueueBytes = 256 * 1024;
constexpr int kSlotQueuePieces = 1024;

// The oldest piece from the hand-off queue into buf; 0 none.
int handoff_take(DecodeDelivery *delivery, unsigned char *buf)
{
    int n = piece_take(&delivery->handoff, buf, kDecodePiece);
    if (n <= 0)
        return 0;
    LogTrace("Decode Data %d:\n", n);
    LogHex(4, buf, n);
    return n;
}

// Wakes the reader for a stop, wherever it sleeps: on its queue, or on the
// received bytes.
void reader_wake(void *arg)
{
    DecodeReaderLink *link = static_cast<DecodeReaderLink *>(arg);
    piece_wake(&link->delivery->handoff);
    WakeReaders(&link->transport->ring);
    wake_post(&link->transport->lock.released);
}

// One pass of hand-off mode: the oldest block, else a sleep until one comes
// (or a stop). Returns the bytes taken (0: none).
int handoff_pass(DecodeReaderLink *link, unsigned char *buf)
{
    DecodeDelivery *delivery = link->delivery;
    const int32_t ticket = piece_ticket(&delivery->handoff);
    int n = handoff_take(delivery, buf);
    if (n <= 0 && !worker_stop_asked(link->self))
        piece_wait(&delivery->handoff, ticket, -1);
    return n;
}

int typed_or_kept(DecodeDelivery *delivery, const unsigned char *buf, int n)
{
    return type_decoded_data(buf, n, delivery->output_mode.load()) != 0 ? 0 : n;
}

// One pass of direct mode: what a reply read handed aside first (it came
// before anything in the ring), else, once bytes are there, a 20 ms read
// while holding the ExchangeMutex (given up as soon as an exchange waits for
// it). With nothing there the reader sleeps until bytes come; with the link
// held by another thread, until the link is released or bytes are handed
// aside. Returns the bytes left to deliver (0: none, or
// typed).
int direct_pass(DecodeReaderLink *link, unsigned char *buf)
{
    DecodeDelivery *delivery = link->delivery;
    Transport *t = link->transport;
    ReceiveRing *ring = &t->ring;
    const int32_t ticket = ReceiveTicket(ring);
    int n = handoff_take(delivery, buf);
    if (n > 0)
        return typed_or_kept(delivery, buf, n);
    if (worker_stop_asked(link->self))
        return 0;
    if (WaitReceived(ring, ticket, 0) == 0) {
        WaitReceived(ring, ticket, -1);
        return 0;
    }
    // Held by another: sleep until it gives the link back (or hands bytes
    // aside), not on every byte it receives meanwhile.
    const int32_t released = wake_ticket(&t->lock.released);
    if (bsp_try_lock(&t->lock) == 0) {
        wake_wait(&t->lock.released, released, -1);
        return 0;
    }
    // An exchange may have handed data aside since the look above; it came
    // before anything the ring holds now, and with the link held no more
    // can come.
    n = handoff_take(delivery, buf);
    if (n > 0) {
        bsp_unlock(&t->lock);
        return typed_or_kept(delivery, buf, n);
    }
    clock_push(&t->clocks);
    int got = 0;
    ReadDecodePiece(ring, buf, kRawPiece, kDecodeReadMs, link->suffix ? &link->piece_end : nullptr, &got);
    LogPrint(7, "drd %dms\n", clock_pop_ms(&t->clocks));
    bsp_unlock(&t->lock);
    if (got <= 0) {
        // Offline with bytes left: the pause, or the next change.
        WaitReceived(ring, ReceiveTicket(ring), kDecodeIdleMs);
        return 0;
    }
    n = got > kRawPiece ? kRawPiece : got;
    LogTrace("Decode Data %d:\n", n);
    LogHex(4, buf, n);
    return typed_or_kept(delivery, buf, n);
}

} // namespace

DecodeDelivery::DecodeDelivery() : handoff(kHandoffBytes, kHandoffPieces), slot_queue(kSlotQueueBytes, kSlotQueuePieces)
{}

void deliver(DecodeDelivery *delivery, const unsigned char *data, int n)
{
    DecodeTarget *target = &delivery->target;
    const char *bytes = reinterpret_cast<const char *>(data);
    ScannerDecodeFn scb = target->scanner_callback.load();
    DecodeFn cb = target->callback.load();
    if (scb || cb) {
        LogTrace("decode call back\n");
        if (scb)
            app_call(scb, target->handle, bytes, n, target->user.load());
        else
            app_call(cb, bytes, n, target->user.load());
        LogTrace("decode call back end\n");
        return;
    }
    int waiting = 0;
    if (piece_put(&delivery->slot_queue, data, n, &waiting)) {
        delivery->slot_dropped.store(0);
        return;
    }
    LogTrace("data not be read\n");
    int dropped = delivery->slot_dropped.fetch_add(1) + 1;
    LogPrint(1, "decode data not read (%d pieces waiting), %d pieces dropped\n", waiting, dropped);
}

int s_read_decode_thread(void *arg)
{
    DecodeReaderLink *link = static_cast<DecodeReaderLink *>(arg);
    link_tag_enter(link->tag);
    link_tag_own(true);
    // On the heap: a piece may be a whole 64 KB frame.
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kDecodePiece]);
    unsigned char *buf = piece.get();
    LogPrint(2, "begin read decode\n");
    // Set before the first look for a stop, so that no stop is slept through.
    link->self->wake_arg.store(link);
    link->self->wake.store(reader_wake);
    worker_enter(link->self);
    do {
        int n = link->hand_off == 1 ? handoff_pass(link, buf) : direct_pass(link, buf);
        if (n > 0)
            deliver(link->delivery, buf, n);
    } while (!worker_stop_asked(link->self));
    link->self->wake.store(nullptr);
    // The callbacks are cleared before the state says "ended", so that a new
    // open that follows the release keeps its own callbacks.
    link->delivery->target.callback.store(nullptr);
    link->delivery->target.scanner_callback.store(nullptr);
    LogPrint(2, "stop read decode\n");
    worker_exit(link->self);
    return 0;
}

int decode_handoff_put(void *arg, const unsigned char *data, int length)
{
    DecodeDelivery *delivery = static_cast<DecodeDelivery *>(arg);
    if (!data || length <= 0)
        return 0;
    if (length > kDecodePiece)
        length = kDecodePiece;
    int waiting = 0;
    if (piece_put(&delivery->handoff, data, length, &waiting))
        return 0;
    LogPrint(1, "decode hand-off full (%d blocks), %d bytes dropped\n", waiting, length);
    return 1;
}

FrameSink decode_handoff_sink(DecodeDelivery *delivery)
{
    FrameSink sink;
    sink.put = decode_handoff_put;
    sink.arg = delivery;
    return sink;
}

void decode_handoff_clear(DecodeDelivery *delivery) { piece_clear(&delivery->handoff); }

void decode_slot_clear(DecodeDelivery *delivery)
{
    piece_clear(&delivery->slot_queue);
    delivery->slot_dropped.store(0);
    delivery->slot.length.store(0, std::memory_order_release);
}

namespace {

// The slot's length; an empty slot first takes the oldest queued piece.
int slot_fill(DecodeDelivery *delivery)
{
    DecodeSlot *slot = &delivery->slot;
    int n = slot->length.load(std::memory_order_acquire);
    if (n > 0)
        return n;
    n = piece_take(&delivery->slot_queue, slot->data, kDecodePiece);
    if (n > 0)
        slot->length.store(n, std::memory_order_release);
    return n;
}

} // namespace

int read_decode_slot_until(DecodeDelivery *delivery, int64_t due, const std::atomic<int32_t> *stop,
                           unsigned char *output, unsigned int capacity, unsigned int *length)
{
    // The slot is looked at every step of 100 ms, and at once when a piece
    // is queued for it (or a close wakes the wait).
    const int64_t step_us = static_cast<int64_t>(kReadDecodeStepMs) * 1000;
    for (;;) {
        const int32_t ticket = piece_ticket(&delivery->slot_queue);
        if (slot_fill(delivery) > 0)
            break;
        int64_t now = plat_monotonic_us();
        if (now >= due || (stop != nullptr && stop->load() != 0))
            return 0;
        piece_wait_until(&delivery->slot_queue, ticket, now + step_us < due ? now + step_us : due);
    }
    DecodeSlot *slot = &delivery->slot;
    unsigned int n = static_cast<unsigned int>(slot->length.load(std::memory_order_acquire));
    unsigned int m = n < capacity ? n : capacity;
    if (output && length) {
        std::memcpy(output, slot->data, m);
        if (m < capacity)
            output[m] = 0;
        *length = m;
    }
    slot->length.store(0, std::memory_order_release);
    return 1;
}

int read_decode_slot(DecodeDelivery *delivery, int wait, const std::atomic<int32_t> *stop, unsigned char *output,
                     unsigned int capacity, unsigned int *length)
{
    int k = wait & 0xFFFF;
    if (k == 0)
        k = 1;
    // The slot is looked at for k + 1 steps of 100 ms.
    const int64_t due = plat_monotonic_us() + (k + 1) * static_cast<int64_t>(kReadDecodeStepMs) * 1000;
    return read_decode_slot_until(delivery, due, stop, output, capacity, length);
}
