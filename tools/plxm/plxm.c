/* plxm - the command-line tool of libplxm: list ports, show the scanner, watch
 * barcodes, read and write parameters and the user store, switch the LED,
 * fetch and download images, download firmware.
 *
 * It uses nothing but the public header: what it does, any application can.
 * See plxm(1) or `plxm --help`.
 *
 * Layout: the options (parsed and range-checked in main before anything is
 * opened), the output helpers (messages, JSON), the scanner (the one place
 * that opens and closes it and through which every call that needs it goes),
 * the transfers (progress and Ctrl-C), then one function per command. */
#include <plxm.h>

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Exit codes: 0 done; 1 the tool's own failure (a file it reads or writes);
 * 2 a usage error; 10 + n when the library returned -n (10: PLXM_FAIL); 130
 * a download cancelled by Ctrl-C or SIGTERM. */
enum { EXIT_TOOL = 1, EXIT_USAGE = 2, EXIT_RESULT = 10, EXIT_INTERRUPTED = 130 };

/* The most scanners one command drives (listen with several --port). */
#define MAX_PORTS 16

/* The lowest port number: the library takes the low 16 bits, sign-extended,
 * so every negative number from here to -1 is a search. */
#define PORT_MIN (-32768)
#define PORT_HID 1100

/* The serial line speeds --baud takes. */
static const int kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

struct options {
    int ports[MAX_PORTS]; /* --port, in the order given */
    int nports;           /* 0: search */
    int baud;
    int log_level; /* -1: no logging asked for */
    const char *log_dir;
    int json;
    int raw;
    int location;
    int count;      /* listen: stop after this many barcodes (0: no limit) */
    double seconds; /* listen: stop after this many seconds (0: no limit) */
};

static const char *g_command; /* the command being run; null before it is known */
static int g_command_known;   /* g_command is one of the commands, so its --help exists */

/* ---- Messages ---------------------------------------------------------------- */

static const char *reason_of(int code)
{
    /* Each branch returns a string literal, so callers neither free the result nor need to test it
       for NULL; a code not listed here falls to the default text. */
    switch (code) {
    case PLXM_FAIL: return "the scanner refused it, or its answer was not what was asked for";
    case PLXM_WRITE_ERROR: return "the request could not be written (is the scanner connected?)";
    case PLXM_READ_TIMEOUT: return "the scanner did not answer in time";
    case PLXM_READ_ERROR: return "reading the answer failed";
    case PLXM_INIT_FAIL: return "no scanner could be connected on the port";
    case PLXM_DEVICE_NOT_FOUND: return "no scanner was found";
    case PLXM_DEVICE_BUSY: return "the link is in use";
    case PLXM_ILLEGAL_REPLY: return "the answer did not have the expected form";
    case PLXM_DEVICE_IO_FAILED: return "the scanner went away";
    case PLXM_OUT_OF_SIZE: return "a value is too large for its room";
    case PLXM_PARAM_POINT_NULL: return "a required value is missing";
    case PLXM_PARAM_INVALID: return "a value is outside what the scanner takes";
    case PLXM_IMAGE_SIZE_WRONG: return "the image is larger than the scanner takes";
    case PLXM_FILE_NOT_FOUND: return "the file or directory cannot be opened";
    case PLXM_CRC_ERROR: return "a checksum does not match";
    case PLXM_BSP_ILLEGAL: return "the scanner refused the write";
    case PLXM_OPEN_PER_DENIED: return "permission denied";
    default: return "unknown result";
    }
}

static int exit_of(int code) { return code <= 0 ? EXIT_RESULT - code : EXIT_RESULT; }

/* "plxm: COMMAND: " (or "plxm: " before a command is known), the text, a line
 * end. */
static void complain(const char *format, va_list args)
{
    if (g_command)
        fprintf(stderr, "plxm: %s: ", g_command);
    else
        fputs("plxm: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

/* "plxm: image get: FILE_NOT_FOUND (-13): why": a failure of the library. */
static int fail_result(int code, const char *format, ...)
{
    va_list args;
    char why[1024];
    if (format) {
        va_start(args, format);
        vsnprintf(why, sizeof why, format, args);
        va_end(args);
    }
    if (g_command)
        fprintf(stderr, "plxm: %s: ", g_command);
    else
        fputs("plxm: ", stderr);
    fprintf(stderr, "%s (%d): %s\n", PLXM_ResultText(code), code, format ? why : reason_of(code));
    return exit_of(code);
}

static int fail_tool(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    complain(format, args);
    va_end(args);
    /* The status is returned rather than passed to exit, so that a command can write "return
       fail_tool(...)" and main still gets to free its array. What the caller has open or allocated
       must be released before the call. */
    return EXIT_TOOL;
}

static int fail_usage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    complain(format, args);
    va_end(args);
    if (g_command && g_command_known)
        fprintf(stderr, "(plxm %s --help shows how it is used)\n", g_command);
    else if (g_command)
        fprintf(stderr, "(run 'plxm --help' for the commands)\n");
    else
        fprintf(stderr, "(plxm --help shows how it is used)\n");
    return EXIT_USAGE;
}

/* ---- JSON ---------------------------------------------------------------------- */

/* The length of the valid UTF-8 sequence at s (1 to 4), or 0 when the bytes
 * there are none (a stray continuation byte, an overlong form, a surrogate,
 * a code point above U+10FFFF, a sequence cut short). */
static size_t utf8_sequence(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    size_t len, i;
    unsigned char low = 0x80, high = 0xBF; /* the range of the second byte */
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (n < len || s[1] < low || s[1] > high)
        return 0;
    for (i = 2; i < len; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return len;
}

/* Bytes as a JSON string: valid UTF-8 as it is (control characters escaped),
 * every byte that is no part of valid UTF-8 as U+FFFD. */
static void json_text(FILE *f, const void *data, size_t n)
{
    const unsigned char *s = data;
    size_t i = 0;
    fputc('"', f);
    while (i < n) {
        size_t len = utf8_sequence(s + i, n - i);
        unsigned char c = s[i];
        if (len == 0) {
            fputs("\\ufffd", f);
            i++;
            continue;
        }
        if (len > 1) {
            fwrite(s + i, 1, len, f);
        } else if (c == '"' || c == '\\') {
            fprintf(f, "\\%c", c);
        } else if (c == '\n') {
            fputs("\\n", f);
        } else if (c == '\r') {
            fputs("\\r", f);
        } else if (c == '\t') {
            fputs("\\t", f);
        } else if (c < 0x20 || c == 0x7F) {
            fprintf(f, "\\u%04x", c);
        } else {
            fputc(c, f);
        }
        i += len;
    }
    fputc('"', f);
}

static void json_hex(FILE *f, const void *data, size_t n)
{
    const unsigned char *s = data;
    size_t i;
    fputc('"', f);
    for (i = 0; i < n; i++)
        fprintf(f, "%02x", s[i]);
    fputc('"', f);
}

/* ---- Numbers ----------------------------------------------------------------- */

/* A whole number, decimal or 0x-hex (a leading 0 is no octal), within
 * low .. high: 1, else 0. */
static int parse_long(const char *text, long low, long high, long *out)
{
    const char *p = text;
    char *end = NULL;
    int negative = 0, base = 10;
    unsigned long long v;
    if (!text || !*text)
        return 0;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (!*p || !((*p >= '0' && *p <= '9') || (base == 16 && strchr("abcdefABCDEF", *p))))
        return 0;
    errno = 0;
    v = strtoull(p, &end, base);
    if (errno != 0 || *end != 0 || v > (unsigned long long)LONG_MAX)
        return 0;
    *out = negative ? -(long)v : (long)v;
    return *out >= low && *out <= high;
}

static int parse_int(const char *text, int low, int high, int *out)
{
    long v;
    if (!parse_long(text, low, high, &v))
        return 0;
    *out = (int)v;
    return 1;
}

static double now_s(void)
{
    struct timespec t;
    /* The monotonic clock does not jump when the wall clock is set, so the deadline of listen and
       the download rates stay right. Only differences between two calls mean anything. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void port_name(int port, char *out, size_t cap)
{
    if (port >= 0 && port < PORT_HID)
        snprintf(out, cap, "COM%d", port);
    else if (port == PORT_HID)
        snprintf(out, cap, "HID");
    else
        snprintf(out, cap, "search %d", port);
}

/* ---- Files --------------------------------------------------------------------- */

/* Whether path can be created or overwritten as a file: 1, else 0 with the
 * reason in why. Checked before the scanner is opened, so that a wrong path
 * costs no exchange. */
static int can_write_file(const char *path, char *why, size_t cap)
{
    struct stat st;
    char dir[PATH_MAX];
    const char *slash;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            snprintf(why, cap, "%s is a directory", path);
            return 0;
        }
        if (access(path, W_OK) != 0) {
            snprintf(why, cap, "cannot write %s: %s", path, strerror(errno));
            return 0;
        }
        return 1;
    }
    if (errno != ENOENT) {
        snprintf(why, cap, "cannot write %s: %s", path, strerror(errno));
        return 0;
    }
    slash = strrchr(path, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (slash == path)
        snprintf(dir, sizeof dir, "/");
    else
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
    if (stat(dir, &st) != 0) {
        snprintf(why, cap, "cannot create %s: %s: %s", path, dir, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, cap, "cannot create %s: %s is not a directory", path, dir);
        return 0;
    }
    if (access(dir, W_OK | X_OK) != 0) {
        snprintf(why, cap, "cannot create %s: %s: %s", path, dir, strerror(errno));
        return 0;
    }
    return 1;
}

/* Whether path is a regular file that can be read: 1, else 0 with the reason. */
static int can_read_file(const char *path, char *why, size_t cap)
{
    struct stat st;
    FILE *f;
    if (stat(path, &st) != 0) {
        snprintf(why, cap, "cannot open %s: %s", path, strerror(errno));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, cap, "%s is not a regular file", path);
        return 0;
    }
    f = fopen(path, "rb");
    if (!f) {
        snprintf(why, cap, "cannot open %s: %s", path, strerror(errno));
        return 0;
    }
    fclose(f);
    return 1;
}

static int write_file(const char *path, const unsigned char *data, size_t n)
{
    /* "-" means standard output, which is flushed but left open below, as the program may still
       print to it. */
    FILE *f = strcmp(path, "-") == 0 ? stdout : fopen(path, "wb");
    int ok;
    if (!f)
        return 0;
    ok = fwrite(data, 1, n, f) == n;
    /* The flush or close stands before "&& ok" so that it runs even after a short write. Its
       result matters because buffered data may reach the disk only then, and a full disk shows up
       here. */
    if (f == stdout)
        ok = fflush(f) == 0 && ok;
    else
        ok = fclose(f) == 0 && ok;
    return ok;
}

/* ---- The scanner ----------------------------------------------------------------
 * Every command that talks to scanners opens them with scanners_open and
 * closes them with scanners_close, and every call that needs an open scanner
 * goes through the sc_ functions below: they are the one place that knows
 * which interface of the library drives it (its handle API, one handle per
 * scanner). */

struct listener;
struct progress;

struct scanner {
    PlxmScanner *handle;
    int port;  /* the port it is on: as given, or where the search found it */
    int found; /* 1: no --port was given and the tool found it on a listed port */
    struct listener *listener;
    struct progress *progress; /* the transfer that runs, or null */
};

/* The library reads its settings at the open: from "plxm.ini" beside it when
 * that exists, else from the file $PLXM_INI names, with the level of
 * $PLXM_LOG_LEVEL. The tool asks through those two, so that the open's own
 * lines (why a port failed) are logged too; a plxm.ini beside the library
 * wins, as it does for every application. Leaves in ini the name of the
 * settings file it made, to be removed after the open, or "". */
static void log_settings(const struct options *opt, char *ini, size_t cap)
{
    ini[0] = 0;
    if (opt->log_level < 0)
        return;
    if (opt->log_dir) {
        int fd;
        snprintf(ini, cap, "/tmp/plxm-ini-XXXXXX");
        fd = mkstemp(ini);
        if (fd >= 0) {
            FILE *f = fdopen(fd, "w");
            if (f) {
                fprintf(f, "[LOG]\nlevel=%d\nout=2\npath=%s\n", opt->log_level, opt->log_dir);
                fclose(f);
                setenv("PLXM_INI", ini, 1);
                return;
            }
            close(fd);
            unlink(ini);
        }
        ini[0] = 0;
    } else {
        char level[16];
        snprintf(level, sizeof level, "%d", opt->log_level);
        setenv("PLXM_LOG_LEVEL", level, 1);
    }
}

/* The library's log lines, without a --log-dir: to standard error, so that
 * standard output holds the results alone. */
static void PLXM_CALL on_log(int level, const char *line, int length, void *user)
{
    (void)level;
    (void)user;
    fwrite(line, 1, (size_t)length, stderr);
    fflush(stderr);
}

static int PLXM_CALL on_decode(PlxmScanner *handle, const char *data, int length, void *user);
static int PLXM_CALL on_progress(PlxmScanner *handle, int done, int total, void *user);

static int open_port(const struct options *opt, int port, struct scanner *s)
{
    ScannerOptions o;
    int rc;
    PLXM_ScannerOptionsInit(&o);
    o.port = port;
    o.baudrate = opt->baud;
    o.on_decode = s->listener ? on_decode : NULL;
    o.on_progress = on_progress;
    o.user = s;
    rc = PLXM_ScannerOpen(&o, &s->handle);
    if (rc == PLXM_SUCCESS && PLXM_ScannerPort(s->handle, &s->port) != PLXM_SUCCESS)
        s->port = port;
    return rc;
}

/* Opens one scanner: on the port given, or (port none) as PLXM_Open(NULL,
 * ...) searches (a HID scanner, then the known USB serial scanners) and then
 * on each of the other serial ports that `plxm list` shows, in its order. 0
 * when open, else the exit status (the failure has been reported). */
static int scanner_open(const struct options *opt, int given, int port, struct scanner *s)
{
    char tried[512] = "";
    int rc;
    if (given) {
        rc = open_port(opt, port, s);
    } else {
        rc = open_port(opt, -1, s);
        if (rc == PLXM_INIT_FAIL) {
            PortInfo ports[64];
            int n = PLXM_ListPorts(ports, 64), i;
            for (i = 0; i < n && i < 64 && rc == PLXM_INIT_FAIL; i++) {
                size_t at = strlen(tried);
                if (ports[i].port == PORT_HID || ports[i].known)
                    continue; /* the search has tried those */
                snprintf(tried + at, sizeof tried - at, ", COM%d", ports[i].port);
                rc = open_port(opt, ports[i].port, s);
                s->found = rc == PLXM_SUCCESS;
            }
        }
    }
    if (rc == PLXM_SUCCESS)
        return 0;
    {
        const char *hint = opt->log_level < 1 ? "; --log-level 1 shows why" : "";
        char name[32];
        if (!given && rc == PLXM_INIT_FAIL) {
            if (!tried[0])
                return fail_result(rc,
                                   "no scanner found: searched for a HID scanner and the known USB serial scanners, "
                                   "and no other serial port is listed (plxm list shows the ports%s)",
                                   hint);
            return fail_result(rc,
                               "no scanner found: searched for a HID scanner and the known USB serial scanners, "
                               "then tried %s (plxm list shows the ports%s)",
                               tried + 2, hint);
        }
        port_name(port, name, sizeof name);
        if (rc == PLXM_INIT_FAIL)
            return fail_result(rc, "open %s: %s%s", name, reason_of(rc),
                               opt->log_level < 1 ? " (--log-level 1 shows why)" : "");
        return fail_result(rc, "open %s: %s", name, reason_of(rc));
    }
}

static void scanners_close(struct scanner *s, int n)
{
    int i;
    for (i = 0; i < n; i++)
        if (s[i].handle) {
            PLXM_ScannerClose(s[i].handle);
            s[i].handle = NULL;
        }
}

/* Opens a scanner on every --port given (on the search without one) into
 * s[0 .. n-1]; 0 when all are open, else the exit status (the failure has
 * been reported and none stays open). */
static int scanners_open(const struct options *opt, struct scanner *s, int *n, struct listener *l)
{
    char ini[64];
    int i, count = opt->nports > 0 ? opt->nports : 1, failed = 0;
    memset(s, 0, sizeof *s * (size_t)count);
    log_settings(opt, ini, sizeof ini);
    if (opt->log_level >= 0 && !opt->log_dir)
        PLXM_SetLogCallback(on_log, NULL, PLXM_LOG_CALLBACK_ONLY);
    for (i = 0; i < count && !failed; i++) {
        s[i].listener = l;
        failed = scanner_open(opt, opt->nports > 0, opt->nports > 0 ? opt->ports[i] : -1, &s[i]);
    }
    if (ini[0])
        unlink(ini);
    if (failed) {
        scanners_close(s, count);
        return failed;
    }
    if (opt->log_level >= 0 && opt->log_dir)
        PLXM_InitLog(opt->log_dir, (opt->log_level & 15) | 2 << 4);
    *n = count;
    return 0;
}

/* One scanner, for the commands that drive one. */
static int scanner_open_one(const struct options *opt, struct scanner *s)
{
    int n;
    return scanners_open(opt, s, &n, NULL);
}

static void scanner_close(struct scanner *s) { scanners_close(s, 1); }

static int sc_status_read(struct scanner *s, const unsigned char *cmd, int n, unsigned char *reply, int cap, int *len)
{
    *len = 0;
    return PLXM_ScannerStatusRead(s->handle, cmd, n, reply, (unsigned)cap, len);
}
static int sc_get_num(struct scanner *s, int code, int *value)
{
    return PLXM_ScannerGetNumParam(s->handle, code, value);
}
static int sc_set_num(struct scanner *s, int code, int value)
{
    return PLXM_ScannerSetNumParam(s->handle, code, value);
}
static int sc_get_text(struct scanner *s, int code, char *text, int *length)
{
    return PLXM_ScannerGetStrParam(s->handle, code, text, length);
}
static int sc_set_text(struct scanner *s, int code, const char *text, int length)
{
    return PLXM_ScannerSetStrParam(s->handle, code, (const unsigned char *)text, length);
}
static int sc_led(struct scanner *s, int location, int value)
{
    return location ? PLXM_ScannerLocationLed(s->handle, value) : PLXM_ScannerLed(s->handle, value);
}
static int sc_read_store(struct scanner *s, int area, unsigned char *data, int cap, int *length)
{
    return PLXM_ScannerReadUserStore(s->handle, (unsigned)area, data, cap, length);
}
static int sc_write_store(struct scanner *s, int area, const unsigned char *data, int length)
{
    return PLXM_ScannerWriteUserStore(s->handle, (unsigned)area, data, length);
}
/* The pixels of the last image (width x height), or -1 when not known. */
static int sc_image_size(struct scanner *s)
{
    int width = 0, height = 0;
    if (PLXM_ScannerGetLastImageSize(s->handle, &width, &height) != PLXM_SUCCESS)
        return -1;
    return width * height;
}
static int sc_image(struct scanner *s, unsigned char *pixels, int *size, int *width, int *height)
{
    return PLXM_ScannerGetLastImage(s->handle, pixels, size, width, height);
}
static int sc_picture(struct scanner *s, const char *path) { return PLXM_ScannerGetLastPic(s->handle, 0, path); }
static int sc_download(struct scanner *s, const char *path, int image)
{
    return image ? PLXM_ScannerDownloadImage(s->handle, path) : PLXM_ScannerUpdateBarcode(s->handle, path);
}

/* ---- Transfers: progress and Ctrl-C -------------------------------------------- */

static volatile sig_atomic_t g_interrupted; /* the signal that came: SIGINT (Ctrl-C) or SIGTERM */
static volatile sig_atomic_t g_resized;     /* the terminal's size changed */

static void on_interrupt(int sig) { g_interrupted = sig; }

static void on_resize(int sig)
{
    (void)sig;
    g_resized = 1;
}

struct progress {
    const char *what;
    int terminal; /* standard error is a terminal: a bar redrawn in place */
    int columns;  /* its width */
    double start;
    double last_draw;
    int last_step;  /* the last tenth written on a non-terminal */
    int last_shown; /* the last percentage drawn */
    int done;       /* bytes sent so far, as last told */
    int total;
    int cancelled; /* a Ctrl-C (or SIGTERM) has cancelled the transfer */
};

static int terminal_columns(void)
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

static void format_clock(char *out, size_t cap, double seconds)
{
    /* Rounds to whole seconds before splitting, so 59.6 becomes 60 and shows as "1:00", not
       "0:60". There is no hours part: 3700 seconds show as "61:40". */
    long s = (long)(seconds + 0.5);
    snprintf(out, cap, "%ld:%02ld", s / 60, s % 60);
}

/* The bar in the terminal's width less one column (a line that fills the
 * last column makes some terminals wrap): "what [####....] 40%  200.1 KB/s
 * 0:03 left", without the rate and time where they do not fit, without the
 * bar where that does not fit either. */
static void draw_bar(struct progress *p, int percent, double rate, const char *left)
{
    char tail[64], line[512];
    int room = p->columns - 1, bar, fill, i, at;
    snprintf(tail, sizeof tail, " %3d%%  %.1f KB/s  %s left", percent, rate / 1000, left);
    bar = room - (int)strlen(p->what) - 3 - (int)strlen(tail);
    if (bar < 10) {
        snprintf(tail, sizeof tail, " %3d%%", percent);
        bar = room - (int)strlen(p->what) - 3 - (int)strlen(tail);
    }
    if (bar > 200)
        bar = 200;
    if (bar >= 5) {
        at = snprintf(line, sizeof line, "%s [", p->what);
        fill = percent * bar / 100;
        for (i = 0; i < bar; i++)
            line[at++] = i < fill ? '#' : '.';
        snprintf(line + at, sizeof line - (size_t)at, "]%s", tail);
    } else {
        snprintf(line, sizeof line, "%s%s", p->what, tail);
    }
    if ((int)strlen(line) > room && room > 0)
        line[room] = 0;
    /* the carriage return goes back to the line's start; ESC [ K clears what
     * a longer line before left behind */
    fprintf(stderr, "\r%s\033[K", line);
}

/* Told the progress of a transfer: on a terminal a bar redrawn in place (at
 * most every 0.1 s and at every percent), elsewhere one plain line at the
 * start, at every tenth and at the end. 1 when a Ctrl-C (or SIGTERM) came:
 * the transfer is to stop after this block. */
static int progress_update(struct progress *p, int sent, int total)
{
    int percent = total > 0 ? (int)((long long)sent * 100 / total) : 100;
    double now = now_s(), elapsed, rate;
    char left[32] = "-:--";
    p->done = sent;
    p->total = total;
    if (sent == 0 || p->start == 0)
        p->start = now;
    elapsed = now - p->start;
    rate = elapsed > 0 && sent > 0 ? sent / elapsed : 0;
    if (rate > 0)
        format_clock(left, sizeof left, (total - sent) / rate);
    if (g_interrupted) {
        p->cancelled = 1;
        return 1;
    }
    if (p->terminal) {
        if (g_resized) {
            g_resized = 0;
            p->columns = terminal_columns();
        } else if (percent == p->last_shown && sent != total && now - p->last_draw < 0.1) {
            return 0;
        }
        draw_bar(p, percent, rate, left);
        p->last_draw = now;
        if (sent == total)
            fputc('\n', stderr);
    } else {
        int step = percent / 10;
        if (sent != 0 && step == p->last_step && sent != total)
            return 0;
        if (sent == total && step == p->last_step && p->last_shown == 100)
            return 0;
        p->last_step = step;
        fprintf(stderr, "%s %d%% %d/%d bytes %.1f KB/s %s left\n", p->what, percent, sent, total, rate / 1000, left);
    }
    p->last_shown = percent;
    fflush(stderr);
    return 0;
}

/* The progress callback of every scanner: non-zero cancels its download. */
static int PLXM_CALL on_progress(PlxmScanner *handle, int sent, int total, void *user)
{
    struct scanner *s = user;
    (void)handle;
    return s->progress ? progress_update(s->progress, sent, total) : 0;
}

/* One download (image or firmware) with its progress: the only place that
 * starts one. A Ctrl-C or SIGTERM while it runs cancels it after the block
 * in progress (p->cancelled); the scanner stays usable. */
static int transfer(struct scanner *s, struct progress *p, const char *path, int image)
{
    struct sigaction sa, old_int, old_term, old_winch;
    int rc;
    memset(p, 0, sizeof *p);
    p->what = image ? "image" : "firmware";
    p->terminal = isatty(STDERR_FILENO);
    p->columns = terminal_columns();
    p->last_step = -1;
    p->last_shown = -1;
    g_interrupted = 0;
    g_resized = 0;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sa.sa_handler = on_resize;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &old_winch);
    s->progress = p;
    rc = sc_download(s, path, image);
    s->progress = NULL;
    sigaction(SIGINT, &old_int, NULL);
    sigaction(SIGTERM, &old_term, NULL);
    sigaction(SIGWINCH, &old_winch, NULL);
    if (p->terminal && p->last_shown >= 0 && p->done != p->total)
        fputc('\n', stderr); /* leave the bar of a failed transfer */
    return rc;
}

/* ---- list -------------------------------------------------------------------- */

/* Where a port's path leads when it is a symbolic link (a port directory
 * entry, a udev name): 1 with the target, made absolute, else 0. */
static int link_target(const char *path, char *out, size_t cap)
{
    char target[PATH_MAX];
    /* readlink does not terminate what it stores, hence the byte kept back for the zero written
       below. It fails for a path that is not a link, which is the ordinary "no target" case. */
    ssize_t n = readlink(path, target, sizeof target - 1);
    const char *slash;
    int written;
    if (n < 0)
        return 0;
    target[n] = 0;
    slash = strrchr(path, '/');
    /* A relative target counts from the directory of the link: "/dev/ports/COM3" leading to
       "../ttyUSB0" gives "/dev/ports/../ttyUSB0". The ".." is kept as it is, and just one level of
       link is followed. */
    if (target[0] == '/' || !slash)
        written = snprintf(out, cap, "%s", target);
    else
        written = snprintf(out, cap, "%.*s/%s", (int)(slash - path), path, target);
    /* snprintf returns the length it wanted, so a value of cap or more means the path was cut;
       that is reported as no target rather than shown as a wrong path. */
    return written > 0 && (size_t)written < cap;
}

static int cmd_list(const struct options *opt, int argc, char **argv)
{
    PortInfo *ports = NULL;
    int room = 16, n, i;
    (void)argv;
    if (argc > 0)
        return fail_usage("takes no arguments");
    for (;;) {
        PortInfo *more = realloc(ports, sizeof *ports * (size_t)room);
        if (!more) {
            free(ports);
            return fail_tool("out of memory");
        }
        ports = more;
        n = PLXM_ListPorts(ports, room);
        if (n < 0) {
            free(ports);
            return fail_result(n, NULL);
        }
        if (n <= room)
            break;
        room = n;
    }
    if (opt->json)
        printf(n == 0 ? "[]\n" : "[\n");
    else if (n == 0)
        printf("no ports\n");
    for (i = 0; i < n; i++) {
        const PortInfo *p = &ports[i];
        char name[16], ids[16], target[PATH_MAX];
        if (p->port == PORT_HID)
            snprintf(name, sizeof name, "HID");
        else
            snprintf(name, sizeof name, "COM%d", p->port);
        if (p->vendor_id || p->product_id)
            snprintf(ids, sizeof ids, "%04x:%04x", p->vendor_id, p->product_id);
        else
            snprintf(ids, sizeof ids, "-");
        if (opt->json) {
            printf("  {\"port\":%d,\"name\":\"%s\",\"path\":", p->port, name);
            json_text(stdout, p->path, strlen(p->path));
            if (p->port != PORT_HID && link_target(p->path, target, sizeof target)) {
                printf(",\"device\":");
                json_text(stdout, target, strlen(target));
            }
            printf(",\"vendor_id\":%u,\"product_id\":%u,\"known\":%s,\"serial\":", p->vendor_id, p->product_id,
                   p->known ? "true" : "false");
            json_text(stdout, p->serial, strlen(p->serial));
            printf(",\"product\":");
            json_text(stdout, p->product, strlen(p->product));
            printf(i + 1 < n ? "},\n" : "}\n]\n");
            continue;
        }
        char where[PATH_MAX + 300];
        if (p->port != PORT_HID && link_target(p->path, target, sizeof target))
            snprintf(where, sizeof where, "%s -> %s", p->path, target);
        else
            snprintf(where, sizeof where, "%s", p->path);
        printf("%-8s %-36s %-10s %s", name, where, ids, p->known ? "scanner" : "-");
        if (p->product[0] || p->serial[0])
            printf("%s", p->known ? " " : "       ");
        if (p->product[0])
            printf(" %s", p->product);
        if (p->serial[0])
            printf(" (serial %s)", p->serial);
        printf("\n");
    }
    free(ports);
    return 0;
}

/* ---- info -------------------------------------------------------------------- */

/* A status read of group 2 (the two command bytes 0x02, item). */
static int status_read(struct scanner *s, unsigned char item, unsigned char *reply, int capacity, int *length)
{
    const unsigned char query[2] = {0x02, item};
    return sc_status_read(s, query, 2, reply, capacity, length);
}

/* Width and height of a status answer 'D' 02 item W16 H16: 1, else 0. */
static int status_size(struct scanner *s, unsigned char item, int *width, int *height, int *rc)
{
    unsigned char reply[8];
    int length = 0;
    *rc = status_read(s, item, reply, 8, &length);
    if (*rc != PLXM_SUCCESS || length != 8)
        return 0;
    *width = reply[4] << 8 | reply[5];
    *height = reply[6] << 8 | reply[7];
    return 1;
}

static int cmd_info(const struct options *opt, int argc, char **argv)
{
    char version[16] = "", where[64];
    unsigned char reply[128];
    struct scanner s;
    int length = 0, rc, failed, text, limit_w = 0, limit_h = 0, last_w = 0, last_h = 0, limit, last, limit_rc, last_rc;
    (void)argv;
    if (argc > 0)
        return fail_usage("takes no arguments");
    if ((failed = scanner_open_one(opt, &s)) != 0)
        return failed;
    PLXM_GetApiVersion(version);
    rc = status_read(&s, 0xC2, reply, sizeof reply, &length);
    if (rc != PLXM_SUCCESS) {
        scanner_close(&s);
        return fail_result(rc, "scanner version: %s", reason_of(rc));
    }
    text = length >= 4 ? (reply[2] << 8 | reply[3]) : 0;
    if (text > length - 4)
        text = length - 4;
    if (text < 0)
        text = 0;
    limit = status_size(&s, 0xCB, &limit_w, &limit_h, &limit_rc);
    last = status_size(&s, 0xC3, &last_w, &last_h, &last_rc);
    scanner_close(&s);
    if (s.port >= 0 && s.port <= PORT_HID)
        port_name(s.port, where, sizeof where);
    else
        snprintf(where, sizeof where, "found by the search %d", s.port);
    if (opt->json) {
        printf("{\"library\":\"%s\",", version);
        if (s.port >= 0 && s.port <= PORT_HID)
            printf("\"port\":%d,", s.port);
        printf("\"scanner\":");
        json_text(stdout, reply + 4, (size_t)text);
        if (limit)
            printf(",\"image_limit\":{\"width\":%d,\"height\":%d}", limit_w, limit_h);
        else
            printf(",\"image_limit\":null");
        if (last)
            printf(",\"last_image\":{\"width\":%d,\"height\":%d}", last_w, last_h);
        else
            printf(",\"last_image\":null");
        printf(",\"user_store\":{\"areas\":[0,1,2],\"write_max\":2048,\"read_max\":4096}}\n");
        return 0;
    }
    printf("library      %s\n", version);
    printf("port         %s%s\n", where,
           s.found            ? " (found by trying the listed ports)"
           : opt->nports == 0 ? " (found by the search)"
                              : "");
    printf("scanner      %.*s\n", text, (const char *)reply + 4);
    if (limit)
        printf("image limit  %d x %d (the largest image download)\n", limit_w, limit_h);
    else
        printf("image limit  not known (%s)\n", PLXM_ResultText(limit_rc));
    if (last)
        printf("last image   %d x %d\n", last_w, last_h);
    else
        printf("last image   not known (%s)\n", PLXM_ResultText(last_rc));
    printf("user store   areas 0, 1, 2 (up to 2048 bytes written, 4096 read)\n");
    return 0;
}

/* ---- listen ------------------------------------------------------------------ */

struct listener {
    pthread_mutex_t mu;
    pthread_cond_t more; /* signalled with each barcode counted */
    int json;
    int mark_port; /* plain lines begin with the port's name */
    /* Barcodes counted towards --count; the [offline] and [online] notices are left out. */
    int seen;
};

static void local_stamp(char *out, size_t cap)
{
    struct timespec t;
    struct tm tm;
    char zone[8];
    clock_gettime(CLOCK_REALTIME, &t);
    localtime_r(&t.tv_sec, &tm);
    strftime(out, cap, "%Y-%m-%dT%H:%M:%S", &tm);
    strftime(zone, sizeof zone, "%z", &tm);
    /* strftime gives the zone as "+0200"; printing its first three characters, a colon and the
       rest makes "+02:00", as ISO 8601 extended form wants it. Milliseconds are cut, not rounded,
       so they cannot reach 1000. */
    snprintf(out + strlen(out), cap - strlen(out), ".%03ld%.3s:%s", t.tv_nsec / 1000000L, zone, zone + 3);
}

static int is_event(const char *data, int length)
{
    return (length == 9 && memcmp(data, "[offline]", 9) == 0) || (length == 8 && memcmp(data, "[online]", 8) == 0);
}

/* Prints one piece of decoded data of scanner s (on a thread of the library). */
static void print_barcode(struct scanner *s, const char *data, int length)
{
    struct listener *l = s->listener;
    int n = length, i, event = is_event(data, length);
    pthread_mutex_lock(&l->mu);
    if (l->json) {
        char stamp[64];
        local_stamp(stamp, sizeof stamp);
        printf("{\"time\":\"%s\"", stamp);
        if (s->port >= 0 && s->port <= PORT_HID)
            printf(",\"port\":%d", s->port);
        if (event) {
            printf(",\"event\":\"%.*s\"}\n", length - 2, data + 1);
        } else {
            printf(",\"length\":%d,\"bytes\":[", length);
            for (i = 0; i < length; i++)
                printf(i ? ",%u" : "%u", (unsigned char)data[i]);
            printf("],\"hex\":");
            json_hex(stdout, data, (size_t)length);
            printf(",\"text\":");
            json_text(stdout, data, (size_t)length);
            printf("}\n");
        }
    } else {
        char name[32];
        while (n > 0 && (data[n - 1] == '\r' || data[n - 1] == '\n'))
            n--;
        if (l->mark_port) {
            port_name(s->port, name, sizeof name);
            printf("%s: ", name);
        }
        fwrite(data, 1, (size_t)n, stdout);
        fputc('\n', stdout);
    }
    if (!event) {
        l->seen++;
        pthread_cond_signal(&l->more);
    }
    fflush(stdout);
    pthread_mutex_unlock(&l->mu);
}

static int PLXM_CALL on_decode(PlxmScanner *handle, const char *data, int length, void *user)
{
    (void)handle;
    print_barcode(user, data, length);
    return 0;
}

static int cmd_listen(const struct options *opt, int argc, char **argv)
{
    struct listener l;
    struct scanner s[MAX_PORTS];
    struct sigaction sa;
    double until;
    int failed, seen, n = 0;
    (void)argv;
    if (argc > 0)
        return fail_usage("takes no arguments");
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    pthread_mutex_init(&l.mu, NULL);
    pthread_cond_init(&l.more, NULL);
    l.json = opt->json;
    l.mark_port = opt->nports > 1;
    l.seen = 0;
    if ((failed = scanners_open(opt, s, &n, &l)) != 0) {
        pthread_cond_destroy(&l.more);
        pthread_mutex_destroy(&l.mu);
        return failed;
    }
    until = opt->seconds > 0 ? now_s() + opt->seconds : 0;
    /* Asleep until a barcode is counted, the time is up, or at most 100 ms,
     * after which it looks for a Ctrl-C (a signal wakes no condition). */
    pthread_mutex_lock(&l.mu);
    for (;;) {
        struct timespec due;
        double left = until > 0 ? until - now_s() : 0.1;
        seen = l.seen;
        if (g_interrupted || (opt->count > 0 && seen >= opt->count) || (until > 0 && left <= 0))
            break;
        if (left > 0.1)
            left = 0.1;
        clock_gettime(CLOCK_REALTIME, &due);
        due.tv_nsec += (long)(left * 1e9);
        due.tv_sec += due.tv_nsec / 1000000000L;
        due.tv_nsec %= 1000000000L;
        pthread_cond_timedwait(&l.more, &l.mu, &due);
    }
    pthread_mutex_unlock(&l.mu);
    scanners_close(s, n);
    pthread_cond_destroy(&l.more);
    pthread_mutex_destroy(&l.mu);
    return 0;
}

/* ---- get / set --------------------------------------------------------------- */

static int width_class(int code) { return (code & 0xFF) >> 6; }

/* The table a read of the code goes to: groups 2 to 5 (numbers) and 2 and 4
 * (texts) are read from the status table, all others from the setup table;
 * every write goes to the setup table. */
static const char *table_read(int code)
{
    int group = code >> 8;
    if (width_class(code) == 3)
        return group == 2 || group == 4 ? "status" : "setup";
    return group >= 2 && group <= 5 ? "status" : "setup";
}

/* A parameter code from text: 1, else 0 with the usage error reported. */
static int code_arg(const char *text, int *code, int *failed)
{
    int group;
    if (!parse_int(text, 0, 0xFFFF, code)) {
        long v;
        if (parse_long(text, LONG_MIN, LONG_MAX, &v))
            *failed =
                fail_usage("parameter code %s is out of range: a code is 0x0000 to 0xFFFF, group << 8 | item", text);
        else
            *failed = fail_usage("\"%s\" is no parameter code: a code is a number such as 0x0241", text);
        return 0;
    }
    group = *code >> 8;
    if (group >= 0x75 && group <= 0x77) {
        *failed =
            fail_usage("0x%04X: group 0x%02X holds no parameters (groups 0x75 to 0x77 are refused)", *code, group);
        return 0;
    }
    return 1;
}

static int cmd_get(const struct options *opt, int argc, char **argv)
{
    struct scanner s;
    int code, rc, failed;
    if (argc != 1)
        return fail_usage("needs one parameter code, such as 0x0241");
    if (!code_arg(argv[0], &code, &failed))
        return failed;
    if ((failed = scanner_open_one(opt, &s)) != 0)
        return failed;
    if (width_class(code) == 3) {
        char text[101];
        int length = 0;
        rc = sc_get_text(&s, code, text, &length);
        scanner_close(&s);
        if (rc != PLXM_SUCCESS)
            return fail_result(rc, "0x%04X: %s", code, reason_of(rc));
        if (opt->json) {
            printf("{\"code\":\"0x%04X\",\"table\":\"%s\",\"width\":3,\"length\":%d,\"text\":", code, table_read(code),
                   length);
            json_text(stdout, text, (size_t)length);
            printf(",\"hex\":");
            json_hex(stdout, text, (size_t)length);
            printf("}\n");
        } else {
            fwrite(text, 1, (size_t)length, stdout);
            fputc('\n', stdout);
        }
        return 0;
    }
    {
        int value = 0;
        rc = sc_get_num(&s, code, &value);
        scanner_close(&s);
        if (rc != PLXM_SUCCESS)
            return fail_result(rc, "0x%04X: %s", code, reason_of(rc));
        if (opt->json)
            printf("{\"code\":\"0x%04X\",\"table\":\"%s\",\"width\":%d,\"value\":%d}\n", code, table_read(code),
                   width_class(code), value);
        else
            printf("%d\n", value);
        return 0;
    }
}

static int cmd_set(const struct options *opt, int argc, char **argv)
{
    struct scanner s;
    int code, value = 0, rc, failed, width;
    if (argc != 2)
        return fail_usage("needs a parameter code and a value");
    if (!code_arg(argv[0], &code, &failed))
        return failed;
    width = width_class(code);
    if (width == 0)
        return fail_usage("0x%04X is an item of width 0 (bits 7-6 of the item), which the library does not write",
                          code);
    if (width == 3) {
        size_t n = strlen(argv[1]);
        if (code >> 8 == 2)
            return fail_usage("0x%04X: texts of group 2 (the status table) cannot be written", code);
        if (n < 1 || n > 100)
            return fail_usage("0x%04X takes a text of 1 to 100 bytes, not %zu", code, n);
    } else {
        int high = width == 2 ? 65535 : 255;
        if (!parse_int(argv[1], 0, high, &value)) {
            long v;
            if (parse_long(argv[1], LONG_MIN, LONG_MAX, &v))
                return fail_usage("0x%04X takes 0 to %d (%s), not %s", code, high,
                                  width == 2 ? "two bytes" : "one byte", argv[1]);
            return fail_usage("0x%04X takes a number, not \"%s\"", code, argv[1]);
        }
    }
    if ((failed = scanner_open_one(opt, &s)) != 0)
        return failed;
    if (width == 3)
        rc = sc_set_text(&s, code, argv[1], (int)strlen(argv[1]));
    else
        rc = sc_set_num(&s, code, value);
    scanner_close(&s);
    if (rc != PLXM_SUCCESS)
        return fail_result(rc, "0x%04X: %s", code, reason_of(rc));
    return 0;
}

/* ---- store ------------------------------------------------------------------- */

static int cmd_store(const struct options *opt, int argc, char **argv)
{
    struct scanner s;
    char why[PATH_MAX + 128];
    int area, rc, failed;
    if (argc < 2 || (strcmp(argv[0], "read") != 0 && strcmp(argv[0], "write") != 0))
        return fail_usage("store read AREA [FILE] or store write AREA FILE");
    if (!parse_int(argv[1], 0, 2, &area))
        return fail_usage("user store area %s: the areas are 0, 1 and 2", argv[1]);
    if (strcmp(argv[0], "read") == 0) {
        unsigned char data[4096];
        int length = 0;
        const char *path = argc > 2 ? argv[2] : "-";
        if (argc > 3)
            return fail_usage("store read takes an area and at most one file");
        if (strcmp(path, "-") != 0 && !can_write_file(path, why, sizeof why))
            return fail_tool("%s", why);
        if ((failed = scanner_open_one(opt, &s)) != 0)
            return failed;
        rc = sc_read_store(&s, area, data, (int)sizeof data, &length);
        scanner_close(&s);
        if (rc != PLXM_SUCCESS)
            return fail_result(rc, "area %d: %s", area, reason_of(rc));
        if (opt->json && strcmp(path, "-") == 0) {
            printf("{\"area\":%d,\"length\":%d,\"hex\":", area, length);
            json_hex(stdout, data, (size_t)length);
            printf("}\n");
            return 0;
        }
        if (!write_file(path, data, (size_t)length))
            return fail_tool("cannot write %s: %s", path, strerror(errno));
        if (opt->json) {
            printf("{\"area\":%d,\"length\":%d,\"file\":", area, length);
            json_text(stdout, path, strlen(path));
            printf("}\n");
        } else if (strcmp(path, "-") != 0) {
            printf("area %d: %d bytes to %s\n", area, length, path);
        }
        return 0;
    }
    {
        unsigned char data[2049];
        size_t n;
        FILE *f;
        if (argc != 3)
            return fail_usage("store write takes an area and a file (- for standard input)");
        if (strcmp(argv[2], "-") != 0 && !can_read_file(argv[2], why, sizeof why))
            return fail_tool("%s", why);
        f = strcmp(argv[2], "-") == 0 ? stdin : fopen(argv[2], "rb");
        if (!f)
            return fail_tool("cannot open %s: %s", argv[2], strerror(errno));
        n = fread(data, 1, sizeof data, f);
        if (f != stdin)
            fclose(f);
        if (n > 2048)
            return fail_usage("an area holds at most 2048 bytes; %s has more",
                              strcmp(argv[2], "-") == 0 ? "standard input" : argv[2]);
        if ((failed = scanner_open_one(opt, &s)) != 0)
            return failed;
        rc = sc_write_store(&s, area, data, (int)n);
        scanner_close(&s);
        if (rc != PLXM_SUCCESS)
            return fail_result(rc, "area %d: %s", area, reason_of(rc));
        if (opt->json)
            printf("{\"area\":%d,\"length\":%d}\n", area, (int)n);
        else
            printf("area %d: %d bytes written\n", area, (int)n);
        return 0;
    }
}

/* ---- led --------------------------------------------------------------------- */

static int cmd_led(const struct options *opt, int argc, char **argv)
{
    struct scanner s;
    int value, failed, rc;
    if (argc != 1)
        return fail_usage("needs a value, 0 to 255");
    if (!parse_int(argv[0], 0, 255, &value))
        return fail_usage("the LED takes 0 to 255, not %s", argv[0]);
    if ((failed = scanner_open_one(opt, &s)) != 0)
        return failed;
    rc = sc_led(&s, opt->location, value);
    scanner_close(&s);
    if (rc != PLXM_SUCCESS)
        return fail_result(rc, "%s %d: %s", opt->location ? "location LED" : "LED", value, reason_of(rc));
    return 0;
}

/* ---- downloads ------------------------------------------------------------------ */

static int download(const struct options *opt, const char *path, int image)
{
    struct progress p;
    struct scanner s;
    char why[PATH_MAX + 64];
    int rc, failed;
    double t0;
    if (!can_read_file(path, why, sizeof why))
        return fail_tool("%s", why);
    if ((failed = scanner_open_one(opt, &s)) != 0)
        return failed;
    t0 = now_s();
    rc = transfer(&s, &p, path, image);
    if (p.cancelled && rc != PLXM_SUCCESS) {
        /* Nothing tells the scanner that the download was abandoned: the line
         * stays quiet for a second, so that the scanner ends it on its own
         * (a request sent at once would be taken for the next block), and
         * then it is asked for its version. */
        struct timespec quiet = {1, 0};
        unsigned char reply[128];
        int length = 0, answer;
        fprintf(stderr, "plxm: %s: cancelled by %s after %d of %d bytes (%d%%); ", g_command,
                g_interrupted == SIGTERM ? "SIGTERM" : "Ctrl-C", p.done, p.total,
                p.total > 0 ? (int)((long long)p.done * 100 / p.total) : 0);
        fflush(stderr);
        nanosleep(&quiet, NULL);
        answer = status_read(&s, 0xC2, reply, sizeof reply, &length);
        scanner_close(&s);
        if (answer == PLXM_SUCCESS)
            fprintf(stderr, "the scanner answers again\n");
        else
            fprintf(stderr, "the scanner does not answer: %s (%d)\n", PLXM_ResultText(answer), answer);
        return EXIT_INTERRUPTED;
    }
    scanner_close(&s);
    if (rc == PLXM_SUCCESS) {
        double seconds = now_s() - t0;
        if (opt->json) {
            printf("{\"file\":");
            json_text(stdout, path, strlen(path));
            printf(",\"bytes\":%d,\"seconds\":%.3f}\n", p.total, seconds);
        } else {
            printf("%s %s: done in %.1f s\n", p.what, path, seconds);
        }
        return 0;
    }
    if (rc == PLXM_FAIL)
        return fail_result(rc, "%s: %s", path,
                           image ? "the file cannot be read as an image, or the scanner did not tell its limits"
                                 : "the scanner rejected the firmware, or the file holds none");
    if (rc == PLXM_FILE_NOT_FOUND)
        return fail_result(rc, "cannot open %s", path);
    return fail_result(rc, "%s: %s", path, reason_of(rc));
}

/* ---- image ------------------------------------------------------------------- */

static int cmd_image(const struct options *opt, int argc, char **argv)
{
    struct scanner s;
    char why[PATH_MAX + 64];
    const char *path;
    int rc, failed;
    if (argc != 2 || (strcmp(argv[0], "get") != 0 && strcmp(argv[0], "put") != 0))
        return fail_usage("image get FILE or image put FILE");
    path = argv[1];
    if (strcmp(argv[0], "put") == 0) {
        if (opt->raw)
            return fail_usage("--raw is an option of image get");
        return download(opt, path, 1);
    }
    if (!can_write_file(path, why, sizeof why))
        return fail_tool("%s", why);
    if ((failed = scanner_open_one(opt, &s)) != 0)
        return failed;
    if (!opt->raw) {
        rc = sc_picture(&s, path);
        scanner_close(&s);
        if (rc == PLXM_FILE_NOT_FOUND)
            return fail_result(rc, "cannot create or write %s", path);
        if (rc != PLXM_SUCCESS)
            return fail_result(rc, "%s: %s", path, reason_of(rc));
        if (opt->json) {
            printf("{\"file\":");
            json_text(stdout, path, strlen(path));
            printf(",\"format\":\"bmp\"}\n");
        } else {
            printf("wrote %s (gray BMP)\n", path);
        }
        return 0;
    }
    {
        int size = sc_image_size(&s), width = 0, height = 0;
        unsigned char *pixels;
        if (size < 0) {
            scanner_close(&s);
            return fail_result(PLXM_FAIL, "the scanner did not tell the size of its last image");
        }
        pixels = malloc(size > 0 ? (size_t)size : 1);
        if (!pixels) {
            scanner_close(&s);
            return fail_tool("out of memory for %d pixels", size);
        }
        rc = sc_image(&s, pixels, &size, &width, &height);
        scanner_close(&s);
        if (rc != PLXM_SUCCESS) {
            free(pixels);
            return fail_result(rc, "the last image: %s", reason_of(rc));
        }
        if (!write_file(path, pixels, (size_t)size)) {
            free(pixels);
            return fail_tool("cannot write %s: %s", path, strerror(errno));
        }
        free(pixels);
        if (opt->json) {
            printf("{\"file\":");
            json_text(stdout, path, strlen(path));
            printf(",\"format\":\"raw\",\"width\":%d,\"height\":%d,\"bytes\":%d}\n", width, height, size);
        } else {
            printf("wrote %s (raw 8-bit gray, %d x %d, %d bytes)\n", path, width, height, size);
        }
        return 0;
    }
}

static int cmd_firmware(const struct options *opt, int argc, char **argv)
{
    if (argc != 1)
        return fail_usage("needs one firmware file");
    return download(opt, argv[0], 0);
}

/* ---- The commands ------------------------------------------------------------ */

struct command {
    const char *name;
    /* Printed after "usage:" in the command's own help, and again as its line in the command list
       of the general help. */
    const char *synopsis;
    const char *help;
    /* Gets the arguments after the command name, so argv[0] is the first real argument. The return
       value becomes the exit status of the program. */
    int (*run)(const struct options *opt, int argc, char **argv);
};

static const struct command kCommands[] = {
    {"list", "list [--json]",
     "Lists the ports a scanner can be opened on: every serial port the search\n"
     "tries (COM number, the device it opens, USB vendor:product) with the known\n"
     "scanners marked, and the known USB HID scanners. Opens nothing.\n"
     "  --json   a JSON array, one object per port\n",
     cmd_list},
    {"info", "info [--json]",
     "Shows the library's version, the port, the scanner's version and its image\n"
     "limits.\n"
     "  --json   one JSON object\n",
     cmd_info},
    {"listen", "listen [--json] [--count N] [--seconds S]",
     "Prints every barcode as it arrives, one per line, until Ctrl-C. With\n"
     "--port more than once, from every scanner, each line beginning with its\n"
     "port (COM7: ...).\n"
     "  --json       one JSON object per line: time, port, length, bytes, hex,\n"
     "               text (UTF-8; a byte that is no valid UTF-8 becomes U+FFFD)\n"
     "  --count N    stop after N barcodes (N >= 1) of all the scanners\n"
     "  --seconds S  stop after S seconds (a decimal above 0, such as 2.5)\n",
     cmd_listen},
    {"get", "get [--json] PARAM",
     "Prints a parameter's value. PARAM is a code, group << 8 | item, such as\n"
     "0x0145; items whose bits 7-6 are 3 hold text, the others numbers. Groups 2\n"
     "to 5 (numbers) and 2 and 4 (texts) are read from the scanner's status\n"
     "table, the others from its setup table, which set writes.\n"
     "  --json   {\"code\", \"table\", \"width\", \"value\"} or, for a text, \"length\",\n"
     "           \"text\" and \"hex\"\n",
     cmd_get},
    {"set", "set PARAM VALUE",
     "Writes a parameter into the scanner's setup table: a number of one byte\n"
     "(0-255, bits 7-6 of the item 1) or two (0-65535, bits 7-6 2), or a text of\n"
     "1 to 100 bytes (bits 7-6 3). A value that begins with - goes after --.\n",
     cmd_set},
    {"store", "store read [--json] AREA [FILE] | store write AREA FILE",
     "Reads user store area 0, 1 or 2 into FILE (default: standard output), or\n"
     "writes FILE (- for standard input, at most 2048 bytes) into it.\n"
     "  --json   read: {\"area\", \"length\", \"hex\"} (or \"file\"); write: {\"area\",\n"
     "           \"length\"}\n",
     cmd_store},
    {"led", "led [--location] VALUE", "Switches the LED (or the location LED) to VALUE, 0 to 255.\n", cmd_led},
    {"image", "image get [--raw] [--json] FILE | image put [--json] FILE",
     "get: stores the scanner's last image as a gray BMP file, or with --raw as\n"
     "its 8-bit pixels, rows from the top.\n"
     "put: downloads an image file (JPEG, PNG, BMP, GIF, ...) as gray pixels, with\n"
     "a progress bar on standard error.\n"
     "  --json   {\"file\", \"format\", ...} or, for put, {\"file\", \"bytes\", \"seconds\"}\n",
     cmd_image},
    {"firmware", "firmware [--json] FILE",
     "Downloads a firmware file into the scanner, with a progress bar on standard\n"
     "error (percentage, rate, time left; plain lines when it is not a terminal).\n"
     "Ctrl-C cancels it after the block in progress (exit status 130).\n"
     "  --json   {\"file\", \"bytes\", \"seconds\"}\n",
     cmd_firmware},
};

static const char kGlobalHelp[] = "usage: plxm [OPTIONS] COMMAND [ARGS]\n"
                                  "\n"
                                  "Drives a barcode scanner through libplxm.\n"
                                  "\n"
                                  "Commands:\n"
                                  "%s"
                                  "\n"
                                  "Options (before or after the command; --opt=value or --opt value):\n"
                                  "  -p, --port N      a COM number 0-1099, 1100 USB HID, or a search: -1 a HID\n"
                                  "                    scanner or else the known USB serial scanners, -10 the\n"
                                  "                    known USB serial scanners only, -2 (any other negative)\n"
                                  "                    every port. Without it: the search -1, then each other\n"
                                  "                    serial port that plxm list shows. listen takes it more\n"
                                  "                    than once.\n"
                                  "  -b, --baud N      serial line speed of a COM port: 1200, 2400, 4800, 9600,\n"
                                  "                    19200, 38400, 57600, 115200 (default), 230400, 460800 or\n"
                                  "                    921600 (the searches use 115200)\n"
                                  "  --log-level N     log of the library at level N, 0-9 (0 nothing, 1 errors,\n"
                                  "                    2 events, 3 calls, 4 protocol ... 7 everything), to\n"
                                  "                    standard error\n"
                                  "  --log-dir DIR     write that log into files in DIR instead (an existing\n"
                                  "                    directory; level 2 without --log-level)\n"
                                  "  -j, --json        JSON output (see each command)\n"
                                  "  -h, --help        this text; plxm COMMAND --help describes one command\n"
                                  "  -V, --version     the library's version\n"
                                  "  --                the arguments after it are no options\n"
                                  "\n"
                                  "Exit status: 0 done, 1 a file could not be read or written, 2 a usage\n"
                                  "error, 10 + n when the library returned -n (10: FAIL, 14: INIT_FAIL, ...),\n"
                                  "130 a download cancelled by Ctrl-C.\n"
                                  "Failures are reported on standard error as\n"
                                  "  plxm: COMMAND: NAME (CODE): reason\n";

static const struct command *find_command(const char *name)
{
    /* Names have to match in full; abbreviations are not accepted. The table is the single list of
       commands, used for the lookup and for the help alike. */
    size_t i;
    for (i = 0; i < sizeof kCommands / sizeof kCommands[0]; i++)
        if (strcmp(kCommands[i].name, name) == 0)
            return &kCommands[i];
    return NULL;
}

static void print_help(const struct command *c)
{
    if (c) {
        printf("usage: plxm [OPTIONS] %s\n\n%s\nplxm --help lists the options every command takes.\n", c->synopsis,
               c->help);
        return;
    }
    /* Holds all the synopsis lines. Each round appends at the present end with the remaining room,
       so a table grown beyond 2048 bytes would be cut in the help text rather than overrun the
       array. */
    char list[2048] = "";
    size_t i;
    for (i = 0; i < sizeof kCommands / sizeof kCommands[0]; i++) {
        size_t at = strlen(list);
        snprintf(list + at, sizeof list - at, "  %s\n", kCommands[i].synopsis);
    }
    printf(kGlobalHelp, list);
}

/* ---- Options ------------------------------------------------------------------- */

enum {
    OPT_LOG_LEVEL = 256,
    OPT_LOG_DIR,
    OPT_COUNT,
    OPT_SECONDS,
    OPT_RAW,
    OPT_LOCATION,
};

static const struct option kOptions[] = {
    {"port", required_argument, NULL, 'p'},
    {"baud", required_argument, NULL, 'b'},
    {"log-level", required_argument, NULL, OPT_LOG_LEVEL},
    {"log-dir", required_argument, NULL, OPT_LOG_DIR},
    {"json", no_argument, NULL, 'j'},
    {"count", required_argument, NULL, OPT_COUNT},
    {"seconds", required_argument, NULL, OPT_SECONDS},
    {"raw", no_argument, NULL, OPT_RAW},
    {"location", no_argument, NULL, OPT_LOCATION},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0},
};

/* The first problem with the options, reported once the command is known. */
static char g_option_error[512];

static void option_error(const char *format, ...)
{
    va_list args;
    if (g_option_error[0])
        return;
    va_start(args, format);
    vsnprintf(g_option_error, sizeof g_option_error, format, args);
    va_end(args);
}

static void take_option(struct options *opt, int c, const char *arg)
{
    size_t i;
    switch (c) {
    case 'p': {
        int port;
        if (!parse_int(arg, PORT_MIN, PORT_HID, &port))
            option_error("--port %s: a port is a COM number 0 to 1099, 1100 (USB HID) or a negative search number "
                         "(-1, -10, -2, ... down to %d)",
                         arg, PORT_MIN);
        else if (opt->nports == MAX_PORTS)
            option_error("at most %d --port options", MAX_PORTS);
        else
            opt->ports[opt->nports++] = port;
        break;
    }
    case 'b':
        for (i = 0; i < sizeof kBauds / sizeof kBauds[0]; i++)
            if (parse_int(arg, 1, INT_MAX, &opt->baud) && opt->baud == kBauds[i])
                break;
        if (i == sizeof kBauds / sizeof kBauds[0])
            option_error("--baud %s: the speeds are 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, "
                         "460800 and 921600",
                         arg);
        break;
    case OPT_LOG_LEVEL:
        if (!parse_int(arg, 0, 9, &opt->log_level))
            option_error("--log-level %s: the levels are 0 (nothing) to 9", arg);
        break;
    case OPT_LOG_DIR: {
        struct stat st;
        opt->log_dir = arg;
        if (stat(arg, &st) != 0)
            option_error("--log-dir %s: %s", arg, strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            option_error("--log-dir %s: not a directory", arg);
        else if (access(arg, W_OK | X_OK) != 0)
            option_error("--log-dir %s: %s", arg, strerror(errno));
        break;
    }
    case 'j': opt->json = 1; break;
    case OPT_COUNT:
        if (!parse_int(arg, 1, INT_MAX, &opt->count))
            option_error("--count %s: a count is a whole number of at least 1", arg);
        break;
    case OPT_SECONDS: {
        char *end = NULL;
        double v;
        errno = 0;
        v = arg[0] ? strtod(arg, &end) : 0;
        if (!arg[0] || errno != 0 || *end != 0 || !isfinite(v) || !(v > 0) || v > 1e9)
            option_error("--seconds %s: a time in seconds above 0, such as 5 or 1.5", arg);
        else
            opt->seconds = v;
        break;
    }
    case OPT_RAW: opt->raw = 1; break;
    case OPT_LOCATION: opt->location = 1; break;
    }
}

int main(int argc, char **argv)
{
    struct options opt;
    const struct command *command = NULL;
    int help = 0, c, nargs;
    char **args;
    memset(&opt, 0, sizeof opt);
    opt.baud = 115200;
    opt.log_level = -1;
    opterr = 0;
    for (;;) {
        c = getopt_long(argc, argv, ":p:b:jhV", kOptions, NULL);
        if (c == -1)
            break;
        if (c == 'h') {
            help = 1;
        } else if (c == 'V') {
            char version[16] = "";
            PLXM_GetApiVersion(version);
            printf("plxm %s\n", version);
            return 0;
        } else if (c == '?' || c == ':') {
            const char *written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            if (optopt > 0 && optopt < 256 && !strchr("pbjhV", optopt)) {
                if (optopt >= '0' && optopt <= '9')
                    option_error("unknown option -%c (a value that begins with - goes after --)", optopt);
                else
                    option_error("unknown option -%c", optopt);
            } else if (c == ':') {
                if (strncmp(written, "--", 2) == 0)
                    option_error("%s needs a value", written);
                else
                    option_error("-%c needs a value", optopt);
            } else if (optopt) {
                option_error("%s takes no value", written);
            } else {
                option_error("unknown option %s", written);
            }
        } else {
            take_option(&opt, c, optarg);
        }
    }
    args = argv + optind;
    nargs = argc - optind;
    if (nargs > 0) {
        command = find_command(args[0]);
        g_command = args[0];
        g_command_known = command != NULL;
        if (!command) {
            if (g_option_error[0])
                g_command = NULL;
            else
                return fail_usage("no such command");
        }
    }
    if (g_option_error[0])
        return fail_usage("%s", g_option_error);
    if (help || !command) {
        if (!help) {
            print_help(NULL);
            return EXIT_USAGE;
        }
        print_help(command);
        return 0;
    }
    /* Options that belong to one command. */
    if ((opt.count || opt.seconds > 0) && command->run != cmd_listen)
        return fail_usage("%s is an option of listen", opt.count ? "--count" : "--seconds");
    if (opt.raw && command->run != cmd_image)
        return fail_usage("--raw is an option of image get");
    if (opt.location && command->run != cmd_led)
        return fail_usage("--location is an option of led");
    if (opt.nports > 0 && command->run == cmd_list)
        return fail_usage("lists every port; --port is for the other commands");
    if (opt.nports > 1 && command->run != cmd_listen)
        return fail_usage("takes one --port (listen takes several)");
    for (c = 0; c < opt.nports; c++) {
        int other;
        for (other = 0; other < c; other++)
            if (opt.ports[c] >= 0 && opt.ports[c] == opt.ports[other])
                return fail_usage("--port %d is given twice", opt.ports[c]);
    }
    if (opt.log_dir && opt.log_level < 0)
        opt.log_level = 2;
    return command->run(&opt, nargs - 1, args + 1);
}
