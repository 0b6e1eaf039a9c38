// The platform key sink: picks a backend for synthetic key strokes and hands
// every key event to it.
//
// Which backend types, chosen at the first use and again whenever the one in
// use has failed (a failed choice is retried at most every 5 seconds):
//   1. X11 (XTest), when an X display ($DISPLAY) opens and has the XTest
//      extension; libX11 and libXtst are loaded at run time, so the library
//      does not depend on them;
//   2. otherwise uinput, when the process can open /dev/uinput: a kernel
//      virtual keyboard, which also types on the console and under Wayland;
//   3. otherwise none: plat_keys_available() is 0 and decoded data is
//      delivered to the callback or the slot instead of being typed.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/key_backends.h"
#include "platform/platform.h"

namespace {

std::mutex g_key_mutex;
int g_kind = kKeyBackendNone;
bool g_tried = false;
std::chrono::steady_clock::time_point g_last_try;
constexpr auto kRetryPeriod = std::chrono::seconds(5);

// Call with g_key_mutex held.
int choose_locked()
{
    if (g_kind == kKeyBackendX11 && !key_x11_alive()) {
        key_x11_close();
        g_kind = kKeyBackendNone;
    } else if (g_kind == kKeyBackendUinput && !key_uinput_alive()) {
        key_uinput_close();
        g_kind = kKeyBackendNone;
    }
    if (g_kind != kKeyBackendNone)
        return g_kind;
    auto now = std::chrono::steady_clock::now();
    if (g_tried && now - g_last_try < kRetryPeriod)
        return kKeyBackendNone;
    g_tried = true;
    g_last_try = now;
    if (key_x11_open(nullptr))
        g_kind = kKeyBackendX11;
    else if (key_uinput_open(nullptr))
        g_kind = kKeyBackendUinput;
    return g_kind;
}

struct ScanEntry {
    uint8_t vk, scan;
};

// PC set 1 scan codes of the keys the keyboard emulation uses.
const ScanEntry kScanCodes[] = {
    {'A', 0x1E},  {'B', 0x30},  {'C', 0x2E},  {'D', 0x20},  {'E', 0x12},  {'F', 0x21},  {'G', 0x22},  {'H', 0x23},
    {'I', 0x17},  {'J', 0x24},  {'K', 0x25},  {'L', 0x26},  {'M', 0x32},  {'N', 0x31},  {'O', 0x18},  {'P', 0x19},
    {'Q', 0x10},  {'R', 0x13},  {'S', 0x1F},  {'T', 0x14},  {'U', 0x16},  {'V', 0x2F},  {'W', 0x11},  {'X', 0x2D},
    {'Y', 0x15},  {'Z', 0x2C},  {'1', 0x02},  {'2', 0x03},  {'3', 0x04},  {'4', 0x05},  {'5', 0x06},  {'6', 0x07},
    {'7', 0x08},  {'8', 0x09},  {'9', 0x0A},  {'0', 0x0B},  {0xBD, 0x0C}, {0xBB, 0x0D}, {0x08, 0x0E}, {0x09, 0x0F},
    {0xDB, 0x1A}, {0xDD, 0x1B}, {0x0D, 0x1C}, {0xBA, 0x27}, {0xDE, 0x28}, {0xC0, 0x29}, {0x10, 0x2A}, {0xDC, 0x2B},
    {0xBC, 0x33}, {0xBE, 0x34}, {0xBF, 0x35}, {0x12, 0x38}, {0x20, 0x39}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49},
    {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x60, 0x52},
};

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

} // namespace

unsigned key_scan_code(unsigned vk)
{
    for (const ScanEntry &e : kScanCodes)
        if (e.vk == vk)
            return e.scan;
    return 0;
}

const char *key_code_page()
{
    const char *forced = std::getenv("PLXM_CODEPAGE");
    if (forced && *forced)
        return forced;
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *name : names) {
        const char *loc = std::getenv(name);
        if (!loc || !*loc)
            continue;
        if (starts_with(loc, "ja"))
            return "CP932";
        if (starts_with(loc, "ko"))
            return "CP949";
        if (starts_with(loc, "zh_TW") || starts_with(loc, "zh_HK"))
            return "BIG5";
        break;
    }
    return "GBK";
}

int key_output_backend()
{
    std::lock_guard<std::mutex> hold(g_key_mutex);
    return choose_locked();
}

void key_output_reset()
{
    std::lock_guard<std::mutex> hold(g_key_mutex);
    if (g_kind == kKeyBackendX11)
        key_x11_close();
    else if (g_kind == kKeyBackendUinput)
        key_uinput_close();
    g_kind = kKeyBackendNone;
    g_tried = false;
}

int plat_keys_available() { return key_output_backend() != kKeyBackendNone ? 1 : 0; }

void plat_key_event(uint8_t vk, uint8_t scan, uint32_t flags)
{
    std::lock_guard<std::mutex> hold(g_key_mutex);
    switch (choose_locked()) {
    case kKeyBackendX11: key_x11_event(vk, scan, flags); break;
    case kKeyBackendUinput: key_uinput_event(vk, scan, flags); break;
    default: break;
    }
}

unsigned plat_map_virtual_key(unsigned vk) { return key_scan_code(vk); }
