// What the OS layer builds from its own calls, the same on every system.
#include "platform/platform.h"

int plat_append_file(const char *path, const void *data, size_t n)
{
    PlatAppendFile *f = plat_append_open(path);
    int result = f != nullptr ? plat_append_write(f, data, n) : -1;
    plat_append_close(f);
    return result;
}
