/* An application whose callbacks are __stdcall functions, as bindings from
 * other languages (and C code that forgot the convention) hand them in: cast
 * to the header's __cdecl types. The library's threads call them through its
 * call thunk, so barcodes, download progress and "[offline]" arrive, the
 * threads end cleanly at PLXM_Close and the process exits with its own code.
 * Run by run-wine.sh --sim --private plxm.dll. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "e2e_support.h"
#include "plxm.h"
#include "sim_client.h"

static volatile long s_pieces, s_offline, s_progress_calls;
static char s_last[256];
static int s_progress_done, s_progress_total;

static int __stdcall on_data(const char *data, int length, void *user)
{
    if (length == 9 && memcmp(data, "[offline]", 9) == 0) {
        InterlockedIncrement(&s_offline);
        return 0;
    }
    if (length > 0 && length < (int)sizeof s_last) {
        memcpy(s_last, data, (size_t)length);
        s_last[length] = 0;
    }
    InterlockedIncrement((volatile long *)user);
    return 0;
}

static void __stdcall on_progress(int done, int total, void *user)
{
    (void)user;
    s_progress_done = done;
    s_progress_total = total;
    InterlockedIncrement(&s_progress_calls);
}

int main(void)
{
    char ini[MAX_PATH];
    const char settings[] = "[PARAM]\ncboffline=1\n";
    CHECK(write_file(join_path(ini, sizeof ini, program_dir(), "plxm.ini"), settings, strlen(settings)));
    int com = sim_com();
    CHECK(sim_connect() && com > 0);

    section("barcodes to a __stdcall callback, on the library's threads");
    CHECK(PLXM_Open2(com, 115200, (DecodeCallback)on_data, (void *)&s_pieces) == PLXM_SUCCESS);
    for (int i = 1; i <= 20; i++) {
        char code[32];
        int n = snprintf(code, sizeof code, "STDCALL-%d\r\n", i);
        CHECK(sim_send(code, n, 0));
        CHECK(wait_count(&s_pieces, i, 3000));
        CHECK(strcmp(s_last, code) == 0);
    }

    section("progress to a __stdcall callback during a download");
    static unsigned char fw[5000];
    for (int i = 0; i < (int)sizeof fw; i++)
        fw[i] = (unsigned char)(i * 5 + 3);
    char fw_path[MAX_PATH];
    CHECK(write_file(join_path(fw_path, sizeof fw_path, run_dir(), "fw.bin"), fw, sizeof fw));
    CHECK(PLXM_SetProgressCallback((ProgressCallback)on_progress, NULL) == 1);
    CHECK(PLXM_UpdateBarcode(fw_path) == PLXM_SUCCESS);
    CHECK(s_progress_calls >= 3 && s_progress_done == 5000 && s_progress_total == 5000);
    CHECK(PLXM_SetProgressCallback(NULL, NULL) == 1);

    section("\"[offline]\" to a __stdcall callback, from the state monitor");
    CHECK(sim_command(NULL, 0, "unplug"));
    CHECK(wait_count(&s_offline, 1, 3000));
    CHECK(sim_command(NULL, 0, "replug"));

    section("the threads end and the process exits with its own code");
    CHECK(PLXM_Close() == 1);
    /* A second open and close: new threads, the same callback. */
    long before = s_pieces;
    CHECK(PLXM_Open2(com, 115200, (DecodeCallback)on_data, (void *)&s_pieces) == PLXM_SUCCESS);
    CHECK(sim_send("AGAIN", 5, 0));
    CHECK(wait_count(&s_pieces, before + 1, 3000));
    CHECK(PLXM_Close() == 1);
    return finish("e2e_stdcall");
}
