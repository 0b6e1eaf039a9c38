// Bulk transfers: a short request with a long reply (the last image) and a
// long payload in 2048-byte blocks with a short reply (image and firmware
// downloads). Both hold the ExchangeMutex and raise bulk_active throughout,
// so the receive path leaves every incoming byte in the ring for them.
#include "protocol/bulk.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "log/log.h"
#include "plxm.h"
#include "protocol/exchange.h"
#include "protocol/exchange_lock.h"
#include "support/app_call.h"
#include "support/timers.h"
#include "support/timing.h"
#include "transport/transport_ops.h"

unsigned char ImageBuffer[kImageBufferSize];

namespace {

constexpr int kImageHeader = 11;   // 'a', width, height, type, one byte, size
constexpr int kDownloadHeader = 8; // width, height, four zero bytes
constexpr int kPrepareReplyCap = 10;

// Takes the ExchangeMutex and raises bulk_active; false when the mutex
// could not be had.
bool bulk_begin()
{
    if (exchange_lock() != 0) {
        LogTrace("write_and_replay BUSY\n ");
        return false;
    }
    bulk_active.store(1);
    return true;
}

// Lowers bulk_active, then takes back the reply shape (if one was posted),
// then releases the ExchangeMutex: the receive path may cut frames behind the
// reply from the moment the transfer ends.
void bulk_end(bool posted)
{
    bulk_active.store(0);
    if (posted)
        transport_expect_reply(nullptr);
    bsp_unlock();
}

// The last image's reply: 'a' at its first byte, then a head whose size field
// fixes the rest.
ReplyShape image_shape()
{
    ReplyShape shape;
    shape.length = ReplyLength::kSizedHead;
    shape.lead_count = 1;
    shape.lead[0] = 'a';
    return shape;
}

int bigdata_locked(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *count)
{
    if (transport_offline())
        return io_failed();
    clock_slot_start(kSlotLastBlock);
    if (transport_write(request, n) < 0)
        return PLXM_WRITE_ERROR;
    if (capacity == 0)
        return PLXM_SUCCESS;
    if (buffer == nullptr || count == nullptr)
        return transport_offline() ? io_failed() : PLXM_SUCCESS;
    // The image reply is not dumped, unlike every other reply.
    int got = transport_read_raw(buffer, capacity);
    return reply_outcome(got, buffer, false, count);
}

BulkProgressFn s_progress = nullptr;
void *s_progress_user = nullptr;

void report_progress(int sent, int total)
{
    if (s_progress != nullptr)
        app_call(s_progress, sent, total, s_progress_user);
}

// Writes the payload in blocks; false when a block (or the image header)
// did not go out whole or the link went away after a block.
bool send_blocks(BulkDescriptor *d)
{
    if (d->kind == kBulkImage) {
        unsigned char header[kDownloadHeader] = {(unsigned char)(d->width >> 8),
                                                 (unsigned char)d->width,
                                                 (unsigned char)(d->height >> 8),
                                                 (unsigned char)d->height,
                                                 0,
                                                 0,
                                                 0,
                                                 0};
        // Pixels behind a lost header would be taken as a different image.
        if (transport_write(header, kDownloadHeader) != kDownloadHeader)
            return false;
    }
    LogTrace("Size :%d\n", d->size);
    int sent = 0;
    int last_logged = -1;
    report_progress(0, d->size);
    while (sent < d->size) {
        int block = d->size - sent < kBulkBlock ? d->size - sent : kBulkBlock;
        int written = transport_write(d->data + sent, block);
        sleep_ms(kBlockPauseMs);
        if (written != block || transport_offline())
            return false;
        sent += block;
        int progress = (int)((int64_t)sent * 100 / d->size);
        if (progress != last_logged) {
            LogTrace("Down %d%%\n", progress);
            last_logged = progress;
        }
        report_progress(sent, d->size);
    }
    return true;
}

int bigdata_reply_locked(BulkDescriptor *d)
{
    if (transport_offline())
        return io_failed();
    clock_slot_start(kSlotLastBlock);
    bool whole = send_blocks(d);
    if (transport_offline())
        return io_failed();
    if (!whole)
        return PLXM_WRITE_ERROR;
    if (d->reply_capacity <= 0 || d->reply == nullptr)
        return PLXM_SUCCESS;
    int got = transport_read(d->reply, d->reply_capacity, d->reply_timeout_ms);
    return reply_outcome(got, d->reply, true, &d->reply_length);
}

// Sends a prepare frame; 1 only for exactly its five-byte answer.
int prepare(unsigned char what)
{
    const unsigned char frame[3] = {'2', 'w', what};
    const unsigned char expect[5] = {'3', 'w', what, 0x00, 0x00};
    int count = 0;
    int result = write_and_reply(frame, 3, ReplyBuffer, kPrepareReplyCap, &count);
    if (result != PLXM_SUCCESS)
        return result;
    if (count != 5 || memcmp(ReplyBuffer, expect, 5) != 0)
        return PLXM_READ_ERROR;
    return PLXM_SUCCESS;
}

// write_and_replay_bigdata with the shape of the reply (none: read until
// the line goes quiet).
int bigdata_exchange(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *count,
                     const ReplyShape *shape)
{
    LogTrace(">>> ");
    if (n < 0 || capacity < 0 || (request == nullptr && n > 0)) {
        LogTrace("write_and_replay_bigdata %d\n", PLXM_PARAM_INVALID);
        return PLXM_PARAM_INVALID;
    }
    if (!bulk_begin())
        return PLXM_DEVICE_BUSY;
    LogHex(4, request, n);
    if (shape != nullptr)
        transport_expect_reply(shape);
    int result = bigdata_locked(request, n, buffer, capacity, count);
    bulk_end(shape != nullptr);
    LogTrace("write_and_replay_bigdata %d\n", result);
    return result;
}

} // namespace

void bulk_set_progress(BulkProgressFn fn, void *user)
{
    s_progress = fn;
    s_progress_user = user;
}

int write_and_replay_bigdata(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *count)
{
    return bigdata_exchange(request, n, buffer, capacity, count, nullptr);
}

int write_bigdata_and_reply(BulkDescriptor *d)
{
    LogTrace(">>> ");
    int refused = 0;
    if (d == nullptr || (d->data == nullptr && d->size > 0))
        refused = PLXM_PARAM_POINT_NULL;
    else if (d->size < 0 || d->reply_capacity < 0)
        refused = PLXM_PARAM_INVALID;
    if (refused != 0) {
        LogTrace("write_bigdata_and_reply %d\n", refused);
        return refused;
    }
    if (!bulk_begin())
        return PLXM_DEVICE_BUSY;
    int result = bigdata_reply_locked(d);
    bulk_end(false);
    LogTrace("write_bigdata_and_reply %d\n", result);
    return result;
}

int BSPGetLastImage(int mode, int width, int height, unsigned char *output, int *size, int *width_out, int *height_out)
{
    LogPrint(2, "BSPGetLastImage >> %d x %d\n", width, height);
    const unsigned char request[7] = {0x60,
                                      (unsigned char)(width >> 8),
                                      (unsigned char)width,
                                      (unsigned char)(height >> 8),
                                      (unsigned char)height,
                                      (unsigned char)(mode == 3 ? 0x93 : mode),
                                      0x00};
    if (output == nullptr || size == nullptr)
        return PLXM_PARAM_POINT_NULL;
    int count = 0;
    const ReplyShape shape = image_shape();
    int result = bigdata_exchange(request, 7, ImageBuffer, kImageBufferSize, &count, &shape);
    if (result != PLXM_SUCCESS)
        return result;
    if (count <= kImageHeader || ImageBuffer[0] != 'a') {
        LogPrint(1, "!!! ILLEGAL REPLY !!!\n");
        return PLXM_ILLEGAL_REPLY;
    }
    int got_width = (ImageBuffer[1] << 8) | ImageBuffer[2];
    int got_height = (ImageBuffer[3] << 8) | ImageBuffer[4];
    int type = ImageBuffer[5];
    uint32_t image_size = ((uint32_t)ImageBuffer[7] << 24) | ((uint32_t)ImageBuffer[8] << 16) |
                          ((uint32_t)ImageBuffer[9] << 8) | (uint32_t)ImageBuffer[10];
    LogPrint(2, "image_size %d\n", (int)image_size);
    if (reply_length(shape, ImageBuffer, count) != count) {
        LogPrint(1, "illegal received image size\n");
        return PLXM_ILLEGAL_REPLY;
    }
    // From here the size is below the buffer's 480000 bytes.
    int s = (int)image_size;
    LogPrint(2, "Total len %d w %d h %d type %d image size %d\n", count, got_width, got_height, type, s);
    if (*size < s) {
        LogPrint(1, "Out of size \n");
        return PLXM_OUT_OF_SIZE;
    }
    *size = s;
    if (width_out != nullptr)
        *width_out = got_width;
    if (height_out != nullptr)
        *height_out = got_height;
    memcpy(output, ImageBuffer + kImageHeader, (size_t)s);
    return PLXM_SUCCESS;
}

int BSPDownloadImage(const unsigned char *pixels, int width, int height)
{
    if (pixels == nullptr)
        return PLXM_PARAM_POINT_NULL;
    // The header carries 16-bit sizes; nothing is sent for one it cannot.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF || (int64_t)width * height > INT_MAX)
        return PLXM_PARAM_INVALID;
    int result = prepare(0x09);
    if (result != PLXM_SUCCESS)
        return result;
    BulkDescriptor d = {kBulkImage, pixels, width * height, ReplyBuffer,         kPrepareReplyCap,
                        0,          width,  height,         kImageReplyTimeoutMs};
    result = write_bigdata_and_reply(&d);
    if (result != PLXM_SUCCESS)
        return result;
    const unsigned char done[5] = {'3', 'w', 0x09, 0x09, 0x00};
    if (d.reply_length != 5 || memcmp(ReplyBuffer, done, 5) != 0)
        return PLXM_ILLEGAL_REPLY;
    LogTrace("Download image success!\n");
    return PLXM_SUCCESS;
}

int BSPUpdateBarcode(const unsigned char *data, int size)
{
    LogPrint(2, "BSPUpdateBarcode>>\n");
    if (data == nullptr)
        return PLXM_PARAM_POINT_NULL;
    // An empty image is never announced to the scanner.
    if (size <= 0)
        return PLXM_PARAM_INVALID;
    int result = prepare(0x03);
    if (result != PLXM_SUCCESS)
        return result;
    sleep_ms(kFirmwarePauseMs);
    BulkDescriptor d = {kBulkFirmware, data, size, ReplyBuffer, 1, 0, 0, 0, kFirmwareReplyTimeoutMs};
    result = write_bigdata_and_reply(&d);
    if (result != PLXM_SUCCESS)
        return result;
    if (d.reply_length != 1)
        return PLXM_ILLEGAL_REPLY;
    if (ReplyBuffer[0] == '8') {
        LogPrint(2, "Update success!\n");
        return PLXM_SUCCESS;
    }
    LogPrint(2, "Update failed!\n");
    return PLXM_FAIL;
}
