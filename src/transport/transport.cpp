// The transport of one link: what a port number asks for, the connect that
// tries the kinds of link in the order it asks, and the dispatch of close
// and write to the link that is open. The reads are the receive ring's.
#include "transport/transport.h"

#include <cstdio>

#include "log/log.h"
#include "support/timing.h"

namespace {

// The port numbers of the rule; nowhere else are they spelled.
constexpr int kLastComPort = 1099;
constexpr int kHidPort = 1100;
constexpr int kKnownUsbSearch = -10;
constexpr int kKnownSearchMode = -1;

bool tries(const LinkOps *link, PortTarget target)
{
    if (link->kind == kTransportHid)
        return port_tries_hid(target);
    return target.kind == PortKind::kCom || port_searches(target);
}

} // namespace

const LinkKinds kSystemLinkKinds = {{&hid_link_ops, &serial_link_ops}, 2};

PortTarget port_target(int number)
{
    PortKind kind;
    if (number >= 0 && number <= kLastComPort)
        kind = PortKind::kCom;
    else if (number == kHidPort)
        kind = PortKind::kHid;
    else if (number > kHidPort)
        kind = PortKind::kBeyond;
    else if (number == kKnownUsbSearch)
        kind = PortKind::kKnownSearch;
    else if (number == kKnownSearchMode)
        kind = PortKind::kHidThenKnown;
    else
        kind = PortKind::kHidThenListed;
    return PortTarget{kind, static_cast<int16_t>(number)};
}

bool port_tries_hid(PortTarget t)
{
    return t.kind == PortKind::kHid || t.kind == PortKind::kHidThenKnown || t.kind == PortKind::kHidThenListed;
}

bool port_searches(PortTarget t)
{
    return t.kind == PortKind::kKnownSearch || t.kind == PortKind::kHidThenKnown || t.kind == PortKind::kHidThenListed;
}

int port_number_hid() { return kHidPort; }

bool port_number_valid(int number) { return number <= kHidPort && number >= INT16_MIN; }

Transport::Transport(const LinkKinds &link_kinds, const LinkTag *link_tag, PortClaims port_claims)
    : tag(link_tag), claims(port_claims), kinds(link_kinds)
{
    ring.clocks = &clocks;
    ring.guard = &lock;
    lock.wanted = &ring.arrivals;
    for (int i = 0; i < kinds.count; ++i)
        state[i] = kinds.ops[i]->create(this);
}

Transport::~Transport()
{
    for (int i = 0; i < kinds.count; ++i)
        if (state[i] != nullptr)
            kinds.ops[i]->destroy(state[i]);
}

void transport_apply_settings(Transport *t, const TransportSettings &settings)
{
    t->settings = settings;
    t->ring.hand_off.store(settings.decodep1 == 1 ? 1 : 0, std::memory_order_relaxed);
    t->ring.no_delay.store(settings.nodelayread == 1 ? 1 : 0, std::memory_order_relaxed);
}

int transport_kind(const Transport *t)
{
    const LinkOps *link = t->open_link.load();
    return link ? link->kind : kTransportNone;
}

const char *transport_port_name(const Transport *t) { return t->port_name; }

void *transport_state(const Transport *t, TransportKind kind)
{
    for (int i = 0; i < t->kinds.count; ++i)
        if (t->kinds.ops[i]->kind == kind)
            return t->state[i];
    return nullptr;
}

Status OpenDev(Transport *t, int *port, const char *name, int baud, FrameSink sink)
{
    (void)name; // passed through by the callers; the link names itself
    SetReceiveCallback(&t->ring, sink);
    t->port_name[0] = 0;
    Status result = Status::kFail;
    if (!port)
        return result;

    int number = *port;
    if (t->settings.hidonly == 1) {
        LogPrint(4, "hidonly connect\n");
        number = kHidPort;
    }
    const PortTarget target = port_target(number);
    for (int i = 0; i < t->kinds.count; ++i) {
        const LinkOps *link = t->kinds.ops[i];
        if (!tries(link, target) || t->state[i] == nullptr)
            continue;
        // A HID scanner is opened only when one is attached; the serial link
        // finds out by opening.
        if (link->kind == kTransportHid && link->present() != 1)
            continue;
        // The link is reached by this number unless the open finds another.
        int found = link->kind == kTransportHid ? kHidPort : number;
        result = link->open(t->state[i], target, baud, &found, t->port_name);
        if (result == Status::kOk) {
            *port = found;
            t->open_link.store(link);
            return Status::kOk;
        }
    }
    return result;
}

void CloseDev(Transport *t)
{
    t->port_name[0] = 0;
    // With nothing open the HID link's close runs: it closes nothing and only
    // logs its line.
    const LinkOps *link = t->open_link.exchange(nullptr);
    if (link == nullptr) {
        for (int i = 0; i < t->kinds.count && link == nullptr; ++i)
            if (t->kinds.ops[i]->kind == kTransportHid)
                link = t->kinds.ops[i];
        if (link == nullptr && t->kinds.count > 0)
            link = t->kinds.ops[0];
    }
    if (link != nullptr) {
        void *self = transport_state(t, link->kind);
        if (self != nullptr)
            link->close(self);
    }
    if (t->claims.release != nullptr)
        t->claims.release(t->claims.arg, t);
    ResetRing(&t->ring);
    SetReceiveCallback(&t->ring, FrameSink{});
}

Status WriteDev(Transport *t, const unsigned char *bytes, int count)
{
    const LinkOps *link = t->open_link.load();
    if (link == nullptr)
        return Status::kNotOpen;
    return link->write(transport_state(t, link->kind), bytes, count);
}

int IsDevicePresent()
{
    // A known serial scanner first, then a HID one.
    return serial_link_ops.present() == 1 || hid_link_ops.present() == 1 ? 1 : 0;
}
