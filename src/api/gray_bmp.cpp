// The 8-bit gray BMP file: little-endian headers, a linear gray palette and
// bottom-up rows padded to four bytes.
#include "api/gray_bmp.h"

#include <cstdint>
#include <cstring>

namespace {

// BMP numbers are little-endian.
void put16_le(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

// Low byte first: 1078 (0x436) becomes 36 04 00 00.
void put32_le(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

} // namespace

size_t BuildGrayBmp(const unsigned char *pixels, int width, int height, unsigned char *dest)
{
    if (width < 0)
        width = 0;
    if (height < 0)
        height = 0;
    // A width of 5 gives a stride of 8. Widening to size_t first keeps the sum and the product out
    // of int.
    size_t stride = ((size_t)width + 3) / 4 * 4;
    size_t data_size = stride * (size_t)height;
    size_t length = kGrayBmpHeader + data_size;
    if (!pixels)
        return length;

    unsigned char *p = dest;
    // Header fields not set below stay 0, which for BMP means no compression and a full 256-entry
    // palette.
    memset(p, 0, 54);
    p[0] = 'B';
    p[1] = 'M';
    put32_le(p + 2, (uint32_t)length);
    put32_le(p + 10, (uint32_t)kGrayBmpHeader);
    put32_le(p + 14, 40);
    put32_le(p + 18, (uint32_t)width);
    // A positive height marks the rows as bottom-up, matching the loop below.
    put32_le(p + 22, (uint32_t)height);
    put16_le(p + 26, 1);
    put16_le(p + 28, 8);
    put32_le(p + 34, (uint32_t)data_size);
    for (int i = 0; i < 256; i++) {
        unsigned char *entry = p + 54 + 4 * i;
        // Equal blue, green and red make each pixel value its own gray level.
        entry[0] = entry[1] = entry[2] = (unsigned char)i;
        entry[3] = 0;
    }
    unsigned char *row = p + kGrayBmpHeader;
    for (int y = height - 1; y >= 0; y--) {
        memcpy(row, pixels + (size_t)y * (size_t)width, (size_t)width);
        // Padding is cleared so that no leftover bytes of dest reach the file.
        memset(row + width, 0, stride - (size_t)width);
        row += stride;
    }
    return length;
}
