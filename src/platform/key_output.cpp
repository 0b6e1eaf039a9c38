// Placeholder until this part is written.
#include "platform/platform.h"
int plat_keys_available() { return 0; }
void plat_key_event(uint8_t, uint8_t, uint32_t) {}
unsigned plat_map_virtual_key(unsigned) { return 0; }
