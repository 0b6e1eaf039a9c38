// Opening and closing a link: the open routines of the legacy exports and of
// the handle API, BSPInit and BSPRelease, and the close.
#include "api/link.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "api/log_callback.h"
#include "api/result_codes.h"
#include "config/config_file.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "support/app_call.h"
#include "support/timers.h"
#include "support/timing.h"

// The workers hold the application's callbacks in the header's own forms.
static_assert(std::is_same_v<DecodeCallback, DecodeFn>, "the legacy decode callback");
static_assert(std::is_same_v<ScannerDecodeCallback, ScannerDecodeFn>, "the handle's decode callback");
static_assert(std::is_same_v<ScannerStateCallback, ScannerStateFn>, "the handle's state callback");

namespace {

// The download progress to the application's callback of the link.
int link_progress(void *arg, int sent, int total)
{
    Link *link = static_cast<Link *>(arg);
    int cancel = 0;
    if (link->scanner_progress != nullptr)
        cancel = app_call(link->scanner_progress, link->handle, sent, total, link->scanner_progress_user);
    else if (link->progress != nullptr)
        app_call(link->progress, sent, total, link->progress_user);
    // A close asked meanwhile (from the callback itself) ends the download.
    return cancel != 0 || link->closing.load() != 0 ? 1 : 0;
}

void read_version(Link *link)
{
    static const unsigned char query[2] = {0x02, 0xC2};
    unsigned char reply[kVersionText];
    int length = 0;
    if (BSPStatusRead(&link->bsp, query, 2, reply, kVersionText, &length) != Status::kOk)
        return;
    // The length field may announce more than arrived: copy what is there.
    int announced = length >= 4 ? (reply[2] << 8 | reply[3]) : 0;
    int n = announced;
    if (n > length - 4)
        n = length - 4;
    if (n > kVersionText - 1)
        n = kVersionText - 1;
    if (n < 0)
        n = 0;
    memcpy(link->device_version, reply + 4, static_cast<size_t>(n));
    link->device_version[n] = 0;
    char shown[kVersionText];
    LogPrint(2, "DEV_VERION %s\n", log_printable(link->device_version, shown, sizeof shown));
    LogHeader(link->device_version, PLXM_VERSION_MAJOR, PLXM_VERSION_MINOR, PLXM_VERSION_PATCH, PLXM_VERSION_BUILD);
}

// The settings the link was opened with, handed to its parts.
void apply_settings(Link *link, const ConfigRecord &settings)
{
    link->settings = settings;
    TransportSettings ts;
    ts.hidonly = settings.hidonly;
    ts.commonport = settings.commonport;
    ts.checkovt = settings.checkovt;
    ts.decodep1 = settings.decodep1;
    ts.nodelayread = settings.nodelayread;
    transport_apply_settings(&link->transport, ts);
    link->reader_link.hand_off = settings.decodep1 == 1 ? 1 : 0;
    link->reader_link.suffix = settings.suffix != kNoSuffix;
    if (link->reader_link.suffix) {
        ReplyShape end;
        end.length = ReplyLength::kTerminated;
        const bool two = settings.suffix > 0xFF;
        end.end_count = two ? 2 : 1;
        end.end[0] = static_cast<uint8_t>(two ? settings.suffix >> 8 : settings.suffix);
        end.end[1] = static_cast<uint8_t>(settings.suffix);
        link->reader_link.piece_end = end;
    }
    link->monitor_link.autoconnect = settings.autoconnect;
    link->monitor_link.cboffline = settings.cboffline;
}

// The steps after the connect that both opens share: the version query and
// the switch to decode frames.
void after_connect(Link *link)
{
    if (link->settings.commonport)
        return;
    read_version(link);
    if (link->settings.decodep1) {
        static const unsigned char switch_frame[3] = {0x51, 0x43, 0x01};
        unsigned char reply[4];
        int length = 0;
        BSPSetupWrite(&link->bsp, switch_frame, 3, reply, 4, &length);
    }
}

// The mark of a handle's lines before its connect tells where it looks; after
// it, the link's own name.
void mark_asked(Link *link, int port)
{
    char mark[24];
    PortTarget target = port_target(port);
    if (target.kind == PortKind::kCom)
        snprintf(mark, sizeof mark, "com%d", port);
    else if (target.kind == PortKind::kHid)
        snprintf(mark, sizeof mark, "hid");
    else
        snprintf(mark, sizeof mark, "search");
    log_set_mark(&link->tag, mark);
}

} // namespace

Link::Link(const LinkKinds &kinds, PortClaims claims) : transport(kinds, &tag, claims), bsp(&transport)
{
    bsp.progress.fn = link_progress;
    bsp.progress.arg = this;
    reader_link.self = &reader;
    reader_link.delivery = &delivery;
    reader_link.transport = &transport;
    reader_link.tag = &tag;
    monitor_link.self = &monitor;
    monitor_link.delivery = &delivery;
    monitor_link.transport = &transport;
    monitor_link.port = &port;
    monitor_link.tag = &tag;
}

Link::~Link()
{
    log_sink_set(&tag.sink, nullptr, nullptr, 0);
    log_callback_free(log_callback);
}

bool link_is_open(const Link *link) { return exchange_mutex_exists(&link->transport.lock) == 1; }

Status BSPInit(Link *link, int port, int baud)
{
    Transport *t = &link->transport;
    link->port.number.store(kNoLinkPort);
    link->port.asked.store(port_target(port));
    link->port.baud.store(kNoLinkPort);
    link->port.name[0] = 0;
    exchange_mutex_destroy(&t->lock);
    decode_slot_clear(&link->delivery);
    link->bsp.no_reply_control.store(0);

    LogPrint(2, "OpenDev %d %d\n", port, baud);
    if (OpenDev(t, &port, nullptr, baud, decode_handoff_sink(&link->delivery)) != Status::kOk)
        return Status::kInitFail;

    while (link->reader.state.load() > kWorkerNotStarted && link->reader.state.load() != kWorkerEnded) {
        sleep_ms(kWorkerStopPollMs);
        LogPrint(2, "  !!!!!!   BSPInit waiting close thrd\n");
    }

    link->port.number.store(static_cast<int16_t>(port));
    link->port.baud.store(baud);
    exchange_mutex_create(&t->lock);

    LogPrint(2, "BSPInit CreateThread\n");
    if (!worker_start(&link->reader, s_read_decode_thread, &link->reader_link)) {
        LogPrint(1, "Create s_read_decode_thread error!\n");
        sleep_ms(kStartFailPauseMs);
        BSPRelease(link);
        return Status::kFail;
    }
    if (!worker_start(&link->monitor, state_monitor_thread, &link->monitor_link)) {
        LogPrint(1, "Create state_monitor_thread error!\n");
        sleep_ms(kStartFailPauseMs);
        BSPRelease(link);
        return Status::kFail;
    }
    return Status::kOk;
}

bool BSPRelease(Link *link)
{
    LogPrint(2, "BSPRelease\n");
    decode_slot_clear(&link->delivery);
    link->bsp.no_reply_control.store(0);

    // A worker that does not end within its bound is left running.
    const bool reader_ended = worker_stop(&link->reader, kWorkerStopPollMs, kWorkerStopPolls);
    const bool monitor_ended = worker_stop(&link->monitor, kWorkerStopPollMs, kWorkerStopPolls);

    link->port.number.store(kNoLinkPort);
    link->port.asked.store(kNoPortTarget);
    link->port.baud.store(kNoLinkPort);

    Transport *t = &link->transport;
    if (exchange_mutex_exists(&t->lock) == 1) {
        exchange_lock(&t->lock);
        CloseDev(t);
        bsp_unlock(&t->lock);
        exchange_mutex_destroy(&t->lock);
    }
    return reader_ended && monitor_ended;
}

Status plxm_open(Link *link, const PortSetting *setting, DecodeCallback callback, void *user)
{
    link->device_version[0] = 0;
    ConfigRecord loaded;
    LoadConfig(&loaded);
    config_publish(loaded);

    int port = setting ? setting->port : -1;
    int baud = setting ? setting->baudrate : 115200;
    char ext[16];
    // The log file of a COM port (but COM0) carries its name.
    bool with_ext = setting && loaded.extname == 1 && port_target(port).kind == PortKind::kCom && port >= 1;
    if (with_ext)
        snprintf(ext, sizeof ext, "com%d", port);

    LogOpen(loaded.path, ((loaded.out & 15) << 4) | (loaded.level & 15), with_ext ? ext : nullptr,
            config_log_naming(loaded));
    DumpConfig(loaded);
    BSPRelease(link);

    apply_settings(link, loaded);
    DecodeTarget *target = &link->delivery.target;
    target->callback.store(callback);
    target->scanner_callback.store(nullptr);
    target->state_callback.store(nullptr);
    target->user.store(user);
    Status rc = BSPInit(link, port, baud);
    if (rc != Status::kOk) {
        LogPrint(1, "plxm_open (%d %s) %d(%s)\n", port, "NULL", status_code(rc), ResultCodeName(status_code(rc)));
        return rc;
    }
    after_connect(link);
    return Status::kOk;
}

Status scanner_open(Link *link, const ScannerOptions *options, bool first)
{
    ConfigRecord loaded;
    LoadConfig(&loaded);
    // The first link of the process starts the log with the file's settings;
    // a log other links write into stays as it is.
    if (first) {
        config_publish(loaded);
        LogOpen(loaded.path, ((loaded.out & 15) << 4) | (loaded.level & 15), nullptr, config_log_naming(loaded));
    }
    mark_asked(link, options->port);
    // The dump shows the settings this link runs with.
    if (options->decode_mode == PLXM_DECODE_DIRECT || options->decode_mode == PLXM_DECODE_FRAMED)
        loaded.decodep1 = options->decode_mode;
    DumpConfig(loaded);
    apply_settings(link, loaded);

    DecodeTarget *target = &link->delivery.target;
    target->handle = link->handle;
    target->callback.store(nullptr);
    target->scanner_callback.store(options->on_decode);
    target->state_callback.store(options->on_state);
    target->user.store(options->user);
    link->scanner_progress = options->on_progress;
    link->scanner_progress_user = options->user;

    Status rc = BSPInit(link, options->port, options->baudrate);
    if (rc != Status::kOk) {
        LogPrint(1, "PLXM_ScannerOpen (%d) %d(%s)\n", options->port, status_code(rc), ResultCodeName(status_code(rc)));
        return rc;
    }
    log_set_mark(&link->tag, transport_port_name(&link->transport));
    after_connect(link);
    return Status::kOk;
}

bool link_close(Link *link, bool legacy)
{
    // A call that waits on the link ends its wait, and a callback of the
    // link that calls back in is refused, so that the release below never
    // waits for a thread that waits for it.
    link->closing.store(1);
    plat_word_wake(&link->api_lock.word);
    piece_wake(&link->delivery.slot_queue);
    spin_lock(&link->api_lock);
    const bool ended = BSPRelease(link);
    if (legacy) {
        LogPrint(2, "PLXM_Close\n");
        ResetConfig();
    } else {
        // A handle's link stays closed: the calls that wait for its ApiLock
        // are refused once they have it.
        link->closed.store(1);
    }
    link->device_version[0] = 0;
    link->closing.store(0);
    spin_unlock(&link->api_lock);
    return ended;
}

void link_close_begin(Link *link)
{
    // What is still decoded waits in the slot, which the release empties.
    DecodeTarget *target = &link->delivery.target;
    target->callback.store(nullptr);
    target->scanner_callback.store(nullptr);
    target->state_callback.store(nullptr);
    link->closing.store(1);
    plat_word_wake(&link->api_lock.word);
    piece_wake(&link->delivery.slot_queue);
}
