// The key output backends behind plat_key_event (internal to the platform
// layer and its tests). Virtual-key codes and flags are those of the
// keyboard emulation: flags bit 0 extended key, bit 1 key up.
#pragma once

#include <cstdint>

// Virtual keys the keyboard emulation sends.
constexpr unsigned kVkBack = 0x08, kVkTab = 0x09, kVkEnter = 0x0D, kVkShiftKey = 0x10, kVkAlt = 0x12, kVkSpace = 0x20,
                   kVkPad0 = 0x60, kVkPad9 = 0x69;
constexpr uint32_t kFlagExtended = 1, kFlagUp = 2;

// PC set 1 scan code of a virtual key, 0 when the key is unknown.
unsigned key_scan_code(unsigned vk);

// The double-byte code page Alt codes are read in, as an iconv name:
// $PLXM_CODEPAGE when set, else from the locale's language (ja: CP932,
// ko: CP949, zh_TW/zh_HK: BIG5), else GBK.
const char *key_code_page();

// ---- X11 through XTest, libX11 and libXtst loaded at run time ----
// 1 when the display (null: $DISPLAY) opened and has XTest, else 0.
int key_x11_open(const char *display_name);
// 1 while the connection is open and has not failed.
int key_x11_alive();
void key_x11_event(uint8_t vk, uint8_t scan, uint32_t flags);
void key_x11_close();

// ---- Kernel virtual keyboard through /dev/uinput ----
constexpr const char *kUinputDeviceName = "plxm virtual keyboard";
// 1 when the virtual keyboard was created, else 0. path null: /dev/uinput.
int key_uinput_open(const char *path);
int key_uinput_alive();
void key_uinput_event(uint8_t vk, uint8_t scan, uint32_t flags);
void key_uinput_close();
// Linux key code of a virtual key, 0 when unknown.
unsigned key_uinput_code(unsigned vk);

// ---- Selection (key_output.cpp) ----
enum KeyBackendKind { kKeyBackendNone = 0, kKeyBackendX11 = 1, kKeyBackendUinput = 2 };
// The backend in use, choosing one first when none is.
int key_output_backend();
// Closes the backend in use; the next use chooses again.
void key_output_reset();
