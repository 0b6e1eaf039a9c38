// The USB HID link: the known HID scanners, open, write in 64-byte output
// reports, and a reader thread that reassembles input reports.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/status.h"
#include "support/worker.h"

struct HidBackendDevice;
struct Transport;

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
// The HID link of one Transport: the device it opened, its table entry, and
// the reader thread that feeds the transport's receive ring.
struct HidLink {
    explicit HidLink(Transport *link_host) : host(link_host) {}
    Transport *host;
    std::atomic<HidBackendDevice *> device{nullptr};
    std::atomic<int> entry{-1};
    Worker reader;
};

// kOk opened (name receives "%04X&%04X"); kNotOpen none could be opened
// (devices another link holds are not tried).
Status OpenHidDev(HidLink *link, char *name);
void CloseHidDev(HidLink *link);
// kOk written; kWriteError null or empty or a report failed; kNotOpen
// nothing open.
Status WriteHidPort(HidLink *link, const unsigned char *bytes, int count);
// The reader thread of a HidLink.
int HidReadThread(void *hid_link);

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
