// A scripted stand-in for the HID device calls (hidb_*): present devices per
// vendor:product, input reports, read errors and unplugs played to the reads,
// failing report writes, and a record of every call the link makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Back to no devices, no script and empty records.
void standin_reset();

// A device of vendor:product at path is present (enumerations list it).
void standin_add_device(uint16_t vendor, uint16_t product, const char *path);
// Opening this path fails (the device is held elsewhere).
void standin_fail_open(const char *path);
// Every device leaves: enumerations are empty, reads and writes fail.
void standin_unplug();

// Input played to the reads of the open device, in order. With nothing left
// to play a read waits its time-out and returns 0.
void standin_play_report(const unsigned char *bytes, int length);
// A 64-byte input report: byte 1 = n, the payload from byte 2, byte 63 = more.
void standin_play_input(const unsigned char *payload, int n, int more);
// One read fails.
void standin_play_error();
// Inputs not yet read.
int standin_pending();

// The report write with this index (0 is the first after the reset) fails.
void standin_fail_write(int index);

// Records.
std::vector<std::vector<unsigned char>> standin_writes();
std::vector<std::string> standin_enumerations(); // "VVVV:PPPP", in call order
std::vector<std::string> standin_opens();        // paths, in call order
int standin_closes();
int standin_nonblocking(); // the last mode set, -1 never set
int standin_reads();       // read calls so far
int standin_read_length(); // the length the last read asked for
// Reads that began while the device was being closed or after it was closed.
int standin_misuse();
