// The serial link: open and probe a COM port, search for the scanner, the
// reader thread that feeds the receive ring, and the known USB serial devices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/status.h"
#include "transport/serial_port.h"

struct PlatEvent;
struct PlatPortDevice;
struct PlatThread;
struct Transport;

struct ComDevice {
    const char *name;
    const char *vendor;  // "0525"
    const char *product; // "A4A7"
    int baud;
};
constexpr int kComDevices = 2;
extern const ComDevice ComDeviceTable[kComDevices];

// The serial link of one Transport: its port object, the reader thread that
// feeds the transport's receive ring, and the known device it matched.
struct SerialLink {
    explicit SerialLink(Transport *host);
    Transport *host;
    CPSerialPort port;
    PlatThread *reader = nullptr;
    std::atomic<int32_t> reader_stop{0}; // 1: ReadThread ends (woken by plat_word_wake)
    // The known USB device the open port belongs to (null: none) and its COM
    // number (low 8 bits, signed; -1 while closed or unmatched).
    std::atomic<const char *> matched_vendor{nullptr};
    std::atomic<const char *> matched_product{nullptr};
    std::atomic<int8_t> current_com{-1};
};

// Opens COM<port> and probes it. kOk; kFail no scanner answered; kNotOpen the
// port did not open (or another link holds it).
Status OpenComPort(SerialLink *link, int port, int baud);
// The search: mode -1 the known USB serial scanners, any other mode every
// listed port; ports another link holds are skipped. kOk with *found the COM
// number; kFail none answered.
Status FindAndOpenAsyn(SerialLink *link, int mode, int *found);
Status CheckPortOpenAsyn(SerialLink *link, int port, int baud);
Status OpenPortAsyn(SerialLink *link, int port, int baud);
void CloseComPort(SerialLink *link);
int ListComPorts(int *list, int room);
int ListKnownPorts(int *list, int room);
int FindKnownPort(int port, const char **vendor, const char **product);
// vendor and product are ids in the table's text form ("0525", "A4A7").
int isUsbDeviceExist(const char *vendor, const char *product, int port);

// One serial port as a listing shows it.
struct SerialPortEntry {
    int com;
    int known;                      // a known USB serial scanner: the search of -1 and -10 tries it
    uint16_t vendor_id, product_id; // of the USB device behind the port, 0 when there is none
    char path[256];                 // what COM<com> opens
    char serial[128], product[128]; // of the USB device, "" when there is none
};
// Every port that the search over every listed port tries and every known USB
// serial scanner, each COM number once, in ascending order. Fills the first
// room entries and returns how many ports there are (0 also when no list can
// be read). Never blocks beyond reading the system's device lists.
int DescribeSerialPorts(SerialPortEntry *out, int room);
// The reader thread of a SerialLink.
int ReadThread(void *serial_link);

// The Windows text forms of a Ports device, for the lines that show one:
// "USB\VID_0525&PID_A4A7\<serial>" and "<product> (COM<n>)".
void port_device_instance_id(const PlatPortDevice &dev, char *out, size_t cap);
void port_device_friendly_name(const PlatPortDevice &dev, char *out, size_t cap);
