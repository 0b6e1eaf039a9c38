// The reply reader: the timed reads of the receive ring. It owns the reads'
// deadlines and the reply shape an exchange posts: with a shape posted, a
// read ends as soon as the reply is complete and takes nothing behind it;
// bytes in front of a reply that is looked for anywhere go to the decode
// path in direct mode and are dropped in hand-off mode.
//
// One reader at a time (the holder of the link's ExchangeMutex, or the
// serial probe before the mutex exists).
#pragma once

#include "support/status.h"
#include "transport/receive_ring.h"

// Posts what the next reads expect of their reply (null: nothing). The
// exchange that holds the link posts it before it writes its request and
// takes it back after its read. Never blocks beyond the ring's take lock.
void ExpectReply(ReceiveRing *ring, const ReplyShape *shape);

// A reply to a request, or decoded data: up to timeout_ms for the first byte
// (in kRingStepMs attempts, at least one), then until count bytes are in,
// the posted reply is complete, or 10 ms pass without a byte (100 ms more
// while a posted reply has not begun; a reply looked for among other bytes
// must begin within the first-byte wait while they keep coming). kOk with
// *got the bytes read (1..count); kTimeout nothing came (*got 0); kReadError
// the link is offline.
Status ReadDev(ReceiveRing *ring, unsigned char *buffer, int count, int timeout_ms, int *got);

// Decoded data of direct mode, read by the holder of the link for itself: as
// ReadDev, but the read also ends as soon as an exchange waits for the link,
// and, with an end shape (kTerminated: a barcode's suffix), as soon as the
// suffix came (what follows it stays for the next piece).
Status ReadDecodePiece(ReceiveRing *ring, unsigned char *buffer, int count, int timeout_ms, const ReplyShape *end,
                       int *got);

// The long reply of a bulk transfer: about 4.5 s for the first byte, then
// until count bytes or the posted head's size are in, 0.6 s pass without a
// byte, or the reply's floor-rate deadline. A posted reply looked for among
// other bytes must begin within those 4.5 s (what lies in front of it goes
// aside); when bytes came but it did not, they are decoded data in direct
// mode (the read gives kIllegalReply) and taken as the reply in hand-off
// mode, for the caller to judge. Otherwise results as ReadDev.
Status ReadDevRaw(ReceiveRing *ring, unsigned char *buffer, int count, int *got);

// A reply of one byte among decoded data (the end of a firmware download):
// the bytes are taken in bursts that end when the line has been quiet for
// kLoneGapMinUs or four byte times of the line, whichever is longer; a burst
// of one byte is the reply, a longer one is decoded data (handed aside). Up to timeout_ms for a burst to begin; one that
// began goes on to its end. Results as ReadDev.
Status ReadDevAlone(ReceiveRing *ring, unsigned char *byte, int timeout_ms, int *got);

// Before a request goes out: whatever is unread came before it and is no
// part of its reply. It goes to the decode path in direct mode; in hand-off
// mode what the frame cut judged no frame is dropped (with a level-1 line),
// and a frame in progress stays to be cut once complete. The holder of the
// link calls it.
void set_aside_unread(ReceiveRing *ring);

// The timed taking primitive: up to wait_ms for the first byte (with none,
// a few quick looks), then until count bytes are in or the gap after the
// last one exceeds wait_ms. The bytes taken (0..count), or kTakeOffline.
int ReadRing(ReceiveRing *ring, unsigned char *buffer, int count, int wait_ms);
// Takes up to count bytes without waiting; as take_now.
int ReadRingNow(ReceiveRing *ring, unsigned char *buffer, int count);

// Tests: the miss statistics of the reads (taking calls that ended without
// data, and the time they waited).
void ring_miss_stats(const ReceiveRing *ring, int *count, int *time_ms);
