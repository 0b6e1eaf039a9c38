// Downloads from the application's disk into the scanner: an image file as
// 8-bit gray pixels, and a firmware file less its optional text header.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/app_path.h"
#include "api/download.h"
#include "api/exports.h"
#include "api/image_file.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/bulk.h"
#include "protocol/exchange.h"

namespace {

constexpr int kLimitReply = 8;

// Status read 02 CB: the largest image the scanner takes. kOk with both
// limits, kFail when they cannot be had (failed read, odd reply, a zero limit).
Status download_limits(Link *link, int *max_width, int *max_height)
{
    static const unsigned char query[2] = {0x02, 0xCB};
    unsigned char reply[kLimitReply];
    int length = 0;
    if (BSPStatusRead(&link->bsp, query, 2, reply, kLimitReply, &length) != Status::kOk)
        return Status::kFail;
    if (length != kLimitReply || reply[0] != 0x02 || reply[1] != 0xCB)
        return Status::kFail;
    *max_width = reply[4] << 8 | reply[5];
    *max_height = reply[6] << 8 | reply[7];
    if (*max_width == 0 || *max_height == 0)
        return Status::kFail;
    return Status::kOk;
}

enum class FileRead { kDone, kCannotOpen, kCannotRead };

// The whole of the regular file at path, in a buffer of its length + 1 bytes
// that the caller frees. Nothing but a regular file is opened, and the open
// never waits (a FIFO or device given as the path is refused at once, never
// read while the API is held); a link to a regular file is that file.
FileRead read_regular_file(const char *path, unsigned char **data, long *length)
{
    FILE *f = plat_open_regular(path, "rb", 1);
    if (!f)
        return FileRead::kCannotOpen;
    long n = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        n = ftell(f);
    // The transfers and the image loader count in int.
    if (n < 0 || n > INT_MAX - 1 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return FileRead::kCannotRead;
    }
    unsigned char *bytes = (unsigned char *)malloc((size_t)n + 1);
    if (!bytes) {
        fclose(f);
        return FileRead::kCannotRead;
    }
    size_t got = fread(bytes, 1, (size_t)n, f);
    fclose(f);
    if (got != (size_t)n) {
        free(bytes);
        return FileRead::kCannotRead;
    }
    *data = bytes;
    *length = n;
    return FileRead::kDone;
}

Status download_image(Link *link, const char *path)
{
    if (!path)
        return Status::kNullPointer;
    int max_width = 0, max_height = 0;
    if (download_limits(link, &max_width, &max_height) != Status::kOk)
        return Status::kFail;
    // The file is read here and its bytes handed to the decoders, so that
    // they never open a path themselves.
    unsigned char *file = nullptr;
    long file_length = 0;
    if (read_regular_file(path, &file, &file_length) != FileRead::kDone) {
        LogPrint(1, "DownloadImage cannot load %s: %s\n", path, "not a regular file that can be read");
        return Status::kFail;
    }
    int width = 0, height = 0;
    const char *reason = "";
    unsigned char *pixels = load_gray_image(file, (int)file_length, &width, &height, &reason);
    free(file);
    if (!pixels) {
        LogPrint(1, "DownloadImage cannot load %s: %s\n", path, reason);
        return Status::kFail;
    }
    Status result;
    if (width > max_width || height > max_height) {
        LogPrint(1, "DownloadImage %dx%d larger than %dx%d\n", width, height, max_width, max_height);
        result = Status::kImageSize;
    } else {
        result = BSPDownloadImage(&link->bsp, pixels, width, height);
    }
    free_gray_image(pixels);
    return result;
}

Status update_barcode(Link *link, const char *path)
{
    if (!path)
        return Status::kNullPointer;
    unsigned char *data = nullptr;
    long n = 0;
    FileRead read = read_regular_file(path, &data, &n);
    if (read == FileRead::kCannotOpen) {
        LogPrint(1, "UpdateBarcode cannot open %s\n", path);
        return Status::kFileNotFound;
    }
    if (read != FileRead::kDone)
        return Status::kFail;
    n = strip_firmware_header(data, n);
    Status result;
    if (n == 0) {
        // The scanner is never told to expect a firmware image that does not come.
        LogPrint(1, "UpdateBarcode %s holds no firmware\n", path);
        result = Status::kFail;
    } else {
        result = BSPUpdateBarcode(&link->bsp, data, (int)n);
    }
    free(data);
    return result;
}

} // namespace

long strip_firmware_header(unsigned char *data, long n)
{
    long header = 0;
    if (n >= 8 && memcmp(data, "v=b=", 4) == 0)
        header = 8;
    else if (n >= 14 && memcmp(data, "s=t=", 4) == 0 && memcmp(data + 6, "v=b=", 4) == 0)
        header = 14;
    if (header > 0)
        memmove(data, data + header, (size_t)(n - header));
    return n - header;
}

extern "C" {

PLXM_API ResultCode PLXM_CALL PLXM_DownloadImage(const char *path)
{
    return legacy_call("PLXM_DownloadImage", 0, [&](Link *link) { return download_image(link, AppPath(path).get()); });
}

PLXM_API ResultCode PLXM_CALL PLXM_UpdateBarcode(const char *path)
{
    return legacy_call("PLXM_UpdateBarcode", 0, [&](Link *link) { return update_barcode(link, AppPath(path).get()); });
}

PLXM_API ResultCode PLXM_CALL PLXM_SetProgressCallback(ProgressCallback callback, void *user)
{
    // Under the ApiLock: a download, which holds it, never sees the pair change.
    return legacy_call("PLXM_SetProgressCallback", 0, [&](Link *link) {
        link->progress = callback;
        link->progress_user = user;
        return Status::kOk;
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerDownloadImage(PlxmScanner *scanner, const char *path)
{
    return scanner_call(scanner, "PLXM_ScannerDownloadImage",
                        [&](Link *link) { return download_image(link, AppPath(path).get()); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerUpdateBarcode(PlxmScanner *scanner, const char *path)
{
    return scanner_call(scanner, "PLXM_ScannerUpdateBarcode",
                        [&](Link *link) { return update_barcode(link, AppPath(path).get()); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetProgressCallback(PlxmScanner *scanner, ScannerProgressCallback callback,
                                                              void *user)
{
    return scanner_call(scanner, "PLXM_ScannerSetProgressCallback", [&](Link *link) {
        link->scanner_progress = callback;
        link->scanner_progress_user = user;
        return Status::kOk;
    });
}

} // extern "C"
