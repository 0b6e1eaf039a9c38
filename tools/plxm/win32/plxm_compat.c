/* The functions of plxm_compat.h and sys/ioctl.h (the Windows build of the
 * command-line tool). */
#include <windows.h>

#include <errno.h>
#include <io.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "plxm_compat.h"
#include "sys/ioctl.h"

int plxm_setenv(const char *name, const char *value, int overwrite)
{
    if (name == NULL || name[0] == 0 || strchr(name, '=') != NULL || value == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (!overwrite && getenv(name) != NULL)
        return 0;
    /* _putenv_s sets the C runtime's copy and the process environment. */
    if (_putenv_s(name, value) != 0) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

ssize_t plxm_readlink(const char *path, char *buf, size_t cap)
{
    (void)path;
    (void)buf;
    (void)cap;
    errno = EINVAL;
    return -1;
}

struct tm *plxm_localtime_r(const time_t *t, struct tm *out) { return localtime_s(out, t) == 0 ? out : NULL; }

static void (*s_handlers[NSIG + 32])(int);

int plxm_sigaction(int sig, const struct plxm_sigaction *act, struct plxm_sigaction *old)
{
    if (sig <= 0 || sig >= (int)(sizeof s_handlers / sizeof s_handlers[0])) {
        errno = EINVAL;
        return -1;
    }
    if (old != NULL) {
        memset(old, 0, sizeof *old);
        old->sa_handler = s_handlers[sig] ? s_handlers[sig] : SIG_DFL;
    }
    if (act == NULL)
        return 0;
    s_handlers[sig] = act->sa_handler;
    if (sig == SIGWINCH)
        return 0; /* Windows has no such signal: never raised */
    return signal(sig, act->sa_handler) == SIG_ERR ? -1 : 0;
}

int plxm_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    struct winsize *ws;
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    va_start(args, request);
    ws = va_arg(args, struct winsize *);
    va_end(args);
    if (request != TIOCGWINSZ || ws == NULL || h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) {
        errno = request == TIOCGWINSZ ? ENOTTY : EINVAL;
        return -1;
    }
    ws->ws_col = (unsigned short)(info.srWindow.Right - info.srWindow.Left + 1);
    ws->ws_row = (unsigned short)(info.srWindow.Bottom - info.srWindow.Top + 1);
    ws->ws_xpixel = ws->ws_ypixel = 0;
    return 0;
}
