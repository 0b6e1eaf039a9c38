// The byte storage of the receive ring: one array and three positions. The
// readers take from `read` up to `published`; the producer stores up to
// `stored`. Bytes between `published` and `stored` are held back (the start
// of a decode frame that is not complete yet). Positions are single atomic
// words; one producer stores bytes and then their end, and one reader at a
// time moves `read`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

constexpr int kRingSize = 480000; // unread bytes the ring holds
// One slot more than the ring holds, so that a reply of exactly kRingSize
// bytes (the largest image fetch) is kept whole instead of looking empty.
constexpr int kRingSlots = kRingSize + 1;

struct RingStorage {
    RingStorage() : data(new unsigned char[kRingSlots]) {}
    std::unique_ptr<unsigned char[]> data;
    std::atomic<int32_t> read{0};
    std::atomic<int32_t> published{0};
    std::atomic<int32_t> stored{0};
};

// The index offset places after base.
inline int ring_index(int base, int offset)
{
    int i = base + offset;
    return i >= kRingSlots ? i - kRingSlots : i;
}
// The bytes from `from` up to `to`.
inline int ring_distance(int from, int to) { return (to - from + kRingSlots) % kRingSlots; }
inline unsigned char ring_byte(const RingStorage *s, int base, int offset) { return s->data[ring_index(base, offset)]; }

// Copies n bytes from index `from` on into out (two pieces when they wrap).
void ring_copy_out(const RingStorage *s, int from, int n, unsigned char *out);
// Stores n bytes at `stored` and moves it behind them; the caller has made
// sure they fit (the unread and held-back bytes plus n are at most kRingSize).
void ring_store(RingStorage *s, const unsigned char *bytes, int n);
// Everything empty (all three positions 0).
void ring_clear(RingStorage *s);

// A read-only look at count bytes of the storage from index `from`: the
// pieces the frame cutter and the reply rules work on.
struct RingView {
    const unsigned char *first = nullptr;
    int first_count = 0;
    const unsigned char *second = nullptr;
    int count = 0;
    unsigned char at(int i) const { return i < first_count ? first[i] : second[i - first_count]; }
};
RingView ring_view(const RingStorage *s, int from, int count);
// The same bytes less the first skip.
RingView ring_view_skip(const RingView &view, int skip);
// A view of a plain array (tables of tests, the fuzzer's model).
RingView bytes_view(const unsigned char *bytes, int count);
