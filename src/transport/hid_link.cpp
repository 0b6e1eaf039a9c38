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

#include "log/log.h"
#include "platform/platform.h"
#include "support/timers.h"
#include "support/timing.h"
#include "support/worker.h"
#include "transport/hid_backend.h"
#include "transport/receive_ring.h"
#include "transport/transport_ops.h"

const HidDevice HidDeviceTable[kHidDevices] = {
    {PLXM_HID_VENDOR0, PLXM_HID_PRODUCT0, 65},
    {0x0525, 0xA402, 64},
    {0x0525, 0xA4AC, 64},
};

namespace {

constexpr int kReportSize = 64;
constexpr int kOutPayload = 60;
constexpr int kInPayload = 56;

std::atomic<HidBackendDevice *> s_device{nullptr};
std::atomic<int> s_entry{-1};
Worker s_reader;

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

int OpenHidDev(char *name)
{
    ResetRing();
    if (s_device.load())
        CloseHidDev();
    s_entry.store(-1);

    HidBackendInfo info;
    for (int i = 0; i < kHidDevices; ++i) {
        const HidDevice &d = HidDeviceTable[i];
        if (hidb_enumerate(d.vendor, d.product, &info, 1) <= 0)
            continue;
        info.path[sizeof info.path - 1] = 0;
        // The path may carry the device's own serial text.
        char shown[sizeof info.path];
        LogTrace("HID path %s\n", log_printable(info.path, shown, sizeof shown));
        HidBackendDevice *dev = hidb_open_path(info.path);
        if (!dev) {
            // A scanner that is there but cannot be had: say which and why.
            char why[192];
            hidb_open_error(why, sizeof why);
            LogPrint(1, "HID device %s: %s\n", shown, why[0] ? why : "cannot be opened");
            continue;
        }

        s_entry.store(i);
        // "VVVV&PPPP" and its terminator.
        if (name)
            std::snprintf(name, 10, "%04X&%04X", d.vendor, d.product);
        LogPrint(2, "USB HID Device %04X&%04X\n", d.vendor, d.product);
        hidb_set_nonblocking(dev, 1);
        s_device.store(dev);
        if (!worker_start(&s_reader, HidReadThread, nullptr)) {
            // Without a reader no reply could ever arrive: give the device up.
            s_device.store(nullptr);
            hidb_close(dev);
            return -1;
        }
        return 1;
    }
    return -1;
}

void CloseHidDev()
{
    // The reader ends within one report wait (its end wakes this wait); then
    // the device closes.
    worker_stop(&s_reader, 1, 0);
    HidBackendDevice *dev = s_device.exchange(nullptr);
    if (dev)
        hidb_close(dev);
    LogPrint(2, "Close HID port\n");
}

int WriteHidPort(const unsigned char *bytes, int count)
{
    HidBackendDevice *dev = s_device.load();
    if (!dev)
        return -1;
    if (!bytes || count <= 0)
        return 0;

    unsigned char report[kReportSize + 1];
    std::memset(report, 0, sizeof report);
    const int entry = s_entry.load();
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
            return 0;
        sent += n;
        if (sent >= count)
            return sent;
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

int HidReadThread(void *)
{
    HidBackendDevice *dev = s_device.load();
    bool marker_sent = false;
    HidMessage message;

    worker_enter(&s_reader);
    while (!worker_stop_asked(&s_reader)) {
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
            if (r == 0 && between)
                message.empty_reads = kEmptyReadsEnd - 1; // that wait counts as all of them
            if (r < 0) {
                // The device is gone: tell the receive path once, then pause
                // between the failing reads until the link is closed.
                if (!marker_sent) {
                    PushReceived(OfflineMarker, 4);
                    marker_sent = true;
                }
                worker_sleep(&s_reader, kHidErrorPauseMs);
                step = HidReport::kDrop;
                break;
            }
            step = hid_take_report(&message, report, r);
        }
        if (step == HidReport::kDeliver && message.total > 0)
            PushReceived(message.bytes, message.total);
    }
    worker_exit(&s_reader);
    return 0;
}

namespace {

int hid_open(PortTarget, int, int *, char *name) { return OpenHidDev(name); }

} // namespace

const LinkOps hid_link_ops = {kTransportHid, isHidDeviceExist, hid_open, CloseHidDev, WriteHidPort};
