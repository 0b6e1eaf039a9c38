/*
 * Checks add to two file-wide counters, and finish turns these into a summary line, an optional
 * result file and the exit code, so it belongs after the last check. The directory functions work
 * out their path on the first call and hand out the same static buffer afterwards. None of this
 * state has a lock.
 */
#include "e2e_support.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int s_checks, s_failures;
static const char *s_section = "";

int check_that(int ok, const char *file, int line, const char *what)
{
    s_checks++;
    if (!ok) {
        s_failures++;
        printf("FAILED [%s] %s:%d: %s\n", s_section, file, line, what);
        fflush(stdout);
    }
    return ok;
}

void section(const char *name)
{
    s_section = name;
    printf("-- %s\n", name);
    fflush(stdout);
}

int finish(const char *program)
{
    char text[256];
    snprintf(text, sizeof text, "%s: %d checks, %d failed\n", program, s_checks, s_failures);
    fputs(text, stdout);
    fflush(stdout);
    const char *result = getenv("PLXM_TEST_RESULT");
    /* A run that made no check writes no result and returns 1, so a program that tested nothing
       does not count as passed. */
    if (result && s_checks > 0)
        write_file(result, text, strlen(text));
    return s_failures == 0 && s_checks > 0 ? 0 : 1;
}

static void with_backslash(char *dir, size_t cap)
{
    size_t n = strlen(dir);
    for (size_t i = 0; i < n; i++)
        if (dir[i] == '/')
            dir[i] = '\\';
    /* Needs room for the backslash and the 0: with a cap of 260, a path of 258 characters gets
       one, a path of 259 stays as it is. */
    if (n > 0 && dir[n - 1] != '\\' && n + 1 < cap) {
        dir[n] = '\\';
        dir[n + 1] = 0;
    }
}

const char *run_dir(void)
{
    static char dir[MAX_PATH];
    if (!dir[0]) {
        const char *env = getenv("PLXM_TEST_DIR");
        if (env)
            snprintf(dir, sizeof dir, "%s", env);
        else
            GetCurrentDirectoryA(sizeof dir, dir);
        with_backslash(dir, sizeof dir);
    }
    return dir;
}

const char *program_dir(void)
{
    static char dir[MAX_PATH];
    if (!dir[0]) {
        GetModuleFileNameA(NULL, dir, sizeof dir);
        char *cut = strrchr(dir, '\\');
        /* Cuts behind the last backslash: C:\t\a.exe becomes C:\t\. */
        if (cut)
            cut[1] = 0;
    }
    return dir;
}

char *join_path(char *out, size_t cap, const char *dir, const char *name)
{
    snprintf(out, cap, "%s%s", dir, name);
    return out;
}

int write_file(const char *path, const void *data, size_t n)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    int ok = fwrite(data, 1, n, f) == n;
    /* fclose writes out what is still buffered, so its failure is a failed write too. */
    return fclose(f) == 0 && ok;
}

long read_file(const char *path, char *buf, size_t cap)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    /* One byte is kept for the closing 0, so cap must be at least 1; a longer file is cut to cap -
       1 bytes. */
    size_t n = fread(buf, 1, cap - 1, f);
    fclose(f);
    buf[n] = 0;
    return (long)n;
}

double now_ms(void)
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

int wait_count(volatile long *counter, long target, int ms)
{
    double until = now_ms() + ms;
    while (now_ms() < until) {
        if (*counter >= target)
            return 1;
        Sleep(5);
    }
    /* A last look catches a count reached during the final sleep. */
    return *counter >= target;
}
