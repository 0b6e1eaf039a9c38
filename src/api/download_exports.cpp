// Downloads from the application's disk into the scanner: an image file as
// 8-bit gray pixels, and a firmware file less its optional text header.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/api_frame.h"
#include "api/image_file.h"
#include "log/log.h"
#include "plxm.h"
#include "protocol/bulk.h"
#include "protocol/exchange.h"

namespace {

constexpr int kLimitReply = 8;

// Status read 02 CB: the largest image the scanner takes. 1 with both
// limits, 0 when they cannot be had (failed read, odd reply, a zero limit).
int download_limits(int *max_width, int *max_height)
{
    static const unsigned char query[2] = {0x02, 0xCB};
    unsigned char reply[kLimitReply];
    int length = 0;
    if (BSPStatusRead(query, 2, reply, kLimitReply, &length) != PLXM_SUCCESS)
        return PLXM_FAIL;
    if (length != kLimitReply || reply[0] != 0x02 || reply[1] != 0xCB)
        return PLXM_FAIL;
    *max_width = reply[4] << 8 | reply[5];
    *max_height = reply[6] << 8 | reply[7];
    if (*max_width == 0 || *max_height == 0)
        return PLXM_FAIL;
    return PLXM_SUCCESS;
}

int download_image(const char *path)
{
    if (!path)
        return PLXM_PARAM_POINT_NULL;
    int max_width = 0, max_height = 0;
    if (download_limits(&max_width, &max_height) != PLXM_SUCCESS)
        return PLXM_FAIL;
    int width = 0, height = 0;
    const char *reason = "";
    unsigned char *pixels = load_gray_image(path, &width, &height, &reason);
    if (!pixels) {
        LogPrint(1, "DownloadImage cannot load %s: %s\n", path, reason);
        return PLXM_FAIL;
    }
    int result;
    if (width > max_width || height > max_height) {
        LogPrint(1, "DownloadImage %dx%d larger than %dx%d\n", width, height, max_width, max_height);
        result = PLXM_IMAGE_SIZE_WRONG;
    } else {
        result = BSPDownloadImage(pixels, width, height);
    }
    free_gray_image(pixels);
    return result;
}

// The length of the text header at the front of a firmware file, 0 for none.
long firmware_header(const unsigned char *data, long n)
{
    if (n >= 8 && memcmp(data, "v=b=", 4) == 0)
        return 8;
    if (n >= 14 && memcmp(data, "s=t=", 4) == 0 && memcmp(data + 6, "v=b=", 4) == 0)
        return 14;
    return 0;
}

int update_barcode(const char *path)
{
    if (!path)
        return PLXM_PARAM_POINT_NULL;
    FILE *f = fopen(path, "rb");
    if (!f) {
        LogPrint(1, "UpdateBarcode cannot open %s\n", path);
        return PLXM_FILE_NOT_FOUND;
    }
    long n = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        n = ftell(f);
    // The transfer counts in int.
    if (n < 0 || n > INT_MAX - 1 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return PLXM_FAIL;
    }
    unsigned char *data = (unsigned char *)malloc((size_t)n + 1);
    if (!data) {
        fclose(f);
        return PLXM_FAIL;
    }
    size_t got = fread(data, 1, (size_t)n, f);
    fclose(f);
    if (got != (size_t)n) {
        free(data);
        return PLXM_FAIL;
    }
    long header = firmware_header(data, n);
    if (header > 0) {
        memmove(data, data + header, (size_t)(n - header));
        n -= header;
    }
    int result;
    if (n == 0) {
        // The scanner is never told to expect a firmware image that does not come.
        LogPrint(1, "UpdateBarcode %s holds no firmware\n", path);
        result = PLXM_FAIL;
    } else {
        result = BSPUpdateBarcode(data, (int)n);
    }
    free(data);
    return result;
}

} // namespace

extern "C" {

PLXM_API ResultCode PLXM_DownloadImage(const char *path)
{
    return api_frame("PLXM_DownloadImage", 0, [&] { return download_image(path); });
}

PLXM_API ResultCode PLXM_UpdateBarcode(const char *path)
{
    return api_frame("PLXM_UpdateBarcode", 0, [&] { return update_barcode(path); });
}

} // extern "C"
