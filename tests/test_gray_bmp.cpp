// The gray BMP image, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/gray_bmp.h"

namespace {

// The top byte is widened before its shift, since a value of 0x80 or more moved up by 24 as an int
// would land in the sign bit.
uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
unsigned le16(const std::vector<uint8_t> &b, size_t at) { return b[at] | b[at + 1] << 8; }

// The values step by 7 modulo 256, so they run through 256 different bytes before repeating and a
// shifted pixel shows.
std::vector<uint8_t> pattern(int w, int h)
{
    std::vector<uint8_t> p(size_t(w) * h);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = uint8_t(i * 7 + 3);
    return p;
}

// Builds into a buffer one byte longer than asked, filled with a marker, so
// that a write past the reported length shows.
std::vector<uint8_t> build(const std::vector<uint8_t> &pixels, int w, int h)
{
    // The call without pixels or destination returns just the length, which sizes the buffer. The
    // second call must return the same number.
    size_t n = BuildGrayBmp(nullptr, w, h, nullptr);
    std::vector<uint8_t> out(n + 1, 0xA5);
    static const uint8_t none = 0; // an empty image still has pixels to point at
    EXPECT_EQ(BuildGrayBmp(pixels.empty() ? &none : pixels.data(), w, h, out.data()), n);
    EXPECT_EQ(out[n], 0xA5) << "wrote past the length";
    out.resize(n);
    return out;
}

TEST(GrayBmp, HeadersAndPaletteOf5x2)
{
    auto px = pattern(5, 2);
    // 54 header bytes, 256 palette entries of 4 bytes and two rows of 8 make 1094.
    EXPECT_EQ(BuildGrayBmp(nullptr, 5, 2, nullptr), 1094u);
    auto b = build(px, 5, 2);
    ASSERT_EQ(b.size(), 1094u);

    const uint8_t head[54] = {
        'B', 'M', 0x46, 0x04, 0,  0, 0, 0, 0, 0, 0x36, 0x04, 0, 0,       // file header: size 1094, offset 1078
        40,  0,   0,    0,    5,  0, 0, 0, 2, 0, 0,    0,    1, 0, 8, 0, // info: 40, 5 x 2, 1 plane, 8 bits
        0,   0,   0,    0,    16, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, // no compression, 16 data bytes
        0,   0,   0,    0,    0,  0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 54), std::vector<uint8_t>(head, head + 54));
    for (int i = 0; i < 256; i++) {
        // The fourth byte of an entry is reserved and stays 0; the three colour bytes are equal,
        // so pixel value i shows as gray level i.
        const uint8_t entry[4] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
        ASSERT_EQ(std::vector<uint8_t>(b.begin() + 54 + 4 * i, b.begin() + 58 + 4 * i),
                  std::vector<uint8_t>(entry, entry + 4))
            << "palette entry " << i;
    }
    // Rows bottom-up, 5 pixels and 3 zero bytes each.
    std::vector<uint8_t> rows;
    for (int y = 1; y >= 0; y--) {
        rows.insert(rows.end(), px.begin() + 5 * y, px.begin() + 5 * y + 5);
        rows.insert(rows.end(), 3, 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1078, b.end()), rows);
}

TEST(GrayBmp, StrideAndLengthTable)
{
    struct Case {
        int w, h;
        size_t length;
    };
    // Rows are padded to a multiple of 4: width 6 takes 8 bytes, so 6 x 3 gives 1078 + 24 = 1102,
    // and 65535 takes 65536. A zero width or height leaves the headers and palette alone.
    const Case cases[] = {
        {640, 480, 1078 + 307200},
        {1, 1, 1082},
        {4, 3, 1090},
        {6, 3, 1102},
        {7, 1, 1086},
        {0, 5, 1078},
        {5, 0, 1078},
        {65535, 2, 1078 + 65536 * 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BuildGrayBmp(nullptr, c.w, c.h, nullptr), c.length) << c.w << "x" << c.h;
        // Of these sizes just 640 x 480 is above the limit; its pixels are compared in the next
        // test.
        if (size_t(c.w) * c.h > 200000)
            continue;
        auto b = build(pattern(c.w, c.h), c.w, c.h);
        // Fixed header offsets: 2 is the file size, 18 the width, 22 the height, 34 the pixel data
        // size, 26 the planes and 28 the bits per pixel.
        EXPECT_EQ(le32(b, 2), c.length);
        EXPECT_EQ(le32(b, 18), uint32_t(c.w));
        EXPECT_EQ(le32(b, 22), uint32_t(c.h));
        EXPECT_EQ(le32(b, 34), c.length - 1078);
        EXPECT_EQ(le16(b, 26), 1u);
        EXPECT_EQ(le16(b, 28), 8u);
    }
}

TEST(GrayBmp, FirstStoredRowIsTheBottomRowOf640x480)
{
    auto px = pattern(640, 480);
    auto b = build(px, 640, 480);
    ASSERT_EQ(b.size(), 1078u + 307200u);
    for (int stored = 0; stored < 480; stored++) {
        // A row and its mirror have opposite parity, and in this pattern such rows differ by 128
        // in each pixel (640 * 7 mod 256), so an image stored top-down would fail.
        int source = 479 - stored;
        ASSERT_TRUE(
            std::equal(px.begin() + 640 * source, px.begin() + 640 * (source + 1), b.begin() + 1078 + 640 * stored))
            << "stored row " << stored;
    }
}

TEST(GrayBmp, NoPixelsWritesNothing)
{
    std::vector<uint8_t> dest(2000, 0x5A);
    // Missing pixels turn the call into a length query even when a destination is given.
    EXPECT_EQ(BuildGrayBmp(nullptr, 5, 2, dest.data()), 1094u);
    EXPECT_EQ(dest, std::vector<uint8_t>(2000, 0x5A));
}

} // namespace
