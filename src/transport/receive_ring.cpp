// Placeholder until this part is written.
#include "transport/receive_ring.h"

const unsigned char OfflineMarker[4] = {0x44, 0x02, 0x44, 0x00};
void PushReceived(const unsigned char *, int) {}
void ResetRing() {}
void SetReceiveCallback(ReceiveCallback) {}
int ReadDev(unsigned char *, int, int) { return 0; }
int ReadDevRaw(unsigned char *, int) { return 0; }
int IsOffline() { return 0; }
int ReadRing(unsigned char *, int, int) { return 0; }
int ReadRingNow(unsigned char *, int) { return 0; }
DecodeFrame TakeDecodeFrame() { return DecodeFrame{0, 0}; }
const unsigned char *ring_scratch() { return nullptr; }
int ring_unread() { return 0; }
void ring_positions(int *w, int *r) { *w = 0; *r = 0; }
void ring_set_positions(int, int) {}
