// Placeholder until this part is written.
#include "transport/hid_backend.h"

int hidb_enumerate(uint16_t, uint16_t, HidBackendInfo *, int) { return 0; }
HidBackendDevice *hidb_open_path(const char *) { return nullptr; }
int hidb_set_nonblocking(HidBackendDevice *, int) { return -1; }
int hidb_read_timeout(HidBackendDevice *, unsigned char *, size_t, int) { return -1; }
int hidb_write(HidBackendDevice *, const unsigned char *, size_t) { return -1; }
void hidb_close(HidBackendDevice *) {}
