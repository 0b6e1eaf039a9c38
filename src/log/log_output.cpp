// The log's line output: filter, line layout, hex dumps, start and stop of
// logging, the file name and the header line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "log/log_state.h"
#include "platform/platform.h"
#include "support/link_tag.h"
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
        if (spin_try_lock(&g_log_lock) != Status::kOk)
            return;
        log_file_release();
        spin_unlock(&g_log_lock);
    }
} s_log_file_closer;

const char kBaseName[] = "plxmlib";

// The filter level for a line of the calling thread: its link's, while the
// link has one of its own, else the log's.
int filter_for(const LinkTag *tag)
{
    int own = tag != nullptr ? tag->log_level.load(std::memory_order_relaxed) : -1;
    return own >= 0 ? own : g_log.filter_level.load(std::memory_order_relaxed);
}

bool passes(int level, const LinkTag *tag)
{
    int filter = filter_for(tag);
    return filter > 0 && level <= filter;
}

// A sink taken for one line: counted as in use until the call is done.
struct SinkCall {
    LogSink *sink = nullptr;
    void (*fn)(void *, int, const char *, int) = nullptr;
    void *arg = nullptr;
    int place = -1; // its entry in g_sink_calls, or -1
};

// The sink calls in progress, by thread: a thread that replaces the sink it
// is being called from waits for the other calls only. Lock held.
constexpr int kSinkCalls = 64;
struct SinkCaller {
    uint64_t thread = 0; // 0: a free entry
    const LogSink *sink = nullptr;
};
SinkCaller g_sink_calls[kSinkCalls];

// Takes the sink for a line when one is set. Lock held.
void take_sink(LogSink *sink, SinkCall *call)
{
    auto fn = sink->fn.load(std::memory_order_acquire);
    if (fn == nullptr)
        return;
    sink->users.fetch_add(1);
    call->sink = sink;
    call->fn = fn;
    call->arg = sink->arg.load(std::memory_order_acquire);
    for (int i = 0; i < kSinkCalls; ++i) {
        if (g_sink_calls[i].thread == 0) {
            g_sink_calls[i].thread = plat_thread_id();
            g_sink_calls[i].sink = sink;
            call->place = i;
            break;
        }
    }
}

bool wants_alone(const LogSink *sink)
{
    return sink->fn.load(std::memory_order_acquire) != nullptr && sink->only.load(std::memory_order_relaxed) == 1;
}

// Takes a sink under the lock and calls it after the lock is released. A
// line logged by the sink itself goes to the outputs only (see in_sink).
void run_sink(LogSink *sink, int level, const char *line, int length)
{
    SinkCall call;
    spin_lock(&g_log_lock);
    take_sink(sink, &call);
    spin_unlock(&g_log_lock);
    if (call.sink == nullptr)
        return;
    log_sink_enter(true);
    call.fn(call.arg, level, line, length);
    log_sink_enter(false);
    if (call.place >= 0) {
        spin_lock(&g_log_lock);
        g_sink_calls[call.place] = SinkCaller();
        spin_unlock(&g_log_lock);
    }
    if (call.sink->users.fetch_sub(1) == 1)
        plat_word_wake(&call.sink->users);
}

// Writes text (len characters) to the outputs of a line of this level, and
// to the sinks that want it; takes and releases the lock. at_least_console:
// the line also goes to the console when it reached no log file (no file
// output, no file named yet, or the file cannot be written), so that it is
// never lost. Each sink is taken just before its own call, so that the
// first may replace the second meanwhile.
void log_write(int level, const char *text, size_t len, bool at_least_console = false)
{
    const LinkTag *tag = link_tag_current();
    LogSink *own = tag != nullptr ? const_cast<LogSink *>(&tag->sink) : nullptr;
    const bool to_sinks = !log_in_sink();
    spin_lock(&g_log_lock);
    const bool alone = to_sinks && (wants_alone(&g_log.sink) || (own != nullptr && wants_alone(own)));
    if (!alone) {
        const bool console = (g_log.output_kind & 1) != 0;
        bool filed = false;
        if (console) {
            fwrite(text, 1, len, stdout);
            fflush(stdout);
        }
        if ((g_log.output_kind & 2) != 0 && g_log.file_path[0] != 0) {
            LogFileAppend(text);
            // A line that cannot be appended is lost; the next one tries again.
            log_file_write(text, len);
            filed = g_log.file != nullptr;
        }
        if (at_least_console && !console && !filed) {
            fwrite(text, 1, len, stdout);
            fflush(stdout);
        }
    }
    spin_unlock(&g_log_lock);
    if (!to_sinks)
        return;
    run_sink(&g_log.sink, level, text, (int)len);
    if (own != nullptr)
        run_sink(own, level, text, (int)len);
}

// The text of a line of a link whose lines carry a mark: what came before
// it without a line end goes in front; a text that does not end its line
// waits for the rest. Returns the length of what is to be written now (0:
// nothing yet). Lock held.
size_t complete_marked(const LinkTag *tag, char *text, size_t len, size_t cap)
{
    // The start of a line is the thread's that wrote it: another thread of
    // the link writes its own lines as they come, without it.
    const uint64_t me = plat_thread_id();
    if (tag->pending_length > 0 && tag->pending_thread != me)
        return len;
    size_t have = (size_t)tag->pending_length;
    if (have > 0) {
        size_t n = have + len < cap ? len : cap - 1 - have;
        memmove(text + have, text, n);
        memcpy(text, tag->pending, have);
        len = have + n;
        text[len] = 0;
        tag->pending_length = 0;
    }
    if (len > 0 && text[len - 1] != '\n' && len < sizeof tag->pending) {
        memcpy(tag->pending, text, len);
        tag->pending_length = (int32_t)len;
        tag->pending_thread = me;
        return 0;
    }
    return len;
}

// The mark of the calling thread's link into mark (empty: none); true when
// it has one.
bool copy_mark(const LinkTag *tag, char *mark, size_t cap)
{
    mark[0] = 0;
    if (tag == nullptr || tag->marked.load(std::memory_order_acquire) == 0)
        return false;
    spin_lock(&g_log_lock);
    snprintf(mark, cap, "%s", tag->mark);
    spin_unlock(&g_log_lock);
    return mark[0] != 0;
}

void log_line(int level, bool err, const char *format, va_list args, bool at_least_console = false)
{
    const LinkTag *tag = link_tag_current();
    if (!passes(level, tag))
        return;
    char line[kLogTextCap];
    char stamp[32];
    char mark[sizeof tag->mark];
    local_time_text(stamp, 3);
    bool marked = copy_mark(tag, mark, sizeof mark);
    int n = marked ? snprintf(line, sizeof line, "[%s] [%s] %s", stamp, mark, err ? "[ERR] " : "")
                   : snprintf(line, sizeof line, "[%s] %s", stamp, err ? "[ERR] " : "");
    size_t len = n > 0 ? (size_t)n : 0;
    if (len >= sizeof line)
        len = sizeof line - 1;
    // A longer message is cut: the line holds at most 2047 characters.
    vsnprintf(line + len, sizeof line - len, format, args);
    len = strlen(line);
    if (marked) {
        spin_lock(&g_log_lock);
        len = complete_marked(tag, line, len, sizeof line);
        spin_unlock(&g_log_lock);
        if (len == 0)
            return;
    }
    log_write(level, line, len, at_least_console);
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
bool log_name_file(const char *ext, const LogNaming &naming)
{
    bool dated = naming.datename != 0;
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
    const LinkTag *tag = link_tag_current();
    if (!passes(level, tag) || count <= 0 || bytes == nullptr)
        return;
    static const char kDigits[] = "0123456789ABCDEF";
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    char line[kLogTextCap];
    size_t len = 0;
    int shown = 0;
    // A byte is added while the text is at most 2038 characters: 666 bytes.
    while (shown < count && len <= 2038) {
        unsigned char b = p[shown++];
        line[len++] = kDigits[b >> 4];
        line[len++] = kDigits[b & 15];
        line[len++] = ' ';
        if (shown % 16 == 0)
            line[len++] = '\n';
    }
    if (shown % 16 != 0 && len < 2038)
        line[len++] = '\n';
    line[len] = 0;
    if (tag != nullptr && tag->marked.load(std::memory_order_acquire) != 0) {
        spin_lock(&g_log_lock);
        len = complete_marked(tag, line, len, sizeof line);
        spin_unlock(&g_log_lock);
        if (len == 0)
            return;
    }
    log_write(level, line, len);
}

Status LogOpen(const char *directory, int flags, const char *ext, const LogNaming &naming)
{
    spin_lock(&g_log_lock);
    log_reset_state();
    const char *dir = directory != nullptr ? directory : ".";
    size_t dlen = strlen(dir);
    // A name that does not fit the state's text is refused like a missing one.
    if (dlen >= sizeof g_log.directory || !plat_path_exists(dir)) {
        spin_unlock(&g_log_lock);
        return Status::kFileNotFound;
    }
    memcpy(g_log.directory, dir, dlen + 1);
    if (dlen > 0 && (g_log.directory[dlen - 1] == '\\' || g_log.directory[dlen - 1] == '/'))
        g_log.directory[dlen - 1] = 0;
    if (!log_name_file(ext, naming)) {
        g_log.directory[0] = 0;
        spin_unlock(&g_log_lock);
        return Status::kFileNotFound;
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
    log_files_start(naming);
    char name[kLogTextCap];
    if (unusable)
        memcpy(name, g_log.file_path, sizeof name);
    spin_unlock(&g_log_lock);
    if (unusable)
        LogUnusablePath("log file %s cannot be opened\n", name);
    return Status::kOk;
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

LogSink *log_global_sink() { return &g_log.sink; }

void log_set_mark(LinkTag *tag, const char *mark)
{
    spin_lock(&g_log_lock);
    snprintf(tag->mark, sizeof tag->mark, "%s", mark ? mark : "");
    tag->marked.store(tag->mark[0] != 0 ? 1 : 0, std::memory_order_release);
    spin_unlock(&g_log_lock);
}

void log_sink_set(LogSink *sink, void (*fn)(void *, int, const char *, int), void *arg, int only)
{
    spin_lock(&g_log_lock);
    sink->fn.store(fn, std::memory_order_release);
    sink->arg.store(arg, std::memory_order_release);
    sink->only.store(only == 1 ? 1 : 0, std::memory_order_relaxed);
    // A sink that replaces itself from inside its own call waits for the
    // calls on other threads only. (Two callbacks that replace each other's
    // sink from inside themselves at the same moment wait for each other:
    // the application's to avoid.)
    const uint64_t me = plat_thread_id();
    int32_t self = 0;
    bool known = false;
    for (const SinkCaller &c : g_sink_calls) {
        self += c.thread == me && c.sink == sink ? 1 : 0;
        known = known || c.thread == me;
    }
    spin_unlock(&g_log_lock);
    // A call that found no free entry is not known by thread: inside a sink,
    // count it as this one's.
    if (!known && log_in_sink())
        self = 1;
    for (int32_t n = sink->users.load(); n > self; n = sink->users.load())
        plat_word_wait(&sink->users, n, 100);
}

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
