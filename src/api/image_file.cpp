// The image decoders of a download, private to the library.
#include "api/image_file.h"

#include "support/locks.h"

// Every stb_image function becomes static to this file: no symbol of the
// decoders leaves it, whatever the link's export list says.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace {

// The decoders' failure text is one for the process where the build has no
// thread-local storage for it (the Windows build): scanners that load image
// files at the same moment take turns, so that each reads its own reason.
SpinLock g_decoder_lock;

} // namespace

unsigned char *load_gray_image(const unsigned char *bytes, int length, int *width, int *height, const char **reason)
{
    int channels = 0;
    *width = *height = 0;
    spin_lock(&g_decoder_lock);
    unsigned char *pixels = length > 0 ? stbi_load_from_memory(bytes, length, width, height, &channels, 1) : nullptr;
    if (!pixels && reason) {
        const char *why = stbi_failure_reason();
        *reason = why && length > 0 ? why : "unreadable";
    }
    spin_unlock(&g_decoder_lock);
    return pixels;
}

void free_gray_image(unsigned char *pixels) { stbi_image_free(pixels); }
