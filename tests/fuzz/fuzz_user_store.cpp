// The user store's replies. Input: read or write (byte 0 bit 0), the area
// (byte 1 mod 4: area 3 is refused before any traffic), the caller's
// capacity for a read (two bytes, up to 4200), for a write the data length
// (two bytes mod 2049) taken from a fixed pattern; the rest is the reply.
// The reply is looked for by its head ('V' 'R' area, 'V' 'W' area) among
// the bytes that came; what lies in front of it and behind its end is no
// part of it. A read succeeds only on 'V' 'R' area L16, L data bytes and
// their CRC16 (or L = 0), with L within the capacity, and hands over exactly
// those L bytes; a write succeeds only on the five bytes 'V' 'W' area 0 0.
// Every other reply gives the code its fault calls for; the results are
// checked against a model of these rules with a checksum of its own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/harness.h"
#include "plxm.h"

namespace {

constexpr size_t kReadReplyRoom = 4103; // 5 header bytes, 4096 data, CRC16

// CRC-16/UMTS, bit by bit: polynomial 0x8005, initial 0, no reflection.
unsigned crc16(const uint8_t *p, size_t n)
{
    unsigned crc = 0;
    for (size_t i = 0; i < n; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            unsigned feedback = ((crc >> 15) ^ (p[i] >> bit)) & 1;
            crc = (crc << 1) & 0xFFFF;
            if (feedback)
                crc ^= 0x8005;
        }
    }
    return crc;
}

// Where a reply that begins with lead lies among the bytes that came: the
// first place where the whole lead stands, or where the bytes end inside it
// (SIZE_MAX: nowhere).
size_t reply_start(const std::vector<uint8_t> &bytes, const uint8_t *lead, size_t lead_count)
{
    for (size_t at = 0; at < bytes.size(); at++) {
        size_t k = 0;
        while (k < lead_count && at + k < bytes.size() && bytes[at + k] == lead[k])
            ++k;
        if (k == lead_count || at + k == bytes.size())
            return at;
    }
    return SIZE_MAX;
}

// The bytes the read takes: from the reply's lead on (what lies in front of
// it is decoded data), as far as its form says (5 + L + 2), or what there
// is; without the lead, everything up to the read's room.
std::vector<uint8_t> taken_reply(const std::vector<uint8_t> &bytes, const uint8_t *lead, size_t room,
                                 size_t (*length)(const std::vector<uint8_t> &, size_t))
{
    size_t at = reply_start(bytes, lead, 3);
    if (at == SIZE_MAX)
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(std::min(bytes.size(), room)));
    size_t n = std::min(bytes.size() - at, room);
    if (bytes.size() - at >= 5)
        n = std::min(n, length(bytes, at));
    return std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + n));
}

size_t read_length(const std::vector<uint8_t> &b, size_t at) { return 7u + (b[at + 3] << 8 | b[at + 4]); }
size_t write_length(const std::vector<uint8_t> &, size_t) { return 5; }

int model_read(const std::vector<uint8_t> &bytes, unsigned area, int capacity, std::vector<uint8_t> *taken)
{
    if (bytes.empty())
        return PLXM_READ_TIMEOUT;
    const uint8_t lead[3] = {'V', 'R', uint8_t(area)};
    const std::vector<uint8_t> reply = taken_reply(bytes, lead, kReadReplyRoom, read_length);
    *taken = reply;
    size_t got = reply.size();
    if (got < 5 || reply[0] != 'V' || reply[1] != 'R' || reply[2] != area)
        return PLXM_FAIL;
    size_t n = reply[3] << 8 | reply[4];
    if (n == 0)
        return PLXM_SUCCESS;
    if (got != n + 7)
        return PLXM_ILLEGAL_REPLY;
    if ((unsigned)(reply[5 + n] << 8 | reply[6 + n]) != crc16(&reply[5], n))
        return PLXM_CRC_ERROR;
    if (int(n) > capacity)
        return PLXM_OUT_OF_SIZE;
    return PLXM_SUCCESS;
}

int model_write(const std::vector<uint8_t> &bytes, unsigned area)
{
    if (bytes.empty())
        return PLXM_READ_TIMEOUT;
    const uint8_t lead[3] = {'V', 'W', uint8_t(area)};
    const std::vector<uint8_t> reply = taken_reply(bytes, lead, 10, write_length);
    const uint8_t accepted[5] = {'V', 'W', uint8_t(area), 0, 0};
    return reply.size() == 5 && std::memcmp(reply.data(), accepted, 5) == 0 ? PLXM_SUCCESS : PLXM_FAIL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::use_reply_transport();
    fuzz::Input in{data, size};
    bool write = in.byte() & 1;
    unsigned area = in.byte() % 4;
    int number = in.u16();
    std::vector<uint8_t> reply(in.data, in.data + in.size);
    fuzz::set_reply(reply.data(), reply.size());

    if (write) {
        int n = number % 2049;
        std::vector<uint8_t> stored(size_t(n) + 1);
        for (int i = 0; i < n; i++)
            stored[i] = uint8_t(i * 7 + 3);
        int result = PLXM_WriteUserStore(area, stored.data(), n);
        if (area > 2) {
            FUZZ_CHECK(result == PLXM_PARAM_INVALID);
            return 0;
        }
        FUZZ_CHECK(result == model_write(reply, area));
        // The frame: 'U' 'W' area L16, the data and its checksum.
        const std::vector<uint8_t> &sent = fuzz::last_write();
        FUZZ_CHECK(sent.size() == size_t(5 + n + (n > 0 ? 2 : 0)));
        FUZZ_CHECK(sent[0] == 'U' && sent[1] == 'W' && sent[2] == area && (sent[3] << 8 | sent[4]) == n);
        if (n > 0) {
            FUZZ_CHECK(std::memcmp(&sent[5], stored.data(), n) == 0);
            FUZZ_CHECK(unsigned(sent[5 + n] << 8 | sent[6 + n]) == crc16(stored.data(), n));
        }
        return 0;
    }

    int capacity = number % 4201;
    std::unique_ptr<unsigned char[]> out(new unsigned char[capacity > 0 ? capacity : 1]);
    int length = -1;
    int result = PLXM_ReadUserStore(area, out.get(), capacity, &length);
    if (area > 2) {
        FUZZ_CHECK(result == PLXM_PARAM_INVALID);
        return 0;
    }
    std::vector<uint8_t> taken;
    FUZZ_CHECK(result == model_read(reply, area, capacity, &taken));
    if (result == PLXM_SUCCESS) {
        int n = taken[3] << 8 | taken[4];
        FUZZ_CHECK(length == n);
        FUZZ_CHECK(n == 0 || std::memcmp(out.get(), &taken[5], n) == 0);
    } else {
        FUZZ_CHECK(length == 0);
    }
    return 0;
}
