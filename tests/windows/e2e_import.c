/* plxm.dll as an application linked with its import library uses it: the
 * header's declarations (dllimport) and plxm.lib, the DLL found beside the
 * program. Reads the version, opens the scanner (the native simulator) on
 * its COM port with PLXM_Open, and receives barcodes through the callback
 * and through PLXM_ReadDecode. Run by run-wine.sh --sim --private plxm.dll. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "e2e_support.h"
#include "plxm.h"
#include "sim_client.h"

static volatile long s_pieces;
static char s_last[256];

static int on_barcode(const char *data, int length, void *user)
{
    if (length > 0 && length < (int)sizeof s_last) {
        memcpy(s_last, data, (size_t)length);
        s_last[length] = 0;
    }
    InterlockedIncrement((volatile long *)user);
    return 0;
}

int main(void)
{
    section("version");
    char version[16] = "";
    CHECK(PLXM_GetApiVersion(version) == 1);
    CHECK(strcmp(version, "1.3.26.3") == 0);
    CHECK(PLXM_InitScan(1, 2, 3, 4) == 0);

    section("barcodes through the callback");
    int com = sim_com();
    CHECK(sim_connect() && com > 0);
    PortSetting setting = {(short)com, 115200};
    CHECK(PLXM_Open(&setting, on_barcode, (void *)&s_pieces) == PLXM_SUCCESS);
    for (int i = 1; i <= 3; i++) {
        char code[32];
        int n = snprintf(code, sizeof code, "BARCODE-%d\r\n", i);
        CHECK(sim_send(code, n, 0));
        CHECK(wait_count(&s_pieces, i, 3000));
        CHECK(strcmp(s_last, code) == 0);
    }

    section("barcodes through PLXM_ReadDecode");
    CHECK(PLXM_Open2(com, 115200, NULL, NULL) == PLXM_SUCCESS);
    CHECK(sim_send("POLLED 7", 8, 0));
    unsigned char buf[64];
    unsigned int length = 0;
    CHECK(PLXM_ReadDecode(20, buf, sizeof buf, &length) == 1);
    CHECK(length == 8 && memcmp(buf, "POLLED 7", 8) == 0);
    CHECK(PLXM_Close() == 1);
    return finish("e2e_import");
}
