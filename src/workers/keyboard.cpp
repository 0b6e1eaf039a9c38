// Keyboard emulation: decoded data typed as synthetic key strokes. ASCII goes
// through a fixed US-layout table, line ends become Enter, and a pair of bytes
// 0x80 and above is entered as Alt plus its decimal code on the keypad.
#include "workers/keyboard.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

const KeySink kPlatformSink = {plat_keys_available, plat_key_event, plat_map_virtual_key};
std::atomic<const KeySink *> g_sink{&kPlatformSink};
std::atomic<int> g_fail_next_alloc{0};

const KeySink *sink() { return g_sink.load(std::memory_order_acquire); }

void key(uint8_t vk, uint8_t scan, uint32_t flags) { sink()->event(vk, scan, flags); }

void press_enter()
{
    key(kVkReturn, 0, 0);
    key(kVkReturn, 0, kKeyUp);
}

const KeyMapEntry *find_key(unsigned char ch)
{
    for (const KeyMapEntry &e : KeyMap)
        if (e.ch == ch)
            return &e;
    return nullptr;
}

bool all_digits(const unsigned char *text, int n)
{
    for (int i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

int prefix_number(const unsigned char *text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

} // namespace

#define S kVkShift
const KeyMapEntry KeyMap[kKeyMapSize] = {
    {'a', 0x41, 0},  {'b', 0x42, 0}, {'c', 0x43, 0},  {'d', 0x44, 0}, {'e', 0x45, 0},  {'f', 0x46, 0},  {'g', 0x47, 0},
    {'h', 0x48, 0},  {'i', 0x49, 0}, {'j', 0x4A, 0},  {'k', 0x4B, 0}, {'l', 0x4C, 0},  {'m', 0x4D, 0},  {'n', 0x4E, 0},
    {'o', 0x4F, 0},  {'p', 0x50, 0}, {'q', 0x51, 0},  {'r', 0x52, 0}, {'s', 0x53, 0},  {'t', 0x54, 0},  {'u', 0x55, 0},
    {'v', 0x56, 0},  {'w', 0x57, 0}, {'x', 0x58, 0},  {'y', 0x59, 0}, {'z', 0x5A, 0},  {'A', 0x41, S},  {'B', 0x42, S},
    {'C', 0x43, S},  {'D', 0x44, S}, {'E', 0x45, S},  {'F', 0x46, S}, {'G', 0x47, S},  {'H', 0x48, S},  {'I', 0x49, S},
    {'J', 0x4A, S},  {'K', 0x4B, S}, {'L', 0x4C, S},  {'M', 0x4D, S}, {'N', 0x4E, S},  {'O', 0x4F, S},  {'P', 0x50, S},
    {'Q', 0x51, S},  {'R', 0x52, S}, {'S', 0x53, S},  {'T', 0x54, S}, {'U', 0x55, S},  {'V', 0x56, S},  {'W', 0x57, S},
    {'X', 0x58, S},  {'Y', 0x59, S}, {'Z', 0x5A, S},  {'0', 0x30, 0}, {'1', 0x31, 0},  {'2', 0x32, 0},  {'3', 0x33, 0},
    {'4', 0x34, 0},  {'5', 0x35, 0}, {'6', 0x36, 0},  {'7', 0x37, 0}, {'8', 0x38, 0},  {'9', 0x39, 0},  {')', 0x30, S},
    {'!', 0x31, S},  {'@', 0x32, S}, {'#', 0x33, S},  {'$', 0x34, S}, {'%', 0x35, S},  {'^', 0x36, S},  {'&', 0x37, S},
    {'*', 0x38, S},  {'(', 0x39, S}, {'`', 0xC0, 0},  {'~', 0xC0, S}, {'-', 0xBD, 0},  {'_', 0xBD, S},  {'=', 0xBB, 0},
    {'+', 0xBB, S},  {'[', 0xDB, 0}, {'{', 0xDB, S},  {']', 0xDD, 0}, {'}', 0xDD, S},  {';', 0xBA, 0},  {':', 0xBA, S},
    {'\'', 0xDE, 0}, {'"', 0xDE, S}, {'\\', 0xDC, 0}, {'|', 0xDC, S}, {',', 0xBC, 0},  {'<', 0xBC, S},  {'.', 0xBE, 0},
    {'>', 0xBE, S},  {'/', 0xBF, 0}, {'?', 0xBF, S},  {' ', 0x20, 0}, {0x08, 0x08, 0}, {0x09, 0x09, 0}, {0x0A, 0x0D, 0},
    {0x0D, 0x0D, 0},
};
#undef S

void keyboard_set_sink(const KeySink *s) { g_sink.store(s ? s : &kPlatformSink, std::memory_order_release); }

void keyboard_fail_next_alloc() { g_fail_next_alloc.store(1); }

int classify_digit_code(const unsigned char *text, int size, int mode)
{
    if (!text || size <= 0)
        return -1;
    int n = size;
    if (size >= 2 && text[size - 2] == 0x0D && text[size - 1] == 0x0A)
        n = size - 2;
    if (n == 18) {
        if (!all_digits(text, n))
            return -1;
        int v = prefix_number(text);
        if (v >= 10 && v <= 15)
            return (mode == 2 || mode == 4) ? 1 : -1;
    } else if (n < 16 || n > 24) {
        return -1;
    }
    if (!all_digits(text, n))
        return -1;
    int v = prefix_number(text);
    if (v >= 25 && v <= 30)
        return (mode == 2 || mode == 3) ? 2 : -1;
    return -1;
}

void type_alt_code(unsigned char b0, unsigned char b1)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%d", b0 * 256 + b1);
    key(kVkMenu, 0, kKeyExtended);
    for (const char *p = digits; *p; ++p) {
        uint8_t vk = static_cast<uint8_t>(kVkNumpad0 + (*p - '0'));
        uint8_t scan = static_cast<uint8_t>(sink()->map_virtual_key(vk));
        key(vk, scan, 0);
        key(vk, scan, kKeyUp);
    }
    key(kVkMenu, 0, kKeyExtended | kKeyUp);
}

int type_decoded_data(const unsigned char *data, int size, int mode)
{
    if (mode == 0 || !data || size <= 0)
        return 0;

    // A decode frame whose length field matches the piece is typed without
    // its header; any other piece (also one that starts with 0x03 but whose
    // length does not match) is typed whole, its own bytes only.
    const unsigned char *src = data;
    int n = size;
    if (size >= 3 && data[0] == 0x03 && ((data[1] << 8) | data[2]) + 3 == size) {
        src = data + 3;
        n = size - 3;
    }

    unsigned char *copy = nullptr;
    if (g_fail_next_alloc.exchange(0) == 0)
        copy = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!copy)
        return 0;
    std::memcpy(copy, src, static_cast<size_t>(n));
    copy[n] = 0;

    // Where nothing can type, the data must go on to the callback or the
    // slot. Asked only for data that is to be typed, so that a mode that
    // types nothing never wakes a backend.
    if ((mode != 1 && classify_digit_code(copy, n, mode) <= 0) || !sink()->available || sink()->available() == 0) {
        std::free(copy);
        return 0;
    }

    int i = 0;
    while (i < n) {
        unsigned char b = copy[i];
        if (i + 1 < n && b >= 0x80 && copy[i + 1] >= 0x80) {
            type_alt_code(b, copy[i + 1]);
            i += 2;
            continue;
        }
        if (b == 0x0D || b == 0x0A) {
            unsigned char other = b == 0x0D ? 0x0A : 0x0D;
            press_enter();
            i += (i + 1 < n && copy[i + 1] == other) ? 2 : 1;
            continue;
        }
        const KeyMapEntry *e = find_key(b);
        if (e) {
            if (e->modifier)
                key(e->modifier, 0, 0);
            key(e->vk, 0, 0);
            if (e->modifier)
                key(e->modifier, 0, kKeyUp);
            key(e->vk, 0, kKeyUp);
        }
        ++i;
    }
    std::free(copy);
    return n;
}
