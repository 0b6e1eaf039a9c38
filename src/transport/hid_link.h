// The USB HID link: the known HID scanners, open, write in 64-byte output
// reports, and a reader thread that reassembles input reports.
#pragma once

#include <cstdint>

struct HidDevice {
    uint16_t vendor;
    uint16_t product;
    uint16_t report_size; // 64, or 65 with a report ID 0 in front
};
constexpr int kHidDevices = 3;
extern const HidDevice HidDeviceTable[kHidDevices];

int isHidDeviceExist();

struct HidBackendInfo;
// The present HID scanners of the table, in the table's order: fills the
// first room entries and returns how many there are.
int ListHidScanners(HidBackendInfo *out, int room);
// 1 opened (name receives "%04X&%04X"), -1 none could be opened.
int OpenHidDev(char *name);
void CloseHidDev();
// count written, 0 null or empty or a report failed, -1 nothing open.
int WriteHidPort(const unsigned char *bytes, int count);
int HidReadThread(void *unused);
