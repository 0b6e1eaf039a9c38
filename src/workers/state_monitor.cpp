// The state monitor: notices that the link went offline, closes the
// transport, tells the application ("[offline]", "[online]") when cboffline
// asks for it, and with autoconnect keeps reconnecting to the same port.
#include "workers/state_monitor.h"

#include "api/link_state.h"
#include "config/config_record.h"
#include "log/log.h"
#include "support/timers.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"

namespace {

constexpr int kConnectedPause = 80;
constexpr int kReconnectPause = 350;
constexpr int kLogQuietMs = 5000;
constexpr int kReconnectSlot = 8;
constexpr int kHidLinkPort = 1100;

void report(const char *text, int length)
{
    if (g_config.cboffline.load() != 1)
        return;
    DecodeCallback cb = g_link.callback.load();
    if (cb)
        cb(text, length, g_link.user.load());
}

// Closes the lost link under the ExchangeMutex.
void close_lost_link()
{
    report("[offline]", 9);
    exchange_lock();
    LogPrint(1, "detect disconnected CloseDev\n");
    transport_close();
    exchange_unlock();
    clock_slot_start(kReconnectSlot);
}

// One reconnect attempt; 1 when the link is back. At most one attempt in
// five seconds is logged (at level 4 whatever the filter); the others,
// including the connect's own lines, are silent.
int reconnect()
{
    int saved = LogGetLevel();
    int port = g_link.port.load();
    // A serial link that a search found is found again by the same search:
    // a USB serial device that returns while its old node is still held open
    // (by anyone) gets another node, and so another COM number.
    int requested = g_link.requested_port.load();
    if (requested < 0 && requested != kNoLinkPort && port != kHidLinkPort)
        port = requested;
    exchange_lock();
    if (clock_slot_ms(kReconnectSlot) > kLogQuietMs) {
        LogSetLevel(4);
        clock_slot_start(kReconnectSlot);
    } else {
        LogSetLevel(0);
    }
    LogPrint(1, "re-connect port %d\n", static_cast<int>(g_link.port.load()));
    int r = transport_open(&port, g_link.port_name, g_link.baud.load(), decode_handoff_put);
    LogSetLevel(saved);
    int back = 0;
    if (r == 1) {
        LogPrint(1, "re-connected\n");
        back = 1;
        report("[online]", 8);
    }
    exchange_unlock();
    return back;
}

} // namespace

int state_monitor_thread(void *)
{
    LogPrint(2, "begin state_monitor\n");
    // 0 -> 1 only: a stop asked before the thread got here (state 2) stands.
    int32_t expected = kWorkerNotStarted;
    g_link.monitor_state.compare_exchange_strong(expected, kWorkerRunning);
    int condition = 0; // 0 connected, 2 lost
    do {
        if (transport_offline()) {
            close_lost_link();
            condition = 2;
        }
        int pause = kConnectedPause;
        if (g_config.autoconnect.load() == 1 && condition == 2) {
            if (g_link.port.load() != kNoLinkPort && reconnect() == 1)
                condition = 0;
            pause = kReconnectPause;
        }
        sleep_ms(pause);
    } while (g_link.monitor_state.load() != kWorkerStopAsked);
    LogPrint(2, "stop state_monitor\n");
    g_link.monitor_state.store(kWorkerEnded);
    return 0;
}
