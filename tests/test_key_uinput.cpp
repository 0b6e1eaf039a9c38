// The uinput key output: a kernel virtual keyboard typed through the
// platform sink, its key events read back through evdev. Needs /dev/uinput
// (the integration guest has it); skipped where it cannot be opened.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/key_backends.h"
#include "platform/platform.h"
#include "workers/keyboard.h"

namespace {

// The event node of the input device with this name, or empty.
std::string find_event_node(const std::string &name)
{
    // The numbers can have gaps. A missing event node leaves the stream unopened, the test on it
    // fails and the search goes on to the next number.
    for (int i = 0; i < 64; ++i) {
        std::ifstream in("/sys/class/input/event" + std::to_string(i) + "/device/name");
        std::string line;
        if (in && std::getline(in, line) && line == name)
            return "/dev/input/event" + std::to_string(i);
    }
    return "";
}

using KeyEv = std::pair<int, int>; // code, 1 down / 0 up

std::string show(const std::vector<KeyEv> &v)
{
    std::string s;
    for (const KeyEv &e : v)
        s += std::to_string(e.first) + (e.second ? "v " : "^ ");
    return s;
}

std::vector<KeyEv> tap(int code) { return {{code, 1}, {code, 0}}; }

} // namespace

TEST(KeyUinputCodes, VirtualKeysToLinuxKeyCodes)
{
    // The last row, 0x7B, is a key outside the table: it must give 0 and not some neighbouring
    // code.
    struct Case {
        unsigned vk;
        unsigned code;
    } cases[] = {
        {'A', KEY_A},           {'Z', KEY_Z},      {'0', KEY_0},      {'9', KEY_9},          {0x10, KEY_LEFTSHIFT},
        {0x12, KEY_LEFTALT},    {0x0D, KEY_ENTER}, {0x20, KEY_SPACE}, {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},
        {0x60, KEY_KP0},        {0x65, KEY_KP5},   {0x69, KEY_KP9},   {0xC0, KEY_GRAVE},     {0xBF, KEY_SLASH},
        {0xDE, KEY_APOSTROPHE}, {0x7B, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(key_uinput_code(c.vk), c.code) << std::hex << c.vk;
}

TEST(KeyUinput, TypesABarcodeReadBackThroughEvdev)
{
    // This open only decides whether to skip. It is closed again before the sink is reset, so the
    // backend makes its device through a descriptor of its own.
    int probe = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (probe < 0)
        GTEST_SKIP() << "/dev/uinput cannot be opened here (" << std::strerror(errno)
                     << "); the uinput backend is checked where the kernel offers it";
    close(probe);

    // No X display: the platform sink must choose uinput.
    unsetenv("DISPLAY");
    key_output_reset();
    ASSERT_EQ(key_output_backend(), kKeyBackendUinput);
    keyboard_set_sink(nullptr);

    std::string node;
    // The kernel registers the device on its own time, so the name is looked for up to 100 times,
    // 20 ms apart: about 2 s.
    for (int i = 0; i < 100 && node.empty(); ++i) {
        node = find_event_node(kUinputDeviceName);
        if (node.empty())
            plat_sleep_ms(20);
    }
    ASSERT_FALSE(node.empty()) << "the virtual keyboard did not appear in /sys/class/input";
    int fd = -1;
    // The sysfs entry can show up before the node under /dev can be opened, hence a second wait.
    // The node must be open before anything is typed, because evdev hands a reader only the events
    // that come after its open.
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = open(node.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            plat_sleep_ms(20);
    }
    ASSERT_GE(fd, 0) << node << ": " << std::strerror(errno);

    const unsigned char data[] = {'A', 'b', '1', '\r', '\n', 0xB0, 0xA1};
    // The result counts input bytes, not keys: the CR LF pair counts 2 though it gives one Enter,
    // and the double-byte character counts 2 as well.
    EXPECT_EQ(type_decoded_data(data, sizeof data, 1), 7);

    // Shift goes up before the letter does, so the order of the two releases is part of what is
    // checked.
    std::vector<KeyEv> want = {{KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_LEFTSHIFT, 0}, {KEY_A, 0}};
    for (auto part : {tap(KEY_B), tap(KEY_1), tap(KEY_ENTER)})
        want.insert(want.end(), part.begin(), part.end());
    // The pair B0 A1 is 0xB0 * 256 + 0xA1 = 45217, typed as the keypad digits 4, 5, 2, 1, 7 while
    // Alt is held.
    want.push_back({KEY_LEFTALT, 1});
    for (int kp : {KEY_KP4, KEY_KP5, KEY_KP2, KEY_KP1, KEY_KP7})
        for (const KeyEv &e : tap(kp))
            want.push_back(e);
    want.push_back({KEY_LEFTALT, 0});

    std::vector<KeyEv> got;
    int64_t end = plat_monotonic_ms() + 3000;
    while (got.size() < want.size() && plat_monotonic_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        input_event ev;
        // The descriptor does not block, so this drains what is queued and stops when read finds
        // nothing. Synchronisation events are dropped by type, and value 2 is the kernel's
        // auto-repeat of a held key.
        while (read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev))
            if (ev.type == EV_KEY && ev.value != 2)
                got.push_back({ev.code, ev.value});
    }
    close(fd);
    keyboard_set_sink(nullptr);
    key_output_reset();
    EXPECT_EQ(show(got), show(want));
}
