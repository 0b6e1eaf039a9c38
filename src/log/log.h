// The library's one log: a level filter, output to the console, to the log
// file, or both, and the log files' naming, date switch, trim and clean-up.
//
// Levels: 1 errors (tagged "[ERR] "), 2 main events, 3 entry and exit of
// exports, 4 protocol traces and dumps, 5 receive-path details, 7 read timing.
// A message is written when its level is at most the filter level; 0 silences
// everything. Every line starts with "[yymmdd-hhmmss.mmm] ".
#pragma once

#include <cstddef>

#include "support/status.h"

#if defined(__GNUC__)
#define PLXM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define PLXM_PRINTF(f, a)
#endif

void LogPrint(int level, const char *format, ...) PLXM_PRINTF(2, 3);
// A level-1 line about a path the library cannot use (a settings file that
// cannot be read, a log directory or file that cannot be opened): into the
// log file when one is written, else to the console (also before any log is
// open), so that it is never lost; nothing at filter level 0.
void LogUnusablePath(const char *format, ...) PLXM_PRINTF(1, 2);
// As LogPrint at level 4, never tagged.
void LogTrace(const char *format, ...) PLXM_PRINTF(1, 2);
// "%02X " per byte, a line break after every 16th; at most 666 bytes shown.
void LogHex(int level, const void *bytes, int count);

// How the log names and limits its files: the settings of the same names
// ("plxm.ini" [LOG]), all 0 before the first open.
struct LogNaming {
    int datename = 0; // the file name carries the date
    int maxsize = 0;  // size limit in KiB (0: the default)
    int maxnum = 0;   // dated files kept (below 1: none deleted)
};

// Starts (or restarts) the log. flags bits 0-3: filter level; bits 4-7:
// output kind code (0 keeps file only; bit 4 console, bit 5 file). ext is the
// extension name of the file ("com3") or null. kOk, or kFileNotFound when the
// directory does not exist (or its name does not fit).
Status LogOpen(const char *directory, int flags, const char *ext, const LogNaming &naming = LogNaming());
// Stops file output; filter level and console output stay.
void LogClose();
// Puts "PLXM/<version>/a.b.c.d" as the first line of the current log file.
// Control characters in the version text are shown as '?'.
void LogHeader(const char *version, int a, int b, int c, int d);

// Copies text into out (cap bytes, cut to fit, always terminated) with every
// control character (bytes below 0x20, and 0x7F) replaced by '?'. Text that
// a device supplies goes into a line through it, so that it can never end
// the line or start one of its own. A null text gives ""; text may be out
// itself. Returns out.
const char *log_printable(const char *text, char *out, size_t cap);

int LogGetLevel();
void LogSetLevel(int level);

struct LogSink;
struct LinkTag;
// Sets the mark the lines of a link carry ("com5"; empty: none).
void log_set_mark(LinkTag *tag, const char *mark);
// The sink of every line (the application's log callback).
LogSink *log_global_sink();
// Replaces a sink's function and argument (fn null: none; only 1: the lines
// go to the sink alone) and waits until no call of the one before is in
// progress on another thread. Not under the log lock.
void log_sink_set(LogSink *sink, void (*fn)(void *arg, int level, const char *line, int length), void *arg, int only);

// ---- Log files (run with the log lock held) ----
// Every log file is opened in binary mode, never through a symlink and never
// when it is not a regular file; a file that cannot be opened so makes its
// step do nothing.
// Per-line steps before a line is appended: date switch, header for an empty
// file, size trim.
void LogFileAppend(const char *line);
void LogRollDate();
// Trims the current file when it is at or above the size limit ("rb" at the
// start of logging, "r+b" before a line).
void LogTrim(const char *mode);
// Deletes the oldest plain dated logs beyond keep; a keep below 1 deletes
// nothing.
void LogCleanup(const char *directory, int keep);

// ---- Inspection for tests ----
struct LogStateView {
    int filter_level;
    int output_kind;
    const char *directory;
    const char *file_path;
    const char *header;
    int size_limit;
    int date_number;
};
LogStateView log_state_view();
