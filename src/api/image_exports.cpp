// The last captured image: its size, its pixels, and a file of it (a gray
// BMP, or the scanner's own mode-3 form).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/app_path.h"
#include "api/exports.h"
#include "api/gray_bmp.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/bulk.h"
#include "protocol/exchange.h"

namespace {

constexpr int kSizeReply = 8;
// The fetch reply has an 11-byte head in front of the image bytes.
constexpr int kLargestImage = kImageBufferSize - 11;

// Status read 02 C3. kOk with width and height when the reply has the
// accepted form, kFail when it does not, or the status read's own failure.
Status image_size_query(Link *link, int *width, int *height)
{
    static const unsigned char query[2] = {0x02, 0xC3};
    unsigned char reply[kSizeReply];
    int length = 0;
    Status result = BSPStatusRead(&link->bsp, query, 2, reply, kSizeReply, &length);
    if (result != Status::kOk)
        return result;
    if (length != kSizeReply || reply[0] != 0x02 || reply[1] != 0xC3)
        return Status::kFail;
    *width = reply[4] << 8 | reply[5];
    *height = reply[6] << 8 | reply[7];
    LogPrint(2, "Image Size %dx%d\n", *width, *height);
    return Status::kOk;
}

// Writes the whole of data into the regular file at path, created or
// truncated; a link to a regular file is that file. Anything else (a FIFO,
// a device, a directory) is refused at once, without waiting on it or
// writing into it. Anything short of a complete, closed file counts as
// failure: a file this call created is removed again, one that was there
// before is left empty, so no partial picture stays behind.
Status store_file(const char *path, const unsigned char *data, size_t n)
{
    bool existed = plat_path_exists(path) == 1;
    FILE *f = plat_open_regular(path, "wb", 1);
    if (!f) {
        LogPrint(1, "GetLastPic cannot open %s\n", path);
        return Status::kFileNotFound;
    }
    bool ok = fwrite(data, 1, n, f) == n;
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (ok)
        return Status::kOk;
    LogPrint(1, "GetLastPic cannot write %s\n", path);
    if (!existed) {
        plat_remove_file(path);
    } else if ((f = plat_open_regular(path, "wb", 1)) != nullptr) {
        fclose(f);
    }
    return Status::kFileNotFound;
}

Status get_last_pic(Link *link, int format, const char *path)
{
    // The file is opened only after the fetch, but a missing path is known now.
    if (!path)
        return Status::kFileNotFound;
    int width = 0, height = 0;
    Status result = image_size_query(link, &width, &height);
    if (result != Status::kOk)
        return result;

    int64_t pixels_wanted = (int64_t)width * height;
    bool bmp = format != 1;
    // Raw pixels bigger than the fetch buffer can never arrive whole.
    if (bmp && pixels_wanted > kLargestImage) {
        LogPrint(1, "GetLastPic %dx%d larger than the fetch buffer\n", width, height);
        return Status::kOutOfSize;
    }
    // No reply can carry more than the fetch buffer holds, whatever the size says.
    int capacity = (int)(pixels_wanted < kLargestImage ? pixels_wanted : kLargestImage);
    unsigned char *pixels = (unsigned char *)malloc(capacity > 0 ? (size_t)capacity : 1);
    if (!pixels)
        return Status::kNullPointer;
    unsigned char *bmp_file = nullptr;
    size_t bmp_length = 0;
    if (bmp) {
        bmp_length = BuildGrayBmp(nullptr, width, height, nullptr);
        bmp_file = (unsigned char *)malloc(bmp_length);
        if (!bmp_file) {
            free(pixels);
            return Status::kNullPointer;
        }
    }

    int received = capacity;
    result = BSPGetLastImage(&link->bsp, bmp ? 0 : 3, width, height, pixels, &received, nullptr, nullptr);
    if (result == Status::kOk) {
        if (!bmp) {
            result = store_file(path, pixels, (size_t)received);
        } else if (received != width * height) {
            // Fewer pixels than the size names would leave rows undefined.
            LogPrint(1, "GetLastPic got %d pixels for %dx%d\n", received, width, height);
            result = Status::kIllegalReply;
        } else {
            BuildGrayBmp(pixels, width, height, bmp_file);
            result = store_file(path, bmp_file, bmp_length);
        }
    }
    free(bmp_file);
    free(pixels);
    return result;
}

Status last_image(Link *link, unsigned char *pixels, int *size, int *width, int *height)
{
    if (!pixels || !size)
        return Status::kNullPointer;
    int w = 0, h = 0;
    Status result = image_size_query(link, &w, &h);
    if (result != Status::kOk)
        return result;
    return BSPGetLastImage(&link->bsp, 0, w, h, pixels, size, width, height);
}

} // namespace

extern "C" {

PLXM_API int PLXM_CALL PLXM_GetLastImageSize(void)
{
    Link *link = default_link();
    ApiCall call(link, "PLXM_GetLastImageSize");
    if (!call.ok())
        return -1;
    int width = 0, height = 0;
    int size = -1;
    if (image_size_query(link, &width, &height) == Status::kOk) {
        int64_t n = (int64_t)width * height;
        size = n > INT_MAX ? INT_MAX : (int)n;
    }
    LogPrint(3, " }}} %d\n", size);
    return size;
}

PLXM_API ResultCode PLXM_CALL PLXM_GetLastImage(unsigned char *pixels, int *size, int *width, int *height)
{
    return legacy_call("PLXM_GetLastImage", 0,
                       [&](Link *link) { return last_image(link, pixels, size, width, height); });
}

PLXM_API ResultCode PLXM_CALL PLXM_GetLastPic(int format, const char *path)
{
    return legacy_call("PLXM_GetLastPic", 0,
                       [&](Link *link) { return get_last_pic(link, format, AppPath(path).get()); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetLastImageSize(PlxmScanner *scanner, int *width, int *height)
{
    return scanner_call(scanner, "PLXM_ScannerGetLastImageSize", [&](Link *link) {
        int w = 0, h = 0;
        Status result = image_size_query(link, &w, &h);
        if (result != Status::kOk)
            return result;
        if (width)
            *width = w;
        if (height)
            *height = h;
        return Status::kOk;
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetLastImage(PlxmScanner *scanner, unsigned char *pixels, int *size,
                                                       int *width, int *height)
{
    return scanner_call(scanner, "PLXM_ScannerGetLastImage",
                        [&](Link *link) { return last_image(link, pixels, size, width, height); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetLastPic(PlxmScanner *scanner, int format, const char *path)
{
    return scanner_call(scanner, "PLXM_ScannerGetLastPic",
                        [&](Link *link) { return get_last_pic(link, format, AppPath(path).get()); });
}

} // extern "C"
