// Every received byte passes through the receive ring: one producer (the
// link's reader thread, through PushReceived), one reader at a time.
#pragma once

#include <cstdint>

#include "transport/reply_shape.h"

constexpr int kRingSize = 480000;         // unread bytes the ring holds
constexpr int kRingLastIndex = kRingSize; // positions run 0..kRingLastIndex
// A decode frame with its 3-byte header is at most this long; a header that
// claims more does not begin a frame.
constexpr int kFrameScanWindow = 4096;
constexpr int kMaxFrameData = kFrameScanWindow - 3;

// The loss signal a reader thread sends; never stored.
extern const unsigned char OfflineMarker[4];

typedef int (*ReceiveCallback)(const unsigned char *data, int length);

// What the receive entry asks of the link before it cuts decode frames out of
// the ring. The open installs it (as the connect installs the receive
// callback); without one the link counts as free and no bulk transfer runs.
struct LinkGuard {
    // Never blocks: 1 the link is held now for the cut (or there is nothing
    // to hold), 0 another thread holds it.
    int (*try_hold)();
    // Ends what try_hold took.
    int (*release)();
    // 1 while a bulk transfer holds the link: it wants every byte as it came.
    int (*bulk_active)();
    // 1 while the link's lock exists. Before it does (the probe of an open)
    // a reader may read at any time, so try_hold proves nothing; none: 0.
    int (*exists)();
};
void SetLinkGuard(const LinkGuard *guard);

void PushReceived(const unsigned char *bytes, int count);
void ResetRing();
void SetReceiveCallback(ReceiveCallback callback);

// Posts what the next reads expect of their reply (none: nothing). The
// exchange that holds the link posts it before it writes its request and
// takes it back after its read.
int ExpectReply(const ReplyShape *shape);

// Bytes read (1..count), 0 nothing in time, -3 offline. With a reply shape
// posted, the read ends as soon as the reply is complete and takes nothing
// behind it; bytes in front of a reply that is looked for anywhere go to the
// decode callback in direct mode and are dropped in hand-off mode. Such a
// reply must begin within the first-byte wait while other bytes keep coming.
int ReadDev(unsigned char *buffer, int count, int timeout_ms);
// The long reply of a bulk transfer. With a sized-head shape posted it ends
// when the head's count is in, and by a deadline at the floor rate.
int ReadDevRaw(unsigned char *buffer, int count);
int IsOffline();

// Waiting for received bytes without reading them (the decode reader between
// its reads). The ticket is taken before the caller looks at what it waits
// for; WaitReceived then sleeps until something happened since: a received
// block, the offline marker, bytes handed to the decode path, a reset, or
// WakeReaders; or until ms pass (below 0: no limit; 0: no sleep). 1 when
// unread bytes are there afterwards, 0 when none.
int32_t ReceiveTicket();
int WaitReceived(int32_t ticket, int ms);
// Wakes whoever sleeps in WaitReceived (and the reads, which look again).
// Never blocks.
void WakeReaders();

int ReadRing(unsigned char *buffer, int count, int wait_ms);
int ReadRingNow(unsigned char *buffer, int count);

// Tests: unread byte count (what the readers can see), the bytes held back
// behind it (the start of a decode frame not yet complete), and positions.
int ring_unread();
int ring_held_back();
void ring_positions(int *write_pos, int *read_pos);
void ring_set_positions(int write_pos, int read_pos);
// Tests: the miss statistics of the reads (taking calls that ended without
// data, and the time they waited).
void ring_miss_stats(int *count, int *time_ms);
// Tests: bytes dropped so far as not a decode frame.
int ring_dropped();
// Tests: blocks PushReceived was handed since ring_blocks_clear (markers
// included); the sizes of the first ones go to sizes (up to room, at most 16).
int ring_blocks(int *sizes, int room);
void ring_blocks_clear();
// Tests: sets the block count (to see what happens at its largest value).
void ring_blocks_set(int count);
