/* plxm.dll in places whose names the ANSI code page cannot spell, and with
 * paths longer than MAX_PATH: the DLL in a folder named 日本語 reads the
 * plxm.ini beside it and writes its log there (or into a folder named in
 * plxm.ini in UTF-8), a log folder of more than 300 characters gets its log
 * (from plxm.ini and from PLXM_InitLog), and a path that cannot be used is
 * named in a level-1 line, on the console when there is no log yet.
 * Run by run-wine.sh --sim --private plxm.dll. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "e2e_support.h"
#include "plxm.h"
#include "sim_client.h"

typedef ResultCode(PLXM_CALL *OpenFn)(int, int, DecodeCallback, void *);
typedef ResultCode(PLXM_CALL *CloseFn)(void);
typedef ResultCode(PLXM_CALL *InitLogFn)(const char *, int);

struct Dll {
    HMODULE module;
    OpenFn open;
    CloseFn close;
    InitLogFn init_log;
};

static int load(struct Dll *dll, const wchar_t *path)
{
    memset(dll, 0, sizeof *dll);
    dll->module = LoadLibraryW(path);
    if (dll->module == NULL)
        return 0;
    *(FARPROC *)&dll->open = GetProcAddress(dll->module, "PLXM_Open2");
    *(FARPROC *)&dll->close = GetProcAddress(dll->module, "PLXM_Close");
    *(FARPROC *)&dll->init_log = GetProcAddress(dll->module, "PLXM_InitLog");
    return dll->open && dll->close && dll->init_log;
}

static wchar_t s_run[MAX_PATH];

/* run directory + name, as a wide path (in the \\?\ form when long is set). */
static const wchar_t *in_run(wchar_t *out, size_t cap, const wchar_t *name, int long_form)
{
    swprintf(out, cap, L"%ls%ls%ls", long_form ? L"\\\\?\\" : L"", s_run, name);
    return out;
}

static int write_wide(const wchar_t *path, const char *text)
{
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    DWORD n = 0;
    int ok = WriteFile(f, text, (DWORD)strlen(text), &n, NULL) && n == strlen(text);
    CloseHandle(f);
    return ok;
}

static char s_text[1 << 16];

static const char *read_wide(const wchar_t *path)
{
    s_text[0] = 0;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return s_text;
    DWORD n = 0;
    if (ReadFile(f, s_text, sizeof s_text - 1, &n, NULL))
        s_text[n] = 0;
    CloseHandle(f);
    return s_text;
}

static int utf8_of(const wchar_t *wide, char *out, int cap)
{
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, cap, NULL, NULL) > 0;
}

/* The console of the process (msvcrt's standard output, which the DLL
 * shares) into a file while a step runs. */
static int s_saved_stdout = -1;
static char s_console_file[MAX_PATH];

static void console_to_file(void)
{
    fflush(stdout);
    join_path(s_console_file, sizeof s_console_file, run_dir(), "console.txt");
    int fd = _open(s_console_file, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
    s_saved_stdout = _dup(1);
    _dup2(fd, 1);
    _close(fd);
}

static const char *console_back(void)
{
    fflush(stdout);
    _dup2(s_saved_stdout, 1);
    _close(s_saved_stdout);
    static char text[8192];
    if (read_file(s_console_file, text, sizeof text) < 0)
        text[0] = 0;
    return text;
}

int main(void)
{
    MultiByteToWideChar(CP_ACP, 0, run_dir(), -1, s_run, MAX_PATH);
    int com = sim_com();
    CHECK(sim_connect() && com > 0);
    wchar_t source[MAX_PATH], folder[MAX_PATH], dll_path[MAX_PATH], ini[MAX_PATH], log[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, program_dir(), -1, source, MAX_PATH);
    wcscat(source, L"plxm.dll");

    section("the DLL in a folder named outside the ANSI code page");
    BOOL lossy = FALSE;
    char ansi[64];
    WideCharToMultiByte(CP_ACP, 0, L"\u65e5\u672c\u8a9e", -1, ansi, sizeof ansi, NULL, &lossy);
    printf("  ANSI code page %u: %s\n", GetACP(), lossy ? "cannot spell the folder's name" : "spells the name");
    CHECK(CreateDirectoryW(in_run(folder, MAX_PATH, L"\u65e5\u672c\u8a9e", 0), NULL));
    CHECK(CopyFileW(source, in_run(dll_path, MAX_PATH, L"\u65e5\u672c\u8a9e\\plxm.dll", 0), FALSE));
    CHECK(write_wide(in_run(ini, MAX_PATH, L"\u65e5\u672c\u8a9e\\plxm.ini", 0), "[LOG]\nlevel=4\n"));
    struct Dll dll;
    CHECK(load(&dll, dll_path));
    CHECK(dll.open(com, 115200, NULL, NULL) == PLXM_SUCCESS);
    CHECK(dll.close() == 1);
    const char *text = read_wide(in_run(log, MAX_PATH, L"\u65e5\u672c\u8a9e\\plxmlib.log", 0));
    CHECK(strstr(text, "log lvl 4\r\n") != NULL); /* plxm.ini was read: its level dumped */
    CHECK(strstr(text, "CheckPortOpen success port 5\r\n") != NULL);

    section("a log folder named in plxm.ini in UTF-8");
    char setting[4096], dir8[2048];
    CHECK(CreateDirectoryW(in_run(folder, MAX_PATH, L"\u65e5\u672c\u8a9e\\Protokolle-\u00fc", 0), NULL));
    CHECK(utf8_of(folder, dir8, sizeof dir8));
    snprintf(setting, sizeof setting, "[LOG]\nlevel=2\npath=%s\n", dir8);
    CHECK(write_wide(ini, setting));
    CHECK(dll.open(com, 115200, NULL, NULL) == PLXM_SUCCESS);
    CHECK(dll.close() == 1);
    text = read_wide(in_run(log, MAX_PATH, L"\u65e5\u672c\u8a9e\\Protokolle-\u00fc\\plxmlib.log", 0));
    CHECK(strstr(text, "CheckPortOpen success port 5\r\n") != NULL);

    section("a log folder of more than 300 characters");
    /* Five nested folders of 60 characters each. */
    wchar_t deep[1024] = L"";
    wchar_t made[1100];
    for (int i = 0; i < 5; i++) {
        wchar_t part[64];
        swprintf(part, 64, L"%d", i);
        while (wcslen(part) < 59)
            wcscat(part, L"x");
        wcscat(deep, L"\\");
        wcscat(deep, part);
        swprintf(made, 1100, L"\\\\?\\%ls%ls", s_run, deep + 1);
        CHECK(CreateDirectoryW(made, NULL));
    }
    swprintf(made, 1100, L"%ls%ls", s_run, deep + 1);
    printf("  log folder of %u characters\n", (unsigned)wcslen(made));
    CHECK(wcslen(made) > 300);
    wchar_t long_log[1200], long_ini[1200];
    swprintf(long_log, 1200, L"\\\\?\\%ls\\plxmlib.log", made);
    swprintf(long_ini, 1200, L"\\\\?\\%ls\\plxm.ini", made);
    /* Through PLXM_InitLog, whose argument is ANSI text. (plxm.ini cannot
     * name it: its reader takes lines of up to 199 characters.) */
    char long_ansi[2048];
    WideCharToMultiByte(CP_ACP, 0, made, -1, long_ansi, sizeof long_ansi, NULL, NULL);
    CHECK(dll.init_log(long_ansi, 0x24) == PLXM_SUCCESS);
    int(PLXM_CALL * list_ports)(PortInfo *, int);
    *(FARPROC *)&list_ports = GetProcAddress(dll.module, "PLXM_ListPorts");
    CHECK(list_ports != NULL && list_ports(NULL, 0) >= 1);
    CHECK(strstr(read_wide(long_log), "PLXM_ListPorts") != NULL);
    CHECK(DeleteFileW(long_log));
    /* A settings file there, named by PLXM_INI (with none beside the DLL):
     * read, and its folder takes the log. */
    CHECK(DeleteFileW(ini));
    CHECK(write_wide(long_ini, "[LOG]\nlevel=2\n"));
    CHECK(SetEnvironmentVariableW(L"PLXM_INI", long_ini + 4));
    CHECK(dll.open(com, 115200, NULL, NULL) == PLXM_SUCCESS);
    CHECK(dll.close() == 1);
    SetEnvironmentVariableW(L"PLXM_INI", NULL);
    CHECK(strstr(read_wide(long_log), "CheckPortOpen success port 5\r\n") != NULL);
    FreeLibrary(dll.module);

    section("a path that cannot be used is named, on the console before any log");
    CHECK(write_wide(ini, "[LOG]\nlevel=2\npath=Z:\\no\\such\\folder\n"));
    CHECK(load(&dll, dll_path));
    console_to_file();
    int opened = dll.open(com, 115200, NULL, NULL) == PLXM_SUCCESS;
    const char *console = console_back();
    CHECK(opened && dll.close() == 1);
    CHECK(strstr(console, "] [ERR] LOG path Z:\\no\\such\\folder cannot be used\n") != NULL);
    /* The log then goes beside the DLL, as without the setting. */
    text = read_wide(in_run(log, MAX_PATH, L"\u65e5\u672c\u8a9e\\plxmlib.log", 0));
    CHECK(strstr(text, "CheckPortOpen success port 5\r\n") != NULL);
    FreeLibrary(dll.module);

    section("a log file that cannot be opened is named on the console");
    CHECK(CreateDirectoryW(in_run(folder, MAX_PATH, L"blocked", 0), NULL));
    CHECK(CreateDirectoryW(in_run(folder, MAX_PATH, L"blocked\\plxmlib.log", 0), NULL));
    char blocked[MAX_PATH];
    join_path(blocked, sizeof blocked, run_dir(), "blocked");
    snprintf(setting, sizeof setting, "[LOG]\nlevel=2\npath=%s\n", blocked);
    CHECK(write_wide(ini, setting));
    CHECK(load(&dll, dll_path));
    console_to_file();
    opened = dll.open(com, 115200, NULL, NULL) == PLXM_SUCCESS;
    console = console_back();
    CHECK(opened && dll.close() == 1);
    char expected[MAX_PATH + 64];
    snprintf(expected, sizeof expected, "] [ERR] log file %s/plxmlib.log cannot be opened\n", blocked);
    CHECK(strstr(console, expected) != NULL);
    FreeLibrary(dll.module);
    return finish("e2e_paths");
}
