// One open scanner: everything a link needs lives here. Its transport
// (receive ring, ExchangeMutex, the kind of link in use), its protocol state
// (reply and image buffers, no-reply control, the download progress), its
// decoded data (callback, hand-off queue, polled slot, key output), its two
// workers (decode reader, state monitor), the settings it was opened with,
// and its ApiLock, which serialises the exports on it.
//
// The legacy exports drive the default link, which lives as long as the
// library; every open of the handle API makes a Link of its own, which its
// close ends (link_table.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "config/config_record.h"
#include "plxm.h"
#include "protocol/session.h"
#include "support/link_tag.h"
#include "support/locks.h"
#include "support/worker.h"
#include "transport/transport.h"
#include "workers/decode_reader.h"
#include "workers/state_monitor.h"

constexpr int kVersionText = 100;

struct Link {
    // A link over the kinds of link given (the system's, or a test's), its
    // ports claimed in claims.
    Link(const LinkKinds &kinds, PortClaims claims);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    LinkTag tag;
    Transport transport;
    BspSession bsp;
    DecodeDelivery delivery;
    LinkPort port;
    Worker reader;  // s_read_decode_thread
    Worker monitor; // state_monitor_thread
    DecodeReaderLink reader_link;
    MonitorLink monitor_link;
    // The settings it was opened with (written while no thread of the link runs).
    ConfigRecord settings;

    // Serialises the exports on the link.
    SpinLock api_lock;
    // 1 while a close runs: an export on one of the link's own threads (a
    // callback calling back in) is refused instead of waiting for the close,
    // which waits for that thread; PLXM_ReadDecode's wait ends.
    std::atomic<int32_t> closing{0};
    // 1 while a close of the default link asked for inside a callback waits
    // for its thread: an open waits for it first.
    std::atomic<int32_t> close_pending{0};
    // 1 once a handle's link is closed for good: calls still on their way
    // in are refused.
    std::atomic<int32_t> closed{0};
    // Calls of the handle API that hold the link now (its close waits for
    // them to leave before the link goes).
    std::atomic<int32_t> refs{0};

    // The scanner's version text as the last open read it (empty when none).
    char device_version[kVersionText] = {0};

    // The download progress: the legacy callback, or the handle's.
    ProgressCallback progress = nullptr;
    void *progress_user = nullptr;
    ScannerProgressCallback scanner_progress = nullptr;
    void *scanner_progress_user = nullptr;
    // The handle's log callback as the link's log sink holds it (owned).
    void *log_callback = nullptr;

    // The handle the application holds (null for the default link).
    PlxmScanner *handle = nullptr;
};

// The open routine of the legacy exports: configuration, log, release of the
// link open before, connect, the two workers, the version query.
Status plxm_open(Link *link, const PortSetting *setting, DecodeCallback callback, void *user);
// The open of a handle's link (the handle is already in link->handle);
// first: no other link is open (the open then starts the log).
Status scanner_open(Link *link, const ScannerOptions *options, bool first);
// 1, 0 (a worker did not start) or -4 (the connect failed), as a Status.
Status BSPInit(Link *link, int port, int baud);
// Stops the workers, closes the transport and destroys the ExchangeMutex.
// Safe without an open connection. false when a worker of the link did not
// end within its bound (it is left running, and still uses the link).
bool BSPRelease(Link *link);
// 1 while the link is connected or reconnecting (between BSPInit and
// BSPRelease).
bool link_is_open(const Link *link);

// Closes the link from an application thread: ends the waits of calls on it,
// takes its ApiLock, releases it. The lines and steps of PLXM_Close. false
// when a worker of the link did not end (BSPRelease).
bool link_close(Link *link, bool legacy);
// The first steps of a close asked for on one of the link's own threads
// (inside a callback): no callback of the link comes any more, and every
// wait of a call on it ends; the close itself follows on another thread.
void link_close_begin(Link *link);
