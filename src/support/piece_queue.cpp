// The bounded piece queue.
#include "support/piece_queue.h"

#include <cstring>

namespace {

// Stored high byte first in front of each piece, so two bytes cap a piece at 0xFFFF.
constexpr int kLengthBytes = 2;

// Splits the copy at the end of the array: with room 10, pos 8 and n 5, two bytes go to 8 and 9
// and three to the start. The caller holds the lock and keeps n within room.
void copy_in(PieceQueue *q, int pos, const unsigned char *src, int n)
{
    int first = q->room - pos < n ? q->room - pos : n;
    std::memcpy(q->bytes + pos, src, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(q->bytes, src + first, static_cast<size_t>(n - first));
}

void copy_out(const PieceQueue *q, int pos, unsigned char *dst, int n)
{
    int first = q->room - pos < n ? q->room - pos : n;
    std::memcpy(dst, q->bytes + pos, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(dst + first, q->bytes, static_cast<size_t>(n - first));
}

} // namespace

int piece_put(PieceQueue *q, const unsigned char *data, int n, int *waiting)
{
    if (n <= 0 || n > 0xFFFF)
        return 0;
    int r = spin_lock(q->lock);
    if (r != 0)
        return r;
    // A piece goes in whole or not at all, so a full queue keeps its older pieces intact.
    bool fits = q->used + kLengthBytes + n <= q->room && q->pieces < q->max_pieces;
    if (fits) {
        int tail = (q->head + q->used) % q->room;
        const unsigned char length[kLengthBytes] = {static_cast<unsigned char>(n >> 8),
                                                    static_cast<unsigned char>(n & 0xFF)};
        copy_in(q, tail, length, kLengthBytes);
        copy_in(q, (tail + kLengthBytes) % q->room, data, n);
        q->used += kLengthBytes + n;
        ++q->pieces;
    }
    // Filled in for a refused piece too, but left untouched by the early returns above.
    if (waiting)
        *waiting = q->pieces;
    spin_unlock(q->lock);
    // Posted after the unlock, so a woken taker need not wait for this thread to let go.
    if (fits)
        wake_post(&q->arrivals);
    return fits ? 1 : 0;
}

int piece_take(PieceQueue *q, unsigned char *out, int room)
{
    if (spin_lock(q->lock) != 0)
        return -1;
    int n = 0;
    if (q->pieces > 0) {
        unsigned char length[kLengthBytes];
        copy_out(q, q->head, length, kLengthBytes);
        n = (length[0] << 8) | length[1];
        copy_out(q, (q->head + kLengthBytes) % q->room, out, n < room ? n : room);
        // Advances by the stored length, not the copied count, so head lands on the next length
        // even when out was too small.
        q->head = (q->head + kLengthBytes + n) % q->room;
        q->used -= kLengthBytes + n;
        --q->pieces;
    }
    spin_unlock(q->lock);
    return n < room ? n : room;
}

// Leaves arrivals alone, so sleeping takers are not woken.
void piece_clear(PieceQueue *q)
{
    spin_lock(q->lock);
    q->head = 0;
    q->used = 0;
    q->pieces = 0;
    spin_unlock(q->lock);
}
