// Files, directories, the module path and the environment on Win32. Every
// file is handled as bytes: nothing here translates line ends.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

int plat_module_path(char *buf, int cap)
{
    if (buf == nullptr || cap <= 0)
        return 0;
    buf[0] = 0;
    // The module that holds this function is the DLL itself (or the program
    // the library is linked into).
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&plat_module_path), &self))
        self = nullptr; // the running program instead
    DWORD n = GetModuleFileNameA(self, buf, static_cast<DWORD>(cap));
    if (n == 0 || n >= static_cast<DWORD>(cap)) { // none, or cut short
        buf[0] = 0;
        return 0;
    }
    return static_cast<int>(n);
}

int plat_path_exists(const char *path)
{
    return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

// Lists every entry and compares the names here: the system's own wildcards
// also match short 8.3 names ("*.log" finds "x.logs").
int plat_list_dir(const char *dir, const char *prefix, const char *suffix, int (*fn)(const char *name, void *ctx),
                  void *ctx)
{
    if (dir == nullptr)
        return -1;
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
        pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    const size_t plen = prefix ? strlen(prefix) : 0;
    const size_t slen = suffix ? strlen(suffix) : 0;
    int count = 0;
    do {
        const char *name = entry.cFileName;
        const size_t n = strlen(name);
        if (n < plen + slen)
            continue;
        if (plen && strncmp(name, prefix, plen) != 0)
            continue;
        if (slen && strcmp(name + n - slen, suffix) != 0)
            continue;
        ++count;
        if (!fn(name, ctx))
            break;
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return count;
}

int plat_append_file(const char *path, const void *data, size_t n)
{
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return -1;
    const char *p = static_cast<const char *>(data);
    int result = 0;
    while (n > 0) {
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(f, p, chunk, &written, nullptr) || written == 0) {
            result = -1;
            break;
        }
        p += written;
        n -= written;
    }
    CloseHandle(f);
    return result;
}

int plat_remove_file(const char *path) { return path != nullptr && DeleteFileA(path) ? 0 : -1; }

const char *plat_getenv(const char *name) { return getenv(name); }
