// Files, directories, the module path and the environment on Win32. Every
// file is handled as bytes: nothing here translates line ends. The files the
// library opens by name are regular files only: never a device (a reserved
// name such as COM1 or NUL, or one of the device namespace), a directory, or
// a symbolic link unless the caller follows links.
//
// Paths come in and go out as UTF-8, the library's own path text, and meet
// the system through its wide (UTF-16) functions, so that every name the
// file system can hold can be used, whatever the ANSI code page. A full path
// of MAX_PATH characters or more is given the "\\?\" form, which lifts the
// limit for the file functions on every Windows the library runs on.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "platform/platform.h"

namespace {

// UTF-8 to UTF-16; false for text that is not valid UTF-8.
bool to_wide(const char *text, std::wstring *out)
{
    out->clear();
    if (text == nullptr)
        return false;
    if (text[0] == 0)
        return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out->resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*out)[0], n) != n)
        return false;
    out->resize(static_cast<size_t>(n - 1));
    return true;
}

// UTF-16 (n characters, or up to its 0 when n < 0) to UTF-8.
bool to_utf8(const wchar_t *text, int n, std::string *out)
{
    out->clear();
    if (n == 0 || (n < 0 && text[0] == 0))
        return true;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return false;
    out->resize(static_cast<size_t>(bytes));
    if (WideCharToMultiByte(CP_UTF8, 0, text, n, &(*out)[0], bytes, nullptr, nullptr) != bytes)
        return false;
    if (n < 0)
        out->resize(static_cast<size_t>(bytes - 1));
    return true;
}

// The system's full reading of a wide name (GetFullPathNameW: "/" as "\",
// "." and ".." resolved, a relative name against the current directory, a
// reserved device name as "\\.\<device>"); empty when it has none.
std::wstring full_name(const std::wstring &name)
{
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return std::wstring();
    std::wstring full(n, L'\0');
    DWORD m = GetFullPathNameW(name.c_str(), n, &full[0], nullptr);
    if (m == 0 || m >= n)
        return std::wstring();
    full.resize(m);
    return full;
}

// The name the wide file functions are given for a UTF-8 path: the path
// itself, or, when its full form is MAX_PATH characters or more, that form
// with "\\?\" in front ("\\?\UNC\" for a "\\server\share" name). False
// when the path is no valid UTF-8 or has no full form.
bool system_name(const char *path, std::wstring *out)
{
    if (!to_wide(path, out) || out->empty())
        return false;
    if (out->compare(0, 4, L"\\\\?\\") == 0)
        return true; // already in the long form
    std::wstring full = full_name(*out);
    if (full.empty())
        return false;
    if (full.size() < MAX_PATH)
        return true;
    if (full.compare(0, 4, L"\\\\.\\") == 0)
        return true; // a device: left as it is, for the caller to refuse
    if (full.compare(0, 2, L"\\\\") == 0)
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        *out = L"\\\\?\\" + full;
    return true;
}

} // namespace

int plat_module_path(char *buf, int cap)
{
    if (buf == nullptr || cap <= 0)
        return 0;
    buf[0] = 0;
    // The module that holds this function is the DLL itself (or the program
    // the library is linked into).
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&plat_module_path), &self))
        self = nullptr; // the running program instead
    // The name in full, however long: the room doubles until it fits.
    std::wstring name;
    for (DWORD room = MAX_PATH; room <= 65536; room *= 2) {
        name.resize(room);
        DWORD n = GetModuleFileNameW(self, &name[0], room);
        if (n == 0)
            return 0;
        if (n < room) {
            name.resize(n);
            break;
        }
        name.clear(); // cut short: more room
    }
    std::string text;
    if (name.empty() || !to_utf8(name.c_str(), static_cast<int>(name.size()), &text) ||
        text.size() >= static_cast<size_t>(cap))
        return 0;
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int plat_path_exists(const char *path)
{
    std::wstring name;
    return system_name(path, &name) && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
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
    std::wstring wide;
    if (!system_name(pattern.c_str(), &wide))
        return -1;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    const size_t plen = prefix ? strlen(prefix) : 0;
    const size_t slen = suffix ? strlen(suffix) : 0;
    int count = 0;
    std::string text;
    do {
        if (!to_utf8(entry.cFileName, -1, &text))
            continue;
        const char *name = text.c_str();
        const size_t n = text.size();
        if (n < plen + slen)
            continue;
        if (plen && strncmp(name, prefix, plen) != 0)
            continue;
        if (slen && strcmp(name + n - slen, suffix) != 0)
            continue;
        ++count;
        if (!fn(name, ctx))
            break;
    } while (FindNextFileW(find, &entry));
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
    std::wstring name;
    if (!to_wide(path, &name) || name.empty())
        return true;
    if (name.compare(0, 4, L"\\\\?\\") == 0)
        return false; // the long form names files only; the handle's type is looked at after the open
    std::wstring full = full_name(name);
    return full.empty() || full.compare(0, 4, L"\\\\.\\") == 0;
}

// Opens path as a regular file and nothing else: no device, no directory,
// and no symbolic link or other reparse point unless follow_link. A name
// that is no file is refused before anything is opened.
HANDLE open_regular(const char *path, DWORD access, DWORD disposition, bool follow_link)
{
    std::wstring name;
    if (path == nullptr || path[0] == 0 || is_device_name(path) || !system_name(path, &name))
        return INVALID_HANDLE_VALUE;
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) || (!follow_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))))
        return INVALID_HANDLE_VALUE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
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
    std::wstring name;
    if (f == nullptr || path == nullptr || is_device_name(path) || !system_name(path, &name))
        return 0;
    WIN32_FILE_ATTRIBUTE_DATA named;
    BY_HANDLE_FILE_INFORMATION held;
    FILE_STANDARD_INFO standing;
    if (!GetFileInformationByHandleEx(f->handle, FileStandardInfo, &standing, sizeof standing) ||
        standing.DeletePending || !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &named) ||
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

// DeleteFileW removes a symbolic link itself, never what it points to.
int plat_remove_file(const char *path)
{
    std::wstring name;
    return system_name(path, &name) && DeleteFileW(name.c_str()) ? 0 : -1;
}

namespace {

// The values plat_getenv gave, as UTF-8: the few names the library reads,
// each with every value it has had, so that a text once returned stays
// valid while another thread reads a changed value.
struct KeptEnv {
    std::string name;
    std::list<std::string> values;
};
SRWLOCK g_env_lock = SRWLOCK_INIT;
KeptEnv g_env_kept[8];

} // namespace

// Windows runs no program with rights it was not started with (there is no
// set-user-ID), so every environment is the process's own. The value is read
// wide and kept as UTF-8 until the unload.
const char *plat_getenv(const char *name)
{
    std::wstring wide_name;
    if (!to_wide(name, &wide_name) || wide_name.empty())
        return nullptr;
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0)
        return nullptr;
    std::wstring value(n, L'\0');
    DWORD m = GetEnvironmentVariableW(wide_name.c_str(), &value[0], n);
    if (m >= n)
        return nullptr;
    value.resize(m);
    std::string text;
    if (!to_utf8(value.c_str(), static_cast<int>(value.size()), &text))
        return nullptr;
    const char *result = nullptr;
    AcquireSRWLockExclusive(&g_env_lock);
    for (KeptEnv &k : g_env_kept) {
        if (k.name.empty() || k.name == name) {
            if (k.name.empty())
                k.name = name;
            if (k.values.empty() || k.values.back() != text)
                k.values.push_back(text);
            result = k.values.back().c_str();
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_env_lock);
    return result;
}

const char *plat_line_end() { return "\r\n"; }

int plat_path_import(const char *text, PlatPathSource source, char *out, int cap)
{
    if (out != nullptr && cap > 0)
        out[0] = 0;
    if (text == nullptr)
        return -1;
    std::wstring wide;
    std::string utf8;
    if (source == kPathFromFile && to_wide(text, &wide)) {
        utf8 = text; // already UTF-8
    } else {
        int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
        if (n <= 0)
            return -1;
        wide.resize(static_cast<size_t>(n));
        if (MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n) != n || !to_utf8(wide.c_str(), n - 1, &utf8))
            return -1;
    }
    if (out != nullptr && cap > 0) {
        size_t room = utf8.size() < static_cast<size_t>(cap) ? utf8.size() : static_cast<size_t>(cap) - 1;
        memcpy(out, utf8.data(), room);
        out[room] = 0;
    }
    return static_cast<int>(utf8.size());
}
