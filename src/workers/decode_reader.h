// The decode reader thread and the delivery of decoded data: typed by the
// keyboard emulation, to the link's decode callback, or into the DecodeSlot.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/piece_queue.h"
#include "support/worker.h"
#include "transport/receive_ring.h"

struct PlxmScanner;
struct Transport;

// The application's functions that receive decoded data and the state of the
// link, in the forms of the public header (DecodeCallback of the legacy
// exports; ScannerDecodeCallback and ScannerStateCallback of the handle API,
// which hand back the handle).
typedef int (*DecodeFn)(const char *data, int length, void *user);
typedef int (*ScannerDecodeFn)(PlxmScanner *scanner, const char *data, int length, void *user);
typedef void (*ScannerStateFn)(PlxmScanner *scanner, int online, void *user);

// One piece of decoded data is at most this long: a decode frame's data
// (its length field is 16 bits).
constexpr int kDecodePiece = 0xFFFF;
// Direct mode reads decoded data off the line in pieces of at most this.
constexpr int kRawPiece = 4096;

// The one-piece slot PLXM_ReadDecode takes from; length 0 = empty. Every
// piece delivered without a callback goes into a bounded queue behind it, in
// order; PLXM_ReadDecode fills the empty slot with the oldest of them.
struct DecodeSlot {
    unsigned char data[kDecodePiece];
    std::atomic<int32_t> length{0};
};

// Where decoded data of one link goes: the application's callback (of the
// legacy exports, or of the handle API, which also hands back the handle),
// and its argument; with no callback, the DecodeSlot. The state monitor
// reports a loss and a return here too.
struct DecodeTarget {
    std::atomic<DecodeFn> callback{nullptr};
    std::atomic<ScannerDecodeFn> scanner_callback{nullptr};
    std::atomic<ScannerStateFn> state_callback{nullptr};
    std::atomic<void *> user{nullptr};
    PlxmScanner *handle = nullptr;
};

// The decoded data of one link: where it goes, the hand-off queue the
// receive path fills, the slot and its queue, and the keyboard output mode.
struct DecodeDelivery {
    DecodeDelivery();
    DecodeDelivery(const DecodeDelivery &) = delete;
    DecodeDelivery &operator=(const DecodeDelivery &) = delete;

    DecodeTarget target;
    // Every block the receive path hands over is kept, in order, until the
    // reader takes it: the decode frames of hand-off mode, and in direct mode
    // the raw data that came in front of a reply. A block that does not fit
    // is dropped with a level-1 line; older blocks stay.
    PieceQueue handoff;
    DecodeSlot slot;
    // Behind the DecodeSlot: every piece delivered without a callback, in
    // order, for PLXM_ReadDecode to take one at a time. Pieces beyond its
    // bounds are dropped with a level-1 line.
    PieceQueue slot_queue;
    // Pieces dropped since a piece last fitted into the slot's queue.
    std::atomic<int32_t> slot_dropped{0};
    // The output mode of PLXM_OutDataMode: -1 at first, then 0..5.
    std::atomic<int32_t> output_mode{-1};
};

// What the open hands the decode reader thread.
struct DecodeReaderLink {
    Worker *self;              // its state word; the thread clears the callbacks before it ends
    DecodeDelivery *delivery;  // where it delivers
    Transport *transport;      // what it reads in direct mode
    const struct LinkTag *tag; // what the thread enters
    int hand_off = 0;          // decodep1: the receive path hands frames over
    // Direct mode: the bytes that end each barcode (a kTerminated shape),
    // when the settings name them; a piece then ends with them instead of
    // after the line's quiet.
    bool suffix = false;
    ReplyShape piece_end;
};

// Thread routine started by the open with a DecodeReaderLink.
int s_read_decode_thread(void *link);

// The frame sink of the link's receive path: queues one decoded block for
// the reader thread.
FrameSink decode_handoff_sink(DecodeDelivery *delivery);
// Receive-path callback: queues one decoded block. 0, or 1 when it did not
// fit (it said so at level 1).
int decode_handoff_put(void *delivery, const unsigned char *data, int length);
// Empties the hand-off queue (tests).
void decode_handoff_clear(DecodeDelivery *delivery);
// Empties the DecodeSlot and the queue behind it.
void decode_slot_clear(DecodeDelivery *delivery);

// One piece to the link's callback, or else behind the DecodeSlot.
void deliver(DecodeDelivery *delivery, const unsigned char *data, int length);

// Takes the slot's piece as soon as there is one, waiting for one until the
// monotonic clock reaches due_us, or until *stop becomes non-zero (its word
// woken through the slot queue's piece_wake). 1 taken, 0 nothing came.
int read_decode_slot_until(DecodeDelivery *delivery, int64_t due_us, const std::atomic<int32_t> *stop,
                           unsigned char *output, unsigned int capacity, unsigned int *length);
// The legacy wait: up to wait+1 steps of kReadDecodeStepMs (100 ms).
int read_decode_slot(DecodeDelivery *delivery, int wait, const std::atomic<int32_t> *stop, unsigned char *output,
                     unsigned int capacity, unsigned int *length);
