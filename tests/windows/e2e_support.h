/* What the end-to-end programs share: checks that count, the result file
 * that run-wine.sh demands, the run's directory, files and waiting. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts a check; prints it with its place when it fails. */
int check_that(int ok, const char *file, int line, const char *what);
#define CHECK(cond) check_that((cond) != 0, __FILE__, __LINE__, #cond)
/* Starts a named part of the run (printed, and named in failures). */
void section(const char *name);
/* Writes the result file (PLXM_TEST_RESULT) and returns the exit code:
 * 0 when every check held. */
int finish(const char *program);

/* The run's own directory (PLXM_TEST_DIR), with a trailing backslash. */
const char *run_dir(void);
/* The directory of the running program, with a trailing backslash. */
const char *program_dir(void);
/* dir + name into a static buffer of the caller's (out, cap). */
char *join_path(char *out, size_t cap, const char *dir, const char *name);

/* Whole files: 1 written; the bytes read (a 0 byte after them) or -1. */
int write_file(const char *path, const void *data, size_t n);
long read_file(const char *path, char *buf, size_t cap);

/* Milliseconds of a monotonic clock. */
double now_ms(void);
/* Looks at *counter every 5 ms until it reaches at least target or ms have
 * passed; 1 when it did. */
int wait_count(volatile long *counter, long target, int ms);

#ifdef __cplusplus
}
#endif
