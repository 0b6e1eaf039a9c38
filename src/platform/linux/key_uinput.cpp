// Key output through a kernel virtual keyboard (/dev/uinput). It types on the
// console and under Wayland, where XTest does not reach. Virtual keys become
// Linux key codes; an Alt code goes out as it is sent (Alt held, keypad
// digits), and the receiving side turns it into a character or not.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/key_backends.h"

namespace {

int g_fd = -1;
bool g_failed = false;

struct CodeEntry {
    uint8_t vk;
    uint16_t code;
};

const CodeEntry kCodes[] = {
    {'A', KEY_A},           {'B', KEY_B},          {'C', KEY_C},           {'D', KEY_D},          {'E', KEY_E},
    {'F', KEY_F},           {'G', KEY_G},          {'H', KEY_H},           {'I', KEY_I},          {'J', KEY_J},
    {'K', KEY_K},           {'L', KEY_L},          {'M', KEY_M},           {'N', KEY_N},          {'O', KEY_O},
    {'P', KEY_P},           {'Q', KEY_Q},          {'R', KEY_R},           {'S', KEY_S},          {'T', KEY_T},
    {'U', KEY_U},           {'V', KEY_V},          {'W', KEY_W},           {'X', KEY_X},          {'Y', KEY_Y},
    {'Z', KEY_Z},           {'0', KEY_0},          {'1', KEY_1},           {'2', KEY_2},          {'3', KEY_3},
    {'4', KEY_4},           {'5', KEY_5},          {'6', KEY_6},           {'7', KEY_7},          {'8', KEY_8},
    {'9', KEY_9},           {0xC0, KEY_GRAVE},     {0xBD, KEY_MINUS},      {0xBB, KEY_EQUAL},     {0xDB, KEY_LEFTBRACE},
    {0xDD, KEY_RIGHTBRACE}, {0xBA, KEY_SEMICOLON}, {0xDE, KEY_APOSTROPHE}, {0xDC, KEY_BACKSLASH}, {0xBC, KEY_COMMA},
    {0xBE, KEY_DOT},        {0xBF, KEY_SLASH},     {0x20, KEY_SPACE},      {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},
    {0x0D, KEY_ENTER},      {0x10, KEY_LEFTSHIFT}, {0x12, KEY_LEFTALT},    {0x60, KEY_KP0},       {0x61, KEY_KP1},
    {0x62, KEY_KP2},        {0x63, KEY_KP3},       {0x64, KEY_KP4},        {0x65, KEY_KP5},       {0x66, KEY_KP6},
    {0x67, KEY_KP7},        {0x68, KEY_KP8},       {0x69, KEY_KP9},
};

bool emit(uint16_t type, uint16_t code, int32_t value)
{
    input_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.code = code;
    ev.value = value;
    for (;;) {
        ssize_t n = write(g_fd, &ev, sizeof ev);
        if (n == static_cast<ssize_t>(sizeof ev))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void pause_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

unsigned key_uinput_code(unsigned vk)
{
    for (const CodeEntry &e : kCodes)
        if (e.vk == vk)
            return e.code;
    return 0;
}

int key_uinput_open(const char *path)
{
    key_uinput_close();
    int fd = open(path ? path : "/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    for (const CodeEntry &e : kCodes)
        ok = ok && ioctl(fd, UI_SET_KEYBIT, e.code) == 0;
    if (ok) {
        uinput_setup setup;
        std::memset(&setup, 0, sizeof setup);
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x1;
        setup.id.product = 0x1;
        setup.id.version = 1;
        std::strncpy(setup.name, kUinputDeviceName, UINPUT_MAX_NAME_SIZE - 1);
        if (ioctl(fd, UI_DEV_SETUP, &setup) != 0) {
            // Kernels before 4.5 take the device description by write().
            uinput_user_dev dev;
            std::memset(&dev, 0, sizeof dev);
            dev.id = setup.id;
            std::strncpy(dev.name, kUinputDeviceName, UINPUT_MAX_NAME_SIZE - 1);
            ok = write(fd, &dev, sizeof dev) == static_cast<ssize_t>(sizeof dev);
        }
        ok = ok && ioctl(fd, UI_DEV_CREATE) == 0;
    }
    if (!ok) {
        close(fd);
        return 0;
    }
    g_fd = fd;
    g_failed = false;
    // Readers of the new device (udev, the console, a compositor) attach to
    // it only after it appears; keys sent before that would be lost.
    pause_ms(200);
    return 1;
}

int key_uinput_alive() { return g_fd >= 0 && !g_failed ? 1 : 0; }

void key_uinput_event(uint8_t vk, uint8_t, uint32_t flags)
{
    if (!key_uinput_alive())
        return;
    unsigned code = key_uinput_code(vk);
    if (!code)
        return;
    int value = (flags & kFlagUp) ? 0 : 1;
    if (!emit(EV_KEY, static_cast<uint16_t>(code), value) || !emit(EV_SYN, SYN_REPORT, 0))
        g_failed = errno != EAGAIN;
}

void key_uinput_close()
{
    if (g_fd < 0)
        return;
    ioctl(g_fd, UI_DEV_DESTROY);
    close(g_fd);
    g_fd = -1;
    g_failed = false;
}
