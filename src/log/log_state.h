// The log's process-wide state, shared by the line output (log_output.cpp)
// and the file steps (log_files.cpp). Everything but the filter level is
// touched only with g_log_lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/link_tag.h"
#include "support/locks.h"

enum {
    kLogTextCap = 2048,  // directory, file path and line buffer
    kLogHeaderCap = 100, // header line: at most 99 characters
    kLogDefaultLimit = 1048576,
    kLogTrimStep = 102400,
};

struct PlatAppendFile;

struct LogState {
    // Read and replaced without the lock by LogGetLevel/LogSetLevel.
    std::atomic<int32_t> filter_level{1};
    int32_t output_kind = 2; // bit 0 console, bit 1 file
    char directory[kLogTextCap] = {0};
    char file_path[kLogTextCap] = {0}; // empty: no file output
    char header[kLogHeaderCap] = {0};
    int32_t size_limit = kLogDefaultLimit;
    int32_t date_number = -1; // yymmdd of a dated file name, else -1
    // The application's log callback (PLXM_SetLogCallback).
    LogSink sink;
    // The log file kept open between lines, and the path it was opened by.
    // A line re-opens it only when the path changed (a new open, the date
    // switch), the name no longer leads to it, a write failed, or a trim or
    // header rewrote it.
    PlatAppendFile *file = nullptr;
    char file_open_path[kLogTextCap] = {0};
};

extern LogState g_log;
extern SpinLock g_log_lock;

#include <cstdio>

struct LogNaming;
// Start-of-logging steps (size limit, trim, clean-up); lock held.
void log_files_start(const LogNaming &naming);
// Opens the current log file in a binary fopen mode ("rb", "r+b", "wb",
// "a+b", ...) when it is a regular file; never through a symlink, never
// waiting on a FIFO or device in its place. Null when the file path is
// empty or the file cannot be opened so. Lock held.
FILE *log_file_open(const char *mode);
// Closes the log file kept open between lines; the next line opens it
// again. Lock held.
void log_file_release();
// Appends the line (len bytes) to the current log file through the file
// kept open; a line that cannot be written is dropped and the file is
// opened again for the next one. Lock held; after LogFileAppend.
void log_file_write(const char *line, size_t len);
