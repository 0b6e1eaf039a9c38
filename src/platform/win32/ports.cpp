// Serial port names and lists on Win32.
//
// COM<n> is the device "\\.\COM<n>". The system's list of serial ports is
// the values under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (name "\Device\...",
// data "COM<n>"). The Ports devices come from SetupAPI: the device set of the
// Ports class with DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE,
// each device read through its instance id ("USB\VID_0525&PID_A4A7\<serial>")
// and its friendly name ("<product> (COM<n>)").
#include <windows.h>

#include <setupapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/com_name.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

// {4D36E978-E325-11CE-BFC1-08002BE10318}: the Ports (COM and LPT) class.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr DWORD kPortsFlags = DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE; // 0x16

// One device set per enumeration: index 0 takes a fresh one, the following
// indexes walk it, and the end of the enumeration frees it. Each thread walks
// its own, kept in its state (internal.h), so that the presence check of the
// serial reader and a search on the caller's thread never share a set. A set
// left by a walk that stopped early is freed by the next walk on that thread,
// when the thread ends, or at the unload of the DLL.
HDEVINFO walk_set(Win32ThreadState *state)
{
    return state != nullptr ? static_cast<HDEVINFO>(state->ports) : INVALID_HANDLE_VALUE;
}

void end_walk(Win32ThreadState *state)
{
    if (walk_set(state) != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(walk_set(state));
    if (state != nullptr)
        state->ports = INVALID_HANDLE_VALUE;
}

HDEVINFO fresh_walk(Win32ThreadState *state)
{
    end_walk(state);
    if (state == nullptr)
        return INVALID_HANDLE_VALUE;
    state->ports = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, kPortsFlags);
    return walk_set(state);
}

void copy_text(char *out, size_t cap, const char *text, size_t n)
{
    if (n >= cap)
        n = cap - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// The four hex digits after "<field>_" in an instance id ("VID_0525").
bool hex_field(const char *id, const char *field, uint16_t *out)
{
    char key[8];
    snprintf(key, sizeof key, "%s_", field);
    const char *at = strstr(id, key);
    if (at == nullptr)
        return false;
    at += strlen(key);
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int c = static_cast<unsigned char>(at[i]);
        if (!isxdigit(c))
            return false;
        v = v * 16 + static_cast<unsigned>(isdigit(c) ? c - '0' : toupper(c) - 'A' + 10);
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

// The COM number between the first "(" and the first ")" of a friendly name;
// -1 when there is none. *open_at is where "(" stands (or null).
int friendly_com(const char *friendly, const char **open_at)
{
    const char *open = strchr(friendly, '(');
    const char *close = strchr(friendly, ')');
    *open_at = open;
    if (open == nullptr || close == nullptr || close < open)
        return -1;
    return com_name_number(open + 1, static_cast<size_t>(close - open - 1));
}

// A text property of the device; false when it has none (an empty text
// counts as none), or it does not fit.
bool read_text_property(HDEVINFO set, SP_DEVINFO_DATA *info, DWORD property, char *out, DWORD cap)
{
    DWORD type = 0, size = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, info, property, &type, reinterpret_cast<BYTE *>(out), cap - 1, &size))
        return false;
    if (size == 0 || size >= cap)
        return false;
    out[size] = 0;
    return out[0] != 0;
}

void fill_device(HDEVINFO set, SP_DEVINFO_DATA *info, PlatPortDevice *out)
{
    memset(out, 0, sizeof *out);
    out->com = -1;
    char id[256];
    if (SetupDiGetDeviceInstanceIdA(set, info, id, sizeof id, nullptr)) {
        hex_field(id, "VID", &out->vendor_id);
        hex_field(id, "PID", &out->product_id);
        const char *last = strrchr(id, '\\');
        copy_text(out->serial, sizeof out->serial, last ? last + 1 : id, strlen(last ? last + 1 : id));
    }
    char friendly[256] = {0};
    if (read_text_property(set, info, SPDRP_FRIENDLYNAME, friendly, sizeof friendly)) {
        out->has_name = 1;
        const char *open = nullptr;
        out->com = friendly_com(friendly, &open);
        // The product is the friendly name without its " (COM<n>)".
        size_t n = open != nullptr ? static_cast<size_t>(open - friendly) : strlen(friendly);
        while (n > 0 && friendly[n - 1] == ' ')
            n--;
        copy_text(out->product, sizeof out->product, friendly, n);
    }
    if (out->product[0] == 0) {
        char desc[128] = {0};
        if (read_text_property(set, info, SPDRP_DEVICEDESC, desc, sizeof desc)) {
            copy_text(out->product, sizeof out->product, desc, strlen(desc));
        } else {
            copy_text(out->product, sizeof out->product, "USB Serial Device", 17);
        }
    }
    if (out->com >= 0)
        plat_com_path(out->com, out->device, sizeof out->device);
}

} // namespace

int plat_com_path(int com, char *buf, int cap)
{
    if (com < 0 || buf == nullptr || cap <= 0)
        return 0;
    int n = snprintf(buf, static_cast<size_t>(cap), "\\\\.\\COM%d", com);
    if (n < 0 || n >= cap) {
        buf[0] = 0;
        return 0;
    }
    return 1;
}

int plat_com_number_of(const char *dev_path) { return com_device_number(dev_path); }

int plat_list_serial_ports(int (*fn)(int com, void *ctx), void *ctx)
{
    if (fn == nullptr)
        return -1;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD values = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
        values = 0;
    int count = 0;
    for (DWORD i = 0; i < values; i++) {
        char name[100] = {0};
        char data[10] = {0};
        DWORD name_len = sizeof name;
        DWORD data_len = sizeof data;
        DWORD type = 0;
        // A value that does not fit the buffers is skipped.
        if (RegEnumValueA(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE *>(data), &data_len) !=
            ERROR_SUCCESS)
            continue;
        int com = com_name_number(data, strnlen(data, sizeof data));
        if (com < 0)
            continue;
        count++;
        if (fn(com, ctx) == 0)
            break;
    }
    RegCloseKey(key);
    return count;
}

int plat_port_device(int index, PlatPortDevice *out)
{
    if (out == nullptr || index < 0)
        return -1;
    Win32ThreadState *state = win32_thread_state(true);
    HDEVINFO set = walk_set(state);
    if ((index == 0 || set == INVALID_HANDLE_VALUE) && (set = fresh_walk(state)) == INVALID_HANDLE_VALUE)
        return -1;
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(set, static_cast<DWORD>(index), &info)) {
        end_walk(state);
        return 0;
    }
    fill_device(set, &info, out);
    return 1;
}

void win32_ports_release(Win32ThreadState *state) { end_walk(state); }
