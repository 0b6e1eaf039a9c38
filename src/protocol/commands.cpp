// Commands built on the exchange: control commands, frames sent as they are,
// the user-store checksum and the parameter read and write routines.
#include "protocol/commands.h"

#include <cstring>

#include "log/log.h"
#include "protocol/exchange.h"

void set_no_reply_control(BspSession *s, int value) { s->no_reply_control.store(value == 1 ? 1 : 0); }

namespace {

// A parameter value is copied out of this much of the reply (less its kind).
constexpr int kParamCopy = 100;
// Longest value a parameter write sends (text or number).
constexpr int kParamValueMax = 100;

// Control sub-commands the scanner never answers.
bool send_only_control(const BspSession *s, const unsigned char *body, int n)
{
    if (s->no_reply_control.load() == 1)
        return true;
    return n >= 2 && body[0] == 'u' && (body[1] == 0x01 || body[1] == 0x03 || body[1] == 0x04);
}

// The value of a parameter reply. copy holds m reply bytes from reply byte
// 1 on: group, item, then the value in the layout of its width class.
Status take_value(const char *name, int width_class, const unsigned char *copy, int m, unsigned char *buffer,
                  int capacity, int *value_length)
{
    if (width_class == 3) {
        if (m < 4) {
            LogPrint(1, "%s value not in reply read_len %d\n", name, m + 1);
            LogHex(1, copy, m);
            return Status::kIllegalReply;
        }
        int value = (copy[2] << 8) | copy[3];
        if (value > capacity)
            return Status::kOutOfSize;
        // Only the copy is looked at: a longer value cannot be handed back.
        if (value > kParamCopy - 4)
            return Status::kOutOfSize;
        if (value + 4 > m) {
            LogPrint(1, "%s value not in reply read_len %d\n", name, m + 1);
            LogHex(1, copy, m);
            return Status::kIllegalReply;
        }
        memcpy(buffer, copy + 4, (size_t)value);
        *value_length = value;
        return Status::kOk;
    }
    if (width_class == 2) {
        if (capacity < 2)
            return Status::kOutOfSize;
        if (m < 4) {
            LogPrint(1, "%s value not in reply read_len %d\n", name, m + 1);
            LogHex(1, copy, m);
            return Status::kIllegalReply;
        }
        buffer[0] = copy[2];
        buffer[1] = copy[3];
        *value_length = 2;
        return Status::kOk;
    }
    // The typed exchange accepted at least four reply bytes, so byte 3 is there.
    buffer[0] = copy[2];
    *value_length = 1;
    return Status::kOk;
}

Status write_param(BspSession *s, unsigned char group, unsigned char item, const unsigned char *value, int length)
{
    if (length > kParamValueMax)
        return Status::kOutOfSize;
    unsigned char body[kParamValueMax + 4];
    body[0] = group;
    body[1] = item;
    int width_class = item >> 6;
    int n;
    if (width_class == 1 || width_class == 2) {
        memcpy(body + 2, value, (size_t)length);
        n = length + 2;
    } else {
        // A single zero byte stands for the empty text.
        if (length == 1 && value[0] == 0)
            length = 0;
        body[2] = (unsigned char)(length >> 8);
        body[3] = (unsigned char)length;
        memcpy(body + 4, value, (size_t)length);
        n = length + 4;
    }
    unsigned char reply[4] = {0};
    int m = 0;
    Status result = BSPSetupWrite(s, body, n, reply, 4, &m);
    if (result != Status::kOk)
        return result;
    // Without its status byte a reply says nothing about acceptance.
    if (m < 4) {
        LogPrint(1, "BSPSetupParam no status read_len %d\n", m + 1);
        LogHex(1, reply, m);
        return Status::kIllegalReply;
    }
    return reply[3] == 0 ? Status::kOk : Status::kFail;
}

} // namespace

Status BSPControlCmd(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length)
{
    if (n < 0 || n > kMaxRequestBody || capacity < 0)
        return Status::kInvalid;
    if (body == nullptr && n > 0)
        return Status::kNullPointer;
    unsigned char frame[kMaxRequestBody + 1];
    frame[0] = '2';
    if (n > 0)
        memcpy(frame + 1, body, (size_t)n);

    bool send_only = send_only_control(s, body, n);
    int count = 0;
    Status result;
    if (send_only) {
        result = write_and_reply(s, frame, n + 1, nullptr, 0, nullptr);
    } else {
        // The reply's kind byte comes on top of what the caller takes; the
        // read never asks for more than the reply buffer holds.
        int want = capacity != 0 && capacity < kReplyBufferSize ? capacity + 1 : kReplyBufferSize;
        // The reply begins with its kind and the echo of the sub-command;
        // nothing fixes its length.
        unsigned char lead[3] = {'3', 0, 0};
        const int echoed = n < 2 ? n : 2;
        if (echoed > 0)
            memcpy(lead + 1, body, (size_t)echoed);
        const ReplyShape echo = reply_led_by(lead, 1 + echoed, ReplyLength::kUntilQuiet);
        result = write_and_reply_expecting(s, frame, n + 1, s->reply, want, &count, &echo);
    }
    if (result != Status::kOk)
        return result;
    if (count > 0 && output != nullptr && length != nullptr && capacity != 0) {
        int m = count - 1 < capacity ? count - 1 : capacity;
        memcpy(output, s->reply + 1, (size_t)m);
        *length = m;
    }
    if (send_only && length != nullptr)
        *length = 0;
    return Status::kOk;
}

Status BSPRawExchange(BspSession *s, const unsigned char *frame, int n, int want, unsigned char *buffer, int capacity,
                      int *length)
{
    return raw_exchange_expecting(s, frame, n, want, buffer, capacity, length, nullptr);
}

Status raw_exchange_expecting(BspSession *s, const unsigned char *frame, int n, int want, unsigned char *buffer,
                              int capacity, int *length, const ReplyShape *shape)
{
    if (want && (buffer == nullptr || length == nullptr || capacity <= 0))
        return Status::kNullPointer;
    if (frame == nullptr)
        return Status::kNullPointer;
    if (n <= 0)
        return Status::kInvalid;
    if (!want)
        return write_and_reply(s, frame, n, nullptr, 0, nullptr);
    *length = 0;
    int count = 0;
    Status result = write_and_reply_expecting(s, frame, n, buffer, capacity, &count, shape);
    if (result != Status::kOk)
        return result;
    if (count > 0)
        *length = count;
    return Status::kOk;
}

int bsp_crc16(const unsigned char *data, int length)
{
    unsigned crc = 0;
    for (int i = 0; i < length; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            unsigned feedback = ((crc >> 15) ^ (data[i] >> bit)) & 1u;
            crc = (crc << 1) & 0xFFFFu;
            if (feedback)
                crc ^= 0x8005u;
        }
    }
    return (int)crc;
}

namespace {
// Reads one parameter with the given typed exchange into the 100-byte copy
// and hands its value on.
Status read_param(BspSession *s, Status (*read)(BspSession *, const unsigned char *, int, unsigned char *, int, int *),
                  const char *name, unsigned char group, unsigned char item, unsigned char *buffer, int capacity,
                  int *value_length)
{
    unsigned char body[2] = {group, item};
    unsigned char copy[kParamCopy] = {0};
    int m = 0;
    Status result = read(s, body, 2, copy, kParamCopy, &m);
    if (result != Status::kOk)
        return result;
    return take_value(name, item >> 6, copy, m, buffer, capacity, value_length);
}
} // namespace

Status BSPSetupParam(BspSession *s, unsigned char kind, unsigned char group, unsigned char item, unsigned char *buffer,
                     int length, int *value_length)
{
    if (buffer == nullptr || length == 0)
        return Status::kNullPointer;
    if (length < 0)
        return Status::kInvalid;
    if (kind == '!')
        return write_param(s, group, item, buffer, length);
    if (kind != '#')
        return Status::kInvalid;
    if (value_length == nullptr)
        return Status::kNullPointer;
    return read_param(s, BSPSetupRead, "BSPSetupParam", group, item, buffer, length, value_length);
}

Status BSPStatusParam(BspSession *s, unsigned char group, unsigned char item, unsigned char *buffer, int capacity,
                      int *value_length)
{
    if (buffer == nullptr || value_length == nullptr || capacity == 0)
        return Status::kNullPointer;
    if (capacity < 0)
        return Status::kInvalid;
    return read_param(s, BSPStatusRead, "BSPStatusParam", group, item, buffer, capacity, value_length);
}
