// The frame cutter.
//
// The cut walks the bytes once. `off` is where it looks, counted in the bytes
// as its steps leave them; every step so far removed bytes at or in front of
// `off` (a frame at `off`, or bytes at the front), so a byte at or behind
// `off` is the given byte `removed` places further on.
#include "transport/frame_cutter.h"

namespace {

struct Walk {
    const RingView &bytes;
    const CutVisitor &visitor;
    int removed = 0;
    int n = 0; // bytes as the steps leave them

    unsigned char at(int v) const { return bytes.at(v + removed); }

    // The data length of a header at off; 0 when the bytes there cannot
    // begin a frame (or the length has not come yet: see the caller).
    int header_length(int off) const
    {
        if (at(off) != 0x03 || off + 2 >= n)
            return 0;
        int length = at(off + 1) << 8 | at(off + 2);
        return length <= kMaxFrameData ? length : 0;
    }

    // Where the reply lies among the bytes from off on (its start counted
    // as the other offsets are).
    ReplyPlace locate_from(int off, const ReplyShape &shape) const
    {
        ReplyPlace p = locate_reply(shape, ring_view_skip(bytes, removed + off));
        if (p.start >= 0)
            p.start += off;
        return p;
    }

    void cut(int off, int length, CutOutcome *out)
    {
        if (visitor.frame)
            visitor.frame(visitor.ctx, off, off + removed, length);
        removed += 3 + length;
        n -= 3 + length;
        ++out->frames;
    }

    void drop_front(int count, CutOutcome *out)
    {
        if (visitor.drop)
            visitor.drop(visitor.ctx, count);
        removed += count;
        n -= count;
        out->dropped += count;
    }
};

// The complete frames that stand at the front. Bytes judged before stay as
// they were: a frame must not be made of bytes that a cut behind them
// brought together.
void cut_front(Walk *w, int kept, CutOutcome *out)
{
    if (kept > 0)
        return;
    for (;;) {
        int length = w->header_length(0);
        if (length == 0 || 3 + length > w->n)
            return;
        w->cut(0, length, out);
    }
}

} // namespace

CutOutcome cut_frames(const RingView &bytes, int kept, const CutRules &rules, const CutVisitor &visitor)
{
    CutOutcome out;
    Walk w{bytes, visitor};
    w.n = bytes.count;
    if (!rules.cut) {
        if (rules.front_only)
            cut_front(&w, kept, &out);
        out.publish = w.n;
        out.kept = kept;
        return out;
    }
    int off = kept > w.n ? w.n : kept;
    if (rules.drop && off > 0) {
        // Kept while somebody read; nobody wants them now.
        w.drop_front(off, &out);
        off = 0;
    }
    ReplyPlace reply;
    if (rules.shape)
        reply = locate_reply(rules.expect, ring_view_skip(bytes, w.removed));
    int publish = -1; // behind the last stored byte
    while (off < w.n) {
        if (reply.start >= 0 && off >= reply.start) {
            // The reply's own bytes never begin a frame; behind a reply of
            // unknown length nothing can be told yet.
            if (reply.length <= 0)
                break;
            if (off - reply.start < reply.length) {
                off = reply.length < w.n - reply.start ? reply.start + reply.length : w.n;
                continue;
            }
        }
        if (w.at(off) == 0x03 && off + 2 >= w.n && off + w.removed >= rules.stale_before) {
            // A header whose length has not come yet.
            if (rules.hold_back)
                publish = off;
            out.in_progress = true;
            break;
        }
        int length = w.header_length(off);
        // A frame that was still in progress when its bytes stopped coming
        // is none, whatever came after the pause.
        if (length > 0 && off + w.removed < rules.stale_before && off + w.removed + 3 + length > rules.stale_before)
            length = 0;
        if (length > 0) {
            const int end = off + 3 + length;
            if (end <= w.n) {
                // A complete frame: the header at the front is the frame's,
                // whatever its data holds (neither a frame nor a reply is
                // looked for inside another).
                const bool lead_inside = reply.start >= off && reply.start < end;
                w.cut(off, length, &out);
                if (lead_inside)
                    reply = w.locate_from(off, rules.expect);
                else if (reply.start > off)
                    reply.start -= 3 + length;
                continue;
            }
            // Its end may still come: a frame in progress, in front of any
            // reply.
            if (rules.hold_back)
                publish = off;
            out.in_progress = true;
            break;
        }
        // Not the beginning of a frame.
        if (rules.drop && off == 0) {
            w.drop_front(1, &out);
            if (reply.start > 0)
                --reply.start;
            continue;
        }
        ++off;
    }
    if (publish < 0)
        publish = w.n;
    out.publish = publish;
    out.kept = off < publish ? off : publish;
    return out;
}
