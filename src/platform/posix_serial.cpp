// Placeholder until this part is written.
#include "platform/platform.h"
// Serial calls that touch no device: every open fails with -1, so no caller gets a handle to use.
int plat_serial_open(const char *, uint32_t, int, int, int) { return -1; }
int plat_serial_queued(int) { return -1; }
int plat_serial_read(int, void *, int, int, int) { return -1; }
int plat_serial_write(int, const void *, int, int) { return -1; }
void plat_serial_purge(int) {}
int plat_serial_alive(int) { return 0; }
// Any number is accepted, even the -1 of a failed open.
int plat_serial_close(int) { return 0; }
