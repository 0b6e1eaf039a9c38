// The BSP request/reply exchange and the three typed exchanges built on it.
#include "protocol/exchange.h"

#include <cstring>

#include "log/log.h"
#include "support/timers.h"
#include "support/timing.h"
#include "transport/transport.h"

Status io_failed()
{
    LogPrint(1, "write reply IO_FAILED\n");
    return Status::kIoFailed;
}

Status reply_outcome(BspSession *s, Status read, int got, const unsigned char *reply, bool dump, int *length)
{
    // A loss seen after the read outweighs whatever arrived before it.
    if (IsOffline(&s->transport->ring))
        return io_failed();
    if (read != Status::kOk)
        return read;
    LogTrace("<<<(%d) ", got);
    if (dump)
        LogHex(4, reply, got);
    *length = got;
    return Status::kOk;
}

namespace {

// The steps of one exchange while the ExchangeMutex is held (or there is none).
Status exchange_locked(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                       int *length)
{
    Transport *t = s->transport;
    LogTrace(">>> ");
    LogHex(4, request, n);
    if (IsOffline(&t->ring))
        return io_failed();
    // Nothing that came before the request is its reply.
    if (capacity > 0)
        set_aside_unread(&t->ring);
    clock_slot_start(&t->clocks, kSlotLastBlock);
    if (WriteDev(t, request, n) != Status::kOk) {
        LogTrace("write_and_replay PLXM_WRITE_ERROR\n");
        return Status::kWriteError;
    }
    if (capacity == 0)
        return Status::kOk;
    if (buffer == nullptr || length == nullptr)
        return IsOffline(&t->ring) ? io_failed() : Status::kOk;
    int got = 0;
    Status read = ReadDev(&t->ring, buffer, capacity, kReplyTimeoutMs, &got);
    return reply_outcome(s, read, got, buffer, true, length);
}

enum LengthRule { kAnyLength, kStatusLength };

constexpr int kSetupWriteReply = 5;

struct TypedKind {
    unsigned char request; // kind byte put in front of the body
    int reply_capacity;    // bytes asked of the read
    LengthRule rule;
    const char *illegal_line;
    ReplyLength length; // what fixes the reply's length
};

const TypedKind kSetupRead = {'#', kReplyBufferSize, kAnyLength, "BSPSetupRead ILLEGAL REPLY read_len %d\n",
                              ReplyLength::kItemWidth};
const TypedKind kSetupWrite = {'!', kSetupWriteReply, kAnyLength, "BSPSetupWrite ILLEGAL REPLY read_len %d\n",
                               ReplyLength::kFixed};
const TypedKind kStatusRead = {'C', kReplyBufferSize, kStatusLength, "BSPStatusRead ILLEGAL REPLY read_len %d\n",
                               ReplyLength::kItemWidth};

// The reply of a typed request: its kind and the echoed group and item begin
// it, wherever it lies among the bytes that came; its kind fixes its length.
ReplyShape typed_shape(const TypedKind &kind, const unsigned char *body)
{
    ReplyShape shape;
    shape.length = kind.length;
    shape.fixed = kSetupWriteReply;
    shape.lead_count = 3;
    shape.lead[0] = (unsigned char)(kind.request + 1);
    shape.lead[1] = body[0];
    shape.lead[2] = body[1];
    shape.anywhere = true;
    return shape;
}

// A status reply's length must match the width class of its echoed item.
bool status_length_right(const unsigned char *reply, int count)
{
    ReplyShape by_width;
    by_width.length = ReplyLength::kItemWidth;
    return reply_length(by_width, reply, count) == count;
}

Status typed_exchange(BspSession *s, const TypedKind &kind, const unsigned char *body, int n, unsigned char *output,
                      int capacity, int *length)
{
    // The echo test needs group and item; the frame holds at most 104 body
    // bytes. Both are refused before anything is sent.
    if (n < 2 || n > kMaxRequestBody || capacity < 0)
        return Status::kInvalid;
    if (body == nullptr)
        return Status::kNullPointer;
    unsigned char *const ReplyBuffer = s->reply;

    unsigned char frame[kMaxRequestBody + 1];
    frame[0] = kind.request;
    memcpy(frame + 1, body, (size_t)n);
    int count = 0;
    const ReplyShape shape = typed_shape(kind, body);
    Status result = write_and_reply_expecting(s, frame, n + 1, ReplyBuffer, kind.reply_capacity, &count, &shape);
    if (result != Status::kOk)
        return result;

    if (kind.rule == kStatusLength && !status_length_right(ReplyBuffer, count)) {
        LogPrint(1, "BSPStatusRead REPLY not bsp format\n");
        LogHex(1, ReplyBuffer, count);
        return Status::kIllegalReply;
    }
    if (count < 4 || ReplyBuffer[0] != kind.request + 1 || ReplyBuffer[1] != body[0] || ReplyBuffer[2] != body[1]) {
        LogPrint(1, kind.illegal_line, count);
        LogHex(1, ReplyBuffer, count);
        return Status::kIllegalReply;
    }
    if (output != nullptr && length != nullptr && capacity != 0) {
        int m = count - 1 < capacity ? count - 1 : capacity;
        memcpy(output, ReplyBuffer + 1, (size_t)m);
        *length = m;
    }
    return Status::kOk;
}

} // namespace

Status write_and_reply(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                       int *length)
{
    return write_and_reply_expecting(s, request, n, buffer, capacity, length, nullptr);
}

Status write_and_reply_expecting(BspSession *s, const unsigned char *request, int n, unsigned char *buffer,
                                 int capacity, int *length, const ReplyShape *shape)
{
    Transport *t = s->transport;
    LogTrace("w and r(%d)\n", capacity);
    // Nothing below can send a negative count or read into a negative room.
    if (n < 0 || capacity < 0 || (request == nullptr && n > 0)) {
        LogTrace("write_and_reply %d\n", status_code(Status::kInvalid));
        return Status::kInvalid;
    }
    if (exchange_lock(&t->lock) != Status::kOk) {
        LogTrace("write_and_replay BUSY\n ");
        return Status::kBusy;
    }
    // The reads know the reply from the moment the request can be answered.
    if (shape != nullptr)
        ExpectReply(&t->ring, shape);
    Status result = exchange_locked(s, request, n, buffer, capacity, length);
    if (shape != nullptr)
        ExpectReply(&t->ring, nullptr);
    bsp_unlock(&t->lock);
    LogTrace("write_and_reply %d\n", status_code(result));
    return result;
}

Status BSPSetupRead(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    return typed_exchange(s, kSetupRead, body, n, output, capacity, length);
}

Status BSPSetupWrite(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    return typed_exchange(s, kSetupWrite, body, n, output, capacity, length);
}

Status BSPStatusRead(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    return typed_exchange(s, kStatusRead, body, n, output, capacity, length);
}
