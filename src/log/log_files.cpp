// The limits on the log file: the date switch at midnight, the header put
// into a file that starts empty, the size trim and the clean-up of old dated
// logs. Everything here runs with the log lock held.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "log/log_state.h"
#include "platform/platform.h"
#include "support/locks.h"

namespace {

const char kBaseName[] = "plxmlib";
const char kDatedPrefix[] = "plxmlib-";
enum { kCleanupMaxNames = 1000 };

// Size of an open file in bytes, -1 when it cannot be had.
long file_size(FILE *f)
{
    if (fseek(f, 0, SEEK_END) != 0)
        return -1;
    return ftell(f);
}

// The number after "plxmlib-" (blanks, an optional sign, digits); false
// when the name carries none.
bool dated_number(const char *name, int *out)
{
    size_t plen = sizeof kDatedPrefix - 1;
    if (strncmp(name, kDatedPrefix, plen) != 0)
        return false;
    const char *s = name + plen;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s)
        return false;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = (int)v;
    return true;
}

struct CleanupList {
    int numbers[kCleanupMaxNames];
    int count;
    int seen;
};

int collect_dated(const char *name, void *ctx)
{
    CleanupList *list = static_cast<CleanupList *>(ctx);
    int number;
    if (dated_number(name, &number))
        list->numbers[list->count++] = number;
    return ++list->seen < kCleanupMaxNames ? 1 : 0;
}

// The text with each "\n" written as the system's line end, in one write
// (a line goes into the file whole); lock held.
int append_lines(PlatAppendFile *f, const char *text, size_t len)
{
    const char *eol = plat_line_end();
    if (strcmp(eol, "\n") == 0)
        return plat_append_write(f, text, len);
    static char out[2 * kLogTextCap + 8];
    const size_t elen = strlen(eol);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (n + elen > sizeof out) {
            if (plat_append_write(f, out, n) != 0)
                return -1;
            n = 0;
        }
        if (text[i] == '\n') {
            memcpy(out + n, eol, elen);
            n += elen;
        } else {
            out[n++] = text[i];
        }
    }
    return plat_append_write(f, out, n);
}

} // namespace

void log_files_start(const LogNaming &naming)
{
    int32_t kb = naming.maxsize;
    if (kb > 0) {
        // A limit past 2 GiB does not fit the 32-bit size limit: the largest one is kept.
        long long bytes = (long long)kb * 1024;
        g_log.size_limit = bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes;
    }
    LogTrim("rb");
    LogCleanup(g_log.directory, naming.maxnum);
}

FILE *log_file_open(const char *mode)
{
    if (g_log.file_path[0] == 0)
        return nullptr;
    return plat_open_regular(g_log.file_path, mode, 0);
}

void log_file_release()
{
    plat_append_close(g_log.file);
    g_log.file = nullptr;
    g_log.file_open_path[0] = 0;
}

namespace {

// The current log file, open for appending, and its size now: the file kept
// open when the path is the one it was opened by and the name still leads
// to it, else the name opened again (created when missing). Null when it
// cannot be opened so.
PlatAppendFile *current_file(int64_t *size)
{
    if (g_log.file != nullptr && strcmp(g_log.file_open_path, g_log.file_path) == 0 &&
        plat_append_same(g_log.file, g_log.file_path, size) == 1)
        return g_log.file;
    log_file_release();
    PlatAppendFile *f = plat_append_open(g_log.file_path);
    if (f == nullptr || plat_append_same(f, g_log.file_path, size) != 1) {
        plat_append_close(f);
        return nullptr;
    }
    g_log.file = f;
    memcpy(g_log.file_open_path, g_log.file_path, sizeof g_log.file_open_path);
    return f;
}

} // namespace

void LogFileAppend(const char *)
{
    if (g_log.file_path[0] == 0)
        return;
    LogRollDate();
    int64_t size = 0;
    PlatAppendFile *f = current_file(&size);
    if (f == nullptr)
        return; // the line cannot be appended either
    if (g_log.header[0] != 0 && size == 0) {
        size_t n = strlen(g_log.header);
        const char *eol = plat_line_end();
        if (plat_append_write(f, g_log.header, n) == 0 && plat_append_write(f, eol, strlen(eol)) == 0)
            size = (int64_t)(n + strlen(eol));
    }
    if (size >= (int64_t)g_log.size_limit)
        LogTrim("r+b");
}

void log_file_write(const char *line, size_t len)
{
    if (g_log.file_path[0] == 0)
        return;
    int64_t size = 0;
    PlatAppendFile *f =
        g_log.file != nullptr && strcmp(g_log.file_open_path, g_log.file_path) == 0 ? g_log.file : current_file(&size);
    if (f == nullptr || append_lines(f, line, len) != 0)
        log_file_release();
}

void LogRollDate()
{
    char *dash = strrchr(g_log.file_path, '-');
    if (dash == nullptr)
        return;
    // "-yymmdd.log": a dated name without an extension name.
    if (strlen(dash) != 11 || g_log.date_number <= 100000)
        return;
    char today[32];
    local_time_text(today, 1);
    int number = atoi(today);
    if (number == g_log.date_number)
        return;
    memcpy(dash + 1, today, 6);
    g_log.date_number = number;
}

void LogTrim(const char *mode)
{
    if (g_log.file_path[0] == 0)
        return;
    FILE *f = log_file_open(mode);
    if (f == nullptr)
        return;
    long size = file_size(f);
    if (size < 0 || size < (long)g_log.size_limit) {
        fclose(f);
        return;
    }
    char first[kLogHeaderCap] = {0};
    if (fseek(f, 0, SEEK_SET) != 0 || fgets(first, sizeof first, f) == nullptr)
        first[0] = 0;
    long len = (long)strlen(first);
    long rest = size - len - kLogTrimStep;
    // The kept part starts with a whole line: the read begins one byte
    // before the cut, and the line the cut falls into goes too.
    char *kept = static_cast<char *>(malloc(rest > 0 ? (size_t)rest + 1 : 1));
    if (kept == nullptr) {
        // Too little memory: the file grows on and is tried again later.
        fclose(f);
        return;
    }
    size_t got = 0, from = 0;
    if (rest > 0 && fseek(f, len + kLogTrimStep - 1, SEEK_SET) == 0) {
        got = fread(kept, 1, (size_t)rest + 1, f);
        const char *lf = static_cast<const char *>(memchr(kept, '\n', got));
        from = lf != nullptr ? (size_t)(lf - kept) + 1 : got;
    }
    fclose(f);
    // The trim rewrites the file: the next line opens it afresh.
    log_file_release();
    FILE *g = log_file_open("wb");
    if (g != nullptr) {
        fwrite(first, 1, (size_t)len, g);
        fwrite(kept + from, 1, got - from, g);
        fclose(g);
    }
    free(kept);
}

void LogCleanup(const char *directory, int keep)
{
    // Before the first open the keep count is 0; that must not delete every log.
    if (keep < 1)
        return;
    if (directory == nullptr || directory[0] == 0 || !plat_path_exists(directory))
        return;
    static CleanupList list;
    list.count = 0;
    list.seen = 0;
    if (plat_list_dir(directory, kDatedPrefix, ".log", collect_dated, &list) < 0)
        return;
    if (list.count <= keep)
        return;
    std::sort(list.numbers, list.numbers + list.count);
    char name[kLogTextCap + 64];
    for (int i = 0; i < list.count - keep; i++) {
        int n = snprintf(name, sizeof name, "%s/%s-%d.log", directory, kBaseName, list.numbers[i]);
        if (n > 0 && (size_t)n < sizeof name)
            (void)plat_remove_file(name);
    }
}
