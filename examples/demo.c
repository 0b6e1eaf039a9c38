/* plxm demo: open the scanner, print its version, print every barcode it
 * sends, close.
 *
 *     plxm-demo [COM-number] [seconds]
 *
 * Without a COM number the library searches (USB HID first, then the known
 * USB serial scanners). It stops after the given seconds (default 10) or on
 * Ctrl-C. */
#include <plxm.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop;
static int barcodes;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

/* Called on a thread of the library for every barcode. */
static int on_barcode(const char *data, int length, void *user)
{
    int n = length;
    (void)user;
    while (n > 0 && (data[n - 1] == '\r' || data[n - 1] == '\n'))
        n--;
    if (data[0] == '[' && (strncmp(data, "[offline]", 9) == 0 || strncmp(data, "[online]", 8) == 0)) {
        printf("  scanner %.*s\n", n, data);
    } else {
        barcodes++;
        printf("  barcode %d: %.*s\n", barcodes, n, data);
    }
    fflush(stdout);
    return 0;
}

static void print_version(void)
{
    const unsigned char query[2] = {0x02, 0xC2};
    unsigned char reply[128];
    int length = 0;
    int rc = PLXM_StatusRead(query, 2, reply, sizeof reply - 1, &length);
    if (rc == PLXM_SUCCESS && length >= 4) {
        int text = (reply[2] << 8) | reply[3];
        if (text > length - 4)
            text = length - 4;
        printf("scanner version: %.*s\n", text, (const char *)reply + 4);
    } else {
        printf("scanner version: not available (%d)\n", rc);
    }
}

int main(int argc, char **argv)
{
    char version[16];
    int seconds = argc > 2 ? atoi(argv[2]) : 10;
    int rc;
    time_t until;

    PLXM_GetApiVersion(version);
    printf("plxm %s\n", version);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    if (argc > 1) {
        int port = atoi(argv[1]);
        printf("opening COM%d ...\n", port);
        rc = PLXM_Open2(port, 115200, on_barcode, NULL);
    } else {
        printf("searching for a scanner ...\n");
        rc = PLXM_Open(NULL, on_barcode, NULL);
    }
    if (rc != PLXM_SUCCESS) {
        printf("no scanner found (%d)\n", rc);
        return 1;
    }
    printf("connected\n");
    print_version();
    printf("waiting %d s for barcodes (Ctrl-C stops) ...\n", seconds);
    fflush(stdout);

    until = time(NULL) + seconds;
    while (!stop && time(NULL) < until) {
        struct timespec pause = {0, 100000000L};
        nanosleep(&pause, NULL);
    }
    PLXM_Close();
    printf("closed after %d barcode%s\n", barcodes, barcodes == 1 ? "" : "s");
    return 0;
}
