// The transport table: what a port number asks for, the connect that tries
// the kinds of link in the order it asks, and the dispatch of close and write
// to the link that is open. The three reads are the receive ring's.
#include "transport/transport_ops.h"

#include <cstdio>

#include "config/config_record.h"
#include "log/log.h"
#include "support/timers.h"
#include "support/timing.h"

namespace {

// The port numbers of the rule; nowhere else are they spelled.
constexpr int kLastComPort = 1099;
constexpr int kHidPort = 1100;
constexpr int kKnownUsbSearch = -10;
constexpr int kKnownSearchMode = -1;
constexpr int kPortNameSize = 32;

std::atomic<const LinkOps *> s_link{nullptr};
char s_port_name[kPortNameSize];

TransportOps s_ops = {OpenDev,   CloseDev,    WriteDev,      ReadDev,      ReadDevRaw,
                      IsOffline, ExpectReply, ReceiveTicket, WaitReceived, WakeReaders};
std::atomic<const TransportOps *> s_current{nullptr};

// The kinds of link, in the order a target that tries both tries them.
const LinkOps *const kLinks[] = {&hid_link_ops, &serial_link_ops};

bool tries(const LinkOps *link, PortTarget target)
{
    if (link->kind == kTransportHid)
        return port_tries_hid(target);
    return target.kind == PortKind::kCom || port_searches(target);
}

} // namespace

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

int transport_kind()
{
    const LinkOps *link = s_link.load();
    return link ? link->kind : kTransportNone;
}

const char *transport_port_name() { return s_port_name; }

// The operations never change; the choice between the links happens inside.
TransportOps *GetTransportOps() { return &s_ops; }
void InstallTransportOps() { s_current.store(GetTransportOps()); }
void transport_set_current(const TransportOps *ops) { s_current.store(ops); }

int OpenDev(int *port, const char *name, int baud, ReceiveCallback callback)
{
    (void)name; // passed through by the callers; the link names itself
    SetReceiveCallback(callback);
    s_port_name[0] = 0;
    int result = 0;
    if (!port)
        return result;

    int number = *port;
    if (g_config.hidonly.load() == 1) {
        LogPrint(4, "hidonly connect\n");
        number = kHidPort;
    }
    const PortTarget target = port_target(number);
    for (const LinkOps *link : kLinks) {
        if (!tries(link, target))
            continue;
        // A HID scanner is opened only when one is attached; the serial link
        // finds out by opening.
        if (link->kind == kTransportHid && link->present() != 1)
            continue;
        // The link is reached by this number unless the open finds another.
        int found = link->kind == kTransportHid ? kHidPort : number;
        result = link->open(target, baud, &found, s_port_name);
        if (result == 1) {
            *port = found;
            s_link.store(link);
            return 1;
        }
    }
    return result;
}

int CloseDev()
{
    s_port_name[0] = 0;
    // With nothing open the HID link's close runs: it closes nothing and only
    // logs its line.
    const LinkOps *link = s_link.exchange(nullptr);
    (link ? link : &hid_link_ops)->close();
    ResetRing();
    SetReceiveCallback(nullptr);
    return 1;
}

int WriteDev(const unsigned char *bytes, int count)
{
    const LinkOps *link = s_link.load();
    return link ? link->write(bytes, count) : -1;
}

int transport_open(int *port, const char *name, int baud, ReceiveCallback callback)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->OpenDev ? ops->OpenDev(port, name, baud, callback) : 0;
}

int transport_close()
{
    const TransportOps *ops = s_current.load();
    return ops && ops->CloseDev ? ops->CloseDev() : 0;
}

int transport_write(const unsigned char *bytes, int count)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->WriteDev ? ops->WriteDev(bytes, count) : 0;
}

int transport_read(unsigned char *buffer, int count, int timeout_ms)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->ReadDev ? ops->ReadDev(buffer, count, timeout_ms) : 0;
}

int transport_read_raw(unsigned char *buffer, int count)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->ReadDevRaw ? ops->ReadDevRaw(buffer, count) : 0;
}

int transport_offline()
{
    const TransportOps *ops = s_current.load();
    return ops && ops->IsOffline ? ops->IsOffline() : 0;
}

int transport_expect_reply(const ReplyShape *shape)
{
    const TransportOps *ops = s_current.load();
    return ops && ops->ExpectReply ? ops->ExpectReply(shape) : 0;
}

int32_t transport_receive_ticket()
{
    const TransportOps *ops = s_current.load();
    return ops && ops->ReceiveTicket ? ops->ReceiveTicket() : 0;
}

int transport_wait_received(int32_t ticket, int ms)
{
    const TransportOps *ops = s_current.load();
    if (ops && ops->WaitReceived)
        return ops->WaitReceived(ticket, ms);
    if (ms != 0)
        sleep_ms(ms > 0 ? ms : kRingStepMs);
    return 1;
}

void transport_wake_readers()
{
    const TransportOps *ops = s_current.load();
    if (ops && ops->WakeReaders)
        ops->WakeReaders();
}

int IsDevicePresent()
{
    // A known serial scanner first, then a HID one.
    return serial_link_ops.present() == 1 || hid_link_ops.present() == 1 ? 1 : 0;
}
