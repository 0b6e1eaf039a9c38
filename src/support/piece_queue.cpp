// The bounded piece queue.
#include "support/piece_queue.h"

#include <cstring>

namespace {

// Stored high byte first in front of each piece, so two bytes cap a piece at 0xFFFF.
constexpr int kLengthBytes = 2;

void copy_in(PieceQueue *q, int pos, const unsigned char *src, int n)
{
    int first = q->room - pos < n ? q->room - pos : n;
    std::memcpy(q->bytes.get() + pos, src, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(q->bytes.get(), src + first, static_cast<size_t>(n - first));
}

void copy_out(const PieceQueue *q, int pos, unsigned char *dst, int n)
{
    int first = q->room - pos < n ? q->room - pos : n;
    std::memcpy(dst, q->bytes.get() + pos, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(dst + first, q->bytes.get(), static_cast<size_t>(n - first));
}

} // namespace

PieceQueue::PieceQueue(int room_bytes, int max)
    : bytes(new unsigned char[static_cast<size_t>(room_bytes)]), room(room_bytes), max_pieces(max)
{}

bool piece_put(PieceQueue *q, const unsigned char *data, int n, int *waiting)
{
    if (n <= 0 || n > kMaxPiece)
        return false;
    spin_lock(&q->lock);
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
    if (waiting)
        *waiting = q->pieces;
    spin_unlock(&q->lock);
    if (fits)
        wake_post(&q->arrivals);
    return fits;
}

int piece_take(PieceQueue *q, unsigned char *out, int room)
{
    spin_lock(&q->lock);
    int n = 0;
    if (q->pieces > 0) {
        unsigned char length[kLengthBytes];
        copy_out(q, q->head, length, kLengthBytes);
        n = (length[0] << 8) | length[1];
        copy_out(q, (q->head + kLengthBytes) % q->room, out, n < room ? n : room);
        q->head = (q->head + kLengthBytes + n) % q->room;
        q->used -= kLengthBytes + n;
        --q->pieces;
    }
    spin_unlock(&q->lock);
    return n < room ? n : room;
}

void piece_clear(PieceQueue *q)
{
    spin_lock(&q->lock);
    q->head = 0;
    q->used = 0;
    q->pieces = 0;
    spin_unlock(&q->lock);
}

int piece_count(PieceQueue *q)
{
    spin_lock(&q->lock);
    int n = q->pieces;
    spin_unlock(&q->lock);
    return n;
}
