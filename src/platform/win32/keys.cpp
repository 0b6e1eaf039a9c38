// Key output on Win32: the keyboard emulation's virtual-key sequences go to
// keybd_event as they are (flags bit 0 KEYEVENTF_EXTENDEDKEY, bit 1
// KEYEVENTF_KEYUP), scan codes come from MapVirtualKeyA.
//
// Keys can be typed only where an interactive desktop takes input: the
// process's window station is the visible one (not a service's) and its
// input desktop can be opened (not while the workstation is locked or a
// secure desktop is up). Elsewhere key strokes would be lost, so key output
// is reported as not available and decoded data is delivered instead.
#include <windows.h>

#include "platform/platform.h"

int plat_keys_available()
{
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags;
    if (station == nullptr || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, nullptr) ||
        (flags.dwFlags & WSF_VISIBLE) == 0)
        return 0;
    HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (input == nullptr)
        return 0;
    CloseDesktop(input);
    return 1;
}

void plat_key_event(uint8_t vk, uint8_t scan, uint32_t flags) { keybd_event(vk, scan, flags, 0); }

unsigned plat_map_virtual_key(unsigned vk) { return MapVirtualKeyA(vk, MAPVK_VK_TO_VSC); }
