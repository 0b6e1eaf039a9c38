// Files, directories, the module path and the environment on POSIX.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"

int plat_module_path(char *buf, int cap)
{
    if (!buf || cap <= 0)
        return 0;
    buf[0] = 0;
    // The shared object holding this function is the library itself.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&plat_module_path), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
        size_t n = strlen(info.dli_fname);
        if (n >= static_cast<size_t>(cap))
            return 0;
        memcpy(buf, info.dli_fname, n + 1);
        return static_cast<int>(n);
    }
    // Linked into a program (or a relative name): the running program.
    ssize_t n = readlink("/proc/self/exe", buf, static_cast<size_t>(cap) - 1);
    if (n <= 0) {
        buf[0] = 0;
        return 0;
    }
    buf[n] = 0;
    return static_cast<int>(n);
}

int plat_path_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 ? 1 : 0;
}

int plat_list_dir(const char *dir, const char *prefix, const char *suffix, int (*fn)(const char *name, void *ctx),
                  void *ctx)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    size_t plen = prefix ? strlen(prefix) : 0;
    size_t slen = suffix ? strlen(suffix) : 0;
    int count = 0;
    while (dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (n < plen + slen)
            continue;
        if (plen && strncmp(e->d_name, prefix, plen) != 0)
            continue;
        if (slen && strcmp(e->d_name + n - slen, suffix) != 0)
            continue;
        ++count;
        if (!fn(e->d_name, ctx))
            break;
    }
    closedir(d);
    return count;
}

namespace {

// The open flags of a binary fopen mode, false for any other mode.
bool mode_flags(const char *mode, int *flags, bool *truncate)
{
    if (mode == nullptr)
        return false;
    char kind = mode[0];
    bool plus = false, binary = false;
    for (const char *p = mode + 1; *p != 0; p++) {
        if (*p == '+' && !plus)
            plus = true;
        else if (*p == 'b' && !binary)
            binary = true;
        else
            return false;
    }
    if (!binary)
        return false;
    int access = plus ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY);
    switch (kind) {
    case 'r': *flags = access; break;
    case 'w': *flags = access | O_CREAT; break;
    case 'a': *flags = access | O_CREAT | O_APPEND; break;
    default: return false;
    }
    *truncate = kind == 'w';
    return true;
}

// Opens path without waiting on it and keeps the descriptor only when it is
// a regular file. What is already there is looked at first, so that a
// device or FIFO is not even opened; the open itself never blocks
// (O_NONBLOCK) and its result is checked again, for whatever took the name
// meanwhile. -1 when refused or not opened.
int open_regular_fd(const char *path, int flags, bool follow_link)
{
    if (path == nullptr)
        return -1;
    struct stat st;
    int there = follow_link ? stat(path, &st) : lstat(path, &st);
    if (there == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    int extra = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
    int fd = open(path, flags | extra, 0666);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1)
        (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

} // namespace

FILE *plat_open_regular(const char *path, const char *mode, int follow_link)
{
    int flags = 0;
    bool truncate = false;
    if (!mode_flags(mode, &flags, &truncate))
        return nullptr;
    int fd = open_regular_fd(path, flags, follow_link != 0);
    if (fd < 0)
        return nullptr;
    if (truncate && ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (f == nullptr)
        close(fd);
    return f;
}

struct PlatAppendFile {
    int fd;
    dev_t dev; // what the name led to when it was opened
    ino_t ino;
};

PlatAppendFile *plat_append_open(const char *path)
{
    int fd = open_regular_fd(path, O_WRONLY | O_APPEND | O_CREAT, false);
    if (fd < 0)
        return nullptr;
    struct stat st;
    PlatAppendFile *f = fstat(fd, &st) == 0 ? new (std::nothrow) PlatAppendFile{fd, st.st_dev, st.st_ino} : nullptr;
    if (f == nullptr)
        close(fd);
    return f;
}

int plat_append_same(PlatAppendFile *f, const char *path, int64_t *size)
{
    struct stat st;
    if (f == nullptr || path == nullptr || lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f->dev ||
        st.st_ino != f->ino)
        return 0;
    if (size != nullptr)
        *size = static_cast<int64_t>(st.st_size);
    return 1;
}

int plat_append_write(PlatAppendFile *f, const void *data, size_t n)
{
    if (f == nullptr)
        return -1;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(f->fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

void plat_append_close(PlatAppendFile *f)
{
    if (f == nullptr)
        return;
    close(f->fd);
    delete f;
}

int plat_remove_file(const char *path) { return unlink(path) == 0 ? 0 : -1; }

const char *plat_getenv(const char *name) { return secure_getenv(name); }

const char *plat_line_end() { return "\n"; }

int plat_path_import(const char *text, PlatPathSource, char *out, int cap)
{
    if (out != nullptr && cap > 0)
        out[0] = 0;
    if (text == nullptr)
        return -1;
    size_t n = strlen(text);
    if (out != nullptr && cap > 0) {
        size_t room = n < static_cast<size_t>(cap) ? n : static_cast<size_t>(cap) - 1;
        memcpy(out, text, room);
        out[room] = 0;
    }
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}
