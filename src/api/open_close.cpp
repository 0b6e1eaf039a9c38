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
#include "protocol/exchange.h"
#include "support/timers.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"
#include "workers/state_monitor.h"

namespace {

char g_device_version[100];

constexpr int kWorkerWaitPolls = 10000; // 20 ms each: 200 s
constexpr int kVersionOutput = 100;

// Asks a worker to stop and waits for it; true when it ended in time.
bool stop_worker(std::atomic<int32_t> &state)
{
    if (state.load() != kWorkerRunning)
        return state.load() != kWorkerStopAsked;
    state.store(kWorkerStopAsked);
    for (int i = 0; i < kWorkerWaitPolls && state.load() != kWorkerEnded; ++i)
        sleep_ms(20);
    return state.load() == kWorkerEnded;
}

// A worker counts as running from the moment it is created, so that a release
// right after the start asks it to stop and waits for it too.
PlatThread *start_worker(std::atomic<int32_t> &state, PlatThreadFn fn)
{
    state.store(kWorkerRunning);
    PlatThread *t = plat_thread_start(fn, nullptr);
    if (!t)
        state.store(kWorkerNotStarted);
    return t;
}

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
    if (n < 0)
        n = 0;
    memcpy(g_device_version, reply + 4, static_cast<size_t>(n));
    g_device_version[n] = 0;
    LogPrint(2, "DEV_VERION %s\n", g_device_version);
    LogHeader(g_device_version, PLXM_VERSION_MAJOR, PLXM_VERSION_MINOR, PLXM_VERSION_PATCH, PLXM_VERSION_BUILD);
}

} // namespace

const char *device_version_text() { return g_device_version; }

int BSPInit(int port, int baud, DecodeCallback callback, void *user)
{
    InstallTransportOps();
    g_link.port.store(kNoLinkPort);
    g_link.requested_port.store(static_cast<int16_t>(port));
    g_link.baud.store(kNoLinkPort);
    g_link.port_name[0] = 0;
    g_link.callback.store(callback);
    g_link.user.store(user);
    g_link.mutex_created.store(0);
    g_decode_slot.length.store(0);
    no_reply_control.store(0);

    LogPrint(2, "OpenDev %d %d\n", port, baud);
    if (transport_open(&port, nullptr, baud, decode_handoff_put) != PLXM_SUCCESS)
        return PLXM_INIT_FAIL;

    while (g_link.reader_state.load() > kWorkerNotStarted && g_link.reader_state.load() != kWorkerEnded) {
        sleep_ms(20);
        LogPrint(2, "  !!!!!!   BSPInit waiting close thrd\n");
    }

    g_link.port.store(static_cast<int16_t>(port));
    g_link.baud.store(baud);
    mutex_init(&g_link.exchange_mutex);
    g_link.mutex_created.store(1);

    LogPrint(2, "BSPInit CreateThread\n");
    g_link.reader_thread = start_worker(g_link.reader_state, s_read_decode_thread);
    if (!g_link.reader_thread) {
        LogPrint(1, "Create s_read_decode_thread error!\n");
        sleep_ms(100);
        BSPRelease();
        return PLXM_FAIL;
    }
    g_link.monitor_thread = start_worker(g_link.monitor_state, state_monitor_thread);
    if (!g_link.monitor_thread) {
        LogPrint(1, "Create state_monitor_thread error!\n");
        sleep_ms(100);
        BSPRelease();
        return PLXM_FAIL;
    }
    return PLXM_SUCCESS;
}

void BSPRelease()
{
    LogPrint(2, "BSPRelease\n");
    g_decode_slot.length.store(0);
    no_reply_control.store(0);

    bool reader_ended = stop_worker(g_link.reader_state);
    bool monitor_ended = stop_worker(g_link.monitor_state);

    g_link.port.store(kNoLinkPort);
    g_link.requested_port.store(kNoLinkPort);
    g_link.baud.store(kNoLinkPort);

    // A worker that did not end within its bound is left running; its handle
    // cannot be joined without waiting for ever.
    if (reader_ended)
        plat_thread_join(g_link.reader_thread);
    if (monitor_ended)
        plat_thread_join(g_link.monitor_thread);
    g_link.reader_thread = nullptr;
    g_link.monitor_thread = nullptr;
    g_link.reader_state.store(kWorkerNotStarted);
    g_link.monitor_state.store(kWorkerNotStarted);

    if (g_link.mutex_created.load() == 1) {
        mutex_lock(&g_link.exchange_mutex);
        transport_close();
        mutex_unlock(&g_link.exchange_mutex);
        g_link.mutex_created.store(0);
        mutex_destroy(&g_link.exchange_mutex);
    }
    g_link.mutex_created.store(0);
}

int plxm_open(const PortSetting *setting, DecodeCallback callback, void *user)
{
    g_device_version[0] = 0;
    LoadConfig();

    int port = setting ? setting->port : -1;
    int baud = setting ? setting->baudrate : 115200;
    char ext[16];
    bool with_ext = setting && g_config.extname.load() == 1 && port >= 1 && port <= 1099;
    if (with_ext)
        snprintf(ext, sizeof ext, "com%d", port);

    LogOpen(g_config.path, ((g_config.out.load() & 15) << 4) | (g_config.level.load() & 15), with_ext ? ext : nullptr);
    DumpConfig();
    BSPRelease();

    int rc = BSPInit(port, baud, callback, user);
    if (rc != PLXM_SUCCESS) {
        LogPrint(1, "plxm_open (%d %s) %d(%s)\n", port, "NULL", rc, ResultCodeName(rc));
        return rc;
    }
    if (g_config.commonport.load())
        return PLXM_SUCCESS;

    read_version();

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
        setting.port = static_cast<short>(port & 0xFFFF);
        setting.baudrate = baudrate;
        return plxm_open(&setting, callback, user);
    });
}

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
