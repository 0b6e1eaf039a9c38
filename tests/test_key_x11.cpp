// The X11 key output typing into a real X client under Xvfb. The client is
// this test program started again with PLXM_TEST_XCLIENT set: it maps a
// window, takes the focus and prints every character it receives as U+XXXX.
#include <gtest/gtest.h>

#if __has_include(<X11/Xlib.h>) && __has_include(<X11/Xutil.h>)
#define PLXM_HAVE_X11_HEADERS 1
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/key_backends.h"
#include "platform/platform.h"
#include "workers/keyboard.h"

extern char **environ;

namespace {

#ifdef PLXM_HAVE_X11_HEADERS
// The client, run in the child process. libX11 is loaded at run time as the
// library does, so the test needs only the headers.
int run_x_client(const char *display)
{
    void *xl = dlopen("libX11.so.6", RTLD_NOW);
    if (!xl)
        return 2;
// The type comes from the header's declaration and the address from dlsym, so each call is
// type-checked while nothing links against libX11.
#define XF(name) auto name##_ = reinterpret_cast<decltype(&name)>(dlsym(xl, #name))
    XF(XOpenDisplay);
    XF(XDefaultRootWindow);
    XF(XCreateSimpleWindow);
    XF(XSelectInput);
    XF(XMapRaised);
    XF(XNextEvent);
    XF(XSetInputFocus);
    XF(XSync);
    XF(XLookupString);
    XF(XRefreshKeyboardMapping);
#undef XF
    // SIGALRM ends the client after 30 s even if the test program dies without stopping it.
    alarm(30);
    Display *d = XOpenDisplay_(display);
    if (!d)
        return 3;
    Window w = XCreateSimpleWindow_(d, XDefaultRootWindow_(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput_(d, w, KeyPressMask | StructureNotifyMask);
    XMapRaised_(d, w);
    // Setting the focus on a window that is not yet viewable is an X protocol error, so the client
    // waits for MapNotify first. StructureNotifyMask above is what makes the server send it.
    for (;;) {
        XEvent ev;
        XNextEvent_(d, &ev);
        if (ev.type == MapNotify)
            break;
    }
    XSetInputFocus_(d, w, RevertToParent, CurrentTime);
    // XSync returns only once the server has handled the focus request. READY must not be printed
    // earlier, since the test starts typing as soon as it reads that line.
    XSync_(d, False);
    std::printf("READY\n");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent_(d, &ev);
        // A key code may be given a new character while the client runs. Without the refresh,
        // XLookupString would go on translating with the mapping Xlib has cached.
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping_(&ev.xmapping);
            continue;
        }
        if (ev.type != KeyPress)
            continue;
        char text[16];
        KeySym ks = 0;
        int n = XLookupString_(&ev.xkey, text, sizeof text, &ks, nullptr);
        unsigned long cp = 0;
        // Keysyms in this range are a Unicode code point plus 0x1000000: 0x100554A becomes U+554A.
        // ASCII and Latin-1 characters come through the one-byte text instead, and a key with
        // neither prints nothing.
        if (ks >= 0x1000100 && ks <= 0x110FFFF)
            cp = ks - 0x1000000;
        else if (n == 1)
            cp = static_cast<unsigned char>(text[0]);
        else
            continue; // a modifier
        std::printf("U+%04lX\n", cp);
        std::fflush(stdout);
    }
}

// Runs the client instead of the tests when this program is started as one.
const int kClientHook = [] {
    // This runs during static initialisation, before main, so the child never reaches the test
    // runner. _exit then leaves without running the destructors and exit handlers of the
    // half-started program.
    const char *display = std::getenv("PLXM_TEST_XCLIENT");
    if (display)
        _exit(run_x_client(display));
    return 0;
}();
#endif

int64_t now_ms() { return plat_monotonic_ms(); }

// Reads one line from fd within ms. Empty on time-out or end of file.
std::string read_line(int fd, std::string &pending, int ms)
{
    // The limit is fixed once as a point in time, so a line that arrives in several pieces cannot
    // stretch the wait beyond ms.
    int64_t end = now_ms() + ms;
    for (;;) {
        // Buffered text is looked at before the clock and the descriptor. One read can bring
        // several lines; what follows the first newline stays in pending for the next call, so
        // callers must pass the same string each time.
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        int left = static_cast<int>(end - now_ms());
        if (left <= 0)
            return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return "";
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return "";
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Starts a program with out_fd as its standard output and keep_fd as its descriptor 3; a negative
// number leaves that one alone. Returns the process id, or -1 when it could not be started.
pid_t spawn(const std::vector<std::string> &args, char **env, int out_fd, int keep_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (keep_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, keep_fd, 3);
    // The pointers lead into the strings of args, which outlive the spawn call. The list must end
    // with a null pointer.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

void stop_process(pid_t pid)
{
    // The guard matters: kill with -1 signals every process the user may signal, and with 0 the
    // caller's own group. Both fields start at -1, so a test that skipped early comes through here
    // with nothing to stop.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    // Waiting reaps the child and makes sure that it is gone before the caller goes on.
    waitpid(pid, &status, 0);
}

class KeyX11 : public ::testing::Test {
protected:
    pid_t xvfb_ = -1, client_ = -1;
    int client_out_ = -1;
    std::string display_, pending_;

    // Runs after skipped and failed tests too. Our own X connection is closed first, then the
    // client goes, and the server they both use is stopped last.
    void TearDown() override
    {
        keyboard_set_sink(nullptr);
        key_output_reset();
        key_x11_close();
        stop_process(client_);
        if (client_out_ >= 0)
            close(client_out_);
        stop_process(xvfb_);
        unsetenv("DISPLAY");
    }

    // Starts Xvfb on a free display; empty reason when it runs.
    std::string start_xvfb()
    {
        int p[2];
        if (pipe(p) != 0)
            return "no pipe";
        // Xvfb picks a free display and writes its number to fd 3 when ready.
        xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"},
                      environ, -1, p[1]);
        // The parent must drop its write end. While it stayed open, a server that died at once
        // would not show as end of file, and the read below would sit out its full 10 s.
        close(p[1]);
        if (xvfb_ < 0) {
            close(p[0]);
            return "Xvfb is not installed (Debian package xvfb)";
        }
        std::string pending;
        std::string number = read_line(p[0], pending, 10000);
        close(p[0]);
        if (number.empty())
            return "Xvfb did not start within 10 s";
        display_ = ":" + number;
        return "";
    }

    std::string start_client()
    {
        int p[2];
        if (pipe(p) != 0)
            return "no pipe";
        // Copies the environment and adds the one variable that turns the child into the client;
        // this process's own environment stays unchanged.
        std::vector<std::string> env_text;
        for (char **e = environ; *e; ++e)
            env_text.push_back(*e);
        env_text.push_back("PLXM_TEST_XCLIENT=" + display_);
        // Pointers are taken only now that env_text is complete, because a later push_back could
        // move the strings and leave them dangling.
        std::vector<char *> env;
        for (std::string &s : env_text)
            env.push_back(&s[0]);
        env.push_back(nullptr);
        client_ = spawn({"/proc/self/exe"}, env.data(), p[1], -1);
        close(p[1]);
        // Stored before the start is checked, so that TearDown closes the read end even when there
        // is no client.
        client_out_ = p[0];
        if (client_ < 0)
            return "the X client could not be started";
        if (read_line(client_out_, pending_, 10000) != "READY")
            return "the X client did not take the focus";
        return "";
    }

    // The characters the client printed, until want arrived or ms passed.
    std::vector<std::string> received(size_t want, int ms)
    {
        std::vector<std::string> got;
        int64_t end = now_ms() + ms;
        // Stops at the wanted count without looking for more. A surplus character therefore stays
        // queued and turns up at the front of the next call's result, where the comparison fails.
        while (got.size() < want) {
            int left = static_cast<int>(end - now_ms());
            if (left <= 0)
                break;
            std::string line = read_line(client_out_, pending_, left);
            if (line.empty())
                break;
            got.push_back(line);
        }
        return got;
    }
};

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += x + " ";
    return s;
}

} // namespace

TEST_F(KeyX11, TypesAsciiEnterAndDoubleByteCharactersIntoAClient)
{
#ifndef PLXM_HAVE_X11_HEADERS
    GTEST_SKIP() << "X11 headers are not installed (Debian package libx11-dev); the X client cannot be built";
#else
    // Loaded only to learn whether the library is there, then released, so that a machine without
    // it skips instead of failing.
    void *xtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (!xtst)
        GTEST_SKIP() << "libXtst.so.6 is not installed (Debian package libxtst6): the X11 backend cannot load";
    dlclose(xtst);
    std::string why = start_xvfb();
    if (!why.empty())
        GTEST_SKIP() << "Xvfb cannot start: " << why;
    why = start_client();
    ASSERT_TRUE(why.empty()) << why;

    // The platform sink picks X11 when $DISPLAY serves.
    setenv("DISPLAY", display_.c_str(), 1);
    // With no forced code page and the C locale the code page is GBK, which the expected
    // characters rely on: B0 A1 is U+554A there.
    unsetenv("PLXM_CODEPAGE");
    setenv("LC_ALL", "C", 1);
    // Makes the backend choice start again, now that DISPLAY has been changed.
    key_output_reset();
    ASSERT_EQ(key_output_backend(), kKeyBackendX11);
    ASSERT_EQ(plat_keys_available(), 1);
    keyboard_set_sink(nullptr);

    const unsigned char first[] = {'A', 'B', '1', '\r', '\n', 0xB0, 0xA1};
    // Seven bytes give five characters: CR LF arrives as one U+000D and the last two bytes as one
    // character.
    EXPECT_EQ(type_decoded_data(first, sizeof first, 1), 7);
    std::vector<std::string> want = {"U+0041", "U+0042", "U+0031", "U+000D", "U+554A"};
    EXPECT_EQ(join(received(want.size(), 5000)), join(want));

    // More distinct double-byte characters than there are spare key codes,
    // a Latin-1 one among them, then lower case and punctuation.
    const unsigned char second[] = {0xB0, 0xA2, 0xB0, 0xA3, 0xB0, 0xA4, 0xB0, 0xA5, 0xB0, 0xA6, 0xB0, 0xA7, 0xB0, 0xA8,
                                    0xB0, 0xA9, 0xB0, 0xAA, 0xB0, 0xA1, 0xA1, 0xC1, 'z',  '-',  '?',  ' ',  '\t'};
    // The 27 bytes are eleven pairs and five single characters, so 16 lines are expected. The pair
    // A1 C1 is the Latin-1 one, U+00D7.
    EXPECT_EQ(type_decoded_data(second, sizeof second, 1), static_cast<int>(sizeof second));
    want = {"U+963F", "U+57C3", "U+6328", "U+54CE", "U+5509", "U+54C0", "U+7691", "U+764C",
            "U+853C", "U+554A", "U+00D7", "U+007A", "U+002D", "U+003F", "U+0020", "U+0009"};
    EXPECT_EQ(join(received(want.size(), 8000)), join(want));
#endif
}

TEST_F(KeyX11, ServerGoneLeavesTheProcessRunning)
{
    std::string why = start_xvfb();
    if (!why.empty())
        GTEST_SKIP() << "Xvfb cannot start: " << why;
    ASSERT_EQ(key_x11_open(display_.c_str()), 1);
    key_x11_event('A', 0, 0);
    key_x11_event('A', 0, 2);
    stop_process(xvfb_);
    // The process has been reaped, so TearDown must not signal that number again: the system may
    // have given it to another process.
    xvfb_ = -1;
    // Xlib would end the process on a lost connection; the backend must only
    // mark itself dead so that the next use chooses again.
    for (int i = 0; i < 20 && key_x11_alive(); ++i) {
        // A lost connection need not show on the first event, so the round is repeated up to 20
        // times with 10 ms between. It mixes Alt with keypad 4 and a plain letter, to cover both
        // ways of typing.
        key_x11_event(0x12, 0, 1);
        key_x11_event(0x64, 0, 0);
        key_x11_event(0x64, 0, 2);
        key_x11_event(0x12, 0, 3);
        key_x11_event('B', 0, 0);
        key_x11_event('B', 0, 2);
        plat_sleep_ms(10);
    }
    EXPECT_EQ(key_x11_alive(), 0);
    key_x11_close();
}

TEST(KeyScanCodes, SetOneCodesOfTheKeysUsed)
{
    // Set 1 does not follow the digits' values: keypad 0 is 0x52 but keypad 1 is 0x4F, and '0' at
    // 0x0B lies beyond '1' at 0x02. The rows pick such places.
    struct Case {
        unsigned vk, scan;
    } cases[] = {{'A', 0x1E},  {'Z', 0x2C},  {'1', 0x02},  {'0', 0x0B},  {0x0D, 0x1C}, {0x10, 0x2A}, {0x12, 0x38},
                 {0x20, 0x39}, {0x60, 0x52}, {0x61, 0x4F}, {0x65, 0x4C}, {0x69, 0x49}, {0xBF, 0x35}};
    for (const Case &c : cases)
        EXPECT_EQ(plat_map_virtual_key(c.vk), c.scan) << std::hex << c.vk;
}

TEST(KeyOutput, WithoutAnyBackendNothingIsTyped)
{
    keyboard_set_sink(nullptr);
    unsetenv("DISPLAY");
    key_output_reset();
    // Without DISPLAY, uinput may still be chosen, and then the keys would really be typed on this
    // machine; hence the skip.
    if (key_output_backend() != kKeyBackendNone)
        GTEST_SKIP() << "this machine has a key output backend (uinput); nothing to check here";
    EXPECT_EQ(plat_keys_available(), 0);
    const unsigned char data[] = {'1', '2'};
    EXPECT_EQ(type_decoded_data(data, 2, 1), 0);
    key_output_reset();
    EXPECT_EQ(plat_map_virtual_key(0x7B), 0u); // a key the table does not know
}

TEST(KeyX11Open, NoDisplayMeansNoX11)
{
    EXPECT_EQ(key_x11_open(":9876"), 0);
    EXPECT_EQ(key_x11_alive(), 0);
    key_x11_event('A', 0, 0); // ignored without a connection
}

TEST(KeyCodePage, ChosenFromTheEnvironment)
{
    struct Case {
        const char *forced, *lc_all, *expect;
    } cases[] = {{"CP950", "ja_JP.UTF-8", "CP950"}, {nullptr, "ja_JP.UTF-8", "CP932"},
                 {nullptr, "ko_KR.UTF-8", "CP949"}, {nullptr, "zh_TW.UTF-8", "BIG5"},
                 {nullptr, "zh_CN.UTF-8", "GBK"},   {nullptr, "C", "GBK"}};
    // Each row must set or clear the variable, or the CP950 forced by the first row would carry
    // over and win against every later locale.
    for (const Case &c : cases) {
        if (c.forced)
            setenv("PLXM_CODEPAGE", c.forced, 1);
        else
            unsetenv("PLXM_CODEPAGE");
        setenv("LC_ALL", c.lc_all, 1);
        EXPECT_STREQ(key_code_page(), c.expect) << c.lc_all;
    }
    // The environment belongs to the whole process, so the values are removed for the tests that
    // follow.
    unsetenv("PLXM_CODEPAGE");
    unsetenv("LC_ALL");
}
