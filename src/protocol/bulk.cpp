// Bulk transfers: a short request with a long reply (the last image) and a
// long payload in 2048-byte blocks with a short reply (image and firmware
// downloads). Both hold the ExchangeMutex throughout. The fetch raises
// bulk_active, so that the receive path leaves the bytes of its reply as they
// came; a download reads nothing until its payload is out, so decode frames
// go on being cut while it runs.
#include "protocol/bulk.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "log/log.h"
#include "protocol/exchange.h"
#include "support/timers.h"
#include "support/timing.h"
#include "transport/transport.h"

namespace {

constexpr int kImageHeader = 11;   // 'a', width, height, type, one byte, size
constexpr int kDownloadHeader = 8; // width, height, four zero bytes
constexpr int kPrepareReplyCap = 10;

// Takes the ExchangeMutex and, for a long reply, raises bulk_active; false
// when the mutex could not be had.
bool bulk_begin(Transport *t, bool long_reply)
{
    if (exchange_lock(&t->lock) != Status::kOk) {
        LogTrace("write_and_replay BUSY\n ");
        return false;
    }
    if (long_reply)
        t->lock.bulk_active.store(1);
    return true;
}

// Lowers bulk_active, then takes back the reply shape (if one was posted),
// then releases the ExchangeMutex: the receive path may cut frames behind the
// reply from the moment the transfer ends.
void bulk_end(Transport *t, bool posted)
{
    t->lock.bulk_active.store(0);
    if (posted)
        ExpectReply(&t->ring, nullptr);
    bsp_unlock(&t->lock);
}

// The last image's reply: 'a' and the width and height asked for (the size
// of the last image, which the scanner reports back), found among other
// bytes; then a head whose size field fixes the rest.
ReplyShape image_shape(int width, int height)
{
    const unsigned char lead[5] = {'a', (unsigned char)(width >> 8), (unsigned char)width, (unsigned char)(height >> 8),
                                   (unsigned char)height};
    return reply_led_by(lead, 5, ReplyLength::kSizedHead);
}

// The head of an image reply as it is judged: 'a', whatever size it gives.
ReplyShape image_head_shape()
{
    const unsigned char lead = 'a';
    ReplyShape shape = reply_led_by(&lead, 1, ReplyLength::kSizedHead);
    shape.anywhere = false;
    return shape;
}

// The final reply of an image download: '3' 'w' 0x09 and two more bytes.
ReplyShape image_done_shape()
{
    const unsigned char lead[3] = {'3', 'w', 0x09};
    return reply_led_by(lead, 3, ReplyLength::kFixed, 5);
}

Status bigdata_locked(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                      int *count)
{
    Transport *t = s->transport;
    if (IsOffline(&t->ring))
        return io_failed();
    if (capacity > 0)
        set_aside_unread(&t->ring);
    clock_slot_start(&t->clocks, kSlotLastBlock);
    // A write that failed still waits for its reply; only no link fails.
    if (WriteDev(t, request, n) == Status::kNotOpen)
        return Status::kWriteError;
    if (capacity == 0)
        return Status::kOk;
    if (buffer == nullptr || count == nullptr)
        return IsOffline(&t->ring) ? io_failed() : Status::kOk;
    // The image reply is not dumped, unlike every other reply.
    int got = 0;
    Status read = ReadDevRaw(&t->ring, buffer, capacity, &got);
    return reply_outcome(s, read, got, buffer, false, count);
}

// Tells the progress; true when the download is to be cancelled.
bool report_progress(BspSession *s, int sent, int total)
{
    const ProgressSink &p = s->progress;
    return p.fn != nullptr && p.fn(p.arg, sent, total) != 0;
}

enum class Blocks { kSent, kFailed, kCancelled };

// Writes the payload in blocks; kFailed when a block (or the image header)
// did not go out whole or the link went away after a block, kCancelled when
// the progress asked for it.
Blocks send_blocks(BspSession *s, BulkDescriptor *d)
{
    Transport *t = s->transport;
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
        if (WriteDev(t, header, kDownloadHeader) != Status::kOk)
            return Blocks::kFailed;
    }
    LogTrace("Size :%d\n", d->size);
    int sent = 0;
    int last_logged = -1;
    if (report_progress(s, 0, d->size))
        return Blocks::kCancelled;
    while (sent < d->size) {
        int block = d->size - sent < kBulkBlock ? d->size - sent : kBulkBlock;
        // What came while the payload goes out is decoded data (the scanner
        // answers once it has all of it): it is passed on block by block.
        set_aside_unread(&t->ring);
        Status written = WriteDev(t, d->data + sent, block);
        sleep_ms(kBlockPauseMs);
        if (written != Status::kOk || IsOffline(&t->ring))
            return Blocks::kFailed;
        sent += block;
        int progress = (int)((int64_t)sent * 100 / d->size);
        if (progress != last_logged) {
            LogTrace("Down %d%%\n", progress);
            last_logged = progress;
        }
        if (report_progress(s, sent, d->size) && sent < d->size)
            return Blocks::kCancelled;
    }
    return Blocks::kSent;
}

// After a cancelled download the scanner is told nothing (the protocol has
// no way to abandon a transfer): it gives the transfer up by its own
// time-out, or takes what it has as all. Whatever it sends until the line
// has been quiet for kCancelQuietMs is the end of that transfer, not the
// answer to anything that follows: it is read and dropped here, while the
// link is still held.
void settle_after_cancel(BspSession *s)
{
    ReceiveRing *ring = &s->transport->ring;
    int dropped = 0;
    Stopwatch since;
    stopwatch_start(&since);
    while (stopwatch_ms(since) < kCancelSettleMaxMs) {
        int got = 0;
        if (ReadDev(ring, s->reply, kReplyBufferSize, kCancelQuietMs, &got) != Status::kOk)
            break;
        dropped += got;
    }
    LogPrint(1, "download cancelled\n");
    if (dropped > 0)
        LogPrint(4, "download cancelled, %d bytes after it dropped\n", dropped);
}

Status bigdata_reply_locked(BspSession *s, BulkDescriptor *d)
{
    Transport *t = s->transport;
    if (IsOffline(&t->ring))
        return io_failed();
    clock_slot_start(&t->clocks, kSlotLastBlock);
    Blocks sent = send_blocks(s, d);
    if (IsOffline(&t->ring))
        return io_failed();
    if (sent == Blocks::kCancelled) {
        settle_after_cancel(s);
        return Status::kFail;
    }
    if (sent != Blocks::kSent)
        return Status::kWriteError;
    if (d->reply_capacity <= 0 || d->reply == nullptr)
        return Status::kOk;
    int got = 0;
    Status read;
    if (d->kind == kBulkImage) {
        const ReplyShape shape = image_done_shape();
        ExpectReply(&t->ring, &shape);
        read = ReadDev(&t->ring, d->reply, d->reply_capacity, d->reply_timeout_ms, &got);
        ExpectReply(&t->ring, nullptr);
    } else {
        // One byte with nothing else: only a byte that comes alone can be
        // told from decoded data.
        ReplyShape one;
        one.length = ReplyLength::kFixed;
        one.fixed = 1;
        ExpectReply(&t->ring, &one);
        read = ReadDevAlone(&t->ring, d->reply, d->reply_timeout_ms, &got);
        ExpectReply(&t->ring, nullptr);
    }
    return reply_outcome(s, read, got, d->reply, true, &d->reply_length);
}

// Sends a prepare frame; kOk only for exactly its five-byte answer.
Status prepare(BspSession *s, unsigned char what)
{
    const unsigned char frame[3] = {'2', 'w', what};
    const unsigned char expect[5] = {'3', 'w', what, 0x00, 0x00};
    const ReplyShape shape = reply_led_by(expect, 3, ReplyLength::kFixed, 5);
    int count = 0;
    Status result = write_and_reply_expecting(s, frame, 3, s->reply, kPrepareReplyCap, &count, &shape);
    if (result != Status::kOk)
        return result;
    if (count != 5 || memcmp(s->reply, expect, 5) != 0)
        return Status::kReadError;
    return Status::kOk;
}

// write_and_replay_bigdata with the shape of the reply (none: read until
// the line goes quiet).
Status bigdata_exchange(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                        int *count, const ReplyShape *shape)
{
    Transport *t = s->transport;
    LogTrace(">>> ");
    if (n < 0 || capacity < 0 || (request == nullptr && n > 0)) {
        LogTrace("write_and_replay_bigdata %d\n", status_code(Status::kInvalid));
        return Status::kInvalid;
    }
    if (!bulk_begin(t, true))
        return Status::kBusy;
    LogHex(4, request, n);
    if (shape != nullptr)
        ExpectReply(&t->ring, shape);
    Status result = bigdata_locked(s, request, n, buffer, capacity, count);
    bulk_end(t, shape != nullptr);
    LogTrace("write_and_replay_bigdata %d\n", status_code(result));
    return result;
}

} // namespace

Status write_and_replay_bigdata(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                                int *count)
{
    return bigdata_exchange(s, request, n, buffer, capacity, count, nullptr);
}

Status write_bigdata_and_reply(BspSession *s, BulkDescriptor *d)
{
    LogTrace(">>> ");
    Status refused = Status::kOk;
    if (d == nullptr || (d->data == nullptr && d->size > 0))
        refused = Status::kNullPointer;
    else if (d->size < 0 || d->reply_capacity < 0)
        refused = Status::kInvalid;
    if (refused != Status::kOk) {
        LogTrace("write_bigdata_and_reply %d\n", status_code(refused));
        return refused;
    }
    if (!bulk_begin(s->transport, false))
        return Status::kBusy;
    Status result = bigdata_reply_locked(s, d);
    bulk_end(s->transport, false);
    LogTrace("write_bigdata_and_reply %d\n", status_code(result));
    return result;
}

Status BSPGetLastImage(BspSession *s, int mode, int width, int height, unsigned char *output, int *size, int *width_out,
                       int *height_out)
{
    unsigned char *const ImageBuffer = s->image.get();
    LogPrint(2, "BSPGetLastImage >> %d x %d\n", width, height);
    const unsigned char request[7] = {0x60,
                                      (unsigned char)(width >> 8),
                                      (unsigned char)width,
                                      (unsigned char)(height >> 8),
                                      (unsigned char)height,
                                      (unsigned char)(mode == 3 ? 0x93 : mode),
                                      0x00};
    if (output == nullptr || size == nullptr)
        return Status::kNullPointer;
    int count = 0;
    const ReplyShape shape = image_shape(width, height);
    Status result = bigdata_exchange(s, request, 7, ImageBuffer, kImageBufferSize, &count, &shape);
    if (result == Status::kIllegalReply) // bytes came, but no image reply among them
        LogPrint(1, "!!! ILLEGAL REPLY !!!\n");
    if (result != Status::kOk)
        return result;
    if (count <= kImageHeader || ImageBuffer[0] != 'a') {
        LogPrint(1, "!!! ILLEGAL REPLY !!!\n");
        return Status::kIllegalReply;
    }
    int got_width = (ImageBuffer[1] << 8) | ImageBuffer[2];
    int got_height = (ImageBuffer[3] << 8) | ImageBuffer[4];
    int type = ImageBuffer[5];
    uint32_t image_size = ((uint32_t)ImageBuffer[7] << 24) | ((uint32_t)ImageBuffer[8] << 16) |
                          ((uint32_t)ImageBuffer[9] << 8) | (uint32_t)ImageBuffer[10];
    LogPrint(2, "image_size %d\n", (int)image_size);
    if (reply_length(image_head_shape(), ImageBuffer, count) != count) {
        LogPrint(1, "illegal received image size\n");
        return Status::kIllegalReply;
    }
    // From here the size is below the buffer's 480000 bytes.
    int n = (int)image_size;
    LogPrint(2, "Total len %d w %d h %d type %d image size %d\n", count, got_width, got_height, type, n);
    if (*size < n) {
        LogPrint(1, "Out of size \n");
        return Status::kOutOfSize;
    }
    *size = n;
    if (width_out != nullptr)
        *width_out = got_width;
    if (height_out != nullptr)
        *height_out = got_height;
    memcpy(output, ImageBuffer + kImageHeader, (size_t)n);
    return Status::kOk;
}

Status BSPDownloadImage(BspSession *s, const unsigned char *pixels, int width, int height)
{
    if (pixels == nullptr)
        return Status::kNullPointer;
    // The header carries 16-bit sizes; nothing is sent for one it cannot.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF || (int64_t)width * height > INT_MAX)
        return Status::kInvalid;
    Status result = prepare(s, 0x09);
    if (result != Status::kOk)
        return result;
    BulkDescriptor d = {kBulkImage, pixels, width * height,      s->reply, kPrepareReplyCap, 0,
                        width,      height, kImageReplyTimeoutMs};
    result = write_bigdata_and_reply(s, &d);
    if (result != Status::kOk)
        return result;
    const unsigned char done[5] = {'3', 'w', 0x09, 0x09, 0x00};
    if (d.reply_length != 5 || memcmp(s->reply, done, 5) != 0)
        return Status::kIllegalReply;
    LogTrace("Download image success!\n");
    return Status::kOk;
}

Status BSPUpdateBarcode(BspSession *s, const unsigned char *data, int size)
{
    LogPrint(2, "BSPUpdateBarcode>>\n");
    if (data == nullptr)
        return Status::kNullPointer;
    // An empty image is never announced to the scanner.
    if (size <= 0)
        return Status::kInvalid;
    Status result = prepare(s, 0x03);
    if (result != Status::kOk)
        return result;
    sleep_ms(kFirmwarePauseMs);
    BulkDescriptor d = {kBulkFirmware, data, size, s->reply, 1, 0, 0, 0, kFirmwareReplyTimeoutMs};
    result = write_bigdata_and_reply(s, &d);
    if (result != Status::kOk)
        return result;
    if (d.reply_length != 1)
        return Status::kIllegalReply;
    if (s->reply[0] == '8') {
        LogPrint(2, "Update success!\n");
        return Status::kOk;
    }
    LogPrint(2, "Update failed!\n");
    return Status::kFail;
}
