// A bounded first-in first-out queue of byte pieces in a fixed array: each
// piece is kept behind a 2-byte length, back to back, wrapping at the end, so
// that a burst of short pieces fits without any allocation once the queue is
// made. Its own spin lock is held only while a piece is copied in or out. A
// taker that finds it empty sleeps on its wake word, which every queued piece
// moves.
#pragma once

#include <memory>

#include "support/locks.h"
#include "support/wake_word.h"

// Pieces are 1..kMaxPiece bytes.
constexpr int kMaxPiece = 0xFFFF;

struct PieceQueue {
    // A queue of room bytes (lengths included) and at most max_pieces pieces.
    PieceQueue(int room, int max_pieces);
    PieceQueue(const PieceQueue &) = delete;
    PieceQueue &operator=(const PieceQueue &) = delete;

    std::unique_ptr<unsigned char[]> bytes;
    int room;
    int max_pieces;
    SpinLock lock;
    int head = 0;      // next byte to take
    int used = 0;      // bytes in the queue, lengths included
    int pieces = 0;    // pieces in the queue
    WakeWord arrivals; // moves with every piece queued (and piece_wake)
};

// Appends a piece of 1..kMaxPiece bytes. true queued; false no room (the
// piece is not queued). *waiting receives the pieces queued afterwards.
bool piece_put(PieceQueue *q, const unsigned char *data, int n, int *waiting);
// Takes the oldest piece into out (at most room bytes; the rest of the piece
// is dropped). Its length (at most room), 0 when the queue is empty.
int piece_take(PieceQueue *q, unsigned char *out, int room);
// Empties the queue.
void piece_clear(PieceQueue *q);
// Pieces waiting now.
int piece_count(PieceQueue *q);

// Waiting for a piece: the ticket is taken before the queue is looked at;
// piece_wait sleeps until a piece was queued since (or piece_wake was
// called), or ms pass (below 0: no limit; the deadline form takes a
// plat_monotonic_us reading). true when something came.
inline int32_t piece_ticket(PieceQueue *q) { return wake_ticket(&q->arrivals); }
inline bool piece_wait(PieceQueue *q, int32_t ticket, int ms) { return wake_wait(&q->arrivals, ticket, ms); }
inline bool piece_wait_until(PieceQueue *q, int32_t ticket, int64_t due_us)
{
    return wake_wait_until(&q->arrivals, ticket, due_us);
}
// Wakes whoever waits for a piece (to look at something else: a stop).
inline void piece_wake(PieceQueue *q) { wake_post(&q->arrivals); }
