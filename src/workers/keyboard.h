// Keyboard emulation: decoded data typed into the focused window.
#pragma once

#include <cstdint>

// Where key events go. The default sink is the platform's key output.
struct KeySink {
    int (*available)();
    void (*event)(uint8_t vk, uint8_t scan, uint32_t flags);
    unsigned (*map_virtual_key)(unsigned vk);
};
// null restores the platform sink.
void keyboard_set_sink(const KeySink *sink);

enum { kKeyExtended = 1, kKeyUp = 2 };
constexpr uint8_t kVkShift = 0x10, kVkMenu = 0x12, kVkReturn = 0x0D, kVkNumpad0 = 0x60;

struct KeyMapEntry {
    unsigned char ch;
    uint8_t vk;
    uint8_t modifier; // 0 or kVkShift
};
constexpr int kKeyMapSize = 99;
extern const KeyMapEntry KeyMap[kKeyMapSize];

// Bytes typed (the payload size for a decode frame), or 0 when nothing was
// typed (mode, classification, or no backend that can type).
int type_decoded_data(const unsigned char *data, int size, int mode);
// 1 kind 1 accepted, 2 kind 2 accepted, -1 otherwise.
int classify_digit_code(const unsigned char *text, int size, int mode);
// Alt + the decimal code on the keypad.
void type_alt_code(unsigned char b0, unsigned char b1);

// Tests: the next working copy of type_decoded_data fails to allocate.
void keyboard_fail_next_alloc();
