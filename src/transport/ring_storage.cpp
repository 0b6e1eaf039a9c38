// The receive ring's byte storage.
#include "transport/ring_storage.h"

#include <cstring>

void ring_copy_out(const RingStorage *s, int from, int n, unsigned char *out)
{
    int first = kRingSlots - from < n ? kRingSlots - from : n;
    std::memcpy(out, s->data.get() + from, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(out + first, s->data.get(), static_cast<size_t>(n - first));
}

void ring_store(RingStorage *s, const unsigned char *bytes, int n)
{
    int w = s->stored.load(std::memory_order_relaxed);
    int first = kRingSlots - w < n ? kRingSlots - w : n;
    std::memcpy(s->data.get() + w, bytes, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(s->data.get(), bytes + first, static_cast<size_t>(n - first));
    s->stored.store(ring_index(w, n), std::memory_order_release);
}

void ring_clear(RingStorage *s)
{
    s->published.store(0, std::memory_order_release);
    s->stored.store(0, std::memory_order_release);
    s->read.store(0, std::memory_order_release);
}

RingView ring_view(const RingStorage *s, int from, int count)
{
    RingView v;
    v.first = s->data.get() + from;
    v.first_count = kRingSlots - from < count ? kRingSlots - from : count;
    v.second = s->data.get();
    v.count = count;
    return v;
}

RingView bytes_view(const unsigned char *bytes, int count)
{
    RingView v;
    v.first = bytes;
    v.first_count = count;
    v.second = bytes;
    v.count = count;
    return v;
}

RingView ring_view_skip(const RingView &v, int skip)
{
    if (skip <= 0)
        return v;
    RingView r;
    if (skip < v.first_count) {
        r.first = v.first + skip;
        r.first_count = v.first_count - skip;
        r.second = v.second;
    } else {
        r.first = v.second + (skip - v.first_count);
        r.first_count = v.count - skip;
        r.second = r.first;
    }
    r.count = v.count - skip;
    return r;
}
