// The scripted transport of the fuzz targets.
#include "fuzz/harness.h"

#include <cstring>

#include "log/log.h"
#include "transport/transport_ops.h"

namespace fuzz {

namespace {

std::vector<uint8_t> s_reply;
// Index of the first byte of s_reply not handed out yet. It never passes the reply's size, so the
// subtraction in take cannot wrap.
size_t s_taken = 0;
std::vector<uint8_t> s_written;

int take(unsigned char *buffer, int count)
{
    size_t left = s_reply.size() - s_taken;
    size_t n = count > 0 && static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left;
    // A negative count took the whole remainder in the line above, so it is brought back to
    // nothing here.
    if (count <= 0)
        n = 0;
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (n > 0)
        std::memcpy(buffer, s_reply.data() + s_taken, n);
    s_taken += n;
    return static_cast<int>(n);
}

int open_dev(int *, const char *, int, ReceiveCallback) { return 1; }
int close_dev() { return 1; }
int write_dev(const unsigned char *bytes, int count)
{
    // Each write replaces the one before, so after several writes last_write shows the final frame
    // alone.
    s_written.assign(bytes, bytes + (count > 0 ? count : 0));
    return count;
}
int read_dev(unsigned char *buffer, int count, int) { return take(buffer, count); }
int read_dev_raw(unsigned char *buffer, int count) { return take(buffer, count); }
int offline() { return 0; }

const TransportOps kReplyOps = {open_dev, close_dev, write_dev, read_dev, read_dev_raw,
                                offline,  nullptr,   nullptr,   nullptr,  nullptr};

} // namespace

void use_reply_transport()
{
    LogSetLevel(0);
    transport_set_current(&kReplyOps);
}

void set_reply(const uint8_t *data, size_t n)
{
    s_reply.assign(data, data + n);
    s_taken = 0;
}

const std::vector<uint8_t> &last_write() { return s_written; }

void forget_writes() { s_written.clear(); }

} // namespace fuzz
