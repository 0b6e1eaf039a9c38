// Placeholder until this part is written.
#include "workers/decode_reader.h"

DecodeSlot g_decode_slot;
std::atomic<int32_t> g_output_mode{-1};
int s_read_decode_thread(void *) { return 0; }
int decode_handoff_put(const unsigned char *, int) { return 0; }
void decode_handoff_clear() {}
int read_decode_slot(int, unsigned char *, unsigned int, unsigned int *) { return 0; }
