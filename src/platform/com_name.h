// COM port names, read in one way by every backend of the OS layer: the
// port directory's entries, the device names the serial port class opens,
// the system's list of serial ports and the friendly names of port devices.
// Internal to the OS layer.
#pragma once

#include <cstddef>

// The number of a COM name: "COM" followed by 1 to 9 decimal digits and
// nothing else, over the first length characters of text ("COM7" gives 7).
// -1 for any other text.
int com_name_number(const char *text, size_t length);

// As above over the whole of a 0-terminated text.
int com_name_number(const char *text);

// The number of a COM device name: "\\.\COM7" or "COM7" give 7; -1 for any
// other text (a path, for instance).
int com_device_number(const char *name);
