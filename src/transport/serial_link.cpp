// The serial link: opens a COM port and proves that a scanner answers on it,
// searches the ports when no number is given, runs the reader thread that
// moves received bytes into the receive ring and watches once a second that
// the device is still there, and closes it all again.
#include "transport/serial_link.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "platform/platform.h"
#include "support/link_tag.h"
#include "support/timers.h"
#include "support/timing.h"
#include "transport/receive_ring.h"
#include "transport/serial_port.h"
#include "transport/transport.h"

const ComDevice ComDeviceTable[kComDevices] = {{"Qorv", "0525", "A4A7", 115200}, {"Qorvdsp", "0416", "5011", 115200}};

namespace {

constexpr int kSearchBaud = 115200;
constexpr int kCandidates = 20;
constexpr int kReadBlock = 1024;
constexpr int kMaxMatchedDevices = 3;
const unsigned char kProbe[3] = {0x23, 0x10, 0x40};

void clear_match(SerialLink *link)
{
    link->matched_vendor.store(nullptr);
    link->matched_product.store(nullptr);
    link->current_com.store(-1);
}

void set_match(SerialLink *link, int port, const char *vendor, const char *product)
{
    link->matched_vendor.store(vendor);
    link->matched_product.store(product);
    link->current_com.store(static_cast<int8_t>(port & 0xFF));
}

// The claim key of COM<port>.
void com_key(int port, char *key, size_t cap) { snprintf(key, cap, "com%d", port); }

bool held_by_another(const SerialLink *link, int port)
{
    const PortClaims &c = link->host->claims;
    if (c.held == nullptr)
        return false;
    char key[24];
    com_key(port, key, sizeof key);
    return c.held(c.arg, link->host, key);
}

bool claim(SerialLink *link, int port)
{
    const PortClaims &c = link->host->claims;
    if (c.claim == nullptr)
        return true;
    char key[24];
    com_key(port, key, sizeof key);
    return c.claim(c.arg, link->host, key);
}

// A device of the row's identity. The ids are compared in the text form the
// row gives them, "0525" and "A4A7".
bool ids_match(const PlatPortDevice &dev, const char *vendor, const char *product)
{
    char v[8], p[8];
    snprintf(v, sizeof v, "%04X", dev.vendor_id);
    snprintf(p, sizeof p, "%04X", dev.product_id);
    return strcmp(v, vendor) == 0 && strcmp(p, product) == 0;
}

bool row_matches(const PlatPortDevice &dev, const ComDevice &row) { return ids_match(dev, row.vendor, row.product); }

void sort_ascending(int *list, int n)
{
    for (int i = 1; i < n; i++) {
        int v = list[i];
        int j = i - 1;
        while (j >= 0 && list[j] > v) {
            list[j + 1] = list[j];
            j--;
        }
        list[j + 1] = v;
    }
}

struct PortList {
    int *list;
    int room;
    int count;
};

int add_listed_port(int com, void *ctx)
{
    PortList *pl = static_cast<PortList *>(ctx);
    if (pl->count >= pl->room)
        return 0;
    pl->list[pl->count++] = com;
    return 1;
}

int probe_timeout_ms(const SerialLink *link)
{
    int64_t ovt = link->host->settings.checkovt;
    if (ovt < kProbeMinUnits)
        ovt = kProbeMinUnits;
    int64_t ms = ovt * kProbeUnitMs;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

} // namespace

SerialLink::SerialLink(Transport *link_host) : host(link_host) {}

Status OpenComPort(SerialLink *link, int port, int baud)
{
    Status result = CheckPortOpenAsyn(link, port, baud);
    clear_match(link);
    const char *vendor = nullptr;
    const char *product = nullptr;
    if (result == Status::kOk && FindKnownPort(port, &vendor, &product) == 1)
        set_match(link, port, vendor, product);
    return result;
}

Status CheckPortOpenAsyn(SerialLink *link, int port, int baud)
{
    LogPrint(2, "CheckPortOpenAsyn com %d baudrate %d\n", port, baud);
    // A port another link of this process holds is never opened (nor
    // probed, which would take its bytes).
    if (held_by_another(link, port)) {
        LogPrint(1, "Serial port COM%d is held by another scanner of this process\n", port);
        return Status::kNotOpen;
    }
    Status rc = OpenPortAsyn(link, port, baud);
    if (rc != Status::kOk) {
        if (rc != Status::kNotOpen)
            CloseComPort(link);
        LogPrint(2, "OpenPortAsyn fail %d\n", status_code(rc));
        return Status::kNotOpen;
    }
    if (!claim(link, port)) {
        LogPrint(1, "Serial port COM%d is held by another scanner of this process\n", port);
        CloseComPort(link);
        return Status::kNotOpen;
    }
    if (link->host->settings.commonport == 1)
        return Status::kOk;

    int sent = link->port.WritePort(kProbe, static_cast<int>(sizeof kProbe));
    if (sent <= 0) {
        LogPrint(2, "CheckPortOpen send err %d\n", sent);
        CloseComPort(link);
        return Status::kFail;
    }
    // The answer, 24 10 40 and a byte, is looked for among whatever else a
    // scanner sends meanwhile (its barcodes go to the decode path).
    const unsigned char lead[3] = {0x24, 0x10, 0x40};
    const ReplyShape shape = reply_led_by(lead, 3, ReplyLength::kFixed, 4);
    unsigned char answer[4] = {0, 0, 0, 0};
    int got = 0;
    ExpectReply(&link->host->ring, &shape);
    Status read = ReadDev(&link->host->ring, answer, 4, probe_timeout_ms(link), &got);
    ExpectReply(&link->host->ring, nullptr);
    int r = read == Status::kReadError ? status_code(read) : got;
    LogPrint(2, "CheckPortOpen read %d\n", r);
    if (r == 4 && answer[0] == 0x24 && answer[1] == 0x10 && answer[2] == 0x40) {
        LogPrint(2, "CheckPortOpen success port %d\n", port);
        return Status::kOk;
    }
    CloseComPort(link);
    return Status::kFail;
}

Status OpenPortAsyn(SerialLink *link, int port, int baud)
{
    // The device name the port object and its log lines use; room for any
    // int, so that a long number is never cut into another port's name.
    char name[24];
    snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    ResetRing(&link->host->ring);
    if (link->reader != nullptr)
        return Status::kNotOpen;

    if (link->port.OpenPort(name, static_cast<uint32_t>(baud), 8, 0, 0) != 1)
        return Status::kFail;
    // Ten bits a byte: start, eight data bits, stop.
    link->host->ring.byte_time_us.store(baud > 0 ? static_cast<int32_t>(10000000LL / baud) : 0);

    link->reader_stop.store(0);
    link->reader = plat_thread_start(ReadThread, link);
    if (link->reader == nullptr)
        LogPrint(1, "Create ReadThread thread error!\n");
    return Status::kOk;
}

void CloseComPort(SerialLink *link)
{
    link->port.ClosePort();
    link->reader_stop.store(1);
    plat_word_wake(&link->reader_stop);
    if (link->reader != nullptr)
        plat_thread_join(link->reader);
    link->reader = nullptr;
    ResetRing(&link->host->ring);
    clear_match(link);
    const PortClaims &c = link->host->claims;
    if (c.release != nullptr)
        c.release(c.arg, link->host);
    LogPrint(2, "Close serial port\n");
}

Status FindAndOpenAsyn(SerialLink *link, int mode, int *found)
{
    clear_match(link);
    LogPrint(2, "FindAndOpenAsyn\n");

    int candidates[kCandidates];
    int n = -1;
    for (int listing = 0; listing < kListings; listing++) {
        if (listing > 0)
            sleep_ms(kListingPauseMs);
        n = mode == -1 ? ListKnownPorts(candidates, kCandidates) : ListComPorts(candidates, kCandidates);
        if (n >= 0)
            break;
    }
    LogPrint(2, "Com num %d\n", n);
    if (n <= 0)
        return Status::kFail;

    int port = -1;
    bool opened = false;
    for (int i = 0; i < n && !opened; i++) {
        // The ports other links of this process hold are theirs.
        if (held_by_another(link, candidates[i])) {
            LogPrint(2, "CheckPortOpenAsyn %d held by another scanner\n", candidates[i]);
            continue;
        }
        Status r = CheckPortOpenAsyn(link, candidates[i], kSearchBaud);
        LogPrint(2, "CheckPortOpenAsyn %d = %d\n", candidates[i], r == Status::kOk ? 1 : status_code(r));
        if (r == Status::kOk) {
            port = candidates[i];
            opened = true;
        }
    }
    if (!opened)
        return Status::kFail; // every candidate failed and was closed again

    LogPrint(2, "FindAndOpenAsyn success port %d\n", port);
    const char *vendor = nullptr;
    const char *product = nullptr;
    FindKnownPort(port, &vendor, &product);
    set_match(link, port, vendor, product);
    if (found != nullptr)
        *found = port;
    return Status::kOk;
}

int ListComPorts(int *list, int room)
{
    PortList pl{list, list != nullptr && room > 0 ? room : 0, 0};
    if (plat_list_serial_ports(add_listed_port, &pl) < 0)
        return -1;
    sort_ascending(list, pl.count);
    return pl.count;
}

int ListKnownPorts(int *list, int room)
{
    if (list == nullptr)
        room = 0;
    int stored = 0;
    int matched = 0;
    bool ended = true; // the enumeration ran to its end (or failed at its start)
    PlatPortDevice dev;
    for (int index = 0;; index++) {
        if (plat_port_device(index, &dev) != 1)
            break;
        for (const ComDevice &row : ComDeviceTable) {
            if (!row_matches(dev, row) || dev.has_name != 1)
                continue;
            if (dev.com >= 0 && stored < room)
                list[stored++] = dev.com;
            matched++;
            break;
        }
        if (matched > kMaxMatchedDevices) {
            ended = false;
            break;
        }
    }
    if (ended && stored == 0)
        return -1;
    sort_ascending(list, stored);
    return stored;
}

int FindKnownPort(int port, const char **vendor, const char **product)
{
    PlatPortDevice dev;
    for (int index = 0; plat_port_device(index, &dev) == 1; index++) {
        for (const ComDevice &row : ComDeviceTable) {
            if (!row_matches(dev, row) || dev.has_name != 1)
                continue;
            if (dev.com >= 0 && dev.com == port) {
                if (vendor != nullptr)
                    *vendor = row.vendor;
                if (product != nullptr)
                    *product = row.product;
                return 1;
            }
        }
    }
    return 0;
}

int isUsbDeviceExist(const char *vendor, const char *product, int port)
{
    PlatPortDevice dev;
    for (int index = 0; plat_port_device(index, &dev) == 1; index++) {
        if (vendor == nullptr || product == nullptr) {
            for (const ComDevice &row : ComDeviceTable) {
                if (row_matches(dev, row))
                    return 1;
            }
            continue;
        }
        if (!ids_match(dev, vendor, product))
            continue;
        if (port < 0 || dev.has_name != 1)
            return 1;
        int com = dev.com >= 0 ? dev.com : 0;
        if (com == port)
            return 1;
    }
    return 0;
}

namespace {

constexpr int kListedPortsMax = 256;

void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src); }

} // namespace

int DescribeSerialPorts(SerialPortEntry *out, int room)
{
    if (out == nullptr)
        room = 0;
    int coms[kListedPortsMax];
    int n = ListComPorts(coms, kListedPortsMax);
    if (n < 0)
        n = 0;
    // Known devices the system's port list may not name (a Ports device is
    // listed by the fixed rule or its port directory entry).
    int known[kListedPortsMax];
    int k = ListKnownPorts(known, kListedPortsMax);
    for (int i = 0; i < k && n < kListedPortsMax; i++) {
        bool listed = false;
        for (int j = 0; j < n && !listed; j++)
            listed = coms[j] == known[i];
        if (!listed)
            coms[n++] = known[i];
    }
    sort_ascending(coms, n);

    int count = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0 && coms[i] == coms[i - 1])
            continue;
        if (count < room) {
            SerialPortEntry &e = out[count];
            memset(&e, 0, sizeof e);
            e.com = coms[i];
            if (plat_com_path(e.com, e.path, sizeof e.path) != 1)
                e.path[0] = 0;
            PlatPortDevice dev;
            for (int index = 0; plat_port_device(index, &dev) == 1; index++) {
                if (dev.com != e.com)
                    continue;
                e.vendor_id = dev.vendor_id;
                e.product_id = dev.product_id;
                copy_text(e.serial, sizeof e.serial, dev.serial);
                copy_text(e.product, sizeof e.product, dev.product);
                for (const ComDevice &row : ComDeviceTable)
                    if (row_matches(dev, row) && dev.has_name == 1)
                        e.known = 1;
                break;
            }
        }
        count++;
    }
    return count;
}

int ReadThread(void *serial_link)
{
    SerialLink *link = static_cast<SerialLink *>(serial_link);
    link_tag_enter(link->host->tag);
    link_tag_own(true);
    CPSerialPort *port = &link->port;
    ReceiveRing *ring = &link->host->ring;
    static_assert(kReadBlock == 1024, "the reader takes 1024 bytes at a time");
    unsigned char buffer[kReadBlock];
    Stopwatch watch;
    stopwatch_start(&watch);
    bool marker_sent = false;

    while (link->reader_stop.load() == 0) {
        if (port->IsOpen() && port->DeviceLost() == 0) {
            // Sleeps until bytes come (then takes what the line has), for
            // 1024 ms at most, or until the close cancels it.
            int n = port->ReadPort(buffer, kReadBlock);
            if (n != 0)
                PushReceived(ring, buffer, n);
            else
                ring_idle(ring);
        } else {
            // Nothing to read from (a lost device, or the port closing):
            // sleep until the stop or the next presence check.
            int left = kPresenceMs - stopwatch_ms(watch);
            plat_word_wait(&link->reader_stop, 0, left > 0 ? left : 0);
        }
        // A hang-up the port has seen (end of file, I/O error) is reported at
        // once: the dead node is then closed before the device can return, so
        // that a returning USB device gets its old node and COM number back.
        if (!marker_sent && port->DeviceLost() == 1) {
            LogPrint(4, "isUsbDeviceExist 0\n");
            PushReceived(ring, OfflineMarker, 4);
            marker_sent = true;
        }
        if (stopwatch_ms(watch) <= kPresenceMs)
            continue;
        stopwatch_start(&watch);

        // A port matched to a known USB device asks for that device (and its
        // COM number); any other port asks whether it is itself still there.
        // Either way a hang-up seen by the reads means the device is gone.
        const char *vendor = link->matched_vendor.load();
        const char *product = link->matched_product.load();
        bool gone;
        if (vendor != nullptr && product != nullptr) {
            gone = isUsbDeviceExist(vendor, product, link->current_com.load()) == 0 || port->DeviceLost() == 1;
        } else {
            // A port that its own link closed during the check (the close
            // shuts the port before it stops this thread) is no loss.
            gone = port->DeviceAlive() == 0 && port->IsOpen();
        }
        if (gone)
            LogPrint(4, "isUsbDeviceExist 0\n");
        bool write_failed = port->write_error.load() == 1;
        if (write_failed)
            LogPrint(4, "Serial write err\n");
        if ((gone || write_failed) && !marker_sent) {
            PushReceived(ring, OfflineMarker, 4);
            marker_sent = true;
        }
    }
    return 0;
}

void port_device_instance_id(const PlatPortDevice &dev, char *out, size_t cap)
{
    snprintf(out, cap, "USB\\VID_%04X&PID_%04X\\%s", dev.vendor_id, dev.product_id, dev.serial);
}

void port_device_friendly_name(const PlatPortDevice &dev, char *out, size_t cap)
{
    if (dev.com >= 0)
        snprintf(out, cap, "%s (COM%d)", dev.product, dev.com);
    else
        snprintf(out, cap, "%s", dev.product);
}

namespace {

int serial_present() { return isUsbDeviceExist(nullptr, nullptr, -1); }

void *serial_create(Transport *host) { return new (std::nothrow) SerialLink(host); }

void serial_destroy(void *self)
{
    SerialLink *link = static_cast<SerialLink *>(self);
    if (link->port.IsOpen() || link->reader != nullptr)
        CloseComPort(link);
    delete link;
}

Status serial_open(void *self, PortTarget target, int baud, int *port, char *name)
{
    SerialLink *link = static_cast<SerialLink *>(self);
    int found = target.number;
    Status result;
    if (target.kind == PortKind::kCom)
        result = OpenComPort(link, target.number, baud);
    else
        result = FindAndOpenAsyn(link, target.kind == PortKind::kKnownSearch ? -1 : target.number, &found);
    if (result == Status::kOk) {
        snprintf(name, 32, "com%d", found);
        *port = found;
    }
    return result;
}

void serial_close(void *self) { CloseComPort(static_cast<SerialLink *>(self)); }

Status serial_write(void *self, const unsigned char *bytes, int count)
{
    int n = static_cast<SerialLink *>(self)->port.WritePort(bytes, count);
    if (n < 0)
        return Status::kNotOpen;
    return n > 0 && n == count ? Status::kOk : Status::kWriteError;
}

} // namespace

const LinkOps serial_link_ops = {kTransportSerial, serial_present, serial_create, serial_destroy,
                                 serial_open,      serial_close,   serial_write};
