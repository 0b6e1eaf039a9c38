// The decode reader thread and the delivery of decoded data: typed by the
// keyboard emulation, to the DecodeCallback, or into the DecodeSlot.
#pragma once

#include <atomic>
#include <cstdint>

#include "plxm.h"

struct Worker;

constexpr int kDecodePiece = 4096;

// The one-piece slot PLXM_ReadDecode takes from; length 0 = empty. Every
// piece delivered without a callback goes into a bounded queue behind it, in
// order; PLXM_ReadDecode fills the empty slot with the oldest of them.
struct DecodeSlot {
    unsigned char data[kDecodePiece];
    std::atomic<int32_t> length{0};
};
extern DecodeSlot g_decode_slot;

// The output mode of PLXM_OutDataMode: -1 at load, then 0..5.
extern std::atomic<int32_t> g_output_mode;

// Where decoded data goes: the application's callback and the argument handed
// back to it; with no callback, the DecodeSlot. The state monitor sends its
// "[offline]" and "[online]" texts here too.
struct DecodeTarget {
    std::atomic<DecodeCallback> callback{nullptr};
    std::atomic<void *> user{nullptr};
};

// What BSPInit hands the decode reader thread.
struct DecodeReaderLink {
    Worker *self;         // its state word; the thread clears the callback before it ends
    DecodeTarget *target; // where it delivers
};

// Thread routine started by BSPInit with a DecodeReaderLink.
int s_read_decode_thread(void *link);

// Receive-path callback: queues one decoded block for the reader thread.
// 0, or the spin-lock error.
int decode_handoff_put(const unsigned char *data, int length);
// Empties the hand-off queue (tests).
void decode_handoff_clear();
// Empties the DecodeSlot and the queue behind it.
void decode_slot_clear();

// Takes the slot's piece as soon as there is one, waiting for one up to
// wait+1 steps of kReadDecodeStepMs (100 ms). 1 taken, 0 nothing came.
int read_decode_slot(int wait, unsigned char *output, unsigned int capacity, unsigned int *length);
