// Open and close: configuration, log, connect, the two workers, the version
// query; and the orderly stop of all of it.
#include "api/open_close.h"

#include <cstdio>
#include <cstring>

#include "api/api_frame.h"
#include "api/link_state.h"
#include "config/config_file.h"
#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "protocol/exchange_lock.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"
#include "workers/state_monitor.h"

namespace {

// Holds a zero-terminated text. plxm_open and PLXM_Close empty it, and it stays empty when the
// version query fails or is skipped.
char g_device_version[100];

constexpr int kVersionOutput = 100;

// What the workers are handed: each the parts of the link it uses.
DecodeReaderLink s_reader_link{&g_link.reader, &g_link.target};
// Both records point into g_link, which outlives the threads, so a worker still running after a
// release keeps valid pointers.
MonitorLink s_monitor_link{&g_link.monitor, &g_link.target, &g_link.port};

// What the receive path asks of the link before it cuts decode frames out.
const LinkGuard kExchangeGuard = {bsp_try_lock, bsp_unlock, bsp_bulk_active};

// The reply carries a big-endian text length in bytes 2 and 3 and the text from byte 4 on. With 20
// bytes received and 30 announced, 16 are copied.
void read_version()
{
    static const unsigned char query[2] = {0x02, 0xC2};
    unsigned char reply[kVersionOutput];
    int length = 0;
    if (BSPStatusRead(query, 2, reply, kVersionOutput, &length) != PLXM_SUCCESS)
        return;
    // The length field may announce more than arrived: copy what is there.
    int announced = length >= 4 ? (reply[2] << 8 | reply[3]) : 0;
    int n = announced;
    if (n > length - 4)
        n = length - 4;
    if (n > static_cast<int>(sizeof g_device_version) - 1)
        n = sizeof g_device_version - 1;
    // A reply shorter than its four leading bytes makes n negative: length 2 gives -2. Raised to 0
    // here, or the cast to size_t would turn it into a huge copy.
    if (n < 0)
        n = 0;
    memcpy(g_device_version, reply + 4, static_cast<size_t>(n));
    g_device_version[n] = 0;
    char shown[sizeof g_device_version];
    LogPrint(2, "DEV_VERION %s\n", log_printable(g_device_version, shown, sizeof shown));
    LogHeader(g_device_version, PLXM_VERSION_MAJOR, PLXM_VERSION_MINOR, PLXM_VERSION_PATCH, PLXM_VERSION_BUILD);
}

} // namespace

const char *device_version_text() { return g_device_version; }

// Expects the previous link to be released already, as plxm_open does: the port record is
// overwritten and the mutex destroyed here without closing a transport.
int BSPInit(int port, int baud, DecodeCallback callback, void *user)
{
    InstallTransportOps();
    SetLinkGuard(&kExchangeGuard);
    g_link.port.number.store(kNoLinkPort);
    g_link.port.asked.store(port_target(port));
    g_link.port.baud.store(kNoLinkPort);
    g_link.port.name[0] = 0;
    g_link.target.callback.store(callback);
    g_link.target.user.store(user);
    exchange_mutex_destroy();
    g_decode_slot.length.store(0);
    no_reply_control.store(0);

    LogPrint(2, "OpenDev %d %d\n", port, baud);
    // The port goes in by address, so the number stored further down is whatever the connect left
    // in it.
    if (transport_open(&port, nullptr, baud, decode_handoff_put) != PLXM_SUCCESS)
        return PLXM_INIT_FAIL;

    // A reader that outlived the bounded stop in BSPRelease still uses the Worker record that is
    // about to be reused, so its end is awaited first.
    while (g_link.reader.state.load() > kWorkerNotStarted && g_link.reader.state.load() != kWorkerEnded) {
        sleep_ms(kWorkerStopPollMs);
        LogPrint(2, "  !!!!!!   BSPInit waiting close thrd\n");
    }

    // Port and baud are stored before the workers start, because the monitor is handed this
    // record.
    g_link.port.number.store(static_cast<int16_t>(port));
    g_link.port.baud.store(baud);
    exchange_mutex_create();

    LogPrint(2, "BSPInit CreateThread\n");
    if (!worker_start(&g_link.reader, s_read_decode_thread, &s_reader_link)) {
        LogPrint(1, "Create s_read_decode_thread error!\n");
        sleep_ms(kStartFailPauseMs);
        // The mutex exists by now, so BSPRelease also closes the transport that was just opened
        // and stops a worker that did start.
        BSPRelease();
        return PLXM_FAIL;
    }
    if (!worker_start(&g_link.monitor, state_monitor_thread, &s_monitor_link)) {
        LogPrint(1, "Create state_monitor_thread error!\n");
        sleep_ms(kStartFailPauseMs);
        BSPRelease();
        return PLXM_FAIL;
    }
    return PLXM_SUCCESS;
}

// The order matters: the workers are told to stop while the transport is still open, and the
// transport is closed last.
void BSPRelease()
{
    LogPrint(2, "BSPRelease\n");
    g_decode_slot.length.store(0);
    no_reply_control.store(0);

    // A worker that does not end within its bound is left running.
    worker_stop(&g_link.reader, kWorkerStopPollMs, kWorkerStopPolls);
    worker_stop(&g_link.monitor, kWorkerStopPollMs, kWorkerStopPolls);

    g_link.port.number.store(kNoLinkPort);
    g_link.port.asked.store(kNoPortTarget);
    g_link.port.baud.store(kNoLinkPort);

    // The mutex doubles as the mark of an open link, since BSPInit creates it only after a
    // successful connect. A second call therefore skips the close. Taking the lock first waits for
    // an exchange that is still using the transport.
    if (exchange_mutex_exists() == 1) {
        exchange_lock();
        transport_close();
        bsp_unlock();
        exchange_mutex_destroy();
    }
}

// The settings are loaded first because the log needs them, and the log is opened before
// BSPRelease so that the release is logged with the new settings.
int plxm_open(const PortSetting *setting, DecodeCallback callback, void *user)
{
    g_device_version[0] = 0;
    LoadConfig();

    int port = setting ? setting->port : -1;
    int baud = setting ? setting->baudrate : 115200;
    char ext[16];
    // The log file of a COM port (but COM0) carries its name.
    bool with_ext = setting && g_config.extname.load() == 1 && port_target(port).kind == PortKind::kCom && port >= 1;
    if (with_ext)
        snprintf(ext, sizeof ext, "com%d", port);

    // Each value keeps its low four bits: out 2 and level 3 give 0x23. The result is not looked
    // at, so a log that cannot be opened does not stop the link.
    LogOpen(g_config.path, ((g_config.out.load() & 15) << 4) | (g_config.level.load() & 15), with_ext ? ext : nullptr);
    DumpConfig();
    BSPRelease();

    int rc = BSPInit(port, baud, callback, user);
    if (rc != PLXM_SUCCESS) {
        LogPrint(1, "plxm_open (%d %s) %d(%s)\n", port, "NULL", rc, ResultCodeName(rc));
        return rc;
    }
    // With commonport set, nothing is sent from here: neither the version query nor the decodep1
    // switch.
    if (g_config.commonport.load())
        return PLXM_SUCCESS;

    read_version();

    // The outcome of the switch is not checked, and the open succeeds either way.
    if (g_config.decodep1.load()) {
        static const unsigned char switch_frame[3] = {0x51, 0x43, 0x01};
        unsigned char reply[4];
        int length = 0;
        BSPSetupWrite(switch_frame, 3, reply, 4, &length);
    }
    return PLXM_SUCCESS;
}

extern "C" {

PLXM_API ResultCode PLXM_Open(const PortSetting *setting, DecodeCallback callback, void *user)
{
    return api_frame("PLXM_Open", 0, [&] { return plxm_open(setting, callback, user); });
}

PLXM_API ResultCode PLXM_Open2(int port, int baudrate, DecodeCallback callback, void *user)
{
    return api_frame("PLXM_Open2", 0, [&] {
        PortSetting setting;
        // Only the low 16 bits count: 65539 is taken as port 3.
        setting.port = static_cast<short>(port & 0xFFFF);
        setting.baudrate = baudrate;
        return plxm_open(&setting, callback, user);
    });
}

// Returns 1 on every path. The link is released before the settings go back to their defaults.
PLXM_API ResultCode PLXM_Close(void)
{
    if (spin_lock(&ApiLock) != 0)
        return 1;
    BSPRelease();
    LogPrint(2, "PLXM_Close\n");
    ResetConfig();
    g_device_version[0] = 0;
    spin_unlock(&ApiLock);
    return 1;
}

} // extern "C"
