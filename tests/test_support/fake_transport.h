// A scripted transport for the protocol suites. Its table is made current
// with transport_set_current(): the write records every frame and answers it
// from a script. When the receive ring is built, the answers travel the
// product's road: a producer thread pushes them with PushReceived and the
// table reads through the ring's ReadDev and ReadDevRaw. Without the ring the
// table answers from its own buffer, so the suites still run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_record.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/exchange_lock.h"
#include "test_support/exchange_probe.h"
#include "test_support/log_capture.h"
#include "test_support/scratch.h"
#include "transport/receive_ring.h"
#include "transport/transport_ops.h"

namespace fake {

using Bytes = std::vector<unsigned char>;

// Write result meaning "every byte was taken".
constexpr int kWriteAll = INT_MIN;

// What the scanner does with one write.
struct Step {
    Bytes reply;                      // answered after the write (none when empty)
    int write_result = kWriteAll;     // what WriteDev reports
    bool offline_at_write = false;    // the link drops as the write happens
    bool offline_after_reply = false; // the link drops just after the reply came
    bool read_error = false;          // the next read fails (-3) with the link up
};

inline Step answer(Bytes reply)
{
    Step s;
    s.reply = std::move(reply);
    return s;
}
inline Step silent() { return Step{}; }

struct Write {
    Bytes bytes;
    int bulk_active; // bulk_active while the write ran
    int try_lock;    // bsp_try_lock() from another thread while the write ran
    int64_t at_ms;
};

struct Read {
    int count;
    int timeout_ms; // -1 for a raw read
    int64_t at_ms;
};

inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Delivery {
    Bytes bytes;
    bool marker = false;
    bool awaited = false; // the caller waits and frees it; else the producer does
    bool done = false;
};

struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Step> script;
    std::vector<Write> writes;
    std::vector<Read> reads;
    std::deque<Delivery *> queue;
    int in_flight = 0;
    bool stop = false;
    std::thread producer;
    bool ring = false;
    // Read time-outs longer than this are cut to it (0: as asked).
    std::atomic<int> clip_ms{0};
    // Without the ring: the bytes waiting and the offline flag.
    Bytes direct;
    bool direct_offline = false;
    bool offline_after_read = false;
    // Raw reads ask the ring only for the bytes sent (see fake_read_raw).
    std::atomic<bool> raw_exact{false};
    bool fail_next_read = false;
    TransportOps table{};
};

inline State &state()
{
    static State s;
    return s;
}

// True when the receive ring stores what is pushed (not a stand-in).
inline bool ring_works()
{
    ResetRing();
    const unsigned char probe[1] = {0x41};
    PushReceived(probe, 1);
    bool works = ring_unread() == 1;
    ResetRing();
    return works;
}

// The producer: the only thread that pushes into the ring, as the link's
// reader thread is in the product. Long replies go in 4096-byte blocks and
// never run more than the ring holds ahead of the reader.
inline void producer_loop()
{
    State &s = state();
    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        s.cv.wait(lk, [&] { return s.stop || !s.queue.empty(); });
        if (s.queue.empty())
            return;
        Delivery *d = s.queue.front();
        s.queue.pop_front();
        lk.unlock();
        if (d->marker) {
            PushReceived(OfflineMarker, 4);
        } else {
            size_t at = 0;
            while (at < d->bytes.size()) {
                size_t n = d->bytes.size() - at < 4096 ? d->bytes.size() - at : 4096;
                while (ring_unread() > kRingSize - 3 * 4096)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                PushReceived(d->bytes.data() + at, (int)n);
                at += n;
            }
        }
        lk.lock();
        s.in_flight--;
        if (d->awaited)
            d->done = true;
        else
            delete d;
        s.cv.notify_all();
    }
}

// Hands bytes (or the offline marker) to the producer; with wait, returns
// once they are in the ring. Lock held.
inline void deliver(std::unique_lock<std::mutex> &lk, Bytes bytes, bool marker, bool wait)
{
    State &s = state();
    Delivery *d = new Delivery{std::move(bytes), marker, wait, false};
    s.queue.push_back(d);
    s.in_flight++;
    s.cv.notify_all();
    if (!wait)
        return;
    s.cv.wait(lk, [&] { return d->done; });
    delete d;
}

// Waits until the producer has pushed everything handed to it.
inline void drain()
{
    State &s = state();
    std::unique_lock<std::mutex> lk(s.m);
    s.cv.wait(lk, [&] { return s.in_flight == 0; });
}

inline int probe_lock() { return test_support::exchange_free_elsewhere(); }

inline int fake_write(const unsigned char *bytes, int count)
{
    State &s = state();
    int seen = probe_lock();
    std::unique_lock<std::mutex> lk(s.m);
    Step step;
    if (!s.script.empty()) {
        step = s.script.front();
        s.script.pop_front();
    }
    s.writes.push_back(Write{Bytes(bytes, bytes + (count > 0 ? count : 0)), bulk_active.load(), seen, now_ms()});
    int result = step.write_result == kWriteAll ? count : step.write_result;
    if (step.read_error)
        s.fail_next_read = true;
    if (step.offline_after_reply)
        s.offline_after_read = true;
    if (s.ring) {
        if (step.offline_at_write)
            deliver(lk, Bytes(), true, true);
        if (!step.reply.empty())
            deliver(lk, step.reply, false, false);
    } else {
        if (step.offline_at_write)
            s.direct_offline = true;
        s.direct.insert(s.direct.end(), step.reply.begin(), step.reply.end());
    }
    return result;
}

inline int direct_take(unsigned char *buffer, int count)
{
    State &s = state();
    if (s.direct_offline)
        return -3;
    int n = (int)s.direct.size() < count ? (int)s.direct.size() : count;
    std::copy(s.direct.begin(), s.direct.begin() + n, buffer);
    s.direct.erase(s.direct.begin(), s.direct.begin() + n);
    return n;
}

// Start of a read: recorded; a scripted read failure or the bytes kept by
// the table itself (no ring) answer at once. Returns true when answered.
inline bool read_begin(int count, int timeout_ms, unsigned char *buffer, int *result)
{
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    s.reads.push_back(Read{count, timeout_ms, now_ms()});
    if (s.fail_next_read) {
        s.fail_next_read = false;
        *result = -3;
        return true;
    }
    if (!s.ring) {
        *result = direct_take(buffer, count);
        if (*result > 0 && s.offline_after_read) {
            s.offline_after_read = false;
            s.direct_offline = true;
        }
        return true;
    }
    return false;
}

// A read that took bytes, when the script drops the link right after it.
inline int read_end(int got)
{
    State &s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (got > 0 && s.offline_after_read) {
        s.offline_after_read = false;
        deliver(lk, Bytes(), true, true);
    }
    return got;
}

inline int fake_read(unsigned char *buffer, int count, int timeout_ms)
{
    State &s = state();
    int result;
    if (read_begin(count, timeout_ms, buffer, &result))
        return result;
    int clip = s.clip_ms;
    if (clip > 0 && timeout_ms > clip)
        timeout_ms = clip;
    return read_end(ReadDev(buffer, count, timeout_ms));
}

inline int fake_read_raw(unsigned char *buffer, int count)
{
    State &s = state();
    int result;
    if (read_begin(count, -1, buffer, &result))
        return result;
    int clip = s.clip_ms;
    if (clip > 0) {
        // The raw read waits seconds for its first byte; here only clip ms.
        int64_t end = now_ms() + clip;
        while (ring_unread() == 0 && !IsOffline() && now_ms() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ring_unread() == 0 && !IsOffline())
            return 0;
    }
    if (s.raw_exact) {
        // Asks the ring for just what was sent, so the read ends by count
        // instead of after its 0.6 s of quiet.
        drain();
        int unread = ring_unread();
        if (unread > 0 && unread < count)
            count = unread;
    }
    return read_end(ReadDevRaw(buffer, count));
}

inline int fake_offline()
{
    State &s = state();
    if (s.ring)
        return IsOffline();
    std::lock_guard<std::mutex> lk(s.m);
    return s.direct_offline ? 1 : 0;
}

inline int fake_open(int *, const char *, int, ReceiveCallback) { return 1; }
inline int fake_close() { return 1; }

inline void uninstall();

// Makes the scripted table current with an empty script and record; a table
// installed before is taken down first.
inline void install()
{
    State &s = state();
    uninstall();
    s.ring = ring_works();
    {
        std::lock_guard<std::mutex> lk(s.m);
        s.script.clear();
        s.writes.clear();
        s.reads.clear();
        s.direct.clear();
        s.direct_offline = false;
        s.offline_after_read = false;
        s.raw_exact = false;
        s.fail_next_read = false;
        s.clip_ms = 0;
        s.stop = false;
    }
    if (s.ring)
        s.producer = std::thread(producer_loop);
    s.table = TransportOps{fake_open,    fake_close,  fake_write, fake_read, fake_read_raw,
                           fake_offline, ExpectReply, nullptr,    nullptr,   nullptr};
    transport_set_current(&s.table);
    // As the open does: the receive path tries the ExchangeMutex.
    static const LinkGuard guard = {bsp_try_lock, bsp_unlock, bsp_bulk_active, exchange_mutex_exists};
    SetLinkGuard(&guard);
}

inline void uninstall()
{
    State &s = state();
    drain();
    {
        std::lock_guard<std::mutex> lk(s.m);
        s.stop = true;
        s.cv.notify_all();
    }
    if (s.producer.joinable())
        s.producer.join();
    transport_set_current(nullptr);
    ResetRing();
}

inline void script(std::initializer_list<Step> steps)
{
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    for (const Step &st : steps)
        s.script.push_back(st);
}

// The link drops now (before the next call).
inline void go_offline()
{
    State &s = state();
    std::unique_lock<std::mutex> lk(s.m);
    if (s.ring)
        deliver(lk, Bytes(), true, true);
    else
        s.direct_offline = true;
}

inline void set_clip(int ms) { state().clip_ms = ms; }
inline void set_raw_exact(bool on) { state().raw_exact = on; }

inline std::vector<Write> writes()
{
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return s.writes;
}

inline std::vector<Read> reads()
{
    State &s = state();
    std::lock_guard<std::mutex> lk(s.m);
    return s.reads;
}

inline std::vector<Bytes> frames()
{
    std::vector<Bytes> out;
    for (const Write &w : writes())
        out.push_back(w.bytes);
    return out;
}

inline bool uses_ring() { return state().ring; }

// The ExchangeMutex as BSPInit leaves it.
inline void create_exchange_mutex() { exchange_mutex_create(); }
inline void destroy_exchange_mutex() { exchange_mutex_destroy(); }

// Bytes from a list of values.
inline Bytes B(std::initializer_list<int> values)
{
    Bytes b;
    for (int v : values)
        b.push_back((unsigned char)v);
    return b;
}

inline Bytes bytes_of(const unsigned char *p, int n) { return Bytes(p, p + n); }

// The fixture of the protocol suites: the scripted table current, an
// ExchangeMutex as an open link has, the log captured, no-reply control off.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetConfig();
        install();
        create_exchange_mutex();
        no_reply_control = 0;
        ASSERT_TRUE(log.live());
    }
    void TearDown() override
    {
        uninstall();
        destroy_exchange_mutex();
        no_reply_control = 0;
        ResetConfig();
    }
    test_support::LogCapture log{4};
};

} // namespace fake
