/* ioctl for the Windows build of the command-line tool: TIOCGWINSZ only,
 * the size of the console behind a descriptor (see ../plxm_compat.h). */
#ifndef PLXM_COMPAT_SYS_IOCTL_H
#define PLXM_COMPAT_SYS_IOCTL_H

struct winsize {
    unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};
#define TIOCGWINSZ 0x5413

int plxm_ioctl(int fd, unsigned long request, ...);
#define ioctl plxm_ioctl

#endif
