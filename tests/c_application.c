/* A plain C application: includes only the public header and links -lplxm,
 * as users do. Checks the version, that a missing log directory gives -13,
 * and that logging with flags 0x23 writes time-stamped entry and exit lines. */
#include <plxm.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int failures;

/* Counts a failure and carries on, so one run shows every expectation that broke; main turns the
   count into its exit status. */
static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAIL: %s\n", what);
        failures++;
    }
}

int main(int argc, char **argv)
{
    char version[16] = {0};
    char path[512];
    FILE *f;
    char line[256];
    int lines = 0, entries = 0, exits = 0;
    const char *dir = argc > 1 ? argv[1] : "c_application_log";

    check(PLXM_GetApiVersion(version) == PLXM_SUCCESS, "PLXM_GetApiVersion returns 1");
    check(strcmp(version, "1.3.26.3") == 0, "version text is 1.3.26.3");
    check(strcmp(version, PLXM_VERSION_STRING) == 0, "version text is the header's PLXM_VERSION_STRING");
    check(PLXM_GetApiVersion(NULL) == 0, "null buffer gives 0");
    check(PLXM_InitLog("/nonexistent/plxm-log-dir", 0x23) == PLXM_FILE_NOT_FOUND, "missing directory gives -13");

    /* The result is ignored because the directory may remain from an earlier run. Only the last
       part of the path is created, so its parent must exist. */
    mkdir(dir, 0777);
    snprintf(path, sizeof path, "%s/plxmlib.log", dir);
    /* Log lines left by an earlier run would upset the exact counts of one entry and one exit
       below. */
    remove(path);
    check(PLXM_InitLog(dir, 0x23) == PLXM_SUCCESS, "PLXM_InitLog on a directory");
    check(PLXM_OutDataMode(6) == 1, "PLXM_OutDataMode returns 1");
    check(PLXM_CloseLog() == 1, "PLXM_CloseLog returns 1");

    f = fopen(path, "r");
    check(f != NULL, "plxmlib.log exists");
    if (f) {
        while (fgets(line, sizeof line, f)) {
            lines++;
            /* The offsets leave six characters between bracket and dash, six up to the dot and
               three before the closing bracket. */
            check(line[0] == '[' && line[18] == ']' && line[7] == '-' && line[14] == '.', "line has the time stamp");
            if (strstr(line, "PLXM_CloseLog {{{"))
                entries++;
            /* Matches the result text without a function name, so a second call logging the same
               ending would make the count two. */
            if (strstr(line, " }}} 1(SUCCESS)"))
                exits++;
        }
        fclose(f);
    }
    check(entries == 1 && exits == 1, "entry and exit lines of PLXM_CloseLog");
    printf("%d lines in %s; %s\n", lines, path, failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
