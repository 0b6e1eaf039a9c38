// The frame cutter: which decode frames (0x03, 16-bit big-endian length,
// data) to cut out of the received bytes, which bytes to drop as no frame,
// and how far the readers may take. Pure: bytes and rules in; cuts, drops
// and the publish point out.
//
// What comes first decides: a 0x03 with a length above 0 begins a frame of
// that length, whatever its data holds; the lead of an expected reply begins
// the reply, whose bytes are its own. A frame still in progress is held back
// until its last byte came, unless the line stopped bringing its bytes for
// longer than a scanner pauses inside a frame. It runs on the receive path
// for every block (and after a bulk reply is complete), under the ring's
// take lock; the tests and the fuzzer run it from tables.
#pragma once

#include "transport/reply_shape.h"
#include "transport/ring_storage.h"

// A decode frame carries 1 to 65535 data bytes behind its 3-byte header.
constexpr int kMaxFrameData = 0xFFFF;

struct CutRules {
    bool cut = true;         // frames are cut (else only published)
    bool front_only = false; // a bulk reply not begun yet: only frames in front of it
    bool drop = false;       // nobody reads: what cannot begin a frame goes
    bool hold_back = false;  // the beginning of an incomplete frame stays unpublished
    bool shape = false;      // the expected reply's bytes are never cut
    ReplyShape expect;
    // The bytes in front of this offset (of the bytes as given) came before
    // the line paused for longer than a scanner pauses inside a frame
    // (kFrameStaleMs): a frame that began there and had not ended there is
    // none, whatever came after the pause.
    int stale_before = 0;
};

// What the cutter tells as it goes, in the order of the bytes. Offsets count
// in the bytes as the steps before have left them (a cut frame is gone from
// them; the bytes in front of it close up behind it).
struct CutVisitor {
    // A complete frame whose header is at `offset` (at `original` of the
    // bytes as given), with `length` data bytes.
    void (*frame)(void *ctx, int offset, int original, int length) = nullptr;
    // count bytes dropped from the front.
    void (*drop)(void *ctx, int count) = nullptr;
    void *ctx = nullptr;
};

struct CutOutcome {
    int publish = 0; // bytes from the front, as the steps leave them, the readers may take
    int kept = 0;    // front bytes judged to stay: the next cut looks behind them
    int dropped = 0; // bytes dropped in all
    int frames = 0;  // frames cut
    // The cut stopped at a frame still in progress (held back or not): a
    // later look, once its bytes stopped coming, may find it none.
    bool in_progress = false;
};

// The cut of bytes (every stored byte not yet read), of which the first kept
// were judged before.
CutOutcome cut_frames(const RingView &bytes, int kept, const CutRules &rules, const CutVisitor &visitor);
