/* An application built against an installed plxm, with pkg-config or with
 * find_package(plxm): opens the COM port given, prints the library's and the
 * scanner's version, switches the LED, closes.
 *
 *     consumer COM-NUMBER */
#include <plxm.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const unsigned char query[2] = {0x02, 0xC2};
    unsigned char reply[128];
    char version[16] = "";
    int port = argc > 1 ? atoi(argv[1]) : 1;
    int length = 0, text, rc;

    PLXM_GetApiVersion(version);
    rc = PLXM_Open2(port, 115200, NULL, NULL);
    if (rc != PLXM_SUCCESS) {
        printf("open COM%d: %d\n", port, rc);
        return 1;
    }
    rc = PLXM_StatusRead(query, 2, reply, sizeof reply, &length);
    text = length >= 4 ? (reply[2] << 8 | reply[3]) : 0;
    if (text > length - 4)
        text = length - 4;
    printf("library %s (header %s) scanner %.*s\n", version, PLXM_VERSION_STRING, rc == PLXM_SUCCESS ? text : 0,
           (const char *)reply + 4);
    rc = PLXM_Led(1);
    PLXM_Close();
    printf("led %d\n", rc);
    return rc == PLXM_SUCCESS ? 0 : 1;
}
