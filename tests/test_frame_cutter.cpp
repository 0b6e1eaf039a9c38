// The frame cutter on its own: bytes and rules in; the frames it cuts, the
// bytes it drops, what the readers may take and what it judged, out. Every
// case also runs over the bytes split into the two pieces of a ring that
// wraps, at every split point.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/frame_cutter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The rules the receive path picks for the state of the link.

// Nobody holds the link and its lock exists: junk goes, the start of a
// frame waits unpublished.
CutRules link_free()
{
    CutRules r;
    r.drop = true;
    r.hold_back = true;
    return r;
}
// Somebody may read and does not say what (the open's probe, before the
// lock exists; or an exchange that posted no shape): frames are cut,
// everything else stays and is published.
CutRules link_read()
{
    CutRules r;
    return r;
}
// An exchange holds the link and posted the shape of its reply.
CutRules beside_reply(const ReplyShape &shape)
{
    CutRules r;
    r.shape = true;
    r.expect = shape;
    r.hold_back = reply_shape_known(shape);
    return r;
}
// A bulk transfer holds the link: nothing is cut, or (before a reply that
// begins with its first byte has begun) only the frames in front of it.
CutRules bulk(bool front_only)
{
    CutRules r;
    r.cut = false;
    r.front_only = front_only;
    return r;
}

// The same rules once the bytes in front of `before` stopped coming long ago.
CutRules stale(CutRules r, int before)
{
    r.stale_before = before;
    return r;
}

ReplyShape shape_of(ReplyLength length, Bytes lead, bool anywhere, int fixed = 0)
{
    ReplyShape s;
    s.length = length;
    s.lead_count = static_cast<uint8_t>(lead.size());
    for (size_t i = 0; i < lead.size(); ++i)
        s.lead[i] = lead[i];
    s.anywhere = anywhere;
    s.fixed = static_cast<uint16_t>(fixed);
    return s;
}

Bytes frame(Bytes data)
{
    Bytes f(3 + data.size());
    f[0] = 0x03;
    f[1] = static_cast<unsigned char>(data.size() >> 8);
    f[2] = static_cast<unsigned char>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 3);
    return f;
}

// All but the last byte.
Bytes short_of(Bytes b)
{
    b.pop_back();
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The visits applied to a copy of the bytes, as the ring applies them to its
// storage, with every visit checked against the bytes as given.
struct Applied {
    const Bytes *given = nullptr;
    Bytes rest;
    std::vector<Bytes> frames;
    std::vector<int> offsets, originals;
    int dropped = 0;
    std::string fault;
};

void on_frame(void *ctx, int offset, int original, int length)
{
    Applied *a = static_cast<Applied *>(ctx);
    Bytes framed(a->given->begin() + original, a->given->begin() + original + 3 + length);
    if (offset < 0 || offset + 3 + length > static_cast<int>(a->rest.size()) ||
        !std::equal(framed.begin(), framed.end(), a->rest.begin() + offset) || framed[0] != 0x03 ||
        (framed[1] << 8 | framed[2]) != length)
        a->fault += "frame at " + std::to_string(offset) + " (" + std::to_string(original) + ") is not there; ";
    a->frames.emplace_back(framed.begin() + 3, framed.end());
    a->offsets.push_back(offset);
    a->originals.push_back(original);
    if (offset >= 0 && offset + 3 + length <= static_cast<int>(a->rest.size()))
        a->rest.erase(a->rest.begin() + offset, a->rest.begin() + offset + 3 + length);
}

void on_drop(void *ctx, int count)
{
    Applied *a = static_cast<Applied *>(ctx);
    if (count <= 0 || count > static_cast<int>(a->rest.size()))
        a->fault += "a drop of " + std::to_string(count) + "; ";
    else
        a->rest.erase(a->rest.begin(), a->rest.begin() + count);
    a->dropped += count;
}

// The bytes as the two pieces of a ring whose end lies after the first split
// bytes (split == size: one piece).
struct Split {
    Bytes tail, head;
    RingView view;
    Split(const Bytes &b, size_t split) : tail(b.begin(), b.begin() + split), head(b.begin() + split, b.end())
    {
        view.first = tail.data();
        view.first_count = static_cast<int>(split);
        view.second = head.empty() ? tail.data() : head.data();
        view.count = static_cast<int>(b.size());
    }
};

struct Outcome {
    CutOutcome out;
    Applied applied;
};

Outcome cut(const Bytes &bytes, size_t split, int kept, const CutRules &rules)
{
    Outcome o;
    o.applied.given = &bytes;
    o.applied.rest = bytes;
    Split s(bytes, split);
    CutVisitor visitor;
    visitor.frame = on_frame;
    visitor.drop = on_drop;
    visitor.ctx = &o.applied;
    o.out = cut_frames(s.view, kept, rules, visitor);
    return o;
}

// Every split point of short bytes; of long ones, those near the ends and the
// middle.
std::vector<size_t> splits_of(size_t size)
{
    std::vector<size_t> splits;
    for (size_t split = size; split >= 1; --split)
        if (size <= 64 || split <= 4 || split + 4 >= size || split == size / 2)
            splits.push_back(split);
    return splits;
}

struct CutCase {
    const char *name;
    Bytes bytes;
    int kept; // front bytes judged before
    CutRules rules;
    std::vector<Bytes> frames;
    Bytes published; // what the readers may take afterwards
    Bytes held;      // what stays behind the published end
    int dropped;
    int kept_after;
};

TEST(FrameCutter, CutsDropsAndPublishesByTheRules)
{
    const Bytes junk{0xAA, 0xBB};
    const Bytes longest(kMaxFrameData, 0x55);
    const ReplyShape item = shape_of(ReplyLength::kItemWidth, {'$', 0x03, 0x05}, true);
    const ReplyShape quiet = shape_of(ReplyLength::kUntilQuiet, {'$'}, true);
    const ReplyShape fixed_first = shape_of(ReplyLength::kFixed, {0x24, 0x10}, false, 4);
    const ReplyShape dollar = shape_of(ReplyLength::kFixed, {'$'}, true, 3);

    const CutCase cases[] = {
        // Frames, and the bytes around them.
        {"one frame", frame({0x41, 0x42}), 0, link_free(), {{0x41, 0x42}}, {}, {}, 0, 0},
        {"two frames", cat({frame({0x41}), frame({0x42})}), 0, link_free(), {{0x41}, {0x42}}, {}, {}, 0, 0},
        {"bytes around frames stay for a reader, in order",
         cat({{0xAA}, frame({0x41}), {0xBB}, frame({0x42, 0x43}), {0xCC}}),
         0,
         link_read(),
         {{0x41}, {0x42, 0x43}},
         {0xAA, 0xBB, 0xCC},
         {},
         0,
         3},
        {"junk goes while nobody reads", cat({junk, frame({0x41}), {0xEE}}), 0, link_free(), {{0x41}}, {}, {}, 3, 0},
        {"length 0 is no header",
         cat({{0x03, 0x00, 0x00}, frame({0x41})}),
         0,
         link_read(),
         {{0x41}},
         {0x03, 0x00, 0x00},
         {},
         0,
         3},
        {"frame-like data inside a frame is its data",
         frame({0x03, 0x00, 0x01, 0x41, 0x42}),
         0,
         link_free(),
         {{0x03, 0x00, 0x01, 0x41, 0x42}},
         {},
         {},
         0,
         0},
        {"the header at the front takes its length, whatever its data holds",
         cat({{0x03, 0x00, 0x04}, frame({0x41}), frame({0x42})}),
         0,
         link_read(),
         {{0x03, 0x00, 0x01, 0x41}, {0x42}},
         {},
         {},
         0,
         0},
        {"look-alike headers inside and at the end of a frame's data",
         cat({frame({0xAB, 0x03, 0x00, 0x01, 0x5A, 0x03, 0xCD}), frame({0x58, 0x59, 0x03, 0x00, 0x01, 0x5A}),
              frame({0x42})}),
         0,
         link_free(),
         {{0xAB, 0x03, 0x00, 0x01, 0x5A, 0x03, 0xCD}, {0x58, 0x59, 0x03, 0x00, 0x01, 0x5A}, {0x42}},
         {},
         {},
         0,
         0},
        {"a frame of the longest length", frame(longest), 0, link_free(), {longest}, {}, {}, 0, 0},
        {"a longest frame one byte short is held back",
         short_of(frame(longest)),
         0,
         link_free(),
         {},
         {},
         short_of(frame(longest)),
         0,
         0},

        // A header whose frame cannot be complete: held back while its bytes
        // may still come, junk once they stopped coming.
        {"a length that claims more than follows waits",
         cat({{0x03, 0x00, 0x0A}, frame({0x41}), frame({0x42})}),
         0,
         link_free(),
         {},
         {},
         cat({{0x03, 0x00, 0x0A}, frame({0x41}), frame({0x42})}),
         0,
         0},
        {"a length that claims more than follows, gone stale",
         cat({{0x03, 0x00, 0x0A}, frame({0x41}), frame({0x42})}),
         0,
         stale(link_free(), 11),
         {{0x41}, {0x42}},
         {},
         {},
         3,
         0},
        {"a header in front of the pause is none, though the bytes behind the pause would complete it",
         cat({{0x03, 0x00, 0x06, 0x00, 0x08}, frame({0x41})}),
         0,
         stale(link_free(), 5),
         {{0x41}},
         {},
         {},
         5,
         0},
        {"a whole frame in front of the pause is a frame",
         cat({frame({0x41}), frame({0x42})}),
         0,
         stale(link_read(), 8),
         {{0x41}, {0x42}},
         {},
         {},
         0,
         0},
        {"a lone 03 in front of the pause is none", {0xAA, 0x03}, 0, stale(link_free(), 2), {}, {}, {}, 2, 0},
        {"a stray 03 FF FF waits", {0x03, 0xFF, 0xFF}, 0, link_free(), {}, {}, {0x03, 0xFF, 0xFF}, 0, 0},
        {"a stray 03 FF FF gone stale", {0x03, 0xFF, 0xFF}, 0, stale(link_free(), 3), {}, {}, {}, 3, 0},
        {"only headers in front of the stale point are judged none",
         cat({{0x03, 0x00, 0x09}, {0x58}, {0x03, 0x00, 0x02, 0x41}}),
         0,
         stale(link_free(), 4),
         {},
         {},
         {0x03, 0x00, 0x02, 0x41},
         4,
         0},
        {"a stale header while somebody reads is published",
         cat({{0xAA, 0x03, 0x00, 0x09, 0x58}, frame({0x41})}),
         0,
         stale(link_read(), 9),
         {{0x41}},
         {0xAA, 0x03, 0x00, 0x09, 0x58},
         {},
         0,
         5},

        // Frames not complete yet.
        {"an incomplete frame is held back while nobody reads",
         {0x03, 0x00, 0x05, 0x41},
         0,
         link_free(),
         {},
         {},
         {0x03, 0x00, 0x05, 0x41},
         0,
         0},
        {"an incomplete frame stays published while somebody reads",
         {0xAA, 0x03, 0x00, 0x05, 0x41},
         0,
         link_read(),
         {},
         {0xAA, 0x03, 0x00, 0x05, 0x41},
         {},
         0,
         1},
        {"a header whose length has not come", cat({junk, {0x03, 0x00}}), 0, link_free(), {}, {}, {0x03, 0x00}, 2, 0},
        {"a lone 03 while somebody reads", {0xAA, 0x03}, 0, link_read(), {}, {0xAA, 0x03}, {}, 0, 1},

        // Bytes judged before.
        {"bytes judged before are not judged again",
         cat({{0x03}, frame({0x41}), {0x00, 0x01, 0x42}}),
         1,
         link_read(),
         {{0x41}},
         {0x03, 0x00, 0x01, 0x42},
         {},
         0,
         4},
        {"bytes kept for a reader go once nobody reads",
         cat({{0x24, 0x10}, frame({0x41})}),
         2,
         link_free(),
         {{0x41}},
         {},
         {},
         2,
         0},

        // Beside an exchange that posted the shape of its reply.
        {"the reply is never cut and frames behind it are",
         cat({{'$', 0x03, 0x05, 0x07}, frame({0x41}), {0x03, 0x00}}),
         0,
         beside_reply(item),
         {{0x41}},
         {'$', 0x03, 0x05, 0x07},
         {0x03, 0x00},
         0,
         4},
        {"a frame in progress behind the reply waits for its end",
         cat({{'$', 0x03, 0x05, 0x07}, {0x03, 0x00, 0x03, 0x41}}),
         0,
         beside_reply(item),
         {},
         {'$', 0x03, 0x05, 0x07},
         {0x03, 0x00, 0x03, 0x41},
         0,
         4},
        {"frames in front of the reply are cut",
         cat({frame({0x41}), {0xAA, '$', 0x03, 0x05, 0x07}}),
         0,
         beside_reply(item),
         {{0x41}},
         {0xAA, '$', 0x03, 0x05, 0x07},
         {},
         0,
         5},
        {"a frame whose data holds the reply's lead is a frame, and the reply is looked for behind it",
         cat({frame({0xAA, '$', 0x03}), {0xBB, '$', 0x03, 0x05, 0x07}}),
         0,
         beside_reply(item),
         {{0xAA, '$', 0x03}},
         {0xBB, '$', 0x03, 0x05, 0x07},
         {},
         0,
         5},
        {"a frame in progress in front of a reply's lead waits, and the reply with it",
         cat({{0x03, 0x00, 0x09, 0xAA}, {'$', 0x03, 0x05, 0x07}}),
         0,
         beside_reply(item),
         {},
         {},
         cat({{0x03, 0x00, 0x09, 0xAA}, {'$', 0x03, 0x05, 0x07}}),
         0,
         0},
        {"a frame whose last byte may begin the reply's lead waits for its end",
         {0x03, 0x00, 0x04, 0x41, 0x42, '$'},
         0,
         beside_reply(dollar),
         {},
         {},
         {0x03, 0x00, 0x04, 0x41, 0x42, '$'},
         0,
         0},
        {"behind a reply of unknown length nothing is told",
         cat({{'$', 0x41}, frame({0x42})}),
         0,
         beside_reply(quiet),
         {},
         cat({{'$', 0x41}, frame({0x42})}),
         {},
         0,
         0},
        {"a reply whose length has not come yet stops the cut",
         cat({frame({0x41}), {'$', 0x03}}),
         0,
         beside_reply(item),
         {{0x41}},
         {'$', 0x03},
         {},
         0,
         0},
        {"a reply that must begin with the first byte and does not",
         cat({{0x25}, frame({0x41})}),
         0,
         beside_reply(fixed_first),
         {},
         cat({{0x25}, frame({0x41})}),
         {},
         0,
         0},
        {"a reply that begins with the first byte",
         cat({{0x24, 0x10, 0x40, 0x04}, frame({0x41})}),
         0,
         beside_reply(fixed_first),
         {{0x41}},
         {0x24, 0x10, 0x40, 0x04},
         {},
         0,
         4},
        {"a frame made of the reply's bytes is a frame",
         cat({frame({'$', 0x41, 0x42})}),
         0,
         beside_reply(dollar),
         {{'$', 0x41, 0x42}},
         {},
         {},
         0,
         0},

        // A bulk transfer, and direct mode.
        {"a bulk transfer gets every byte",
         cat({frame({0x41}), frame({0x42})}),
         0,
         bulk(false),
         {},
         cat({frame({0x41}), frame({0x42})}),
         {},
         0,
         0},
        {"before its reply begins only the frames in front of it go",
         cat({frame({0x41}), frame({0x42}), {0x24}, frame({0x43})}),
         0,
         bulk(true),
         {{0x41}, {0x42}},
         cat({{0x24}, frame({0x43})}),
         {},
         0,
         0},
        {"bytes judged before keep even the front frames",
         cat({{0x24}, frame({0x41})}),
         1,
         bulk(true),
         {},
         cat({{0x24}, frame({0x41})}),
         {},
         0,
         1},
    };
    for (const CutCase &c : cases) {
        for (size_t split : splits_of(c.bytes.size())) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            Outcome o = cut(c.bytes, split, c.kept, c.rules);
            const Applied &a = o.applied;
            ASSERT_EQ(a.fault, "");
            ASSERT_LE(o.out.publish, static_cast<int>(a.rest.size()));
            EXPECT_EQ(a.frames, c.frames);
            EXPECT_EQ(Bytes(a.rest.begin(), a.rest.begin() + o.out.publish), c.published);
            EXPECT_EQ(Bytes(a.rest.begin() + o.out.publish, a.rest.end()), c.held);
            EXPECT_EQ(o.out.dropped, c.dropped);
            EXPECT_EQ(a.dropped, c.dropped);
            EXPECT_EQ(o.out.frames, static_cast<int>(c.frames.size()));
            EXPECT_EQ(o.out.kept, c.kept_after);
            EXPECT_LE(o.out.kept, o.out.publish);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// The offsets of the visits: where the frame lies in the bytes as the steps
// before left them, and where it lay in the bytes as given.
TEST(FrameCutter, VisitsComeInTheOrderOfTheBytesWithBothOffsets)
{
    const Bytes bytes = cat({{0xAA}, frame({0x41}), {0xBB}, frame({0x42}), frame({0x43})});
    struct Case {
        const char *name;
        CutRules rules;
        std::vector<int> offsets, originals;
        int dropped;
    } cases[] = {
        {"kept for a reader", link_read(), {1, 2, 2}, {1, 6, 10}, 0},
        {"dropped", link_free(), {0, 0, 0}, {1, 6, 10}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = cut(bytes, bytes.size(), 0, c.rules);
        EXPECT_EQ(o.applied.fault, "");
        EXPECT_EQ(o.applied.offsets, c.offsets);
        EXPECT_EQ(o.applied.originals, c.originals);
        EXPECT_EQ(o.applied.dropped, c.dropped);
    }
}

// A stream cut again after every block it grows by, with what the cut
// judged carried to the next, as the receive path does; where the line
// pauses, the cut runs once more with the bytes stored so far stale, as the
// idle link's reader does. The frames come out whole and once, however the
// stream is cut into blocks, and a header that lied is gone after the pause.
TEST(FrameCutter, AStreamCutBlockByBlockGivesEveryFrameOnce)
{
    struct Segment {
        Bytes bytes;
        bool pause_after;
    };
    const std::vector<Segment> stream{
        {frame({0x41, 0x42, 0x43}), false},
        {{0xAA}, false},
        {frame({0x44}), false},
        {{0x03, 0xFF, 0xFF}, true},
        {frame({0x45}), false},
        {{0x03, 0x00, 0x09, 0x58}, true},
        {frame({0x46, 0x47}), false},
        {frame({0x03, 0x00, 0x01, 0x48}), false},
    };
    const std::vector<Bytes> frames{{0x41, 0x42, 0x43}, {0x44}, {0x45}, {0x46, 0x47}, {0x03, 0x00, 0x01, 0x48}};
    for (size_t block = 1; block <= 8; ++block) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        Bytes ring; // every stored byte not taken
        int kept = 0;
        int published = 0;
        std::vector<Bytes> got;
        auto step = [&](int stale_before) {
            CutRules rules = stale(link_free(), stale_before);
            Outcome o = cut(ring, ring.size(), kept, rules);
            ASSERT_EQ(o.applied.fault, "");
            got.insert(got.end(), o.applied.frames.begin(), o.applied.frames.end());
            ring = o.applied.rest;
            kept = o.out.kept;
            published = o.out.publish;
        };
        for (const Segment &segment : stream) {
            const Bytes &bytes = segment.bytes;
            for (size_t at = 0; at < bytes.size(); at += block) {
                size_t end = at + block < bytes.size() ? at + block : bytes.size();
                ring.insert(ring.end(), bytes.begin() + at, bytes.begin() + end);
                step(0);
            }
            if (segment.pause_after)
                step(static_cast<int>(ring.size()));
        }
        EXPECT_EQ(got, frames);
        EXPECT_EQ(published, 0);
        EXPECT_EQ(ring, Bytes()) << "junk stayed";
    }
}

} // namespace
