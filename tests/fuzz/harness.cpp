// The reply kind of link of the fuzz targets, and the default link over it.
#include "fuzz/harness.h"

#include <cstring>

#include "api/link.h"
#include "api/link_table.h"
#include "log/log.h"
#include "transport/transport.h"

namespace fuzz {

namespace {

struct ReplyLink {
    Transport *host;
};

std::vector<uint8_t> s_reply;
bool s_reply_sent = true;
std::vector<uint8_t> s_written;

int reply_present() { return 1; }
void *reply_create(Transport *host) { return new ReplyLink{host}; }
void reply_destroy(void *self) { delete static_cast<ReplyLink *>(self); }
Status reply_open(void *, PortTarget, int, int *, char *name)
{
    name[0] = 0;
    return Status::kOk;
}
void reply_close(void *) {}

// The answer goes into the ring on the writing thread: the fuzz run has no
// other producer, and the reads that follow find it there.
Status reply_write(void *self, const unsigned char *bytes, int count)
{
    s_written.assign(bytes, bytes + (count > 0 ? count : 0));
    if (!s_reply_sent) {
        s_reply_sent = true;
        ReceiveRing *ring = &static_cast<ReplyLink *>(self)->host->ring;
        const int n = static_cast<int>(s_reply.size());
        // A block of exactly the loss signal is no reply: such a reply
        // comes in two blocks.
        if (n == 4 && std::memcmp(s_reply.data(), OfflineMarker, 4) == 0) {
            PushReceived(ring, s_reply.data(), 3);
            PushReceived(ring, s_reply.data() + 3, 1);
        } else if (n > 0) {
            PushReceived(ring, s_reply.data(), n);
        }
    }
    return count > 0 && bytes != nullptr ? Status::kOk : Status::kWriteError;
}

const LinkOps kReplyOps = {kTransportSerial, reply_present, reply_create, reply_destroy,
                           reply_open,       reply_close,   reply_write};

// The default link's transport, its kinds of link replaced by the reply
// kind and connected as an open leaves it (its ExchangeMutex created).
Transport *reply_transport()
{
    static Transport *t = [] {
        Transport *tr = &default_link()->transport;
        for (int i = 0; i < tr->kinds.count; ++i) {
            if (tr->state[i] != nullptr)
                tr->kinds.ops[i]->destroy(tr->state[i]);
            tr->state[i] = nullptr;
        }
        tr->kinds = LinkKinds{{&kReplyOps, nullptr}, 1};
        tr->state[0] = kReplyOps.create(tr);
        int port = 5;
        OpenDev(tr, &port, nullptr, 115200, FrameSink{});
        exchange_mutex_create(&tr->lock);
        // Every reply is in the ring before its read begins: the reads' waits
        // (the first byte, the quiet after a reply, the wait for a reply's
        // lead behind other bytes) are cut to a millisecond.
        tr->ring.wait_cap_ms.store(1);
        tr->ring.quiet_cap_ms.store(1);
        return tr;
    }();
    return t;
}

} // namespace

void use_reply_transport()
{
    LogSetLevel(0);
    ResetRing(&reply_transport()->ring);
}

void set_reply(const uint8_t *data, size_t n)
{
    s_reply.assign(data, data + n);
    s_reply_sent = false;
}

const std::vector<uint8_t> &last_write() { return s_written; }

void forget_writes() { s_written.clear(); }

BspSession *session() { return &default_link()->bsp; }

} // namespace fuzz
