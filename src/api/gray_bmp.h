// The 8-bit gray BMP file that PLXM_GetLastPic writes.
#pragma once

#include <cstddef>

// Offset of the pixel rows: file header, info header and the 256-entry palette.
constexpr size_t kGrayBmpHeader = 1078;

// Lays out a bottom-up 8-bit BMP with a linear gray palette of the width x
// height pixels (rows top to bottom, width bytes each) into dest and returns
// its length: 1078 + stride * height, stride being the width rounded up to a
// multiple of 4. With pixels null nothing is written and only the length is
// returned, so that the caller can size dest. Width and height are 0..65535;
// a negative one counts as 0.
size_t BuildGrayBmp(const unsigned char *pixels, int width, int height, unsigned char *dest);
