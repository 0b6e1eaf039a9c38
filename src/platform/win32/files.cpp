// Files, directories, the module path and the environment on Win32. Every
// file is handled as bytes: nothing here translates line ends. The files the
// library opens by name are regular files only: never a device (a reserved
// name such as COM1 or NUL, or one of the device namespace), a directory, or
// a symbolic link unless the caller follows links.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

namespace {

// A name that Windows resolves to a device rather than a file: the device
// namespace ("\\.\COM5", "//./COM5") and the reserved names (CON, NUL, COM1,
// ...) in any directory, with an extension or a colon ("nul.log", "COM1:"),
// which the system's own reading of the name turns into "\\.\<device>". A
// name it cannot read counts as none of its files.
bool is_device_name(const char *path)
{
    static const char kDevices[] = "\\\\.\\";
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n > 0 && n < sizeof full)
        return strncmp(full, kDevices, 4) == 0;
    if (n == 0)
        return true;
    std::string longer(n, '\0'); // n: the room the longer name needs
    DWORD m = GetFullPathNameA(path, n, &longer[0], nullptr);
    return m == 0 || m >= n || longer.compare(0, 4, kDevices) == 0;
}

// Opens path as a regular file and nothing else: no device, no directory,
// and no symbolic link or other reparse point unless follow_link. A name
// that is no file is refused before anything is opened.
HANDLE open_regular(const char *path, DWORD access, DWORD disposition, bool follow_link)
{
    if (path == nullptr || path[0] == 0 || is_device_name(path))
        return INVALID_HANDLE_VALUE;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) || (!follow_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))))
        return INVALID_HANDLE_VALUE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    // What was opened, from the handle: a file on a disk (not a device or a
    // pipe that a name such as "\\?\GLOBALROOT\Device\Null" reaches), and
    // then no directory or unfollowed link; the attribute tag is the least
    // costly query that tells these.
    FILE_ATTRIBUTE_TAG_INFO info;
    if (GetFileType(h) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!follow_link && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

FILE *plat_open_regular(const char *path, const char *mode, int follow_link)
{
    struct Mode {
        const char *a, *b; // the two spellings
        DWORD access, disposition;
        int crt;
        bool truncate;
    };
    static const Mode modes[] = {
        {"rb", "rb", GENERIC_READ, OPEN_EXISTING, _O_RDONLY, false},
        {"r+b", "rb+", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, _O_RDWR, false},
        {"wb", "wb", GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY, true},
        {"w+b", "wb+", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR, true},
        {"ab", "ab", GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, false},
        {"a+b", "ab+", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR | _O_APPEND, false},
    };
    const Mode *m = nullptr;
    for (const Mode &c : modes)
        if (mode != nullptr && (strcmp(mode, c.a) == 0 || strcmp(mode, c.b) == 0))
            m = &c;
    if (m == nullptr)
        return nullptr;
    HANDLE h = open_regular(path, m->access, m->disposition, follow_link != 0);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    // "w" empties the file only now that it is known to be a regular one.
    if (m->truncate && (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h))) {
        CloseHandle(h);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), m->crt | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE *f = _fdopen(fd, m->a);
    if (f == nullptr)
        _close(fd);
    return f;
}

struct PlatAppendFile {
    HANDLE handle;
};

PlatAppendFile *plat_append_open(const char *path)
{
    HANDLE h = open_regular(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, false);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    PlatAppendFile *f = new (std::nothrow) PlatAppendFile{h};
    if (f == nullptr)
        CloseHandle(h);
    return f;
}

// The name's entry against the open file: a file deleted while open (it is
// pending deletion, or has no link left) or moved away (the name is gone, or
// another file in its place differs in size or creation time).
int plat_append_same(PlatAppendFile *f, const char *path, int64_t *size)
{
    if (f == nullptr || path == nullptr || is_device_name(path))
        return 0;
    WIN32_FILE_ATTRIBUTE_DATA named;
    BY_HANDLE_FILE_INFORMATION held;
    FILE_STANDARD_INFO standing;
    if (!GetFileInformationByHandleEx(f->handle, FileStandardInfo, &standing, sizeof standing) ||
        standing.DeletePending || !GetFileAttributesExA(path, GetFileExInfoStandard, &named) ||
        (named.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        !GetFileInformationByHandle(f->handle, &held) || held.nNumberOfLinks == 0 ||
        named.nFileSizeHigh != held.nFileSizeHigh || named.nFileSizeLow != held.nFileSizeLow ||
        CompareFileTime(&named.ftCreationTime, &held.ftCreationTime) != 0)
        return 0;
    if (size != nullptr)
        *size = static_cast<int64_t>(held.nFileSizeHigh) << 32 | held.nFileSizeLow;
    return 1;
}

int plat_append_write(PlatAppendFile *f, const void *data, size_t n)
{
    if (f == nullptr)
        return -1;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(f->handle, p, chunk, &written, nullptr) || written == 0)
            return -1;
        p += written;
        n -= written;
    }
    return 0;
}

void plat_append_close(PlatAppendFile *f)
{
    if (f == nullptr)
        return;
    CloseHandle(f->handle);
    delete f;
}

// DeleteFileA removes a symbolic link itself, never what it points to.
int plat_remove_file(const char *path) { return path != nullptr && DeleteFileA(path) ? 0 : -1; }

// Windows runs no program with rights it was not started with (there is no
// set-user-ID), so every environment is the process's own.
const char *plat_getenv(const char *name) { return getenv(name); }

const char *plat_line_end() { return "\r\n"; }
