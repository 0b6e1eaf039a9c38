// The ports a scanner can be opened on: the serial ports of the search and
// the known USB serial scanners, then the known HID scanners.
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/exports.h"
#include "log/log.h"
#include "transport/hid_backend.h"
#include "transport/hid_link.h"
#include "transport/serial_link.h"
#include "transport/transport.h"

namespace {

// More than any machine has; what a caller's room holds beyond is left empty.
constexpr int kSerialMax = 256;
constexpr int kHidMax = 64;

void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src); }

int list_ports(PortInfo *ports, int capacity)
{
    if (capacity < 0)
        return PLXM_PARAM_INVALID;
    if (ports == nullptr && capacity > 0)
        return PLXM_PARAM_POINT_NULL;

    int count = 0;
    int serial_room = capacity < kSerialMax ? capacity : kSerialMax;
    std::vector<SerialPortEntry> serial(size_t(serial_room > 0 ? serial_room : 1));
    int n = DescribeSerialPorts(serial.data(), serial_room);
    for (int i = 0; i < n; i++, count++) {
        if (count >= capacity || i >= serial_room)
            continue;
        const SerialPortEntry &e = serial[size_t(i)];
        PortInfo &p = ports[count];
        memset(&p, 0, sizeof p);
        p.port = e.com;
        p.known = e.known;
        p.vendor_id = e.vendor_id;
        p.product_id = e.product_id;
        copy_text(p.path, sizeof p.path, e.path);
        copy_text(p.serial, sizeof p.serial, e.serial);
        copy_text(p.product, sizeof p.product, e.product);
    }

    int room = capacity - count > 0 ? capacity - count : 0;
    if (room > kHidMax)
        room = kHidMax;
    std::vector<HidBackendInfo> hid(size_t(room > 0 ? room : 1));
    int h = ListHidScanners(hid.data(), room);
    for (int i = 0; i < h; i++, count++) {
        if (count >= capacity || i >= room)
            continue;
        const HidBackendInfo &d = hid[size_t(i)];
        PortInfo &p = ports[count];
        memset(&p, 0, sizeof p);
        p.port = port_number_hid();
        p.known = 1;
        p.vendor_id = d.vendor;
        p.product_id = d.product;
        copy_text(p.path, sizeof p.path, d.path);
    }
    return count;
}

} // namespace

extern "C" {

PLXM_API int PLXM_CALL PLXM_ListPorts(PortInfo *ports, int capacity)
{
    ApiCall call(default_link(), "PLXM_ListPorts");
    if (!call.ok())
        return 0;
    int result = list_ports(ports, capacity);
    // A count is no result code: the exit line shows it as it is.
    if (result >= 0)
        LogPrint(3, " }}} %d\n", result);
    else
        api_exit_line("PLXM_ListPorts", result);
    return result;
}

} // extern "C"
