// The process-wide settings record. All zero at load; ResetConfig puts the
// defaults in (at every open, before the file is read, and at close). Fields
// read by the worker threads are atomic; each is written whole.
#pragma once

#include <atomic>
#include <cstdint>

struct ConfigRecord {
    std::atomic<int32_t> level{0};           // log filter level (default 0)
    std::atomic<int32_t> out{0};             // log output kind code (default 2)
    char path[2048] = {0};                   // log directory (default "."), as long as the log takes
    std::atomic<int32_t> maxsize{0};         // log size limit in KiB (default 1048576)
    std::atomic<uint8_t> datename{0};        // log file name carries the date
    std::atomic<int32_t> maxnum{0};          // dated logs kept (default 100)
    std::atomic<int32_t> extname{0};         // log file name carries "com<n>"
    std::atomic<uint8_t> autoconnect{0};     // reconnect a lost scanner (default 1)
    std::atomic<uint8_t> decodep1{0};        // receive path hands decode frames over
    std::atomic<uint8_t> state_p1{0};        // read by nothing; dumped
    std::atomic<uint8_t> cboffline{0};       // "[offline]"/"[online]" to the callback
    std::atomic<uint8_t> nodelayread{0};     // ring reads poll without sleeping
    std::atomic<uint8_t> commonport{0};      // take any opening port without a probe
    std::atomic<int32_t> connect_timeout{0}; // read by nothing
    std::atomic<int32_t> checkovt{0};        // probe time-out in 100 ms (default 5)
    std::atomic<int32_t> hidonly{0};         // connect over HID only
};

extern ConfigRecord g_config;

void ResetConfig();
