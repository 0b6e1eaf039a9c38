// The HID device calls over hidapi (hidraw backend). Linked into the shared
// library only; the tests link a scripted stand-in instead.
#include <hidapi.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "transport/hid_backend.h"

namespace {

// 0 not tried, 1 being tried, 2 ready, 3 failed. A plain word rather than
// std::call_once, which the Windows runtime builds on its threads library
// and its emulated thread-locals, leaving a record behind on every calling
// thread at the unload of the DLL.
std::atomic<int> s_init{0};

// hidapi is initialised once per process; when that fails every enumeration
// is empty and nothing opens. A second caller waits for the first.
bool hid_ready()
{
    int state = s_init.load();
    while (state < 2) {
        int untried = 0;
        if (s_init.compare_exchange_strong(untried, 1))
            s_init.store(hid_init() == 0 ? 2 : 3);
        else
            plat_sleep_ms(1);
        state = s_init.load();
    }
    return state == 2;
}

hid_device *as_hid(HidBackendDevice *dev) { return reinterpret_cast<hid_device *>(dev); }

} // namespace

int hidb_enumerate(uint16_t vendor, uint16_t product, HidBackendInfo *out, int room)
{
    if (!hid_ready())
        return 0;
    hid_device_info *list = hid_enumerate(vendor, product);
    int n = 0;
    for (hid_device_info *d = list; d; d = d->next) {
        // A zero id would match every device; only the exact identity counts.
        if (d->vendor_id != vendor || d->product_id != product)
            continue;
        if (out && n < room) {
            std::memset(&out[n], 0, sizeof out[n]);
            if (d->path)
                std::strncpy(out[n].path, d->path, sizeof out[n].path - 1);
            out[n].vendor = d->vendor_id;
            out[n].product = d->product_id;
        }
        ++n;
        if (n >= room)
            break;
    }
    hid_free_enumeration(list);
    return n;
}

HidBackendDevice *hidb_open_path(const char *path)
{
    if (!path || !hid_ready())
        return nullptr;
    return reinterpret_cast<HidBackendDevice *>(hid_open_path(path));
}

void hidb_open_error(char *out, size_t cap)
{
    if (out == nullptr || cap == 0)
        return;
    out[0] = 0;
    // hidapi keeps the reason of its last failed call without a device.
    const wchar_t *text = hid_ready() ? hid_error(nullptr) : L"HID support could not be started";
    if (text == nullptr)
        return;
    size_t n = 0;
    for (; text[n] != 0 && n + 1 < cap; n++)
        out[n] = text[n] > 0 && text[n] < 0x80 ? (char)text[n] : '?';
    out[n] = 0;
}

int hidb_set_nonblocking(HidBackendDevice *dev, int nonblock)
{
    if (!dev)
        return -1;
    return hid_set_nonblocking(as_hid(dev), nonblock);
}

// hid_read_timeout waits for a report on the hidraw backend, but other
// backends answer at once while the device is in non-blocking mode; keep
// asking, with short sleeps, until a report comes or the time is up.
int hidb_read_timeout(HidBackendDevice *dev, unsigned char *buf, size_t len, int ms)
{
    if (!dev || !buf)
        return -1;
    const int64_t deadline = plat_monotonic_ms() + (ms > 0 ? ms : 0);
    for (;;) {
        int64_t left = deadline - plat_monotonic_ms();
        if (left < 0)
            left = 0;
        int r = hid_read_timeout(as_hid(dev), buf, len, static_cast<int>(left));
        if (r != 0)
            return r < 0 ? -1 : r;
        left = deadline - plat_monotonic_ms();
        if (left <= 0)
            return 0;
        plat_sleep_ms(left < 2 ? static_cast<int>(left) : 2);
    }
}

int hidb_write(HidBackendDevice *dev, const unsigned char *data, size_t len)
{
    if (!dev || !data)
        return -1;
    int r = hid_write(as_hid(dev), data, len);
    return r < 0 ? -1 : r;
}

void hidb_close(HidBackendDevice *dev)
{
    if (dev)
        hid_close(as_hid(dev));
}
