// The state monitor: notices that the link went offline, closes the
// transport, tells the application ("[offline]", "[online]" to the decode
// callback when cboffline asks for it; the state callback of a handle
// always) and with autoconnect keeps reconnecting to the same port.
#include "workers/state_monitor.h"

#include "log/log.h"
#include "support/app_call.h"
#include "support/link_tag.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/transport.h"
#include "workers/decode_reader.h"

namespace {

void report(MonitorLink *link, bool online)
{
    DecodeTarget *target = &link->delivery->target;
    void *user = target->user.load();
    if (ScannerStateFn state = target->state_callback.load())
        app_call(state, target->handle, online ? 1 : 0, user);
    if (link->cboffline != 1)
        return;
    const char *text = online ? "[online]" : "[offline]";
    const int length = online ? 8 : 9;
    if (ScannerDecodeFn scb = target->scanner_callback.load())
        app_call(scb, target->handle, text, length, user);
    else if (DecodeFn cb = target->callback.load())
        app_call(cb, text, length, user);
}

// Closes the lost link under the ExchangeMutex.
void close_lost_link(MonitorLink *link)
{
    Transport *t = link->transport;
    report(link, false);
    exchange_lock(&t->lock);
    LogPrint(1, "detect disconnected CloseDev\n");
    CloseDev(t);
    bsp_unlock(&t->lock);
    clock_slot_start(&t->clocks, kSlotReconnectLog);
}

// One reconnect attempt; 1 when the link is back. At most one attempt in
// five seconds is logged (at level 4 whatever the filter); the others,
// including the connect's own lines, are silent.
int reconnect(MonitorLink *link)
{
    Transport *t = link->transport;
    LinkTag *tag = link->tag;
    const int32_t saved = tag->log_level.load();
    LinkPort *lp = link->port;
    int port = lp->number.load();
    // A serial link that a search found is found again by the same search:
    // a USB serial device that returns while its old node is still held open
    // (by anyone) gets another node, and so another COM number.
    PortTarget asked = lp->asked.load();
    if (port_searches(asked) && port_target(port).kind != PortKind::kHid)
        port = asked.number;
    exchange_lock(&t->lock);
    if (clock_slot_ms(&t->clocks, kSlotReconnectLog) > kReconnectLogQuietMs) {
        tag->log_level.store(4);
        clock_slot_start(&t->clocks, kSlotReconnectLog);
    } else {
        tag->log_level.store(0);
    }
    LogPrint(1, "re-connect port %d\n", static_cast<int>(lp->number.load()));
    Status r = OpenDev(t, &port, lp->name, lp->baud.load(), decode_handoff_sink(link->delivery));
    tag->log_level.store(saved);
    int back = 0;
    if (r == Status::kOk) {
        LogPrint(1, "re-connected\n");
        back = 1;
        report(link, true);
    }
    bsp_unlock(&t->lock);
    return back;
}

// A stop asked while the monitor waits for a loss wakes it there.
void monitor_wake(void *arg)
{
    MonitorLink *link = static_cast<MonitorLink *>(arg);
    wake_post(&link->transport->ring.lost);
}

} // namespace

int state_monitor_thread(void *arg)
{
    MonitorLink *link = static_cast<MonitorLink *>(arg);
    link_tag_enter(link->tag);
    link_tag_own(true);
    LogPrint(2, "begin state_monitor\n");
    link->self->wake_arg.store(link);
    link->self->wake.store(monitor_wake);
    worker_enter(link->self);
    ReceiveRing *ring = &link->transport->ring;
    int condition = 0; // 0 connected, 2 lost
    do {
        if (IsOffline(ring)) {
            close_lost_link(link);
            condition = 2;
        }
        if (link->autoconnect == 1 && condition == 2) {
            if (link->port->number.load() != kNoLinkPort && reconnect(link) == 1)
                condition = 0;
            worker_sleep(link->self, kReconnectPauseMs); // a stop ends the pause at once
        } else {
            // Until the receive path takes the loss signal (or a stop).
            const int32_t ticket = wake_ticket(&ring->lost);
            if (!worker_stop_asked(link->self) && !IsOffline(ring))
                wake_wait(&ring->lost, ticket, -1);
            else if (!worker_stop_asked(link->self))
                worker_sleep(link->self, kReconnectPauseMs); // closed, and still offline
        }
    } while (!worker_stop_asked(link->self));
    link->self->wake.store(nullptr);
    LogPrint(2, "stop state_monitor\n");
    worker_exit(link->self);
    return 0;
}
