// The receive ring of a transport with the decode frame cut (hand-off mode),
// driven by a script of blocks, link states, reply shapes and reads, and
// checked against a small model of what must be delivered.
//
// Input byte 0 picks the run:
// - even: a clean stream. Decode frames (1..301 data bytes) and junk, with
//   no 0x03 but the frames' first bytes, cut into blocks anywhere. (A run of
//   bytes inside a frame that looks like a whole frame and ends where a block
//   ends cannot be told from one.) Nobody holds the link
//   throughout, with its lock there (junk is dropped, the start of a frame
//   held back) or not yet there (as in an open's probe: nothing is dropped
//   or held back, and the readers take the rest only at the end). The model:
//   the callback gets exactly the frames, in order; the readers get exactly
//   the junk, in order, or nothing when it was dropped; nothing stays.
// - odd: anything. Any bytes in any blocks, the link free, held by an
//   exchange (with or without a reply shape posted) or by a bulk transfer
//   (whose read may have begun, or taken its whole reply), and reads at any
//   point. The model: no byte is lost or made up (what was pushed is what
//   the callback got with the frame headers, plus what the readers took,
//   what was dropped and what is still in the ring), every delivered frame
//   is one the stream held, and the ring's counts stay in their bounds.
//
// The link is the transport's own ExchangeLock. Another thread's hold is
// played by a lock that nobody can take (what the open leaves when no mutex
// could be had): the receive path's try fails on it as on a held one. A
// lock that is not there (before the open creates it) is free.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "log/log.h"
#include "transport/exchange_lock.h"
#include "transport/receive_ring.h"
#include "transport/reply_reader.h"
#include "transport/transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> s_frames;

int record_frame(void *, const unsigned char *data, int length)
{
    s_frames.emplace_back(data, data + length);
    return 0;
}

// A transport without a kind of link: its ring, wired to its lock and
// clocks, is what the fuzzer drives.
Transport &transport()
{
    static const LinkKinds kNoLinks = {{nullptr, nullptr}, 0};
    static Transport *t = new Transport(kNoLinks, nullptr, PortClaims{});
    return *t;
}
ReceiveRing *ring() { return &transport().ring; }

void set_decodep1(int on)
{
    TransportSettings s;
    s.decodep1 = on;
    transport_apply_settings(&transport(), s);
}

// The link as the script sets it: the lock there or not, held by another
// thread or not (a lock not there is free), the holder a bulk transfer.
void set_link(bool exists, bool held, bool bulk)
{
    ExchangeLock *lock = &transport().lock;
    lock->bulk_active.store(0);
    exchange_mutex_destroy(lock);
    if (exists && held)
        exchange_mutex_create_unusable(lock);
    else if (exists)
        FUZZ_CHECK(exchange_mutex_create(lock) == Status::kOk);
    lock->bulk_active.store(exists && held && bulk ? 1 : 0);
}

int dropped() { return ring()->dropped.load(); }

Bytes drain()
{
    Bytes out(4096);
    Bytes all;
    for (;;) {
        int n = ReadRingNow(ring(), out.data(), int(out.size()));
        if (n <= 0)
            return all;
        all.insert(all.end(), out.begin(), out.begin() + n);
    }
}

// A block of exactly the loss signal is no data: such a block goes in two.
void push(const Bytes &b, size_t from, size_t to)
{
    if (to - from == 4 && std::memcmp(b.data() + from, OfflineMarker, 4) == 0) {
        PushReceived(ring(), b.data() + from, 3);
        PushReceived(ring(), b.data() + from + 3, 1);
    } else if (to > from) {
        PushReceived(ring(), b.data() + from, int(to - from));
    }
}

// Pushes the stream in blocks whose lengths come from the input.
void push_in_blocks(fuzz::Input &in, const Bytes &stream)
{
    size_t at = 0;
    while (at < stream.size()) {
        size_t k = 1 + in.byte() % 64;
        if (k > stream.size() - at)
            k = stream.size() - at;
        push(stream, at, at + k);
        at += k;
    }
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    if (needle.size() > hay.size())
        return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0)
            return true;
    return false;
}

void clean_run(fuzz::Input &in)
{
    const bool lock_there = in.byte() & 1;
    set_link(lock_there, false, false);
    Bytes stream, junk;
    std::vector<Bytes> frames;
    while (in.size > 0 && stream.size() < 60000) {
        uint8_t op = in.byte();
        if (op & 1) {
            int n = 1 + in.u16() % 300;
            if ((n & 0xFF) == 0x03)
                ++n;
            Bytes data;
            for (int i = 0; i < n; ++i) {
                uint8_t b = in.byte();
                data.push_back(b == 0x03 ? 0x04 : b);
            }
            stream.push_back(0x03);
            stream.push_back(uint8_t(n >> 8));
            stream.push_back(uint8_t(n));
            stream.insert(stream.end(), data.begin(), data.end());
            frames.push_back(data);
        } else {
            int n = 1 + op % 32;
            for (int i = 0; i < n; ++i) {
                uint8_t b = in.byte();
                if (b == 0x03)
                    b = 0x04;
                stream.push_back(b);
                junk.push_back(b);
            }
        }
    }
    fuzz::Input blocks{stream.data(), stream.size()};
    const int dropped_before = dropped();
    push_in_blocks(in.size > 0 ? in : blocks, stream);
    FUZZ_CHECK(s_frames == frames);
    FUZZ_CHECK(ring_held_back(ring()) == 0);
    Bytes rest = drain();
    if (lock_there) {
        FUZZ_CHECK(rest.empty());
        FUZZ_CHECK(dropped() - dropped_before == int(junk.size()));
    } else {
        FUZZ_CHECK(rest == junk);
    }
}

void chaos_run(fuzz::Input &in)
{
    Bytes pushed, taken;
    const int dropped_before = dropped();
    ReplyShape shape;
    while (in.size > 0 && pushed.size() < 60000) {
        uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
        case 1:
        case 2: { // a block of any bytes
            int n = 1 + in.byte() % 64;
            Bytes b;
            for (int i = 0; i < n; ++i)
                b.push_back(in.byte());
            push(b, 0, b.size());
            pushed.insert(pushed.end(), b.begin(), b.end());
            break;
        }
        case 3: { // a valid frame in one block
            int n = 1 + in.byte() % 40;
            Bytes b{0x03, 0x00, uint8_t(n)};
            for (int i = 0; i < n; ++i)
                b.push_back(in.byte());
            push(b, 0, b.size());
            pushed.insert(pushed.end(), b.begin(), b.end());
            break;
        }
        case 4: { // the link changes hands; a bulk read's reply is complete
            uint8_t s = in.byte();
            set_link((s & 4) == 0, (s & 1) != 0, (s & 2) != 0);
            if ((s & 8) != 0 && bsp_bulk_active(&transport().lock) == 1)
                cut_behind_bulk_reply(ring());
            break;
        }
        case 5: { // a reply shape is posted or taken back
            uint8_t s = in.byte();
            if (s % 4 == 0) {
                ExpectReply(ring(), nullptr);
                break;
            }
            shape = ReplyShape();
            shape.length =
                s % 4 == 1 ? ReplyLength::kItemWidth : (s % 4 == 2 ? ReplyLength::kFixed : ReplyLength::kSizedHead);
            shape.fixed = uint16_t(1 + in.byte() % 8);
            shape.lead_count = uint8_t(1 + in.byte() % 3);
            for (int i = 0; i < 3; ++i)
                shape.lead[i] = in.byte();
            shape.anywhere = (s & 4) != 0;
            ExpectReply(ring(), &shape);
            break;
        }
        case 6: { // a reader takes some (a bulk read marks its first byte)
            unsigned char buf[64];
            const bool bulk_read = (op & 0x80) != 0;
            int n = take_now(ring(), buf, 1 + in.byte() % 64, bulk_read);
            FUZZ_CHECK(n >= 0);
            taken.insert(taken.end(), buf, buf + n);
            break;
        }
        case 7: { // the mode: decodep1 on or off
            set_decodep1((in.byte() & 1) ? 0 : 1);
            break;
        }
        }
        FUZZ_CHECK(ring_unread(ring()) >= 0 && ring_held_back(ring()) >= 0);
        FUZZ_CHECK(ring_unread(ring()) + ring_held_back(ring()) <= int(pushed.size()));
    }
    ExpectReply(ring(), nullptr);
    size_t delivered = 0;
    for (const Bytes &f : s_frames) {
        FUZZ_CHECK(!f.empty() && f.size() <= size_t(kMaxFrameData));
        delivered += 3 + f.size();
        Bytes framed{0x03, uint8_t(f.size() >> 8), uint8_t(f.size())};
        framed.insert(framed.end(), f.begin(), f.end());
        FUZZ_CHECK(contains(pushed, framed));
    }
    const size_t left = size_t(ring_unread(ring()) + ring_held_back(ring()));
    const size_t gone = size_t(dropped() - dropped_before);
    FUZZ_CHECK(delivered + taken.size() + gone + left == pushed.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        LogSetLevel(0);
        SetReceiveCallback(ring(), FrameSink{record_frame, nullptr});
        return true;
    }();
    (void)ready;
    fuzz::Input in{data, size};
    const bool clean = (in.byte() & 1) == 0;
    s_frames.clear();
    set_link(true, false, false);
    set_decodep1(1);
    ExpectReply(ring(), nullptr);
    ResetRing(ring());
    if (clean)
        clean_run(in);
    else
        chaos_run(in);
    return 0;
}
