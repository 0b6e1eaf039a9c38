// The USB HID link. Outgoing bytes are cut into 64-byte output reports
// (0x04, length, up to 60 bytes, 0, more flag); a reader thread reassembles
// input reports (length at byte 1, more flag at byte 63) into messages and
// hands each whole message to the receive ring.
//
// The device calls go through the hidb_* functions, so that the tests can run
// the link against a scripted device.
#include "transport/hid_link.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <new>

#include "log/log.h"
#include "platform/platform.h"
#include "support/link_tag.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/hid_backend.h"
#include "transport/receive_ring.h"
#include "transport/transport.h"

const HidDevice HidDeviceTable[kHidDevices] = {
    {PLXM_HID_VENDOR0, PLXM_HID_PRODUCT0, 65},
    {0x0525, 0xA402, 64},
    {0x0525, 0xA4AC, 64},
};

namespace {

constexpr int kReportSize = 64;
constexpr int kOutPayload = 60;
constexpr int kInPayload = 56;

// The claim key of the HID device at path.
void hid_key(const char *path, char *key, size_t cap) { std::snprintf(key, cap, "hid:%.255s", path); }

} // namespace

int isHidDeviceExist()
{
    HidBackendInfo info;
    for (int i = 0; i < kHidDevices; ++i) {
        if (hidb_enumerate(HidDeviceTable[i].vendor, HidDeviceTable[i].product, &info, 1) > 0)
            return 1;
    }
    LogPrint(2, "No HID Scanner port\n");
    return 0;
}

int ListHidScanners(HidBackendInfo *out, int room)
{
    constexpr int kPerRow = 16;
    if (out == nullptr)
        room = 0;
    int count = 0;
    for (const HidDevice &d : HidDeviceTable) {
        HidBackendInfo found[kPerRow];
        int n = hidb_enumerate(d.vendor, d.product, found, kPerRow);
        for (int i = 0; i < n; i++, count++)
            if (count < room)
                out[count] = found[i];
    }
    return count;
}

Status OpenHidDev(HidLink *link, char *name)
{
    ResetRing(&link->host->ring);
    link->host->ring.byte_time_us.store(0); // reports, not a paced line
    if (link->device.load())
        CloseHidDev(link);
    link->entry.store(-1);
    const PortClaims &claims = link->host->claims;

    // Several scanners of one model: the first device of the entry that no
    // other link of this process holds is the one tried.
    constexpr int kPerEntry = 16;
    HidBackendInfo found[kPerEntry];
    for (int i = 0; i < kHidDevices; ++i) {
        const HidDevice &d = HidDeviceTable[i];
        int n = hidb_enumerate(d.vendor, d.product, found, kPerEntry);
        if (n <= 0)
            continue;
        if (n > kPerEntry)
            n = kPerEntry;
        HidBackendInfo *info = nullptr;
        char shown[sizeof found[0].path];
        char key[sizeof found[0].path + 8];
        for (int k = 0; k < n && info == nullptr; ++k) {
            found[k].path[sizeof found[k].path - 1] = 0;
            // The path may carry the device's own serial text.
            LogTrace("HID path %s\n", log_printable(found[k].path, shown, sizeof shown));
            // A device another link of this process holds is its own.
            hid_key(found[k].path, key, sizeof key);
            if (claims.held != nullptr && claims.held(claims.arg, link->host, key)) {
                LogPrint(2, "HID device %s is held by another scanner of this process\n", shown);
                continue;
            }
            info = &found[k];
        }
        if (info == nullptr)
            continue;
        HidBackendDevice *dev = hidb_open_path(info->path);
        if (!dev) {
            // A scanner that is there but cannot be had: say which and why.
            char why[192];
            hidb_open_error(why, sizeof why);
            LogPrint(1, "HID device %s: %s\n", shown, why[0] ? why : "cannot be opened");
            continue;
        }

        if (claims.claim != nullptr && !claims.claim(claims.arg, link->host, key)) {
            hidb_close(dev);
            continue;
        }
        link->entry.store(i);
        // "VVVV&PPPP" and its terminator.
        if (name)
            std::snprintf(name, 10, "%04X&%04X", d.vendor, d.product);
        LogPrint(2, "USB HID Device %04X&%04X\n", d.vendor, d.product);
        hidb_set_nonblocking(dev, 1);
        link->device.store(dev);
        if (!worker_start(&link->reader, HidReadThread, link)) {
            // Without a reader no reply could ever arrive: give the device up.
            link->device.store(nullptr);
            hidb_close(dev);
            if (claims.release != nullptr)
                claims.release(claims.arg, link->host);
            return Status::kNotOpen;
        }
        return Status::kOk;
    }
    return Status::kNotOpen;
}

void CloseHidDev(HidLink *link)
{
    // The reader ends within one report wait (its end wakes this wait); then
    // the device closes.
    worker_stop(&link->reader, 1, 0);
    HidBackendDevice *dev = link->device.exchange(nullptr);
    if (dev)
        hidb_close(dev);
    const PortClaims &claims = link->host->claims;
    if (dev && claims.release != nullptr)
        claims.release(claims.arg, link->host);
    LogPrint(2, "Close HID port\n");
}

Status WriteHidPort(HidLink *link, const unsigned char *bytes, int count)
{
    HidBackendDevice *dev = link->device.load();
    if (!dev)
        return Status::kNotOpen;
    if (!bytes || count <= 0)
        return Status::kWriteError;

    unsigned char report[kReportSize + 1];
    std::memset(report, 0, sizeof report);
    const int entry = link->entry.load();
    const bool report_id = entry >= 0 && entry < kHidDevices && HidDeviceTable[entry].report_size == 65;
    const int off = report_id ? 1 : 0;
    const size_t length = report_id ? kReportSize + 1 : kReportSize;
    report[off] = 0x04;

    int sent = 0;
    for (;;) {
        int rest = count - sent;
        int n;
        if (rest <= kOutPayload) {
            std::memset(report + off + 2, 0, kOutPayload);
            n = rest;
            report[off + 63] = 0;
        } else {
            n = kOutPayload;
            report[off + 63] = 1;
        }
        report[off + 1] = static_cast<unsigned char>(n);
        std::memcpy(report + off + 2, bytes + sent, n);
        // A report that did not go out fails the whole write, so the
        // exchange reports it at once instead of waiting for a reply.
        if (hidb_write(dev, report, length) <= 0)
            return Status::kWriteError;
        sent += n;
        if (sent >= count)
            return Status::kOk;
    }
}

void hid_message_start(HidMessage *m)
{
    m->total = 0;
    m->room = kHidMessageRoom;
    m->empty_reads = 0;
}

HidReport hid_take_report(HidMessage *m, const unsigned char *report, int r)
{
    if (r == 0)
        return ++m->empty_reads < kEmptyReadsEnd ? HidReport::kMore : HidReport::kDeliver;
    if (r != kReportSize || report[1] > kInPayload)
        return HidReport::kDrop;
    int n = report[1];
    // The room left is never below one payload here: the message ended first.
    std::memcpy(m->bytes + m->total, report + 2, n);
    m->room -= n;
    m->total += n;
    m->empty_reads = 0;
    if (m->room < kInPayload || report[63] != 1)
        return HidReport::kDeliver;
    return HidReport::kMore;
}

int HidReadThread(void *hid_link)
{
    HidLink *link = static_cast<HidLink *>(hid_link);
    link_tag_enter(link->host->tag);
    link_tag_own(true);
    ReceiveRing *ring = &link->host->ring;
    HidBackendDevice *dev = link->device.load();
    bool marker_sent = false;
    HidMessage message;

    worker_enter(&link->reader);
    while (!worker_stop_asked(&link->reader)) {
        hid_message_start(&message);
        HidReport step = HidReport::kMore;
        while (step == HidReport::kMore) {
            unsigned char report[100];
            std::memset(report, 0, sizeof report);
            // Between messages one wait covers what the empty reads that end a
            // message would: the reader then wakes for a report, or after
            // that long to look for a stop, not every 15 ms.
            const bool between = message.total == 0 && message.empty_reads == 0;
            int r = hidb_read_timeout(dev, report, kReportSize, between ? kHidIdleWaitMs : kHidReadWaitMs);
            if (r == 0 && between) {
                message.empty_reads = kEmptyReadsEnd - 1; // that wait counts as all of them
                ring_idle(ring);
            }
            if (r < 0) {
                // The device is gone: tell the receive path once, then pause
                // between the failing reads until the link is closed.
                if (!marker_sent) {
                    PushReceived(ring, OfflineMarker, 4);
                    marker_sent = true;
                }
                worker_sleep(&link->reader, kHidErrorPauseMs);
                step = HidReport::kDrop;
                break;
            }
            step = hid_take_report(&message, report, r);
        }
        if (step == HidReport::kDeliver && message.total > 0)
            PushReceived(ring, message.bytes, message.total);
    }
    worker_exit(&link->reader);
    return 0;
}

namespace {

void *hid_link_create(Transport *host) { return new (std::nothrow) HidLink(host); }

void hid_link_destroy(void *self)
{
    HidLink *link = static_cast<HidLink *>(self);
    if (link->device.load() != nullptr)
        CloseHidDev(link);
    delete link;
}

Status hid_link_open(void *self, PortTarget, int, int *, char *name)
{
    return OpenHidDev(static_cast<HidLink *>(self), name);
}

void hid_link_close(void *self) { CloseHidDev(static_cast<HidLink *>(self)); }

Status hid_link_write(void *self, const unsigned char *bytes, int count)
{
    return WriteHidPort(static_cast<HidLink *>(self), bytes, count);
}

} // namespace

const LinkOps hid_link_ops = {kTransportHid, isHidDeviceExist, hid_link_create, hid_link_destroy,
                              hid_link_open, hid_link_close,   hid_link_write};
