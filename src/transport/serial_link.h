// The serial link: open and probe a COM port, search for the scanner, the
// reader thread that feeds the receive ring, and the known USB serial devices.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatPortDevice;

struct ComDevice {
    const char *name;
    const char *vendor;  // "0525"
    const char *product; // "A4A7"
    int baud;
};
constexpr int kComDevices = 2;
extern const ComDevice ComDeviceTable[kComDevices];

int OpenComPort(int port, int baud);
int FindAndOpenAsyn(int mode, int *found);
int CheckPortOpenAsyn(int port, int baud);
int OpenPortAsyn(int port, int baud);
int CloseComPort();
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
int ReadThread(void *port_object);

// The state of the serial link (for tests): the current COM number (low 8
// bits, signed; -1 while closed or when an explicit port was not matched to
// a known device) and the matched device's ids (null when not matched).
int serial_current_com();
const char *serial_matched_vendor();
const char *serial_matched_product();

// The Windows text forms of a Ports device, for the lines that show one:
// "USB\VID_0525&PID_A4A7\<serial>" and "<product> (COM<n>)".
void port_device_instance_id(const PlatPortDevice &dev, char *out, size_t cap);
void port_device_friendly_name(const PlatPortDevice &dev, char *out, size_t cap);
