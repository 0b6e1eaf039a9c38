// The one table through which everything above the transport reaches the
// scanner: connect, close and write dispatch on the kind of link that is
// open (serial port or USB HID); the three reads are the receive ring's.
#include "transport/transport_ops.h"

#include <atomic>
#include <cstdio>

#include "config/config_record.h"
#include "log/log.h"
#include "transport/hid_link.h"
#include "transport/serial_link.h"
#include "transport/serial_port.h"

namespace {

constexpr int kHidPort = 1100;
constexpr int kKnownUsbSearch = -10;
constexpr int kPortNameSize = 32;

std::atomic<int32_t> s_kind{kTransportNone};
char s_port_name[kPortNameSize];

TransportOps s_ops = {OpenDev, CloseDev, WriteDev, ReadDev, ReadDevRaw, IsOffline};
std::atomic<const TransportOps *> s_current{nullptr};

} // namespace

int transport_kind() { return s_kind.load(); }
const char *transport_port_name() { return s_port_name; }

// The operations never change; the choice between the links happens inside.
TransportOps *GetTransportOps() { return &s_ops; }
void InstallTransportOps() { s_current.store(GetTransportOps()); }
void transport_set_current(const TransportOps *ops) { s_current.store(ops); }

int OpenDev(int *port, const char *name, int baud, ReceiveCallback callback)
{
    (void)name; // passed through by the callers; the link names itself
    SetReceiveCallback(callback);
    s_port_name[0] = 0;
    int result = 0;
    if (!port)
        return result;

    int number = *port;
    if (g_config.hidonly.load() == 1) {
        LogPrint(4, "hidonly connect\n");
        number = kHidPort;
    }
    if (number == kHidPort || (number < 0 && number != kKnownUsbSearch)) {
        if (isHidDeviceExist() == 1) {
            result = OpenHidDev(s_port_name);
            if (result == 1) {
                s_kind.store(kTransportHid);
                *port = kHidPort;
                return 1;
            }
        }
    }
    if (number >= kHidPort)
        return result;

    int found = number;
    if (number >= 0) {
        result = OpenComPort(number, baud);
    } else {
        result = FindAndOpenAsyn(number == kKnownUsbSearch ? -1 : number, &found);
    }
    if (result == 1) {
        std::snprintf(s_port_name, sizeof s_port_name, "com%d", found);
        *port = found;
        s_kind.store(kTransportSerial);
        return 1;
    }
    return result;
}

int CloseDev()
{
    s_port_name[0] = 0;
    if (s_kind.load() == kTransportSerial) {
        CloseComPort();
    } else {
        CloseHidDev();
    }
    s_kind.store(kTransportNone);
    ResetRing();
    SetReceiveCallback(nullptr);
    return 1;
}

int WriteDev(const unsigned char *bytes, int count)
{
    int kind = s_kind.load();
    if (kind < 0)
        return -1;
    if (kind == kTransportSerial)
        return g_serial_port.WritePort(bytes, count);
    return WriteHidPort(bytes, count);
}

int transport_open(int *port, const char *name, int baud, ReceiveCallback callback)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->OpenDev ? ops->OpenDev(port, name, baud, callback) : 0;
}

int transport_close()
{
    const TransportOps *ops = s_current.load();
    return ops && ops->CloseDev ? ops->CloseDev() : 0;
}

int transport_write(const unsigned char *bytes, int count)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->WriteDev ? ops->WriteDev(bytes, count) : 0;
}

int transport_read(unsigned char *buffer, int count, int timeout_ms)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->ReadDev ? ops->ReadDev(buffer, count, timeout_ms) : 0;
}

int transport_read_raw(unsigned char *buffer, int count)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->ReadDevRaw ? ops->ReadDevRaw(buffer, count) : 0;
}

int transport_offline()
{
    const TransportOps *ops = s_current.load();
    return ops && ops->IsOffline ? ops->IsOffline() : 0;
}

int IsDevicePresent()
{
    if (isUsbDeviceExist(nullptr, nullptr, -1) == 1)
        return 1;
    if (isHidDeviceExist() == 1)
        return 1;
    return 0;
}
