// The BSP request/reply exchange and the three typed exchanges built on it.
#include "protocol/exchange.h"

#include <cstring>

#include "log/log.h"
#include "plxm.h"
#include "protocol/exchange_lock.h"
#include "support/timers.h"
#include "support/timing.h"
#include "transport/transport_ops.h"

unsigned char ReplyBuffer[kReplyBufferSize];

int io_failed()
{
    LogPrint(1, "write reply IO_FAILED\n");
    return PLXM_DEVICE_IO_FAILED;
}

int reply_outcome(int got, const unsigned char *reply, bool dump, int *length)
{
    // A loss seen after the read outweighs whatever arrived before it.
    if (transport_offline())
        return io_failed();
    if (got < 0)
        return PLXM_READ_ERROR;
    if (got == 0)
        return PLXM_READ_TIMEOUT;
    LogTrace("<<<(%d) ", got);
    if (dump)
        LogHex(4, reply, got);
    *length = got;
    return PLXM_SUCCESS;
}

namespace {

// The steps of one exchange while the ExchangeMutex is held (or there is none).
int exchange_locked(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *length)
{
    LogTrace(">>> ");
    LogHex(4, request, n);
    if (transport_offline())
        return io_failed();
    clock_slot_start(kSlotLastBlock);
    if (transport_write(request, n) <= 0) {
        LogTrace("write_and_replay PLXM_WRITE_ERROR\n");
        return PLXM_WRITE_ERROR;
    }
    if (capacity == 0)
        return PLXM_SUCCESS;
    if (buffer == nullptr || length == nullptr)
        return transport_offline() ? io_failed() : PLXM_SUCCESS;
    int got = transport_read(buffer, capacity, kReplyTimeoutMs);
    return reply_outcome(got, buffer, true, length);
}

enum LengthRule { kAnyLength, kStatusLength };

struct TypedKind {
    unsigned char request; // kind byte put in front of the body
    int reply_capacity;    // bytes asked of the read
    LengthRule rule;
    const char *illegal_line;
};

const TypedKind kSetupRead = {'#', kReplyBufferSize, kAnyLength, "BSPSetupRead ILLEGAL REPLY read_len %d\n"};
const TypedKind kSetupWrite = {'!', 5, kAnyLength, "BSPSetupWrite ILLEGAL REPLY read_len %d\n"};
const TypedKind kStatusRead = {'C', kReplyBufferSize, kStatusLength, "BSPStatusRead ILLEGAL REPLY read_len %d\n"};

// A status reply's length must match the width class of its echoed item.
bool status_length_right(int count)
{
    int w = ReplyBuffer[2] >> 6;
    if (w == 3) {
        if (count < 5)
            return false;
        int value_length = (ReplyBuffer[3] << 8) | ReplyBuffer[4];
        return count == value_length + 5;
    }
    if (w == 2)
        return count == 5;
    return count == 4;
}

int typed_exchange(const TypedKind &kind, const unsigned char *body, int n, unsigned char *output, int capacity,
                   int *length)
{
    // The echo test needs group and item; the frame holds at most 104 body
    // bytes. Both are refused before anything is sent.
    if (n < 2 || n > kMaxRequestBody || capacity < 0)
        return PLXM_PARAM_INVALID;
    if (body == nullptr)
        return PLXM_PARAM_POINT_NULL;

    unsigned char frame[kMaxRequestBody + 1];
    frame[0] = kind.request;
    memcpy(frame + 1, body, (size_t)n);
    int count = 0;
    int result = write_and_reply(frame, n + 1, ReplyBuffer, kind.reply_capacity, &count);
    if (result != PLXM_SUCCESS)
        return result;

    if (kind.rule == kStatusLength && !status_length_right(count)) {
        LogPrint(1, "BSPStatusRead REPLY not bsp format\n");
        LogHex(1, ReplyBuffer, count);
        return PLXM_ILLEGAL_REPLY;
    }
    if (count < 4 || ReplyBuffer[0] != kind.request + 1 || ReplyBuffer[1] != body[0] || ReplyBuffer[2] != body[1]) {
        LogPrint(1, kind.illegal_line, count);
        LogHex(1, ReplyBuffer, count);
        return PLXM_ILLEGAL_REPLY;
    }
    if (output != nullptr && length != nullptr && capacity != 0) {
        int m = count - 1 < capacity ? count - 1 : capacity;
        memcpy(output, ReplyBuffer + 1, (size_t)m);
        *length = m;
    }
    return PLXM_SUCCESS;
}

} // namespace

int write_and_reply(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *length)
{
    LogTrace("w and r(%d)\n", capacity);
    // Nothing below can send a negative count or read into a negative room.
    if (n < 0 || capacity < 0 || (request == nullptr && n > 0)) {
        LogTrace("write_and_reply %d\n", PLXM_PARAM_INVALID);
        return PLXM_PARAM_INVALID;
    }
    if (exchange_lock() != 0) {
        LogTrace("write_and_replay BUSY\n ");
        return PLXM_DEVICE_BUSY;
    }
    int result = exchange_locked(request, n, buffer, capacity, length);
    bsp_unlock();
    LogTrace("write_and_reply %d\n", result);
    return result;
}

int BSPSetupRead(const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    return typed_exchange(kSetupRead, body, n, output, capacity, length);
}

int BSPSetupWrite(const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    return typed_exchange(kSetupWrite, body, n, output, capacity, length);
}

int BSPStatusRead(const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    return typed_exchange(kStatusRead, body, n, output, capacity, length);
}
