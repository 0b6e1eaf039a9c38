/* An application built as MSVC builds one: compiled by clang for
 * i686-pc-windows-msvc and linked by lld-link with its default options
 * (/SAFESEH among them on x86) against plxm.lib, the short-format import
 * library. There is no MSVC C runtime on the build machine, so the program
 * uses none: its entry point is its own, and it calls kernel32 (through an
 * import library made from msvc_kernel32.def) and plxm.dll only. It reads
 * the version, lists the ports, opens the scanner on its COM port with a
 * callback, exchanges a command, polls for data and closes.
 * Run by run-wine.sh --sim --private plxm.dll. */
#include "plxm.h"

/* ---- kernel32, declared as its import library names it ---- */
typedef void *HANDLE;
typedef unsigned long DWORD;
#define DLLIMPORT __declspec(dllimport)
DLLIMPORT HANDLE __stdcall GetStdHandle(DWORD which);
DLLIMPORT int __stdcall WriteFile(HANDLE h, const void *data, DWORD n, DWORD *written, void *overlapped);
DLLIMPORT HANDLE __stdcall CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                                       DWORD flags, HANDLE template_file);
DLLIMPORT int __stdcall CloseHandle(HANDLE h);
DLLIMPORT DWORD __stdcall GetEnvironmentVariableA(const char *name, char *buf, DWORD cap);
DLLIMPORT DWORD __stdcall GetTickCount(void);
DLLIMPORT void __stdcall Sleep(DWORD ms);
DLLIMPORT __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

/* ---- text without a C runtime ---- */
static int length_of(const char *s)
{
    int n = 0;
    while (s[n])
        n++;
    return n;
}
static int same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
static char *put(char *at, const char *text)
{
    while (*text)
        *at++ = *text++;
    *at = 0;
    return at;
}
static char *put_number(char *at, long v)
{
    char digits[12];
    int n = 0;
    unsigned long u = v < 0 ? (unsigned long)-v : (unsigned long)v;
    if (v < 0)
        *at++ = '-';
    do
        digits[n++] = (char)('0' + u % 10);
    while ((u /= 10) != 0);
    while (n > 0)
        *at++ = digits[--n];
    *at = 0;
    return at;
}
static void say(const char *text)
{
    DWORD written;
    WriteFile(GetStdHandle((DWORD)-11), text, (DWORD)length_of(text), &written, 0);
}

static int s_checks, s_failures;
static void check(int ok, int line, const char *what)
{
    s_checks++;
    if (!ok) {
        char text[256], *at = put(text, "FAILED line ");
        at = put_number(at, line);
        at = put(at, ": ");
        at = put(at, what);
        put(at, "\n");
        say(text);
        s_failures++;
    }
}
#define CHECK(cond) check((cond) != 0, __LINE__, #cond)

static volatile long s_calls;
static int PLXM_CALL on_data(const char *data, int length, void *user)
{
    (void)data;
    (void)length;
    (void)user;
    s_calls++;
    return 0;
}

static int sim_com(void)
{
    char text[16];
    DWORD n = GetEnvironmentVariableA("PLXM_SIM_COM", text, sizeof text);
    int com = 0;
    for (DWORD i = 0; i < n && i < sizeof text; i++)
        com = com * 10 + (text[i] - '0');
    return n > 0 ? com : -1;
}

void __cdecl entry(void)
{
    say("-- version, result texts and ports\n");
    char version[16] = {0};
    CHECK(PLXM_GetApiVersion(version) == 1);
    CHECK(same(version, "1.3.26.3"));
    CHECK(same(PLXM_ResultText(PLXM_INIT_FAIL), "INIT_FAIL"));
    static PortInfo ports[16];
    int com = sim_com();
    int n = PLXM_ListPorts(ports, 16), listed = 0;
    for (int i = 0; i < n && i < 16; i++)
        listed += ports[i].port == com;
    CHECK(com > 0 && listed == 1);

    say("-- open with a callback, an exchange, a poll, close\n");
    CHECK(PLXM_Open2(com, 115200, on_data, 0) == PLXM_SUCCESS);
    unsigned char cmd[2] = {0x02, 0xC2}, reply[100];
    int got = 0;
    CHECK(PLXM_StatusRead(cmd, 2, reply, sizeof reply, &got) == PLXM_SUCCESS);
    CHECK(got > 4);
    CHECK(PLXM_Led(1) == PLXM_SUCCESS);
    CHECK(PLXM_Close() == 1);
    CHECK(PLXM_Open2(com, 115200, 0, 0) == PLXM_SUCCESS);
    unsigned char buf[64];
    unsigned int length = 0;
    CHECK(PLXM_ReadDecode(20, buf, sizeof buf, &length) == 0); /* nothing sent: nothing there */
    CHECK(PLXM_Close() == 1);

    char text[128], *at = put(text, "msvc_consumer: ");
    at = put_number(at, s_checks);
    at = put(at, " checks, ");
    at = put_number(at, s_failures);
    put(at, " failed\n");
    say(text);
    char result[1024];
    DWORD r = GetEnvironmentVariableA("PLXM_TEST_RESULT", result, sizeof result);
    if (r > 0 && r < sizeof result) {
        HANDLE f = CreateFileA(result, 0x40000000 /* GENERIC_WRITE */, 0, 0, 2 /* CREATE_ALWAYS */, 0x80, 0);
        if (f != (HANDLE)-1) {
            DWORD written;
            WriteFile(f, text, (DWORD)length_of(text), &written, 0);
            CloseHandle(f);
        }
    }
    ExitProcess(s_failures == 0 && s_checks > 0 ? 0 : 1);
}
