// X11 key output through the XTest extension. libX11 and libXtst are loaded
// at run time, so the library neither links nor needs them when no display
// is used. Virtual keys become the display's key codes of the matching key
// symbols; Shift goes out as the modifier events arrive. An Alt + keypad
// sequence (a double-byte character) is not sent as such: the digits are
// collected while Alt is held, and on Alt up the code is read in the system's
// double-byte code page, converted to Unicode and typed as that character
// through a spare key code bound to its key symbol for the moment.
#include <dlfcn.h>
#include <iconv.h>
#include <poll.h>
#include <setjmp.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/key_backends.h"

namespace {

// The few Xlib and XTest types used here, as the libraries' C interface has
// them (opaque pointers and integer widths of the X protocol).
struct XDisplay;
struct XErrorEventOpaque;
typedef unsigned long KeySym;
typedef unsigned char KeyCode;
typedef int Bool;
typedef int (*ErrorHandler)(XDisplay *, XErrorEventOpaque *);
typedef int (*IOErrorHandler)(XDisplay *);
typedef void (*IOErrorExitHandler)(XDisplay *, void *);

struct XApi {
    XDisplay *(*OpenDisplay)(const char *);
    int (*CloseDisplay)(XDisplay *);
    int (*Flush)(XDisplay *);
    int (*Sync)(XDisplay *, Bool); // with True: events are dropped (we want none)
    KeyCode (*KeysymToKeycode)(XDisplay *, KeySym);
    int (*DisplayKeycodes)(XDisplay *, int *, int *);
    KeySym *(*GetKeyboardMapping)(XDisplay *, KeyCode, int, int *);
    int (*ChangeKeyboardMapping)(XDisplay *, int, int, KeySym *, int);
    int (*Free)(void *);
    int (*ConnectionNumber)(XDisplay *);
    ErrorHandler (*SetErrorHandler)(ErrorHandler);
    IOErrorHandler (*SetIOErrorHandler)(IOErrorHandler);
    void (*SetIOErrorExitHandler)(XDisplay *, IOErrorExitHandler, void *); // may be missing
    Bool (*TestQueryExtension)(XDisplay *, int *, int *, int *, int *);
    int (*TestFakeKeyEvent)(XDisplay *, unsigned int, Bool, unsigned long);
};

constexpr KeySym kNoSymbol = 0;
constexpr KeySym kXkBackSpace = 0xFF08, kXkTab = 0xFF09, kXkReturn = 0xFF0D, kXkShiftL = 0xFFE1, kXkAltL = 0xFFE9,
                 kXkKp0 = 0xFFB0;
constexpr KeySym kUnicodeKeysym = 0x1000000;

constexpr int kScratchMax = 8;
constexpr long kScratchReuseMs = 60; // time a client gets to look up a temporary binding
constexpr long kSettleMs = 25;       // time clients get to read keys before a mapping change

XApi x;
bool g_loaded = false, g_load_failed = false;
// Read by the error handler, which may run on any thread that uses Xlib.
std::atomic<XDisplay *> g_dpy{nullptr};
int g_dead = 0;
ErrorHandler g_prev_handler = nullptr;
IOErrorHandler g_prev_io_handler = nullptr;
bool g_handler_set = false;

int g_min_code = 8, g_max_code = 255;
KeyCode g_down_code[256]; // key code sent for each virtual key's key-down
int g_scratch_count = 0;
KeyCode g_scratch[kScratchMax]; // spare key codes (no symbols on the display)
KeySym g_scratch_sym[kScratchMax];
long g_scratch_used_ms[kScratchMax];

bool g_alt_collect = false;
char g_alt_digits[12];
int g_alt_len = 0;

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

template <class F>
bool sym(void *lib, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

bool load()
{
    if (g_loaded)
        return true;
    if (g_load_failed)
        return false;
    void *xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void *xtst = xlib ? dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL) : nullptr;
    bool ok =
        xlib && xtst && sym(xlib, "XOpenDisplay", &x.OpenDisplay) && sym(xlib, "XCloseDisplay", &x.CloseDisplay) &&
        sym(xlib, "XFlush", &x.Flush) && sym(xlib, "XSync", &x.Sync) &&
        sym(xlib, "XKeysymToKeycode", &x.KeysymToKeycode) && sym(xlib, "XDisplayKeycodes", &x.DisplayKeycodes) &&
        sym(xlib, "XGetKeyboardMapping", &x.GetKeyboardMapping) &&
        sym(xlib, "XChangeKeyboardMapping", &x.ChangeKeyboardMapping) && sym(xlib, "XFree", &x.Free) &&
        sym(xlib, "XConnectionNumber", &x.ConnectionNumber) && sym(xlib, "XSetErrorHandler", &x.SetErrorHandler) &&
        sym(xlib, "XSetIOErrorHandler", &x.SetIOErrorHandler) &&
        sym(xtst, "XTestQueryExtension", &x.TestQueryExtension) && sym(xtst, "XTestFakeKeyEvent", &x.TestFakeKeyEvent);
    if (!ok) {
        // The libraries stay loaded once opened; only the failure is kept.
        g_load_failed = true;
        return false;
    }
    sym(xlib, "XSetIOErrorExitHandler", &x.SetIOErrorExitHandler);
    g_loaded = true;
    return true;
}

// Errors on our own connection (a refused mapping change, say) are ignored;
// errors of other connections go to the handler that was
// there before.
int on_error(XDisplay *d, XErrorEventOpaque *e)
{
    if (d == g_dpy)
        return 0;
    return g_prev_handler ? g_prev_handler(d, e) : 0;
}

// A lost connection of ours must not end the process: the display is left
// alone from then on and the next use chooses a backend again. Xlib calls the
// process-wide handler first (its default ends the process), then the
// connection's exit handler (whose default does too); other connections keep
// the handler that was there before.
//
// Xlib itself does not survive a return from these handlers in the middle of
// a call, so each entry point below arms a jump back to itself while it uses
// the connection; the frames it leaves are Xlib's and plain ones of ours.
jmp_buf g_lost_jump;
bool g_jump_armed = false;

void connection_lost()
{
    g_dead = 1;
    if (g_jump_armed) {
        g_jump_armed = false;
        longjmp(g_lost_jump, 1);
    }
}

int on_io_error(XDisplay *d)
{
    if (d == g_dpy) {
        connection_lost();
        return 0;
    }
    return g_prev_io_handler ? g_prev_io_handler(d) : 0;
}

void on_io_exit(XDisplay *, void *) { connection_lost(); }

void find_scratch_codes()
{
    g_scratch_count = 0;
    int per = 0;
    int count = g_max_code - g_min_code + 1;
    KeySym *map = x.GetKeyboardMapping(g_dpy, static_cast<KeyCode>(g_min_code), count, &per);
    if (!map)
        return;
    for (int c = g_max_code; c >= g_min_code && g_scratch_count < kScratchMax; --c) {
        bool empty = true;
        for (int j = 0; j < per; ++j)
            if (map[(c - g_min_code) * per + j] != kNoSymbol)
                empty = false;
        if (empty) {
            g_scratch[g_scratch_count] = static_cast<KeyCode>(c);
            g_scratch_sym[g_scratch_count] = kNoSymbol;
            g_scratch_used_ms[g_scratch_count] = 0;
            ++g_scratch_count;
        }
    }
    x.Free(map);
}

long g_last_key_ms = 0;

// Changes what a key code means. Clients read key events against the mapping
// they hold, and one still busy with the keys sent just before may take the
// change for theirs: so the keys already sent get a moment to be read first.
void set_mapping(KeyCode code, KeySym ks)
{
    x.Sync(g_dpy, 1);
    long since = now_ms() - g_last_key_ms;
    if (since < kSettleMs)
        pause_ms(kSettleMs - since);
    KeySym syms[2] = {ks, ks};
    x.ChangeKeyboardMapping(g_dpy, code, 2, syms, 1);
    x.Sync(g_dpy, 1);
}

// A spare key code bound to ks (both shift levels), 0 when there is none.
KeyCode scratch_for(KeySym ks)
{
    if (g_scratch_count == 0)
        return 0;
    int pick = 0;
    for (int i = 0; i < g_scratch_count; ++i) {
        if (g_scratch_sym[i] == ks) {
            pick = i;
            break;
        }
        if (g_scratch_used_ms[i] < g_scratch_used_ms[pick])
            pick = i;
    }
    if (g_scratch_sym[pick] != ks) {
        // Clients look a key up when its event arrives; give the last one
        // typed through this code time to be read before it changes meaning.
        long idle = now_ms() - g_scratch_used_ms[pick];
        if (g_scratch_sym[pick] != kNoSymbol && idle < kScratchReuseMs) {
            x.Sync(g_dpy, 1);
            pause_ms(kScratchReuseMs - idle);
        }
        set_mapping(g_scratch[pick], ks);
        g_scratch_sym[pick] = ks;
    }
    g_scratch_used_ms[pick] = now_ms();
    return g_scratch[pick];
}

// The display's key code for ks, else a spare one bound to it; 0 when there
// is none.
KeyCode code_for(KeySym ks, bool allow_bind)
{
    KeyCode code = x.KeysymToKeycode(g_dpy, ks);
    if (code || !allow_bind)
        return code;
    return scratch_for(ks);
}

KeySym keysym_of(unsigned vk)
{
    if (vk >= 'A' && vk <= 'Z')
        return 'a' + (vk - 'A');
    if (vk >= '0' && vk <= '9')
        return vk;
    if (vk >= kVkPad0 && vk <= kVkPad9)
        return kXkKp0 + (vk - kVkPad0);
    switch (vk) {
    case 0xC0: return '`';
    case 0xBD: return '-';
    case 0xBB: return '=';
    case 0xDB: return '[';
    case 0xDD: return ']';
    case 0xBA: return ';';
    case 0xDE: return '\'';
    case 0xDC: return '\\';
    case 0xBC: return ',';
    case 0xBE: return '.';
    case 0xBF: return '/';
    case kVkSpace: return ' ';
    case kVkBack: return kXkBackSpace;
    case kVkTab: return kXkTab;
    case kVkEnter: return kXkReturn;
    case kVkShiftKey: return kXkShiftL;
    case kVkAlt: return kXkAltL;
    default: return kNoSymbol;
    }
}

void send_key(KeyCode code, bool down)
{
    x.TestFakeKeyEvent(g_dpy, code, down ? 1 : 0, 0);
    x.Flush(g_dpy);
    g_last_key_ms = now_ms();
}

void tap(KeyCode code)
{
    send_key(code, true);
    send_key(code, false);
}

// The Unicode code point of a code in the double-byte code page, 0 when it
// has none.
unsigned long decode_code(unsigned long code)
{
    unsigned char in[2];
    size_t in_len;
    if (code > 0xFFFF || code == 0)
        return 0;
    if (code > 0xFF) {
        in[0] = static_cast<unsigned char>(code >> 8);
        in[1] = static_cast<unsigned char>(code & 0xFF);
        in_len = 2;
    } else {
        in[0] = static_cast<unsigned char>(code);
        in_len = 1;
    }
    iconv_t cd = iconv_open("UTF-32BE", key_code_page());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;
    unsigned char out[8];
    char *inp = reinterpret_cast<char *>(in);
    char *outp = reinterpret_cast<char *>(out);
    size_t out_len = sizeof out;
    size_t r = iconv(cd, &inp, &in_len, &outp, &out_len);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || in_len != 0 || sizeof out - out_len != 4)
        return 0;
    return (static_cast<unsigned long>(out[0]) << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
}

void type_code_point(unsigned long cp)
{
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
        return;
    // A code of its own, so that the character comes out whatever the shift
    // level it has on the display's keyboard, if it has one at all.
    KeySym ks = cp < 0x100 ? cp : kUnicodeKeysym + cp;
    KeyCode code = scratch_for(ks);
    if (!code)
        code = x.KeysymToKeycode(g_dpy, ks);
    if (code)
        tap(code);
}

void finish_alt_code()
{
    g_alt_collect = false;
    if (g_alt_len == 0)
        return;
    g_alt_digits[g_alt_len] = 0;
    unsigned long code = std::strtoul(g_alt_digits, nullptr, 10);
    g_alt_len = 0;
    unsigned long cp = decode_code(code);
    if (cp)
        type_code_point(cp);
}

void restore_scratch()
{
    for (int i = 0; i < g_scratch_count; ++i) {
        if (g_scratch_sym[i] == kNoSymbol)
            continue;
        long idle = now_ms() - g_scratch_used_ms[i];
        if (idle < kScratchReuseMs) {
            x.Sync(g_dpy, 1);
            pause_ms(kScratchReuseMs - idle);
        }
        set_mapping(g_scratch[i], kNoSymbol);
        g_scratch_sym[i] = kNoSymbol;
    }
}

// Runs f with the jump back armed. false when the connection was lost on the
// way (then the display is dead and left alone).
template <class F>
bool guarded(F f)
{
    if (setjmp(g_lost_jump) != 0)
        return false;
    g_jump_armed = true;
    f();
    g_jump_armed = false;
    return true;
}

void event_body(uint8_t vk, uint32_t flags)
{
    bool up = (flags & kFlagUp) != 0;
    if (vk == kVkAlt) {
        if (!up) {
            g_alt_collect = true;
            g_alt_len = 0;
        } else if (g_alt_collect) {
            finish_alt_code();
        }
        return;
    }
    if (g_alt_collect && vk >= kVkPad0 && vk <= kVkPad9) {
        if (!up && g_alt_len < 10)
            g_alt_digits[g_alt_len++] = static_cast<char>('0' + (vk - kVkPad0));
        return;
    }
    KeyCode code;
    if (up) {
        code = g_down_code[vk];
        g_down_code[vk] = 0;
        if (!code)
            code = code_for(keysym_of(vk), false);
    } else {
        KeySym ks = keysym_of(vk);
        if (ks == kNoSymbol)
            return;
        code = code_for(ks, true);
        g_down_code[vk] = code;
    }
    if (code)
        send_key(code, !up);
}

} // namespace

int key_x11_open(const char *display_name)
{
    key_x11_close();
    if (!load())
        return 0;
    const char *name = display_name ? display_name : std::getenv("DISPLAY");
    if (!name || !*name)
        return 0;
    XDisplay *d = x.OpenDisplay(name);
    if (!d)
        return 0;
    // Without a per-connection exit handler (libX11 before 1.7) a lost
    // connection would end the process: no typing through X then.
    if (!x.SetIOErrorExitHandler) {
        x.CloseDisplay(d);
        return 0;
    }
    if (!g_handler_set) {
        g_prev_handler = x.SetErrorHandler(on_error);
        g_prev_io_handler = x.SetIOErrorHandler(on_io_error);
        g_handler_set = true;
    }
    x.SetIOErrorExitHandler(d, on_io_exit, nullptr);
    g_dpy = d;
    g_dead = 0;
    std::memset(g_down_code, 0, sizeof g_down_code);
    g_alt_collect = false;
    g_alt_len = 0;
    g_scratch_count = 0;
    bool has_xtest = false;
    bool kept = guarded([&] {
        int ev = 0, err = 0, major = 0, minor = 0;
        has_xtest = x.TestQueryExtension(d, &ev, &err, &major, &minor) != 0;
        if (has_xtest) {
            x.DisplayKeycodes(d, &g_min_code, &g_max_code);
            find_scratch_codes();
        }
    });
    if (kept && has_xtest)
        return 1;
    if (kept)
        x.CloseDisplay(d);
    g_dpy = nullptr;
    g_dead = 0;
    return 0;
}

int key_x11_alive()
{
    if (!g_dpy || g_dead)
        return 0;
    // A server that went away is noticed here, before Xlib runs into it.
    pollfd p{x.ConnectionNumber(g_dpy), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        char c;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) ||
            ((p.revents & POLLIN) && recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0))
            g_dead = 1;
    }
    return g_dead ? 0 : 1;
}

void key_x11_event(uint8_t vk, uint8_t, uint32_t flags)
{
    if (key_x11_alive())
        guarded([&] { event_body(vk, flags); });
}

void key_x11_close()
{
    if (!g_dpy)
        return;
    // A connection that failed is left as it is: Xlib may not be used on it.
    if (!g_dead)
        guarded([] {
            restore_scratch();
            x.CloseDisplay(g_dpy);
        });
    g_dpy = nullptr;
    g_dead = 0;
    g_scratch_count = 0;
}
