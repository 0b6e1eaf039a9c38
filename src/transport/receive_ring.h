// Every received byte passes through the receive ring: one producer (the
// link's reader thread, through PushReceived), one reader at a time.
#pragma once

#include <cstdint>

constexpr int kRingSize = 480000;         // unread bytes the ring holds
constexpr int kRingLastIndex = kRingSize; // positions run 0..kRingLastIndex
constexpr int kFrameScanWindow = 4096;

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
};
void SetLinkGuard(const LinkGuard *guard);

void PushReceived(const unsigned char *bytes, int count);
void ResetRing();
void SetReceiveCallback(ReceiveCallback callback);

// Bytes read (1..count), 0 nothing in time, -3 offline.
int ReadDev(unsigned char *buffer, int count, int timeout_ms);
int ReadDevRaw(unsigned char *buffer, int count);
int IsOffline();

int ReadRing(unsigned char *buffer, int count, int wait_ms);
int ReadRingNow(unsigned char *buffer, int count);

struct DecodeFrame {
    int length;      // 0: none
    int data_offset; // into the scratch buffer
};
// Cuts the first complete decode frame out of the unread bytes.
DecodeFrame TakeDecodeFrame();
const unsigned char *ring_scratch();

// Tests: unread byte count, and positions.
int ring_unread();
void ring_positions(int *write_pos, int *read_pos);
void ring_set_positions(int write_pos, int read_pos);
// Tests: the miss statistics of the reads (taking calls that ended without
// data, and the time they waited).
void ring_miss_stats(int *count, int *time_ms);
// Tests: blocks PushReceived was handed since ring_blocks_clear (markers
// included); the sizes of the first ones go to sizes (up to room, at most 16).
int ring_blocks(int *sizes, int room);
void ring_blocks_clear();
// Tests: sets the block count (to see what happens at its largest value).
void ring_blocks_set(int count);
