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

// ---- Reassembly of input reports ----------------------------------------------
// What the reader does with each report it reads, kept apart from the device
// calls. An input report is 64 bytes: byte 1 the payload length n (0 to 56),
// the payload from byte 2, byte 63 = 1 when more reports of the message
// follow.

constexpr int kHidMessageRoom = 4096;

struct HidMessage {
    unsigned char bytes[kHidMessageRoom];
    int total;       // bytes assembled so far
    int room;        // kHidMessageRoom - total
    int empty_reads; // reads in a row that brought nothing
};

enum class HidReport {
    kMore,    // read the next report of the message
    kDeliver, // the message is complete: its total bytes (none when 0) go on
    kDrop,    // a bad report: the message assembled so far is dropped
};

// Empties m for the next message.
void hid_message_start(HidMessage *m);

// Takes one read's outcome: r is 0 when nothing came within the read's wait,
// else the number of bytes in report (a read error is the reader's own
// business). The fifth empty read in a row ends the message; a report of
// another length than 64, or one whose payload length is above 56, drops
// it; a report whose byte 63 is not 1 ends it, and so does a message that
// leaves fewer than 56 bytes of room.
HidReport hid_take_report(HidMessage *m, const unsigned char *report, int r);
