// The hidapi calls the HID link uses. The library links the implementation
// over the real hidapi; tests link a scripted stand-in instead.
#pragma once

#include <cstddef>
#include <cstdint>

struct HidBackendDevice; // an open device
struct HidBackendInfo {
    char path[256];
    uint16_t vendor;
    uint16_t product;
};

// Fills up to room entries with the present devices of vendor:product;
// returns how many (0 none, also when HID support cannot be loaded).
int hidb_enumerate(uint16_t vendor, uint16_t product, HidBackendInfo *out, int room);
HidBackendDevice *hidb_open_path(const char *path);
// Why the calling thread's last failed hidb_open_path failed, in words
// ("Permission denied"); "" when the backend cannot tell.
void hidb_open_error(char *out, size_t cap);
int hidb_set_nonblocking(HidBackendDevice *dev, int nonblock);
// Bytes read, 0 nothing within ms, -1 error (device gone).
int hidb_read_timeout(HidBackendDevice *dev, unsigned char *buf, size_t len, int ms);
// Bytes written, -1 error.
int hidb_write(HidBackendDevice *dev, const unsigned char *data, size_t len);
void hidb_close(HidBackendDevice *dev);
