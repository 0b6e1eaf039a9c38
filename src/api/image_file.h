// Image files read for a download: any format the built-in decoders know,
// reduced to 8-bit gray.
#pragma once

// Decodes the length bytes of an image file (read by the caller) as one
// 8-bit luminance byte per pixel, rows from the top, and stores its width
// and height. Returns the pixels, to be released with free_gray_image, or
// null when they cannot be decoded; *reason then names the cause in a few
// words ("unknown image type", "corrupt JPEG", ...).
//
// The decoders are stb_image's, compiled into this one file with internal
// linkage, so a host program that carries its own copy neither sees ours nor
// changes which formats we read: JPEG (baseline and progressive), PNG (also
// interlaced and 16-bit), BMP (1 to 32 bits, not RLE), GIF (first frame),
// PSD (composite), TGA, HDR, PIC and PNM (PGM, PPM).
unsigned char *load_gray_image(const unsigned char *bytes, int length, int *width, int *height, const char **reason);

void free_gray_image(unsigned char *pixels);
