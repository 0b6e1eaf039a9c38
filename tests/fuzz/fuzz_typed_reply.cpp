// The typed exchanges (setup read '#', setup write '!', status read 'C')
// against any reply. Input: the exchange (byte 0 mod 3), group, item, the
// output capacity, the count of further body bytes (mod 8) and those bytes;
// the rest is the reply. Whatever the reply, the exchange ends with kOk,
// kIllegalReply or kTimeout, and a reply it accepts is a reply of the
// request: it begins with the request's kind plus one and the echoed group
// and item (wherever it lies among the bytes that came), it is long enough
// for its kind (a status reply exactly as long as its item's width class
// says), and what the caller gets is that reply less its kind byte, cut to
// the capacity.
#include <cstring>
#include <memory>

#include "fuzz/harness.h"
#include "protocol/exchange.h"

namespace {

using Exchange = Status (*)(BspSession *, const unsigned char *, int, unsigned char *, int, int *);

struct Kind {
    unsigned char request;
    Exchange exchange;
};
const Kind kKinds[3] = {{'#', BSPSetupRead}, {'!', BSPSetupWrite}, {'C', BSPStatusRead}};

// The length a status reply of this item must have, from its first byte on.
size_t status_reply_length(const std::vector<uint8_t> &reply, size_t at, uint8_t item)
{
    int w = item >> 6;
    if (w == 3)
        return at + 5 <= reply.size() ? 5u + (reply[at + 3] << 8 | reply[at + 4]) : SIZE_MAX;
    return w == 2 ? 5 : 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::use_reply_transport();
    fuzz::Input in{data, size};
    const Kind &kind = kKinds[in.byte() % 3];
    unsigned char body[10];
    body[0] = in.byte();
    body[1] = in.byte();
    int capacity = in.byte();
    int extra = in.byte() % 8;
    for (int i = 0; i < extra; i++)
        body[2 + i] = in.byte();
    int n = 2 + extra;
    std::vector<uint8_t> reply(in.data, in.data + in.size);
    fuzz::set_reply(reply.data(), reply.size());

    // The output exactly as large as the capacity, so that any byte written
    // beyond it is seen.
    std::unique_ptr<unsigned char[]> output(capacity > 0 ? new unsigned char[capacity] : nullptr);
    int length = -1;
    Status result = kind.exchange(fuzz::session(), body, n, output.get(), capacity, &length);

    const std::vector<uint8_t> &sent = fuzz::last_write();
    FUZZ_CHECK(sent.size() == size_t(n) + 1 && sent[0] == kind.request && std::memcmp(sent.data() + 1, body, n) == 0);
    FUZZ_CHECK(result == Status::kOk || result == Status::kIllegalReply || result == Status::kTimeout);
    if (result != Status::kOk || capacity == 0)
        return 0;
    FUZZ_CHECK(length >= 0 && length <= capacity);
    // Somewhere in what arrived: kind + 1, group, item, then the rest of
    // what the caller got.
    bool found = false;
    for (size_t at = 0; at + 3 <= reply.size() && !found; at++) {
        if (reply[at] != kind.request + 1 || reply[at + 1] != body[0] || reply[at + 2] != body[1])
            continue;
        if (at + 1 + size_t(length) > reply.size() || std::memcmp(output.get(), &reply[at + 1], length) != 0)
            continue;
        if (at + 4 > reply.size())
            continue; // every reply has a value or status byte
        if (kind.request == 'C') {
            size_t whole = status_reply_length(reply, at, body[1]);
            if (whole == SIZE_MAX || at + whole > reply.size())
                continue;
            if (size_t(length) != (whole - 1 < size_t(capacity) ? whole - 1 : size_t(capacity)))
                continue;
        }
        if (kind.request == '!' && length > 4)
            continue; // a setup write reply is at most 5 bytes
        found = true;
    }
    FUZZ_CHECK(found);
    return 0;
}
