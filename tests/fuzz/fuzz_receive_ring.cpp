// The receive ring of a transport with the decode frame cut (hand-off mode),
// driven by a script of blocks, link states, reply shapes and reads, and
// checked against a small model of what must be delivered.
//
// Input byte 0 picks the run (its value modulo 3):
// - 0, a clean stream. Decode frames of any data (headers inside it too),
//   mostly short, some up to the 65535 bytes the length field allows, junk
//   with no 0x03, and look-alike headers whose frame cannot be complete,
//   each followed by a pause of the line (so that the header is none); cut
//   into blocks anywhere. Nobody holds the link throughout, with its lock
//   there (junk is dropped, the start of a frame held back) or not yet there
//   (as in an open's probe: nothing is dropped or held back, and the readers
//   take the rest only at the end). The model: the callback gets exactly the
//   frames, in order; the readers get exactly the junk, in order, or nothing
//   when it was dropped; nothing stays.
// - 1, a reply among frames. An exchange holds the link and posted the
//   shape of its reply (every shape whose length the reply tells, its lead
//   found anywhere); frames come in front of the reply and behind it (their
//   data holding bytes of the reply's lead), and the reply's own bytes hold
//   frame headers and whole frames. The model: what comes first decides, so
//   the readers get exactly the reply and the callback exactly the frames.
// - 2, anything. Any bytes in any blocks, frames of any length, the link
//   free, held by an exchange (with or without a reply shape of any kind
//   posted) or by a bulk transfer (whose read may have begun, or taken its
//   whole reply), pauses of the line, and reads at any point. The model: no
//   byte is lost or made up (what was pushed is what the callback got with
//   the frame headers, plus what the readers took, what was dropped and what
//   is still in the ring), every delivered frame is one the stream held, and
//   the ring's counts stay in their bounds.
//
// The link is the transport's own ExchangeLock. Another thread's hold is
// played by a lock that nobody can take (what the open leaves when no mutex
// could be had): the receive path's try fails on it as on a held one. A
// lock that is not there (before the open creates it) is free.
#include <string.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "log/log.h"
#include "support/timing.h"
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

// Pushes the stream in blocks whose lengths come from the input (up to 64
// bytes; a long stream 256 bytes to 4 KB, as a serial read brings them at
// speed); when the input is used up, from the stream's own bytes.
void push_in_blocks(fuzz::Input &in, const Bytes &stream)
{
    fuzz::Input own{stream.data(), stream.size()};
    fuzz::Input &sizes = in.size > 0 ? in : own;
    const bool long_one = stream.size() > 4096;
    size_t at = 0;
    while (at < stream.size()) {
        size_t k = long_one ? 256 + sizes.u16() % 3840 : 1 + sizes.byte() % 64;
        if (k > stream.size() - at)
            k = stream.size() - at;
        push(stream, at, at + k);
        at += k;
    }
}

// The line brings nothing for longer than a scanner pauses inside a frame;
// then the link's reader finds nothing (idle), or the next block comes.
void pause_line(bool idle)
{
    ring()->last_block_us.fetch_sub((kFrameStaleMs + 1) * int64_t{1000});
    if (idle)
        ring_idle(ring());
}

Bytes framed(const Bytes &data)
{
    Bytes f{0x03, uint8_t(data.size() >> 8), uint8_t(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    // memmem is linear (two-way): a long frame of one repeated byte is a
    // common needle.
    return needle.empty() || memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

void clean_run(fuzz::Input &in)
{
    const bool lock_there = in.byte() & 1;
    set_link(lock_there, false, false);
    // The stream in pieces, each pushed in blocks; a pause behind some.
    struct Piece {
        Bytes bytes;
        bool pause;
    };
    std::vector<Piece> pieces;
    Bytes junk;
    std::vector<Bytes> frames;
    size_t total = 0;
    while (in.size > 0 && total < 200000) {
        uint8_t op = in.byte();
        Piece piece{{}, false};
        if (op % 4 == 0 || op % 4 == 1) {
            // A frame: any data bytes, headers among them.
            int n = op % 4 == 0 && (op & 0x80) ? 1 + in.u16() % 0xFFFF : 1 + in.byte() % 300;
            Bytes data;
            for (int i = 0; i < n; ++i)
                data.push_back(i % 5 == 0 ? in.byte() : (in.size > 0 ? in.byte() : uint8_t(i)));
            piece.bytes = framed(data);
            frames.push_back(data);
        } else if (op % 4 == 2) {
            // Junk.
            int n = 1 + (op >> 2) % 32;
            for (int i = 0; i < n; ++i) {
                uint8_t b = in.byte();
                piece.bytes.push_back(b == 0x03 ? 0x04 : b);
            }
        } else {
            // A header whose frame cannot be complete before the pause
            // behind it: it claims more than the junk that follows it.
            int follow = (op >> 2) % 8;
            int claim = follow + 1 + in.byte();
            while ((claim & 0xFF) == 0x03 || claim >> 8 == 0x03) // no header inside the header
                ++claim;
            piece.bytes = {0x03, uint8_t(claim >> 8), uint8_t(claim)};
            for (int i = 0; i < follow; ++i) {
                uint8_t b = in.byte();
                piece.bytes.push_back(b == 0x03 ? 0x04 : b);
            }
            piece.pause = true;
        }
        if (!piece.bytes.empty() && (op % 4 == 2 || op % 4 == 3))
            junk.insert(junk.end(), piece.bytes.begin(), piece.bytes.end());
        total += piece.bytes.size();
        pieces.push_back(piece);
    }
    const int dropped_before = dropped();
    for (const Piece &piece : pieces) {
        push_in_blocks(in, piece.bytes);
        if (piece.pause)
            pause_line(in.byte() & 1);
    }
    // Whatever stays in progress at the end is none once the line is quiet.
    pause_line(true);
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

// A reply of the shape, its variable part made of the input; every byte
// with the high bit clear may be a frame header's (and some are).
Bytes reply_of(fuzz::Input &in, const ReplyShape &shape)
{
    Bytes r(shape.lead, shape.lead + shape.lead_count);
    auto body = [&](size_t n) {
        for (size_t i = 0; i < n;) {
            uint8_t b = in.byte();
            if (b % 7 == 0 && n - i >= 4) {
                const Bytes f = framed({uint8_t(b & 0x7F)});
                r.insert(r.end(), f.begin(), f.end());
                i += f.size();
            } else {
                r.push_back(b % 3 == 0 ? 0x03 : b);
                ++i;
            }
        }
    };
    switch (shape.length) {
    case ReplyLength::kFixed: body(shape.fixed - r.size()); break;
    case ReplyLength::kItemWidth: {
        // Lead '$' 0x03 kind: the item's width class in the third byte.
        const int n = in.byte() % 40;
        r[2] = uint8_t(0xC0 | (r[2] & 0x3F));
        r.push_back(uint8_t(n >> 8));
        r.push_back(uint8_t(n));
        body(n);
        break;
    }
    case ReplyLength::kCounted: {
        body(shape.count_at - r.size());
        const int n = in.byte() % 40;
        r.push_back(uint8_t(n >> 8));
        r.push_back(uint8_t(n));
        body(n + shape.tail);
        break;
    }
    case ReplyLength::kSizedHead: {
        body(7 - r.size());
        const int n = in.byte() % 60;
        const Bytes size{0, 0, 0, uint8_t(n)};
        r.insert(r.end(), size.begin(), size.end());
        body(n);
        break;
    }
    case ReplyLength::kTerminated: {
        const size_t start = r.size();
        body(in.byte() % 40);
        for (size_t i = start; i < r.size(); ++i)
            if (r[i] == shape.end[0])
                r[i] = uint8_t(shape.end[0] ^ 0x10);
        r.insert(r.end(), shape.end, shape.end + shape.end_count);
        break;
    }
    case ReplyLength::kUntilQuiet: break;
    }
    return r;
}

void reply_run(fuzz::Input &in)
{
    set_link(true, true, false);
    ReplyShape shape;
    shape.anywhere = true;
    // A lead whose first byte has the high bit set: what the frames hold
    // otherwise never begins it.
    shape.lead[0] = uint8_t(0x80 | in.byte());
    const uint8_t kind = in.byte() % 5;
    switch (kind) {
    case 0:
        shape.length = ReplyLength::kFixed;
        shape.lead_count = 3;
        shape.fixed = uint16_t(3 + in.byte() % 12);
        break;
    case 1:
        shape.length = ReplyLength::kItemWidth;
        shape.lead_count = 3;
        break;
    case 2:
        shape.length = ReplyLength::kCounted;
        shape.lead_count = 3;
        shape.fixed = 5;
        shape.count_at = 3;
        shape.tail = 2;
        break;
    case 3:
        shape.length = ReplyLength::kSizedHead;
        shape.lead_count = 5;
        break;
    default:
        shape.length = ReplyLength::kTerminated;
        shape.lead_count = 1;
        shape.end_count = 1 + in.byte() % 2;
        shape.end[0] = 0x0D;
        shape.end[1] = 0x0A;
        break;
    }
    for (int i = 1; i < shape.lead_count; ++i)
        shape.lead[i] = in.byte();
    if (shape.length == ReplyLength::kItemWidth)
        shape.lead[2] = uint8_t(0xC0 | shape.lead[2]);
    ExpectReply(ring(), &shape);

    // Frames (whose data may hold the reply's lead: what comes first
    // decides), the reply, frames again.
    std::vector<Bytes> frames;
    Bytes stream;
    auto some_frames = [&] {
        for (int k = in.byte() % 4; k > 0; --k) {
            Bytes data(1 + in.byte() % 20);
            for (auto &b : data) {
                const uint8_t v = in.byte();
                b = v % 5 == 0 ? shape.lead[v % shape.lead_count] : uint8_t(v & 0x7F);
            }
            const Bytes f = framed(data);
            stream.insert(stream.end(), f.begin(), f.end());
            frames.push_back(data);
        }
    };
    some_frames();
    const Bytes reply = reply_of(in, shape);
    stream.insert(stream.end(), reply.begin(), reply.end());
    some_frames();
    push_in_blocks(in, stream);
    FUZZ_CHECK(s_frames == frames);
    FUZZ_CHECK(drain() == reply);
    FUZZ_CHECK(ring_held_back(ring()) == 0);
    ExpectReply(ring(), nullptr);
}

void chaos_run(fuzz::Input &in)
{
    Bytes pushed, taken;
    const int dropped_before = dropped();
    ReplyShape shape;
    while (in.size > 0 && pushed.size() < 200000) {
        uint8_t op = in.byte();
        switch (op % 10) {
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
            static const ReplyLength kinds[] = {ReplyLength::kItemWidth,  ReplyLength::kFixed,
                                                ReplyLength::kSizedHead,  ReplyLength::kCounted,
                                                ReplyLength::kTerminated, ReplyLength::kUntilQuiet};
            shape = ReplyShape();
            shape.length = kinds[(s >> 3) % 6];
            shape.fixed = uint16_t(1 + in.byte() % 8);
            shape.count_at = uint8_t(in.byte() % 6);
            shape.tail = uint8_t(in.byte() % 3);
            shape.end_count = uint8_t(1 + in.byte() % 2);
            shape.end[0] = in.byte();
            shape.end[1] = in.byte();
            shape.lead_count = uint8_t(in.byte() % 6);
            for (int i = 0; i < 5; ++i)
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
        case 8: { // the line pauses
            pause_line(in.byte() & 1);
            break;
        }
        case 9: { // a frame of any length, in blocks
            const int n = 1 + in.u16() % 0xFFFF;
            Bytes data(size_t(n), in.byte());
            const Bytes b = framed(data);
            push_in_blocks(in, b);
            pushed.insert(pushed.end(), b.begin(), b.end());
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
        FUZZ_CHECK(contains(pushed, framed(f)));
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
    const int run = in.byte() % 3;
    s_frames.clear();
    set_link(true, false, false);
    set_decodep1(1);
    ExpectReply(ring(), nullptr);
    ResetRing(ring());
    if (run == 0)
        clean_run(in);
    else if (run == 1)
        reply_run(in);
    else
        chaos_run(in);
    return 0;
}
