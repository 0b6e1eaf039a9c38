// Keyboard emulation: the key events sent for each kind of data, through a
// recording sink.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "workers/keyboard.h"

namespace {

// One recorded call to the sink. In flags, 0 is a press and 2 a release; Alt around a keypad
// number uses 1 and 3, the same two with bit 0 added.
struct Ev {
    unsigned vk, scan, flags;
    bool operator==(const Ev &o) const { return vk == o.vk && scan == o.scan && flags == o.flags; }
};

// The sink is a set of plain function pointers that carry no state, so the recorder keeps its
// events and its availability in globals.
std::vector<Ev> g_events;
int g_available = 1;

// The keypad's scan codes (PC set 1), whatever the system's keyboard says.
const unsigned kPadScan[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};

int rec_available() { return g_available; }
void rec_event(uint8_t vk, uint8_t scan, uint32_t flags) { g_events.push_back({vk, scan, flags}); }
// Only the keypad digits 0x60 to 0x69 get a scan code. For other keys it is 0, which is why tap
// and shifted below expect 0.
unsigned rec_scan(unsigned vk) { return vk >= 0x60 && vk <= 0x69 ? kPadScan[vk - 0x60] : 0; }
const KeySink kRecorder = {rec_available, rec_event, rec_scan};

std::string show(const std::vector<Ev> &evs)
{
    std::string s;
    char b[32];
    for (const Ev &e : evs) {
        std::snprintf(b, sizeof b, "%02X/%02X/%u ", e.vk, e.scan, e.flags);
        s += b;
    }
    return s;
}

// Expected sequences.
using Seq = std::vector<Ev>;
Seq tap(unsigned vk) { return {{vk, 0, 0}, {vk, 0, 2}}; }
// Shift is released before the key itself, and the comparison depends on that order.
Seq shifted(unsigned vk) { return {{0x10, 0, 0}, {vk, 0, 0}, {0x10, 0, 2}, {vk, 0, 2}}; }
Seq enter() { return tap(0x0D); }
// Takes the decimal number as text. For "45217" the first digit gives key 0x64 with scan code
// 0x4B, down and up, and the five digits stand between Alt down and Alt up.
Seq alt(const char *digits)
{
    Seq s = {{0x12, 0, 1}};
    for (const char *p = digits; *p; ++p) {
        unsigned vk = 0x60 + (*p - '0');
        s.push_back({vk, kPadScan[*p - '0'], 0});
        s.push_back({vk, kPadScan[*p - '0'], 2});
    }
    s.push_back({0x12, 0, 3});
    return s;
}
Seq cat(std::initializer_list<Seq> parts)
{
    Seq out;
    for (const Seq &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// For digits the character code equals the virtual key, '0' being 0x30, so no lookup is needed. It
// holds for digit strings only.
Seq digits_of(const std::string &text)
{
    Seq out;
    for (char c : text)
        for (const Ev &e : tap(static_cast<unsigned char>(c)))
            out.push_back(e);
    return out;
}

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events.clear();
        g_available = 1;
        keyboard_set_sink(&kRecorder);
    }
    void TearDown() override { keyboard_set_sink(nullptr); }
};

// The field result is the expected return value in bytes taken, so it can be larger than the
// number of characters typed.
struct TypeCase {
    const char *name;
    std::string data;
    int mode;
    int result;
    Seq keys;
};

} // namespace

TEST_F(Keyboard, SequencesForEachKindOfData)
{
    // The number after d18_ repeats the first two digits, which decide the kind: 13 and 10 are
    // kind 1, 28 is kind 2.
    const std::string d18_13 = "134567890123456789";
    const std::string d18_28 = "284567890123456789";
    const std::string d18_10 = "104567890123456789";
    // A frame has a three-byte header whose last byte is the length of what follows: 2 here, and
    // 0x12 = 18 below. The explicit 3 is needed because the header holds a zero byte, at which a
    // plain C string would end.
    const std::string framed = std::string("\x03\x00\x02", 3) + "12";
    const std::string framed18 = std::string("\x03\x00\x12", 3) + d18_13;
    // The header says 5 but two bytes follow, so it is taken as data. Its three control bytes type
    // nothing yet count, giving 5; a good frame returns only its payload, 2.
    const std::string bad_frame = std::string("\x03\x00\x05", 3) + "12";
    // A pair is typed as high byte * 256 + low byte: D6 D0 is 214 * 256 + 208 = 54992. Skipped
    // bytes count in the result, so B0 followed by x returns 2 for a single key. In modes 2 to 4
    // data of the wrong kind returns 0 and sends no event.
    const TypeCase cases[] = {
        {"capitals, digit and CR LF", "AB1\r\n", 1, 5, cat({shifted('A'), shifted('B'), tap('1'), enter()})},
        {"LF LF is two Enters", "a\n\n", 1, 3, cat({tap('A'), enter(), enter()})},
        {"CR LF is one Enter", "a\r\n", 1, 3, cat({tap('A'), enter()})},
        {"LF CR is one Enter", "a\n\r", 1, 3, cat({tap('A'), enter()})},
        {"CR CR is two Enters", "\r\r", 1, 2, cat({enter(), enter()})},
        {"double-byte pair", "\xB0\xA1", 1, 2, alt("45217")},
        {"highest pair", "\xFF\xFE", 1, 2, alt("65534")},
        {"lone high byte skipped", "\xB0x", 1, 2, tap('X')},
        {"trailing high byte skipped", "x\xB0", 1, 2, tap('X')},
        {"pair between letters", "a\xD6\xD0z", 1, 4, cat({tap('A'), alt("54992"), tap('Z')})},
        {"decode frame typed without header", framed, 1, 2, cat({tap('1'), tap('2')})},
        {"frame whose length does not match typed whole", bad_frame, 1, 5, cat({tap('1'), tap('2')})},
        {"control bytes and DEL skipped", "a\x01\x7F b", 1, 5, cat({tap('A'), tap(0x20), tap('B')})},
        {"tab and backspace", "\t\b", 1, 2, cat({tap(0x09), tap(0x08)})},
        {"unshifted punctuation", "`-=[];'\\,./", 1, 11,
         cat({tap(0xC0), tap(0xBD), tap(0xBB), tap(0xDB), tap(0xDD), tap(0xBA), tap(0xDE), tap(0xDC), tap(0xBC),
              tap(0xBE), tap(0xBF)})},
        {"shifted punctuation", "~_+{}:\"|<>?", 1, 11,
         cat({shifted(0xC0), shifted(0xBD), shifted(0xBB), shifted(0xDB), shifted(0xDD), shifted(0xBA), shifted(0xDE),
              shifted(0xDC), shifted(0xBC), shifted(0xBE), shifted(0xBF)})},
        {"shifted digits", ")!@#$%^&*(", 1, 10,
         cat({shifted('0'), shifted('1'), shifted('2'), shifted('3'), shifted('4'), shifted('5'), shifted('6'),
              shifted('7'), shifted('8'), shifted('9')})},
        {"kind 1 in mode 4", d18_13, 4, 18, digits_of(d18_13)},
        {"kind 1 in mode 3", d18_13, 3, 0, {}},
        {"kind 2 in mode 3", d18_28, 3, 18, digits_of(d18_28)},
        {"kind 2 in mode 4", d18_28, 4, 0, {}},
        {"kind 1 with CR LF in mode 2", d18_10 + "\r\n", 2, 20, cat({digits_of(d18_10), enter()})},
        {"framed kind 1 in mode 4", framed18, 4, 18, digits_of(d18_13)},
        {"15 digits in mode 2", "264567890123456", 2, 0, {}},
        {"mode 5 never types", "123", 5, 0, {}},
        {"mode 0 never types", "123", 0, 0, {}},
        {"mode -1 never types", "123", -1, 0, {}},
        {"letters in mode 2", "ABC", 2, 0, {}},
    };
    for (const TypeCase &c : cases) {
        g_events.clear();
        // The length is passed explicitly because the framed rows contain zero bytes.
        int r = type_decoded_data(reinterpret_cast<const unsigned char *>(c.data.data()),
                                  static_cast<int>(c.data.size()), c.mode);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(show(g_events), show(c.keys)) << c.name;
    }
}

TEST_F(Keyboard, ClassifiesDigitCodes)
{
    // The rows sit on both sides of each limit. Kind 1 is 18 digits starting with 10 to 15, in
    // modes 2 and 4; kind 2 is 16 to 24 digits starting with 25 to 30, in modes 2 and 3. A closing
    // CR LF is left out of the count, but LF CR is not, although typing treats that as one Enter
    // too.
    struct Case {
        const char *text;
        int mode, kind;
    } cases[] = {
        {"104567890123456789", 2, 1},
        {"154567890123456789", 4, 1},
        {"094567890123456789", 2, -1},
        {"164567890123456789", 4, -1},
        {"134567890123456789", 1, -1},
        {"134567890123456789", 3, -1},
        {"1345678901234567x9", 4, -1},
        {"2545678901234567", 3, 2},           // 16 digits
        {"304567890123456789012345", 2, 2},   // 24 digits
        {"3045678901234567890123456", 2, -1}, // 25 digits
        {"254567890123456", 3, -1},           // 15 digits
        {"244567890123456789", 3, -1},
        {"314567890123456789", 3, -1},
        {"284567890123456789", 4, -1},
        {"2845678901234567\r\n", 3, 2},
        {"2845678901234567\n\r", 3, -1},
        {"104567890123456789\r\n", 4, 1},
        {"1\r\n", 2, -1},
        {"\r\n", 2, -1},
        {"1", 2, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(classify_digit_code(reinterpret_cast<const unsigned char *>(c.text),
                                      static_cast<int>(std::strlen(c.text)), c.mode),
                  c.kind)
            << c.text << " mode " << c.mode;
}

TEST_F(Keyboard, KeyMapIsTheUsLayout)
{
    const char *unshifted = "abcdefghijklmnopqrstuvwxyz0123456789`-=[];'\\,./";
    const char *shifted_ = "ABCDEFGHIJKLMNOPQRSTUVWXYZ)!@#$%^&*(~_+{}:\"|<>?";
    const unsigned oem[] = {0xC0, 0xBD, 0xBB, 0xDB, 0xDD, 0xBA, 0xDE, 0xDC, 0xBC, 0xBE, 0xBF};
    // Maps a position in the two strings to its key. Position 28 is '2', giving '0' + 2, and
    // position 36 is the backquote, giving oem[0] = 0xC0. The strings and oem must keep the same
    // order.
    auto vk_at = [&](int i) -> unsigned {
        if (i < 26)
            return 'A' + i;
        if (i < 36)
            return '0' + (i - 26);
        return oem[i - 36];
    };
    // Goes through the whole table instead of stopping at the first hit, so that a character
    // listed twice is reported.
    auto find = [](unsigned char ch) -> const KeyMapEntry * {
        const KeyMapEntry *hit = nullptr;
        for (const KeyMapEntry &e : KeyMap)
            if (e.ch == ch) {
                EXPECT_EQ(hit, nullptr) << "duplicate entry for " << int(ch);
                hit = &e;
            }
        return hit;
    };
    int n = static_cast<int>(std::strlen(unshifted));
    // 26 letters, 10 digits and 11 punctuation keys. It guards vk_at, whose last index into oem is
    // 46 - 36 = 10.
    ASSERT_EQ(n, 47);
    for (int i = 0; i < n; ++i) {
        const KeyMapEntry *a = find(static_cast<unsigned char>(unshifted[i]));
        const KeyMapEntry *b = find(static_cast<unsigned char>(shifted_[i]));
        // Must be an ASSERT, as the lines below dereference both pointers.
        ASSERT_TRUE(a && b) << unshifted[i];
        EXPECT_EQ(a->vk, vk_at(i)) << unshifted[i];
        EXPECT_EQ(a->modifier, 0) << unshifted[i];
        EXPECT_EQ(b->vk, vk_at(i)) << shifted_[i];
        EXPECT_EQ(b->modifier, 0x10) << shifted_[i];
    }
    // LF and CR both lead to Enter, 0x0D, and none of these five keys needs Shift.
    struct Plain {
        unsigned char ch;
        unsigned vk;
    } plain[] = {{' ', 0x20}, {0x08, 0x08}, {0x09, 0x09}, {0x0A, 0x0D}, {0x0D, 0x0D}};
    for (const Plain &p : plain) {
        const KeyMapEntry *e = find(p.ch);
        ASSERT_TRUE(e) << int(p.ch);
        EXPECT_EQ(e->vk, p.vk);
        EXPECT_EQ(e->modifier, 0);
    }
    // 2 * 47 + 5 = 99. Each of those characters was found exactly once, so an equal size proves
    // that the table holds no entry left unchecked.
    EXPECT_EQ(kKeyMapSize, 2 * n + 5);
}

TEST_F(Keyboard, NothingTypedWithoutBackendOrMemory)
{
    const unsigned char data[] = {'A', 'B', '1', '\r', '\n'};
    g_available = 0;
    EXPECT_EQ(type_decoded_data(data, 5, 1), 0);
    EXPECT_TRUE(g_events.empty());

    g_available = 1;
    // Only one allocation is made to fail. The piece in hand is given up whole, with no event
    // sent, rather than typed in part.
    keyboard_fail_next_alloc();
    EXPECT_EQ(type_decoded_data(data, 5, 1), 0);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(type_decoded_data(data, 5, 1), 5); // the next piece types again
}

TEST_F(Keyboard, ModesThatTypeNothingNeverAskTheBackend)
{
    // Being static, the counter can be used by the lambda without a capture; a lambda with
    // captures would not convert to the function pointer the sink needs.
    static int asked = 0;
    const KeySink counting = {[] { return ++asked, 1; }, rec_event, rec_scan};
    keyboard_set_sink(&counting);
    const unsigned char data[] = {'1', '2', '3'};
    // In modes 2, 3 and 4 these three digits are neither kind, so the data must be classified
    // before the backend is asked. Modes 0, -1 and 5 type nothing whatever the data.
    for (int mode : {0, -1, 5, 2, 3, 4})
        EXPECT_EQ(type_decoded_data(data, 3, mode), 0) << mode;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(type_decoded_data(data, 3, 1), 3);
    // One question for the whole piece, not one for each of its three characters.
    EXPECT_EQ(asked, 1);
}
