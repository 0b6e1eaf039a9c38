/* What the command-line tool (tools/plxm/plxm.c, a POSIX program) needs
 * from POSIX and mingw-w64 lacks, for its Windows build: cmake/windows.cmake
 * puts this header in front of plxm.c (-include) and this folder first on
 * the include path (sys/ioctl.h), so that plxm.c builds unchanged. The
 * functions are in plxm_compat.c.
 *
 *   setenv         through _putenv_s (the process environment the DLL reads)
 *   readlink       Windows ports are no symbolic links: always -1 (EINVAL)
 *   localtime_r    localtime_s
 *   sigaction      over signal(): the handler only (SA_RESTART is what
 *                  Windows does anyway); signals Windows has not (SIGWINCH)
 *                  are accepted and never raised
 *   ioctl          TIOCGWINSZ only: the console's width and height */
#ifndef PLXM_COMPAT_H
#define PLXM_COMPAT_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

int plxm_setenv(const char *name, const char *value, int overwrite);
#define setenv plxm_setenv

ssize_t plxm_readlink(const char *path, char *buf, size_t cap);
#define readlink plxm_readlink

struct tm *plxm_localtime_r(const time_t *t, struct tm *out);
#define localtime_r plxm_localtime_r

#ifndef SIGWINCH
#define SIGWINCH 28
#endif
#ifndef SA_RESTART
#define SA_RESTART 0x10000000
#endif
struct plxm_sigaction {
    void (*sa_handler)(int);
    int sa_flags;
    int sa_mask;
};
int plxm_sigaction(int sig, const struct plxm_sigaction *act, struct plxm_sigaction *old);
#define sigaction plxm_sigaction

#ifdef __cplusplus
}
#endif

#endif
