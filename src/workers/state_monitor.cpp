// The state monitor: notices that the link went offline, closes the
// transport, tells the application ("[offline]", "[online]") when cboffline
// asks for it, and with autoconnect keeps reconnecting to the same port.
#include "workers/state_monitor.h"

#include "config/config_record.h"
#include "log/log.h"
#include "protocol/exchange_lock.h"
#include "support/app_call.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"

namespace {

void report(DecodeTarget *target, const char *text, int length)
{
    if (g_config.cboffline.load() != 1)
        return;
    DecodeCallback cb = target->callback.load();
    if (cb)
        app_call(cb, text, length, target->user.load());
}

// Closes the lost link under the ExchangeMutex.
void close_lost_link(MonitorLink *link)
{
    report(link->target, "[offline]", 9);
    exchange_lock();
    LogPrint(1, "detect disconnected CloseDev\n");
    transport_close();
    bsp_unlock();
    clock_slot_start(kSlotReconnectLog);
}

// One reconnect attempt; 1 when the link is back. At most one attempt in
// five seconds is logged (at level 4 whatever the filter); the others,
// including the connect's own lines, are silent.
int reconnect(MonitorLink *link)
{
    int saved = LogGetLevel();
    LinkPort *lp = link->port;
    int port = lp->number.load();
    // A serial link that a search found is found again by the same search:
    // a USB serial device that returns while its old node is still held open
    // (by anyone) gets another node, and so another COM number.
    PortTarget asked = lp->asked.load();
    if (port_searches(asked) && port_target(port).kind != PortKind::kHid)
        port = asked.number;
    exchange_lock();
    if (clock_slot_ms(kSlotReconnectLog) > kReconnectLogQuietMs) {
        LogSetLevel(4);
        clock_slot_start(kSlotReconnectLog);
    } else {
        LogSetLevel(0);
    }
    LogPrint(1, "re-connect port %d\n", static_cast<int>(lp->number.load()));
    int r = transport_open(&port, lp->name, lp->baud.load(), decode_handoff_put);
    LogSetLevel(saved);
    int back = 0;
    if (r == 1) {
        LogPrint(1, "re-connected\n");
        back = 1;
        report(link->target, "[online]", 8);
    }
    bsp_unlock();
    return back;
}

} // namespace

int state_monitor_thread(void *arg)
{
    MonitorLink *link = static_cast<MonitorLink *>(arg);
    LogPrint(2, "begin state_monitor\n");
    worker_enter(link->self);
    int condition = 0; // 0 connected, 2 lost
    do {
        if (transport_offline()) {
            close_lost_link(link);
            condition = 2;
        }
        int pause = kMonitorConnectedMs;
        if (g_config.autoconnect.load() == 1 && condition == 2) {
            if (link->port->number.load() != kNoLinkPort && reconnect(link) == 1)
                condition = 0;
            pause = kReconnectPauseMs;
        }
        worker_sleep(link->self, pause); // a stop ends the pause at once
    } while (!worker_stop_asked(link->self));
    LogPrint(2, "stop state_monitor\n");
    worker_exit(link->self);
    return 0;
}
