// A bounded first-in first-out queue of byte pieces in a fixed array: each
// piece is kept behind a 2-byte length, back to back, wrapping at the end, so
// that a burst of short pieces fits without any allocation. A spin lock of
// the owner's is held only while a piece is copied in or out.
#pragma once

#include "support/locks.h"

struct PieceQueue {
    unsigned char *bytes; // room bytes of storage
    int room;
    int max_pieces;
    SpinLock *lock;
    int head;   // next byte to take
    int used;   // bytes in the queue, lengths included
    int pieces; // pieces in the queue
};

// A queue over storage (head, used and pieces start at 0).
constexpr PieceQueue piece_queue(unsigned char *bytes, int room, int max_pieces, SpinLock *lock)
{
    return PieceQueue{bytes, room, max_pieces, lock, 0, 0, 0};
}

// Appends a piece of 1..65535 bytes. 1 queued, 0 no room (the piece is not
// queued), or the spin lock's error. *waiting receives the pieces queued
// afterwards.
int piece_put(PieceQueue *q, const unsigned char *data, int n, int *waiting);
// Takes the oldest piece into out (at most room bytes; the rest of the piece
// is dropped). Its length, 0 when the queue is empty, -1 when the lock could
// not be had.
int piece_take(PieceQueue *q, unsigned char *out, int room);
// Empties the queue.
void piece_clear(PieceQueue *q);
