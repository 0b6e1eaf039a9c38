// Key output of the Win32 backend: decoded data typed by the keyboard
// emulation through keybd_event arrives in a real window (an EDIT control
// with the focus, on the session's X display), and where no interactive
// desktop takes input (a window station that is not the visible one, as a
// service has) key output is reported as not available, so that the data is
// delivered instead of typed into nothing.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "workers/keyboard.h"

namespace {

class TypingTarget {
public:
    TypingTarget()
    {
        top_ = CreateWindowExA(0, "STATIC", "plxm keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300, nullptr,
                               nullptr, GetModuleHandleA(nullptr), nullptr);
        edit_ = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL, 0,
                                0, 380, 260, top_, nullptr, GetModuleHandleA(nullptr), nullptr);
        if (top_ == nullptr || edit_ == nullptr)
            return;
        ShowWindow(top_, SW_SHOW);
        SetForegroundWindow(top_);
        SetActiveWindow(top_);
        SetFocus(edit_);
        pump(300);
    }
    ~TypingTarget()
    {
        if (top_)
            DestroyWindow(top_);
    }
    bool ok() const { return edit_ != nullptr && GetFocus() == edit_; }
    void clear() { SetWindowTextA(edit_, ""); }
    // Runs the window's messages for ms milliseconds.
    void pump(int ms)
    {
        DWORD until = GetTickCount() + static_cast<DWORD>(ms);
        while (static_cast<LONG>(until - GetTickCount()) > 0) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            Sleep(5);
        }
    }
    // The control's text once it has stopped changing.
    std::string text()
    {
        std::string last = "\x01";
        for (int i = 0; i < 40; i++) {
            pump(50);
            char buf[512];
            GetWindowTextA(edit_, buf, sizeof buf);
            if (last == buf && i > 3)
                break;
            last = buf;
        }
        return last;
    }

private:
    HWND top_ = nullptr;
    HWND edit_ = nullptr;
};

TEST(Win32Keys, DecodedDataIsTypedIntoTheFocusedWindow)
{
    ASSERT_EQ(1, plat_keys_available()) << "the session's desktop takes no input";
    keyboard_set_sink(nullptr); // the platform's keybd_event
    TypingTarget target;
    ASSERT_TRUE(target.ok()) << "no window with the focus";

    struct Case {
        const char *data, *typed;
    } cases[] = {
        {"Ab1 -_\r\n", "Ab1 -_\r\n"},         // shift, digits, Enter for CR LF
        {"x@Y#z;:'\"[]{}", "x@Y#z;:'\"[]{}"}, // the US layout's shifted keys
        {"a\n\nb", "a\r\n\r\nb"},             // two Enters for LF LF
        {"\x03\x00\x05"
         "FRAME",
         "FRAME"}, // a decode frame: its payload only
        {"1234567890,./<>?\\|`~", "1234567890,./<>?\\|`~"},
    };
    for (const Case &c : cases) {
        target.clear();
        size_t n = c.data[0] == 3 ? 8 : strlen(c.data);
        int typed = type_decoded_data(reinterpret_cast<const unsigned char *>(c.data), static_cast<int>(n), 1);
        EXPECT_GT(typed, 0) << c.typed;
        EXPECT_EQ(c.typed, target.text()) << c.typed;
    }
    // Mode 4 types kind 1 codes only.
    target.clear();
    const char kind1[] = "131234567890123456";
    EXPECT_EQ(18, type_decoded_data(reinterpret_cast<const unsigned char *>(kind1), 18, 4));
    EXPECT_EQ(0, type_decoded_data(reinterpret_cast<const unsigned char *>(kind1), 18, 3));
    EXPECT_EQ(kind1, target.text());
}

TEST(Win32Keys, ScanCodesOfTheSystemsKeyboard)
{
    EXPECT_EQ(0x1Eu, plat_map_virtual_key('A'));
    EXPECT_EQ(0x1Cu, plat_map_virtual_key(0x0D));
    EXPECT_EQ(0x2Au, plat_map_virtual_key(0x10));
    // The numpad keys of the Alt codes: 0x52 (numpad 0) ... 0x49 (numpad 9) on
    // Windows; Wine's X11 driver knows none.
    unsigned pad0 = plat_map_virtual_key(0x60);
    EXPECT_TRUE(pad0 == 0x52u || pad0 == 0u) << pad0;
}

// The key events as the system's input stream carries them, seen by a
// low-level keyboard hook of this thread.
struct KeySeen {
    unsigned vk;
    bool up, extended, injected;
};
std::vector<KeySeen> g_seen;

LRESULT CALLBACK record_key(int code, WPARAM wp, LPARAM lp)
{
    if (code == HC_ACTION) {
        const KBDLLHOOKSTRUCT *k = reinterpret_cast<const KBDLLHOOKSTRUCT *>(lp);
        g_seen.push_back({k->vkCode, (k->flags & LLKHF_UP) != 0, (k->flags & LLKHF_EXTENDED) != 0,
                          (k->flags & LLKHF_INJECTED) != 0});
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

TEST(Win32Keys, DoubleByteCharactersGoOutAsAltAndKeypadDigits)
{
    keyboard_set_sink(nullptr);
    TypingTarget target;
    ASSERT_TRUE(target.ok());
    HHOOK hook = SetWindowsHookExA(WH_KEYBOARD_LL, record_key, GetModuleHandleA(nullptr), 0);
    ASSERT_NE(nullptr, hook);
    g_seen.clear();
    const unsigned char data[] = {'a', 0xB0, 0xA1, 'b'};
    EXPECT_EQ(4, type_decoded_data(data, 4, 1));
    std::string text = target.text();
    UnhookWindowsHookEx(hook);

    // 0xB0A1 is 45217: Alt (extended) held over keypad 4 5 2 1 7.
    std::vector<std::pair<unsigned, bool>> expected = {{'A', false}, {'A', true}, {VK_MENU, false}};
    for (unsigned digit : {4u, 5u, 2u, 1u, 7u}) {
        expected.push_back({VK_NUMPAD0 + digit, false});
        expected.push_back({VK_NUMPAD0 + digit, true});
    }
    expected.push_back({VK_MENU, true});
    expected.push_back({'B', false});
    expected.push_back({'B', true});
    ASSERT_EQ(expected.size(), g_seen.size());
    for (size_t i = 0; i < expected.size(); i++) {
        unsigned vk = g_seen[i].vk == VK_LMENU ? VK_MENU : g_seen[i].vk;
        EXPECT_EQ(expected[i].first, vk) << i;
        EXPECT_EQ(expected[i].second, g_seen[i].up) << i;
        EXPECT_TRUE(g_seen[i].injected) << i;
        if (vk == VK_MENU) {
            EXPECT_TRUE(g_seen[i].extended) << i;
        }
    }
    // The window turns Alt and the digits into the character of the system's
    // code page; Wine has no such input, so only the rest can be seen here.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ('a', text.front());
    EXPECT_EQ('b', text.back());
}

TEST(Win32Keys, NoInteractiveDesktopMeansNoKeyOutput)
{
    HWINSTA own = GetProcessWindowStation();
    ASSERT_EQ(1, plat_keys_available());
    // A window station of its own is not the visible one: nothing typed there
    // would reach a user.
    HWINSTA hidden = CreateWindowStationA("plxm-test-station", 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(nullptr, hidden);
    ASSERT_TRUE(SetProcessWindowStation(hidden));
    keyboard_set_sink(nullptr);
    EXPECT_EQ(0, plat_keys_available());
    const unsigned char data[] = {'1', '2'};
    EXPECT_EQ(0, type_decoded_data(data, 2, 1)); // so the data is delivered instead
    ASSERT_TRUE(SetProcessWindowStation(own));
    CloseWindowStation(hidden);
    EXPECT_EQ(1, plat_keys_available());
}

} // namespace
