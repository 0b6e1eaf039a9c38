/* plxm - the command-line tool of libplxm: list ports, show the scanner, watch
 * barcodes, read and write parameters and the user store, switch the LED,
 * fetch and download images, download firmware.
 *
 * It uses nothing but the public header: what it does, any application can.
 * See plxm(1) or `plxm --help`. */
#include <plxm.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Exit codes: 0 done; 1 the tool's own failure (a file it reads or writes);
 * 2 a usage error; 10 + n when the library returned -n (10: PLXM_FAIL). */
enum { EXIT_TOOL = 1, EXIT_USAGE = 2, EXIT_RESULT = 10 };

/* main fills this once from the command line, and the commands get it as const. Each option is
   accepted with every command, so a command reads just the fields that concern it and ignores the
   rest. main initialises the struct by position, so a new or moved field needs the same change
   there. */
struct options {
    int port;
    int baud;
    /* Every test for logging is therefore log_level >= 0; level 0 counts as asked for. */
    int log_level; /* -1: no logging asked for */
    const char *log_dir;
    int json;
    int raw;
    int location;
    int count;   /* listen: stop after this many barcodes (0: no limit) */
    int seconds; /* listen: stop after this many seconds (0: no limit) */
};

/* The word complain puts after "plxm: ". It keeps this default while main is still parsing
   options, then points at the command word inside argv, so it stays valid after main frees its
   args array. */
static const char *g_command = "plxm";
static int g_command_known; /* g_command names one of the commands */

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

/* "plxm: led: ILLEGAL_REPLY (-7): the answer did not have the expected form";
 * why, when given, names the reason better than the code's general one. */
static int fail_result_why(const char *what, int code, const char *why)
{
    fprintf(stderr, "plxm: %s: %s (%d): %s\n", what, PLXM_ResultText(code), code, why ? why : reason_of(code));
    /* Library codes are zero or negative, so subtracting one adds its size: -7 gives 10 + 7 = 17,
       and 0 (PLXM_FAIL) gives 10. A positive code would otherwise come out below 10 and collide
       with the tool's own statuses, so it is mapped to 10. */
    return code <= 0 ? EXIT_RESULT - code : EXIT_RESULT;
}

static int fail_result(const char *what, int code) { return fail_result_why(what, code, NULL); }

/* "plxm: COMMAND: what went wrong" */
static void complain(const char *format, va_list args)
{
    /* The caller owns args: it does the va_start before and the va_end after, and must not read
       from the list again once it has been passed here. */
    fprintf(stderr, "plxm: %s: ", g_command);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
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
    /* The hint names the command's own help page only after find_command has recognised the word;
       for a mistyped command it points to the general help instead. */
    if (g_command_known)
        fprintf(stderr, "(plxm %s --help shows how it is used)\n", g_command);
    else
        fprintf(stderr, "(plxm --help shows how it is used)\n");
    return EXIT_USAGE;
}

/* ---- Help -------------------------------------------------------------------- */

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

/* This is a printf format: print_help fills the one %s with the command list. A literal percent
   sign added to the text has to be doubled. */
static const char kGlobalHelp[] = "usage: plxm [OPTIONS] COMMAND [ARGS]\n"
                                  "\n"
                                  "Drives a barcode scanner through libplxm.\n"
                                  "\n"
                                  "Commands:\n"
                                  "%s"
                                  "\n"
                                  "Options (before or after the command):\n"
                                  "  --port N        port number: a COM number, 1100 for USB HID, -1 (default)\n"
                                  "                  a HID scanner or else the known USB serial scanners, -10\n"
                                  "                  the known USB serial scanners only, -2 every port\n"
                                  "  --baud N        serial line speed (default 115200)\n"
                                  "  --log-level N   log of the library at level N (1 errors, 2 events, 3 calls,\n"
                                  "                  4 protocol ... 7 everything) to standard output\n"
                                  "  --log-dir DIR   write that log into files in DIR instead\n"
                                  "                  (a plxm.ini beside the library decides the open's log)\n"
                                  "  --help          this text; plxm COMMAND --help describes one command\n"
                                  "  --version       the library's version\n"
                                  "\n"
                                  "Exit status: 0 done, 1 a file could not be read or written, 2 a usage\n"
                                  "error, 10 + n when the library returned -n (10: FAIL, 14: INIT_FAIL, ...).\n"
                                  "Failures are reported on standard error as\n"
                                  "  plxm: COMMAND: NAME (CODE): reason\n";

/* ---- Opening ----------------------------------------------------------------- */

/* The library reads its settings at the open: from "plxm.ini" beside it when
 * that exists, else from the file $PLXM_INI names, with the level of
 * $PLXM_LOG_LEVEL (to the console when no file says otherwise). The tool asks
 * through those two, so that the open's own lines (why a port failed) are
 * logged too; a plxm.ini beside the library wins, as it does for every
 * application. */
static int open_scanner(const struct options *opt, DecodeCallback callback, void *user)
{
    /* mkstemp replaces the six X's in place, so this has to be a writable array and not a pointer
       to a literal. Afterwards it holds the real name, which both setenv and unlink use. */
    char ini[] = "/tmp/plxm-ini-XXXXXX";
    int rc, fd = -1;
    /* A directory without a level matches neither branch, so --log-dir takes effect only together
       with --log-level. When the temporary file cannot be made, the open goes ahead without these
       settings. */
    if (opt->log_level >= 0 && opt->log_dir) {
        fd = mkstemp(ini);
        if (fd >= 0) {
            FILE *f = fdopen(fd, "w");
            if (f) {
                fprintf(f, "[LOG]\nlevel=%d\nout=2\npath=%s\n", opt->log_level, opt->log_dir);
                fclose(f);
                /* Set after fclose, so that the text is flushed to the file before the library can
                   read it. The last argument replaces a PLXM_INI the user may have exported, for
                   this process alone. */
                setenv("PLXM_INI", ini, 1);
            } else {
                close(fd);
            }
        }
    } else if (opt->log_level >= 0) {
        char level[16];
        snprintf(level, sizeof level, "%d", opt->log_level);
        setenv("PLXM_LOG_LEVEL", level, 1);
    }
    rc = PLXM_Open2(opt->port, opt->baud, callback, user);
    /* The file has to last until PLXM_Open2 has returned, because the library reads it during the
       open. By now fd is just a sign that mkstemp made a file; the descriptor itself was closed
       above. */
    if (fd >= 0)
        unlink(ini);
    /* Sets the directory log again once the open is done, so it also applies when a plxm.ini
       beside the library governed the open. The level sits in the low four bits and the output
       kind 2, the same as out=2 above, in the bits over them: level 4 gives 4 | 32 = 36. */
    if (rc == PLXM_SUCCESS && opt->log_level >= 0 && opt->log_dir)
        PLXM_InitLog(opt->log_dir, (opt->log_level & 15) | 2 << 4);
    return rc;
}

static int open_or_fail(const struct options *opt, DecodeCallback callback, void *user)
{
    /* Returns 0 when the scanner is open, else the exit status with the message already printed. A
       library failure yields at least 10, so 0 is unambiguous and callers simply return any other
       value. */
    int rc = open_scanner(opt, callback, user);
    if (rc == PLXM_SUCCESS)
        return 0;
    char what[64];
    /* The label tells a fixed port from a search: port 5 under listen reads "listen: open COM5",
       the default -1 reads "listen: open (search -1)". */
    if (opt->port >= 0 && opt->port < 1100)
        snprintf(what, sizeof what, "%s: open COM%d", g_command, opt->port);
    else if (opt->port == 1100)
        snprintf(what, sizeof what, "%s: open USB HID", g_command);
    else
        snprintf(what, sizeof what, "%s: open (search %d)", g_command, opt->port);
    /* The hint at --log-level is given only when no log was asked for; with a log running, the
       reason is already there and the general text is enough. */
    if (rc == PLXM_INIT_FAIL && opt->log_level < 0)
        return fail_result_why(what, rc, "no scanner could be connected on the port (--log-level 1 shows why)");
    return fail_result(what, rc);
}

static int done_why(const char *what, int rc, const char *why)
{
    /* Closes the link on success and failure alike, so a command that ends with done or done_why
       needs no PLXM_Close of its own. Nothing may talk to the scanner after it. */
    PLXM_Close();
    if (rc == PLXM_SUCCESS)
        return 0;
    return fail_result_why(what, rc, why);
}

static int done(const char *what, int rc) { return done_why(what, rc, NULL); }

/* ---- Numbers ----------------------------------------------------------------- */

static int parse_int(const char *text, int *out)
{
    char *end = NULL;
    long v;
    /* A missing text counts as no number. main relies on this when an option such as --port is the
       last word and has no value after it. */
    if (!text || !*text)
        return 0;
    errno = 0;
    /* Base 0 takes the C spellings: "0x0241" is 577, "010" is 8 and "10" is 10. */
    v = strtol(text, &end, 0);
    /* *end catches trailing characters ("12x") as well as text without any digits, where strtol
       leaves end at the start. errno catches what overflows a long, and the two comparisons what
       fits a long but not an int. *out is untouched on failure, so defaults survive. */
    if (errno != 0 || *end != 0 || v < INT_MIN || v > INT_MAX)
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

/* ---- list -------------------------------------------------------------------- */

static void json_string(FILE *f, const char *s, size_t n)
{
    size_t i;
    fputc('"', f);
    for (i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\')
            fprintf(f, "\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            fprintf(f, "\\u%04x", c); /* each byte as the code point of its value */
        else
            fputc(c, f);
    }
    fputc('"', f);
}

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
        /* The result goes into a second pointer because a failed realloc leaves the old block
           allocated; assigning straight to ports would lose it. */
        PortInfo *more = realloc(ports, sizeof *ports * (size_t)room);
        if (!more) {
            free(ports);
            return fail_tool("out of memory");
        }
        ports = more;
        n = PLXM_ListPorts(ports, room);
        if (n < 0) {
            free(ports);
            return fail_result("list", n);
        }
        /* A count above room means not everything fitted, so the array grows to that count and the
           listing is done anew. With 20 ports the first pass has room for 16 and the second for
           20. It repeats if more ports turn up in between. */
        if (n <= room)
            break;
        room = n;
    }
    /* With --json an empty listing prints nothing at all, so a program reading one object per line
       sees zero lines. */
    if (n == 0 && !opt->json)
        printf("no ports\n");
    for (i = 0; i < n; i++) {
        const PortInfo *p = &ports[i];
        char name[16], ids[16], target[PATH_MAX];
        const char *shown = p->path;
        if (p->port == 1100)
            snprintf(name, sizeof name, "HID");
        else
            snprintf(name, sizeof name, "COM%d", p->port);
        if (p->vendor_id || p->product_id)
            snprintf(ids, sizeof ids, "%04x:%04x", p->vendor_id, p->product_id);
        else
            snprintf(ids, sizeof ids, "-");
        if (opt->json) {
            printf("{\"port\":%d,\"name\":\"%s\",\"path\":", p->port, name);
            json_string(stdout, p->path, strlen(p->path));
            if (p->port != 1100 && link_target(p->path, target, sizeof target)) {
                printf(",\"device\":");
                json_string(stdout, target, strlen(target));
            }
            printf(",\"vendor_id\":%u,\"product_id\":%u,\"known\":%s,\"serial\":", p->vendor_id, p->product_id,
                   p->known ? "true" : "false");
            json_string(stdout, p->serial, strlen(p->serial));
            printf(",\"product\":");
            json_string(stdout, p->product, strlen(p->product));
            printf("}\n");
            continue;
        }
        char where[PATH_MAX + 300];
        if (p->port != 1100 && link_target(p->path, target, sizeof target))
            snprintf(where, sizeof where, "%s -> %s", shown, target);
        else
            snprintf(where, sizeof where, "%s", shown);
        printf("%-8s %-36s %-10s %s", name, where, ids, p->known ? "scanner" : "-");
        /* Pads the last column to eight characters so that product names line up: "scanner" plus
           one space, or "-" plus seven. Without a product or serial the padding is left out, and
           no line ends in spaces. */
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
static int status_read(unsigned char item, unsigned char *reply, int capacity, int *length)
{
    const unsigned char query[2] = {0x02, item};
    *length = 0;
    return PLXM_StatusRead(query, 2, reply, (unsigned)capacity, length);
}

static int cmd_info(const struct options *opt, int argc, char **argv)
{
    char version[16] = "";
    unsigned char reply[128];
    int length = 0, rc, failed;
    (void)argv;
    /* Arguments are checked before the open, here and in the other commands, so a usage error is
       reported without touching the scanner. */
    if (argc > 0)
        return fail_usage("takes no arguments");
    if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
        return failed;
    PLXM_GetApiVersion(version);
    printf("library      %s\n", version);
    rc = status_read(0xC2, reply, sizeof reply, &length);
    if (rc != PLXM_SUCCESS)
        return done("info: scanner version", rc);
    {
        int text = length >= 4 ? (reply[2] << 8 | reply[3]) : 0;
        /* The text length is the big-endian pair in bytes 2 and 3, but it is limited to what
           really arrived after the four header bytes: a header saying 30 in a reply of 20 bytes
           prints 16. A reply shorter than the header makes text negative, which the printf below
           turns into an empty string. */
        if (text > length - 4)
            text = length - 4;
        printf("scanner      %.*s\n", text > 0 ? text : 0, (const char *)reply + 4);
    }
    rc = status_read(0xCB, reply, 8, &length);
    /* Both sizes are read from fixed positions, so any length but 8 counts as unknown. The values
       are big-endian: 0x02 0x80 is 2 * 256 + 128 = 640. Failing here does not end the command,
       unlike the version read above. */
    if (rc == PLXM_SUCCESS && length == 8)
        printf("image limit  %d x %d (the largest image download)\n", reply[4] << 8 | reply[5],
               reply[6] << 8 | reply[7]);
    else
        printf("image limit  not known (%s)\n", PLXM_ResultText(rc));
    rc = status_read(0xC3, reply, 8, &length);
    if (rc == PLXM_SUCCESS && length == 8)
        printf("last image   %d x %d\n", reply[4] << 8 | reply[5], reply[6] << 8 | reply[7]);
    else
        printf("last image   not known (%s)\n", PLXM_ResultText(rc));
    printf("user store   areas 0, 1, 2 (up to 2048 bytes written, 4096 read)\n");
    return done("info", PLXM_SUCCESS);
}

/* ---- listen ------------------------------------------------------------------ */

static volatile sig_atomic_t g_stop;

static void on_signal(int sig)
{
    (void)sig;
    /* Setting a sig_atomic_t flag is all the handler does, since printf, the mutex or closing the
       link are not allowed inside a signal handler. The loop in cmd_listen polls the flag. */
    g_stop = 1;
}

struct listener {
    /* Guards seen, which on_barcode raises while cmd_listen reads it, and keeps the pieces of one
       output line together. json is set before the open and not changed afterwards. */
    pthread_mutex_t mu;
    int json;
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

static int on_barcode(const char *data, int length, void *user)
{
    struct listener *l = user;
    int n = length, i;
    pthread_mutex_lock(&l->mu);
    if (l->json) {
        char stamp[64];
        local_stamp(stamp, sizeof stamp);
        /* The link's state notices arrive through the same callback as barcodes and are told apart
           by their exact text. Skipping the first bracket and taking length - 2 characters turns
           "[offline]" into the event name "offline". */
        if ((length == 9 && memcmp(data, "[offline]", 9) == 0) || (length == 8 && memcmp(data, "[online]", 8) == 0)) {
            printf("{\"time\":\"%s\",\"event\":\"%.*s\"}\n", stamp, length - 2, data + 1);
        } else {
            printf("{\"time\":\"%s\",\"length\":%d,\"bytes\":[", stamp, length);
            for (i = 0; i < length; i++)
                printf(i ? ",%u" : "%u", (unsigned char)data[i]);
            printf("],\"text\":");
            json_string(stdout, data, (size_t)length);
            printf("}\n");
            l->seen++;
        }
    } else {
        /* Line ends sent along with the barcode are dropped, so "123\r\n" does not leave an empty
           line after it. The JSON form keeps them in its bytes, length and text. */
        while (n > 0 && (data[n - 1] == '\r' || data[n - 1] == '\n'))
            n--;
        /* fwrite rather than printf, because the data is counted and may hold zero bytes. */
        fwrite(data, 1, (size_t)n, stdout);
        fputc('\n', stdout);
        if (!(length == 9 && memcmp(data, "[offline]", 9) == 0) && !(length == 8 && memcmp(data, "[online]", 8) == 0))
            l->seen++;
    }
    /* Into a pipe or file stdout is block-buffered; without the flush a reader would see barcodes
       long after they were scanned. */
    fflush(stdout);
    pthread_mutex_unlock(&l->mu);
    return 0;
}

static int cmd_listen(const struct options *opt, int argc, char **argv)
{
    struct listener l;
    struct sigaction sa;
    double until;
    int failed, seen;
    (void)argv;
    if (argc > 0)
        return fail_usage("takes no arguments");
    /* The handlers go in before the open, so a Ctrl-C during a slow port search is remembered: the
       loop below then stops at its first test and the link is closed in order. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    /* The listener has to be complete before the open, because on_barcode may be called with it as
       soon as the link is up. */
    pthread_mutex_init(&l.mu, NULL);
    l.json = opt->json;
    l.seen = 0;
    if ((failed = open_or_fail(opt, on_barcode, &l)) != 0)
        return failed;
    /* Time starts after the open, so a long search does not use up --seconds. 0 stands for no
       deadline. */
    until = opt->seconds > 0 ? now_s() + opt->seconds : 0;
    for (;;) {
        struct timespec pause = {0, 20 * 1000000L};
        pthread_mutex_lock(&l.mu);
        seen = l.seen;
        pthread_mutex_unlock(&l.mu);
        /* The count is looked at every 20 ms and the callback itself knows no limit, so barcodes
           that arrive within one pause are all printed even if that exceeds --count. */
        if (g_stop || (opt->count > 0 && seen >= opt->count) || (until > 0 && now_s() >= until))
            break;
        nanosleep(&pause, NULL);
    }
    /* Close comes before the destroy, since the callback locks this mutex and writes into a struct
       on this function's stack. */
    PLXM_Close();
    pthread_mutex_destroy(&l.mu);
    return 0;
}

/* ---- get / set --------------------------------------------------------------- */

static int parse_code(const char *text, int *code) { return parse_int(text, code) && *code >= 0 && *code <= 0xFFFF; }

/* Bits 7 and 6 of the item byte decide: 0x02C2 has 0xC2 >> 6 = 3 and is text, 0x0241 has 0x41 >> 6
   = 1 and is a number. cmd_get and cmd_set both choose the library call by this. */
static int is_text_code(int code) { return ((code & 0xFF) >> 6) == 3; }

static int cmd_get(const struct options *opt, int argc, char **argv)
{
    int code, rc, failed;
    if (argc != 1 || !parse_code(argv[0], &code))
        return fail_usage("needs one parameter code, such as 0x0241");
    if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
        return failed;
    if (is_text_code(code)) {
        char text[101];
        int length = 0;
        rc = PLXM_GetStrParam(code, text, &length);
        if (rc == PLXM_SUCCESS)
            printf("%.*s\n", length, text);
    } else {
        int value = 0;
        rc = PLXM_GetNumParam(code, &value);
        if (rc == PLXM_SUCCESS)
            printf("%d\n", value);
    }
    return done("get", rc);
}

static int cmd_set(const struct options *opt, int argc, char **argv)
{
    int code, value = 0, rc, failed;
    if (argc != 2 || !parse_code(argv[0], &code))
        return fail_usage("needs a parameter code and a value");
    /* Only number items have their value parsed. For a text item the word goes out as typed, so
       "0x10" is then four characters and not 16. */
    if (!is_text_code(code) && !parse_int(argv[1], &value))
        return fail_usage("0x%04X takes a number, not \"%s\"", code, argv[1]);
    if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
        return failed;
    if (is_text_code(code))
        rc = PLXM_SetStrParam(code, (const unsigned char *)argv[1], (int)strlen(argv[1]));
    else
        rc = PLXM_SetNumParam(code, value);
    return done("set", rc);
}

/* ---- store ------------------------------------------------------------------- */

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

static int cmd_store(const struct options *opt, int argc, char **argv)
{
    int area, rc, failed;
    /* The area is checked ahead of the verb, so a wrong verb is reported only when a valid area
       follows it. */
    if (argc < 2 || !parse_int(argv[1], &area) || area < 0 || area > 2)
        return fail_usage("needs read or write and an area 0, 1 or 2");
    if (strcmp(argv[0], "read") == 0) {
        unsigned char data[4096];
        int length = 0;
        const char *path = argc > 2 ? argv[2] : "-";
        if (argc > 3)
            return fail_usage("store read takes an area and at most one file");
        if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
            return failed;
        rc = PLXM_ReadUserStore((unsigned)area, data, (int)sizeof data, &length);
        /* The link is released before the output is written, so a slow or blocked pipe does not
           hold the scanner. */
        PLXM_Close();
        if (rc != PLXM_SUCCESS)
            return fail_result("store read", rc);
        if (!write_file(path, data, (size_t)length))
            return fail_tool("cannot write %s: %s", path, strerror(errno));
        /* The summary is left out when the data itself went to standard output, where it would mix
           with the bytes of the area. */
        if (strcmp(path, "-") != 0)
            printf("area %d: %d bytes to %s\n", area, length, path);
        return 0;
    }
    if (strcmp(argv[0], "write") == 0) {
        /* One byte more than an area takes, so that a file that is too long can be noticed: fread
           then returns 2049 and the command refuses it, instead of quietly storing the first 2048
           bytes. The whole file is read before the open. */
        unsigned char data[2049];
        size_t n;
        FILE *f;
        if (argc != 3)
            return fail_usage("store write takes an area and a file (- for standard input)");
        f = strcmp(argv[2], "-") == 0 ? stdin : fopen(argv[2], "rb");
        if (!f)
            return fail_tool("cannot open %s: %s", argv[2], strerror(errno));
        n = fread(data, 1, sizeof data, f);
        if (f != stdin)
            fclose(f);
        if (n > 2048)
            return fail_usage("an area holds at most 2048 bytes; %s has more", argv[2]);
        if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
            return failed;
        rc = PLXM_WriteUserStore((unsigned)area, data, (int)n);
        if (rc == PLXM_SUCCESS)
            printf("area %d: %d bytes written\n", area, (int)n);
        return done("store write", rc);
    }
    return fail_usage("store read or store write, not \"%s\"", argv[0]);
}

/* ---- led --------------------------------------------------------------------- */

static int cmd_led(const struct options *opt, int argc, char **argv)
{
    int value, failed;
    if (argc != 1 || !parse_int(argv[0], &value))
        return fail_usage("needs a value (its low byte is sent)");
    if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
        return failed;
    return done(opt->location ? "led --location" : "led", opt->location ? PLXM_LocationLed(value) : PLXM_Led(value));
}

/* ---- progress of downloads --------------------------------------------------- */

struct progress {
    const char *what;
    /* Chooses the bar or the plain lines. It is judged from stderr, where the progress goes, so
       redirecting stdout does not change the display. */
    int terminal;
    double start;
    int last_step; /* the last tenth written on a non-terminal */
    /* Percentage of the last output, -1 before the first. */
    int last_shown;
};

static void format_clock(char *out, size_t cap, double seconds)
{
    /* Rounds to whole seconds before splitting, so 59.6 becomes 60 and shows as "1:00", not
       "0:60". There is no hours part: 3700 seconds show as "61:40". */
    long s = (long)(seconds + 0.5);
    snprintf(out, cap, "%ld:%02ld", s / 60, s % 60);
}

/* On a terminal a bar redrawn in place; elsewhere one plain line at the start,
 * at every tenth and at the end. */
static void on_progress(int sent, int total, void *user)
{
    struct progress *p = user;
    /* Widened before the multiplication, since sent * 100 would overflow an int from about 21 MB
       on. A total of 0 counts as finished and avoids the division. */
    int percent = total > 0 ? (int)((long long)sent * 100 / total) : 100;
    double elapsed, rate;
    char left[32] = "-:--";
    /* The clock starts at the report of 0 bytes, or at the first report if that one does not come,
       so the time spent on opening does not lower the rate. */
    if (sent == 0 || p->start == 0)
        p->start = now_s();
    elapsed = now_s() - p->start;
    /* The average since the start, not the momentary speed: 200000 of 500000 bytes after 10 s give
       20000 bytes/s, shown as 20.0 KB/s, and 300000 / 20000 = 15 s left. With no rate yet the time
       stays "-:--". */
    rate = elapsed > 0 && sent > 0 ? sent / elapsed : 0;
    if (rate > 0)
        format_clock(left, sizeof left, (total - sent) / rate);
    if (p->terminal) {
        char bar[31];
        int fill = percent * 30 / 100, i;
        /* Redraws only when the percentage has changed; the last report passes in any case,
           because it has to end the line with a newline. */
        if (percent == p->last_shown && sent != total)
            return;
        for (i = 0; i < 30; i++)
            bar[i] = i < fill ? '#' : '.';
        bar[30] = 0;
        /* The carriage return draws over the previous bar. The space at the end wipes the
           character left behind when the time gets one shorter, as from "10:00" to "9:59". */
        fprintf(stderr, "\r%s [%s] %3d%%  %7.1f KB/s  %s left ", p->what, bar, percent, rate / 1000, left);
        if (sent == total)
            fputc('\n', stderr);
    } else {
        int step = percent / 10;
        /* One line per tenth: 10% to 19% are all step 1, and only the first of them is printed.
           The start and the end pass this test whatever the step. */
        if (sent != 0 && step == p->last_step && sent != total)
            return;
        /* The final report may come more than once; after a line for 100% has been written, a
           repeat is dropped. */
        if (sent == total && step == p->last_step && p->last_shown == 100)
            return;
        p->last_step = step;
        fprintf(stderr, "%s %d%% %d/%d bytes %.1f KB/s %s left\n", p->what, percent, sent, total, rate / 1000, left);
    }
    p->last_shown = percent;
    fflush(stderr);
}

static int download(const struct options *opt, const char *what, const char *path, int image)
{
    struct progress p;
    struct stat st;
    int rc, failed;
    double t0;
    /* Checked before the open so that a missing file is the tool's own failure, status 1 with the
       system's reason, and no scanner is needed to find out. */
    if (stat(path, &st) != 0)
        return fail_tool("cannot open %s: %s", path, strerror(errno));
    if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
        return failed;
    memset(&p, 0, sizeof p);
    p.what = what;
    p.terminal = isatty(STDERR_FILENO);
    /* -1 is no valid tenth or percentage, so the first report is shown even when it is for 0%. */
    p.last_step = -1;
    p.last_shown = -1;
    PLXM_SetProgressCallback(on_progress, &p);
    t0 = now_s();
    rc = image ? PLXM_DownloadImage(path) : PLXM_UpdateBarcode(path);
    /* p lives on this stack frame, so the library must let go of it before the function returns. */
    PLXM_SetProgressCallback(NULL, NULL);
    if (rc == PLXM_SUCCESS)
        printf("%s %s: done in %.1f s\n", what, path, now_s() - t0);
    /* PLXM_FAIL covers several causes, and its general text speaks of the scanner alone; for a
       download the file may equally be at fault, so the reason is worded for each kind. */
    if (rc == PLXM_FAIL)
        return done_why(what, rc,
                        image ? "the file cannot be read as an image, or the scanner did not tell its limits"
                              : "the scanner rejected the firmware, or the file holds none");
    return done(what, rc);
}

/* ---- image ------------------------------------------------------------------- */

static int cmd_image(const struct options *opt, int argc, char **argv)
{
    int rc, failed;
    if (argc != 2)
        return fail_usage("image get FILE or image put FILE");
    /* put leaves here before the open below, because download opens the scanner itself. */
    if (strcmp(argv[0], "put") == 0)
        return download(opt, "image", argv[1], 1);
    if (strcmp(argv[0], "get") != 0)
        return fail_usage("image get or image put, not \"%s\"", argv[0]);
    if ((failed = open_or_fail(opt, NULL, NULL)) != 0)
        return failed;
    if (!opt->raw) {
        rc = PLXM_GetLastPic(0, argv[1]);
        if (rc == PLXM_SUCCESS)
            printf("wrote %s (gray BMP)\n", argv[1]);
        return done("image get", rc);
    }
    {
        int size = PLXM_GetLastImageSize(), width = 0, height = 0;
        unsigned char *pixels;
        if (size < 0)
            return done("image get: size", PLXM_FAIL);
        /* malloc(0) may return NULL, which would be taken for a lack of memory; one byte avoids
           that for an empty image. */
        pixels = malloc(size > 0 ? (size_t)size : 1);
        if (!pixels) {
            PLXM_Close();
            return fail_tool("out of memory for %d pixels", size);
        }
        /* size goes in as the room of the buffer and is used afterwards as the number of bytes to
           write, so the file holds what this call reported and not the earlier estimate. */
        rc = PLXM_GetLastImage(pixels, &size, &width, &height);
        PLXM_Close();
        if (rc != PLXM_SUCCESS) {
            free(pixels);
            return fail_result("image get", rc);
        }
        if (!write_file(argv[1], pixels, (size_t)size)) {
            free(pixels);
            return fail_tool("cannot write %s: %s", argv[1], strerror(errno));
        }
        free(pixels);
        printf("wrote %s (raw 8-bit gray, %d x %d, %d bytes)\n", argv[1], width, height, size);
        return 0;
    }
}

static int cmd_firmware(const struct options *opt, int argc, char **argv)
{
    if (argc != 1)
        return fail_usage("needs one firmware file");
    return download(opt, "firmware", argv[0], 0);
}

/* ---- The commands ------------------------------------------------------------ */

static const struct command kCommands[] = {
    {"list", "list [--json]",
     "Lists the ports a scanner can be opened on: every serial port the search\n"
     "tries (COM number, the device it opens, USB vendor:product) with the known\n"
     "scanners marked, and the known USB HID scanners. Opens nothing.\n"
     "  --json   one object per line\n",
     cmd_list},
    {"info", "info", "Shows the library's version, the scanner's version and its image limits.\n", cmd_info},
    {"listen", "listen [--json] [--count N] [--seconds S]",
     "Prints every barcode as it arrives, one per line, until Ctrl-C.\n"
     "  --json       one object per line: time, length, bytes, text\n"
     "  --count N    stop after N barcodes\n"
     "  --seconds S  stop after S seconds\n",
     cmd_listen},
    {"get", "get PARAM",
     "Prints a parameter's value. PARAM is a code, group << 8 | item, such as\n"
     "0x0241; items whose bits 7-6 are 3 hold text, the others numbers.\n",
     cmd_get},
    {"set", "set PARAM VALUE", "Writes a parameter: a number, or the text for a text item.\n", cmd_set},
    {"store", "store read AREA [FILE] | store write AREA FILE",
     "Reads user store area 0, 1 or 2 into FILE (default: standard output), or\n"
     "writes FILE (- for standard input, at most 2048 bytes) into it.\n",
     cmd_store},
    {"led", "led [--location] VALUE", "Switches the LED (or the location LED) to VALUE.\n", cmd_led},
    {"image", "image get [--raw] FILE | image put FILE",
     "get: stores the scanner's last image as a gray BMP file, or with --raw as\n"
     "its 8-bit pixels, rows from the top.\n"
     "put: downloads an image file (JPEG, PNG, BMP, GIF, ...) as gray pixels, with\n"
     "a progress bar on standard error.\n",
     cmd_image},
    {"firmware", "firmware FILE",
     "Downloads a firmware file into the scanner, with a progress bar on standard\n"
     "error (percentage, rate, time left; plain lines when it is not a terminal).\n",
     cmd_firmware},
};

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

int main(int argc, char **argv)
{
    /* In the order of the struct's fields: port -1 (search), 115200 baud, log level -1 (none), no
       log directory, and every switch and limit off. */
    struct options opt = {-1, 115200, -1, NULL, 0, 0, 0, 0, 0};
    const struct command *command = NULL;
    /* Room for every word plus a NULL at the end, which calloc provides. The entries point into
       argv, so free(args) releases the array and not the strings. */
    char **args = calloc((size_t)argc + 1, sizeof *args);
    int nargs = 0, help = 0, i;
    if (!args)
        return EXIT_TOOL;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        /* Set by the options that take a number; the shared code after the chain then parses the
           next word into it and skips that word. */
        int *number = NULL;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            help = 1;
        } else if (strcmp(a, "--version") == 0) {
            /* Answers at once and leaves, so the words after --version are not examined. */
            char version[16] = "";
            PLXM_GetApiVersion(version);
            printf("plxm %s\n", version);
            free(args);
            return 0;
        } else if (strcmp(a, "--json") == 0) {
            opt.json = 1;
        } else if (strcmp(a, "--raw") == 0) {
            opt.raw = 1;
        } else if (strcmp(a, "--location") == 0) {
            opt.location = 1;
        } else if (strcmp(a, "--log-dir") == 0) {
            if (!value) {
                free(args);
                return fail_usage("--log-dir needs a directory");
            }
            opt.log_dir = value;
            i++;
        } else if (strcmp(a, "--port") == 0) {
            number = &opt.port;
        } else if (strcmp(a, "--baud") == 0) {
            number = &opt.baud;
        } else if (strcmp(a, "--log-level") == 0) {
            number = &opt.log_level;
        } else if (strcmp(a, "--count") == 0) {
            number = &opt.count;
        } else if (strcmp(a, "--seconds") == 0) {
            number = &opt.seconds;
        } else if (a[0] == '-' && a[1] == '-') {
            /* Just a double dash makes an option here. Words with one dash, apart from -h, are
               kept as arguments, so "-" works as a file name and a negative number as a value for
               set. */
            free(args);
            return fail_usage("unknown option %s", a);
        } else {
            args[nargs++] = argv[i];
        }
        if (number) {
            if (!parse_int(value, number)) {
                free(args);
                return fail_usage("%s needs a number", a);
            }
            i++;
        }
    }
    if (nargs > 0) {
        /* Set before the lookup, so that the message about an unknown command names the word that
           was typed. */
        g_command = args[0];
        command = find_command(args[0]);
        g_command_known = command != NULL;
        if (!command) {
            free(args);
            return fail_usage("no such command (plxm --help lists them)");
        }
    }
    /* Asking for help is a success; giving no command prints the same text but counts as a usage
       error. With both a command and --help, that command's page is shown and nothing is run. */
    if (help || !command) {
        print_help(command);
        free(args);
        return help ? 0 : EXIT_USAGE;
    }
    if (opt.log_level > 15 || opt.log_level < -1) {
        free(args);
        return fail_usage("--log-level takes 0 to 7");
    }
    /* The command name is dropped from the arguments. i is reused to carry the exit status past
       the free. */
    i = command->run(&opt, nargs - 1, args + 1);
    free(args);
    return i;
}
