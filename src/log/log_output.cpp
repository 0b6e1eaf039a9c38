// The log's line output: filter, line layout, hex dumps, start and stop of
// logging, the file name and the header line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_record.h"
#include "log/log.h"
#include "log/log_state.h"
#include "platform/platform.h"
#include "support/locks.h"

LogState g_log;
SpinLock g_log_lock;

namespace {

// At unload (or the end of the process) the log file kept open is closed,
// unless a line is being written at that moment: the system then closes it.
// Nothing here may wait.
struct LogFileCloser {
    ~LogFileCloser()
    {
        if (spin_try_lock(&g_log_lock) != 0)
            return;
        log_file_release();
        spin_unlock(&g_log_lock);
    }
} s_log_file_closer;

const char kBaseName[] = "plxmlib";

// Which outputs a message of this level reaches; lock held.
void log_targets(int level, bool *console, bool *file)
{
    int filter = g_log.filter_level.load(std::memory_order_relaxed);
    bool pass = filter > 0 && level <= filter;
    *console = pass && (g_log.output_kind & 1) != 0;
    *file = pass && (g_log.output_kind & 2) != 0;
}

// Writes the line buffer (len characters) to the chosen outputs; lock held.
void log_emit(bool console, bool file, size_t len)
{
    if (console) {
        fwrite(g_log.line, 1, len, stdout);
        fflush(stdout);
    }
    if (file && g_log.file_path[0] != 0) {
        LogFileAppend(g_log.line);
        // A line that cannot be appended is lost; the next one tries again.
        log_file_write(g_log.line, len);
    }
}

// at_least_console: the line also goes to the console when it reached no
// log file (no file output, no file named yet, or the file cannot be
// written), so that it is never lost.
void log_line(int level, bool tag, const char *format, va_list args, bool at_least_console = false)
{
    spin_lock(&g_log_lock);
    bool console, file;
    log_targets(level, &console, &file);
    if (at_least_console && g_log.filter_level.load(std::memory_order_relaxed) > 0 && !console && !file)
        console = true;
    if (!console && !file) {
        spin_unlock(&g_log_lock);
        return;
    }
    char stamp[32];
    local_time_text(stamp, 3);
    int n = snprintf(g_log.line, sizeof g_log.line, "[%s] %s", stamp, tag ? "[ERR] " : "");
    size_t len = n > 0 ? (size_t)n : 0;
    if (len >= sizeof g_log.line)
        len = sizeof g_log.line - 1;
    // A longer message is cut: the line holds at most 2047 characters.
    vsnprintf(g_log.line + len, sizeof g_log.line - len, format, args);
    len = strlen(g_log.line);
    log_emit(console, file, len);
    if (at_least_console && !console && (g_log.file_path[0] == 0 || g_log.file == nullptr))
        log_emit(true, false, len);
    spin_unlock(&g_log_lock);
}

void log_reset_state()
{
    log_file_release();
    g_log.filter_level.store(1, std::memory_order_relaxed);
    g_log.output_kind = 2;
    g_log.directory[0] = 0;
    g_log.file_path[0] = 0;
    g_log.header[0] = 0;
    g_log.date_number = -1;
    g_log.size_limit = kLogDefaultLimit;
}

// Names the log file from the stored directory; false when it does not fit.
bool log_name_file(const char *ext)
{
    bool dated = g_config.datename.load(std::memory_order_relaxed) != 0;
    bool has_ext = ext != nullptr;
    char date[32] = {0};
    int n;
    if (dated) {
        local_time_text(date, 1);
        if (has_ext)
            n = snprintf(g_log.file_path, sizeof g_log.file_path, "%s/%s-%s_%s.log", g_log.directory, kBaseName, date,
                         ext);
        else
            n = snprintf(g_log.file_path, sizeof g_log.file_path, "%s/%s-%s.log", g_log.directory, kBaseName, date);
    } else if (has_ext) {
        n = snprintf(g_log.file_path, sizeof g_log.file_path, "%s/%s_%s.log", g_log.directory, kBaseName, ext);
    } else {
        n = snprintf(g_log.file_path, sizeof g_log.file_path, "%s/%s.log", g_log.directory, kBaseName);
    }
    if (n < 0 || (size_t)n >= sizeof g_log.file_path) {
        g_log.file_path[0] = 0;
        return false;
    }
    if (dated)
        g_log.date_number = atoi(date);
    return true;
}

} // namespace

void LogPrint(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(level, level == 1, format, args);
    va_end(args);
}

void LogUnusablePath(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(1, true, format, args, true);
    va_end(args);
}

void LogTrace(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(4, false, format, args);
    va_end(args);
}

void LogHex(int level, const void *bytes, int count)
{
    spin_lock(&g_log_lock);
    bool console, file;
    log_targets(level, &console, &file);
    if ((!console && !file) || count <= 0 || bytes == nullptr) {
        spin_unlock(&g_log_lock);
        return;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    size_t len = 0;
    int shown = 0;
    // A byte is added while the text is at most 2038 characters: 666 bytes.
    while (shown < count && len <= 2038) {
        unsigned char b = p[shown++];
        g_log.line[len++] = kDigits[b >> 4];
        g_log.line[len++] = kDigits[b & 15];
        g_log.line[len++] = ' ';
        if (shown % 16 == 0)
            g_log.line[len++] = '\n';
    }
    if (shown % 16 != 0 && len < 2038)
        g_log.line[len++] = '\n';
    g_log.line[len] = 0;
    log_emit(console, file, len);
    spin_unlock(&g_log_lock);
}

int LogOpen(const char *directory, int flags, const char *ext)
{
    spin_lock(&g_log_lock);
    log_reset_state();
    const char *dir = directory != nullptr ? directory : ".";
    size_t dlen = strlen(dir);
    // A name that does not fit the state's text is refused like a missing one.
    if (dlen >= sizeof g_log.directory || !plat_path_exists(dir)) {
        spin_unlock(&g_log_lock);
        return -13;
    }
    memcpy(g_log.directory, dir, dlen + 1);
    if (dlen > 0 && (g_log.directory[dlen - 1] == '\\' || g_log.directory[dlen - 1] == '/'))
        g_log.directory[dlen - 1] = 0;
    if (!log_name_file(ext)) {
        g_log.directory[0] = 0;
        spin_unlock(&g_log_lock);
        return -13;
    }
    int level = flags & 15;
    int code = (flags >> 4) & 15;
    g_log.filter_level.store(level, std::memory_order_relaxed);
    if (code != 0)
        g_log.output_kind = ((code & 1) ? 1 : 0) + ((code & 2) ? 2 : 0);
    if (level == 0)
        g_log.file_path[0] = 0;
    bool unusable = false;
    if (g_log.file_path[0] != 0) {
        FILE *f = log_file_open("a+b");
        if (f != nullptr)
            fclose(f);
        unusable = f == nullptr;
    }
    log_files_start();
    char name[kLogTextCap];
    if (unusable)
        memcpy(name, g_log.file_path, sizeof name);
    spin_unlock(&g_log_lock);
    if (unusable)
        LogUnusablePath("log file %s cannot be opened\n", name);
    return 1;
}

void LogClose()
{
    spin_lock(&g_log_lock);
    log_file_release();
    g_log.file_path[0] = 0;
    g_log.date_number = -1;
    spin_unlock(&g_log_lock);
}

void LogHeader(const char *version, int a, int b, int c, int d)
{
    spin_lock(&g_log_lock);
    if (g_log.file_path[0] == 0) {
        spin_unlock(&g_log_lock);
        return;
    }
    // The header rewrites the file: the next line opens it afresh.
    log_file_release();
    FILE *f = log_file_open("a+b");
    if (f == nullptr) {
        spin_unlock(&g_log_lock);
        return;
    }
    char header[kLogHeaderCap];
    snprintf(header, sizeof header, "PLXM/%s/%d.%d.%d.%d", version ? version : "", a, b, c, d);
    // Only the version text can hold control characters.
    log_printable(header, header, sizeof header);
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size == 0) {
        fputs(header, f);
        fputs(plat_line_end(), f);
    } else if (size > 0) {
        char first[kLogHeaderCap];
        char *rest = static_cast<char *>(malloc((size_t)size));
        if (rest != nullptr && fseek(f, 0, SEEK_SET) == 0 && fgets(first, sizeof first, f) != nullptr) {
            size_t n = fread(rest, 1, (size_t)size, f);
            fclose(f);
            f = log_file_open("wb");
            if (f != nullptr) {
                fputs(header, f);
                fputs(plat_line_end(), f);
                fwrite(rest, 1, n, f);
            }
        }
        free(rest);
    }
    if (f != nullptr)
        fclose(f);
    memcpy(g_log.header, header, sizeof header);
    spin_unlock(&g_log_lock);
}

const char *log_printable(const char *text, char *out, size_t cap)
{
    if (out == nullptr || cap == 0)
        return out;
    size_t n = 0;
    for (; text != nullptr && text[n] != 0 && n + 1 < cap; n++) {
        unsigned char ch = static_cast<unsigned char>(text[n]);
        out[n] = ch < 0x20 || ch == 0x7F ? '?' : text[n];
    }
    out[n] = 0;
    return out;
}

int LogGetLevel() { return g_log.filter_level.load(std::memory_order_relaxed); }

void LogSetLevel(int level) { g_log.filter_level.store(level, std::memory_order_relaxed); }

LogStateView log_state_view()
{
    spin_lock(&g_log_lock);
    LogStateView v{g_log.filter_level.load(std::memory_order_relaxed),
                   g_log.output_kind,
                   g_log.directory,
                   g_log.file_path,
                   g_log.header,
                   g_log.size_limit,
                   g_log.date_number};
    spin_unlock(&g_log_lock);
    return v;
}
