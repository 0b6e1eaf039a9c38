// The settings record, the one table of its keys, and the process-wide
// record of "plxm.ini" defaults.
//
// A link takes a copy of the record at its open (the settings it was opened
// with); the process-wide record is what the last load or reset left, read by
// the log for its file naming and trim. It is all zero at load;
// ResetConfig() puts the defaults in (at every open, before the file is
// read, and at the close of the default link).
#pragma once

#include <cstdint>

struct ConfigRecord {
    int32_t level = 0;           // log filter level (default 0)
    int32_t out = 0;             // log output kind code (default 2)
    char path[2048] = {0};       // log directory (default "."), as long as the log takes
    int32_t maxsize = 0;         // log size limit in KiB (default 1048576)
    int32_t datename = 0;        // log file name carries the date
    int32_t maxnum = 0;          // dated logs kept (default 100)
    int32_t extname = 0;         // log file name carries "com<n>"
    int32_t autoconnect = 0;     // reconnect a lost scanner (default 1)
    int32_t decodep1 = 0;        // receive path hands decode frames over
    int32_t state_p1 = 0;        // read by nothing; dumped
    int32_t cboffline = 0;       // "[offline]"/"[online]" to the callback
    int32_t nodelayread = 0;     // ring reads poll without sleeping
    int32_t commonport = 0;      // take any opening port without a probe
    int32_t connect_timeout = 0; // read by nothing
    int32_t checkovt = 0;        // probe time-out in 100 ms (default 5)
    int32_t hidonly = 0;         // connect over HID only
    // The bytes that end each barcode in direct mode (kNoSuffix: none): one
    // byte, or two as (first << 8 | second) above 0xFF.
    int32_t suffix = 0;
};

constexpr int32_t kNoSuffix = -1;

// How a key's value is taken. An empty value never changes a field.
enum class ConfigRule : uint8_t {
    kDigit,    // the first character, when it is a digit
    kFlag,     // the first character, when it is 0 or 1
    kPath,     // the whole text, when it names an existing path and fits
    kSizeKb,   // a number above 0, raised to at least 100
    kCount,    // a number above 0, cut to at most 1000
    kPositive, // a number above 0
    kRising,   // a number that only raises the field, up to 600
    kSuffix,   // none, cr, lf, crlf, or one byte (0xNN or decimal)
    kNone,     // not read from the file (only reset and dumped)
};

struct ConfigKey {
    const char *section;          // "LOG" or "PARAM"
    const char *name;             // the key in the file
    int32_t ConfigRecord::*field; // null for the path
    ConfigRule rule;
    int32_t default_value; // what ResetConfig puts in
    const char *dump;      // the DumpConfig line (null: not dumped)
};

// Every key, in the order DumpConfig writes them.
constexpr int kConfigKeyCount = 17;
extern const ConfigKey kConfigKeys[kConfigKeyCount];

// The defaults into a record.
void config_reset(ConfigRecord *record);

// The process-wide record: a copy of it, and its replacement.
ConfigRecord config_current();
void config_publish(const ConfigRecord &record);
// The defaults into the process-wide record.
void ResetConfig();

struct LogNaming;
// The log's file naming and limits of a record.
LogNaming config_log_naming(const ConfigRecord &record);
