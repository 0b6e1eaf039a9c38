/* A scanner closed from inside its own decode callback (the close is done on
 * a thread of the library's own, after the callback returns), then plxm.dll
 * unloaded at once, and once more after a pause: neither unload waits for
 * that thread under the loader lock, and the process can still start and
 * end a thread afterwards. Run by run-wine.sh --sim --private plxm.dll. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "e2e_support.h"
#include "plxm.h"
#include "sim_client.h"

typedef ResultCode(PLXM_CALL *InitFn)(ScannerOptions *);
typedef ResultCode(PLXM_CALL *OpenFn)(const ScannerOptions *, PlxmScanner **);
typedef ResultCode(PLXM_CALL *CloseFn)(PlxmScanner *);

static CloseFn s_close;
static HANDLE s_closed;
static volatile long s_result = 99;

static int PLXM_CALL on_decode(PlxmScanner *scanner, const char *data, int length, void *user)
{
    (void)data;
    (void)length;
    (void)user;
    if (s_result == 99) {
        s_result = s_close(scanner);
        SetEvent(s_closed);
    }
    return 0;
}

static DWORD WINAPI nothing(LPVOID arg)
{
    (void)arg;
    return 0;
}

/* One round: load, open, a barcode whose callback closes, unload after
 * pause_ms; 1 when the process is still free to start a thread. */
static int round_with_pause(const char *dll_path, int com, int pause_ms)
{
    s_result = 99;
    ResetEvent(s_closed);
    HMODULE dll = LoadLibraryA(dll_path);
    if (!CHECK(dll != NULL))
        return 0;
    InitFn init;
    OpenFn open;
    *(FARPROC *)&init = GetProcAddress(dll, "PLXM_ScannerOptionsInit");
    *(FARPROC *)&open = GetProcAddress(dll, "PLXM_ScannerOpen");
    *(FARPROC *)&s_close = GetProcAddress(dll, "PLXM_ScannerClose");
    if (!CHECK(init != NULL && open != NULL && s_close != NULL))
        return 0;
    ScannerOptions options;
    CHECK(init(&options) == PLXM_SUCCESS);
    options.port = com;
    options.on_decode = on_decode;
    PlxmScanner *scanner = NULL;
    /* A close done later may still hold the port of the round before. */
    ResultCode opened = PLXM_FAIL;
    for (int tries = 0; tries < 30 && opened != PLXM_SUCCESS; ++tries) {
        opened = open(&options, &scanner);
        if (opened != PLXM_SUCCESS)
            Sleep(100);
    }
    if (!CHECK(opened == PLXM_SUCCESS))
        return 0;
    CHECK(sim_send("X\r\n", 3, 0));
    CHECK(WaitForSingleObject(s_closed, 5000) == WAIT_OBJECT_0);
    CHECK(s_result == PLXM_SUCCESS);
    if (pause_ms > 0)
        Sleep((DWORD)pause_ms);
    CHECK(FreeLibrary(dll));
    HANDLE t = CreateThread(NULL, 0, nothing, NULL, 0, NULL);
    DWORD ended = t != NULL ? WaitForSingleObject(t, 10000) : WAIT_FAILED;
    if (t != NULL)
        CloseHandle(t);
    printf("  unload %d ms after the close: a new thread %s\n", pause_ms,
           ended == WAIT_OBJECT_0 ? "starts and ends" : "HANGS (the loader lock is held)");
    fflush(stdout);
    return CHECK(ended == WAIT_OBJECT_0);
}

int main(void)
{
    char dll_path[MAX_PATH];
    join_path(dll_path, sizeof dll_path, program_dir(), "plxm.dll");
    int com = sim_com();
    CHECK(sim_connect() && com > 0);
    s_closed = CreateEventA(NULL, TRUE, FALSE, NULL);
    section("unload at once");
    int loader_free = round_with_pause(dll_path, com, 0);
    section("unload after a pause");
    if (loader_free)
        loader_free = round_with_pause(dll_path, com, 1500);
    int rc = finish("e2e_unload_close");
    /* A hung loader would keep the process from ending by itself. */
    if (!loader_free)
        TerminateProcess(GetCurrentProcess(), 3);
    return rc;
}
