// A scripted kind of link for the protocol and worker suites: a LinkOps
// table whose open always connects and whose write records every frame and
// answers it from a script. The answers travel the product's road: a
// producer thread (the link's reader, as in the product) pushes them into the
// transport's receive ring with PushReceived, and the exchanges read them
// through the ring's own reads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/session.h"
#include "test_support/log_capture.h"
#include "transport/transport.h"

namespace fake {

using Bytes = std::vector<unsigned char>;

// Write result meaning "every byte was taken".
constexpr int kWriteAll = INT_MIN;

// What the scanner does with one write.
struct Step {
    Bytes reply;                      // answered after the write (none when empty)
    int write_result = kWriteAll;     // bytes the write takes: kWriteAll, a short count, 0 (failed), -1 (no link)
    bool offline_at_write = false;    // the link drops as the write happens
    bool offline_after_reply = false; // the link drops just after the reply came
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

inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The state of one fake link (made by the kind's create for one Transport).
struct FakeLink {
    explicit FakeLink(Transport *t) : host(t)
    {
        producer = std::thread([this] { produce(); });
    }
    ~FakeLink()
    {
        {
            std::lock_guard<std::mutex> lk(m);
            stop = true;
        }
        cv.notify_all();
        producer.join();
    }

    struct Delivery {
        Bytes bytes;
        bool marker = false;
        bool awaited = false;
        bool done = false;
    };

    Transport *host;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Step> script;
    std::vector<Write> writes;
    std::deque<Delivery *> queue;
    int in_flight = 0;
    bool stop = false;
    bool open = false;
    int opens = 0;
    int closes = 0;
    std::thread producer;

    // The producer: the only thread that pushes into the ring. Long replies
    // go in 4096-byte blocks and never run more than the ring holds ahead of
    // the reader.
    void produce()
    {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            cv.wait(lk, [&] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            Delivery *d = queue.front();
            queue.pop_front();
            lk.unlock();
            if (d->marker) {
                PushReceived(&host->ring, OfflineMarker, 4);
            } else {
                size_t at = 0;
                while (at < d->bytes.size()) {
                    size_t n = d->bytes.size() - at < 4096 ? d->bytes.size() - at : 4096;
                    while (ring_unread(&host->ring) > kRingSize - 3 * 4096)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    PushReceived(&host->ring, d->bytes.data() + at, (int)n);
                    at += n;
                }
            }
            lk.lock();
            in_flight--;
            if (d->awaited)
                d->done = true;
            else
                delete d;
            cv.notify_all();
        }
    }

    // Hands bytes (or the offline marker) to the producer; with wait, returns
    // once they are in the ring. Lock held.
    void deliver(std::unique_lock<std::mutex> &lk, Bytes bytes, bool marker, bool wait)
    {
        Delivery *d = new Delivery{std::move(bytes), marker, wait, false};
        queue.push_back(d);
        in_flight++;
        cv.notify_all();
        if (!wait)
            return;
        cv.wait(lk, [&] { return d->done; });
        delete d;
    }

    // Waits until the producer has pushed everything handed to it.
    void drain()
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return in_flight == 0; });
    }
};

// bsp_try_lock() on a thread of its own (released again at once): 1 when
// that thread could take the link's mutex (or there is none), 0 when held.
inline int exchange_free_elsewhere(ExchangeLock *lock)
{
    int seen = -1;
    std::thread t([&] {
        seen = bsp_try_lock(lock);
        if (seen == 1)
            bsp_unlock(lock);
    });
    t.join();
    return seen;
}

inline int fake_present() { return 1; }

inline void *fake_create(Transport *host) { return new FakeLink(host); }

inline void fake_destroy(void *self) { delete static_cast<FakeLink *>(self); }

inline Status fake_open(void *self, PortTarget, int, int *, char *name)
{
    FakeLink *f = static_cast<FakeLink *>(self);
    std::lock_guard<std::mutex> lk(f->m);
    f->open = true;
    f->opens++;
    snprintf(name, 32, "fake");
    return Status::kOk;
}

inline void fake_close(void *self)
{
    FakeLink *f = static_cast<FakeLink *>(self);
    f->drain();
    std::lock_guard<std::mutex> lk(f->m);
    f->open = false;
    f->closes++;
}

inline Status fake_write(void *self, const unsigned char *bytes, int count)
{
    FakeLink *f = static_cast<FakeLink *>(self);
    int seen = exchange_free_elsewhere(&f->host->lock);
    std::unique_lock<std::mutex> lk(f->m);
    Step step;
    if (!f->script.empty()) {
        step = f->script.front();
        f->script.pop_front();
    }
    f->writes.push_back(
        Write{Bytes(bytes, bytes + (count > 0 ? count : 0)), bsp_bulk_active(&f->host->lock), seen, now_ms()});
    if (step.offline_at_write)
        f->deliver(lk, Bytes(), true, true);
    if (!step.reply.empty()) {
        if (step.offline_after_reply) {
            f->deliver(lk, step.reply, false, true);
            f->deliver(lk, Bytes(), true, true);
        } else {
            f->deliver(lk, step.reply, false, false);
        }
    }
    if (step.write_result == kWriteAll || step.write_result == count)
        return count > 0 && bytes != nullptr ? Status::kOk : Status::kWriteError;
    return step.write_result < 0 ? Status::kNotOpen : Status::kWriteError;
}

// The scripted kind of link (a serial kind, so that the transport's dispatch
// treats it as one).
inline const LinkOps *fake_link_ops()
{
    static const LinkOps ops = {kTransportSerial, fake_present, fake_create, fake_destroy,
                                fake_open,        fake_close,   fake_write};
    return &ops;
}

inline LinkKinds fake_kinds() { return LinkKinds{{fake_link_ops(), nullptr}, 1}; }

// A transport over the fake link, connected as an open leaves it (its
// ExchangeMutex created), and the fake's script and records.
class FakeTransport {
public:
    explicit FakeTransport(const LinkTag *tag = nullptr) : transport_(fake_kinds(), tag, PortClaims{})
    {
        int port = 5;
        OpenDev(&transport_, &port, nullptr, 115200, FrameSink{});
        exchange_mutex_create(&transport_.lock);
    }
    ~FakeTransport()
    {
        link()->drain();
        exchange_mutex_destroy(&transport_.lock);
        CloseDev(&transport_);
    }
    FakeTransport(const FakeTransport &) = delete;
    FakeTransport &operator=(const FakeTransport &) = delete;

    Transport *transport() { return &transport_; }
    ReceiveRing *ring() { return &transport_.ring; }
    FakeLink *link() { return static_cast<FakeLink *>(transport_state(&transport_, kTransportSerial)); }

    void script(std::initializer_list<Step> steps)
    {
        std::lock_guard<std::mutex> lk(link()->m);
        for (const Step &st : steps)
            link()->script.push_back(st);
    }
    // The link drops now (before the next call).
    void go_offline()
    {
        std::unique_lock<std::mutex> lk(link()->m);
        link()->deliver(lk, Bytes(), true, true);
    }
    // Bytes the scanner sends unasked; with wait, once they are in the ring.
    void send(Bytes bytes, bool wait = true)
    {
        std::unique_lock<std::mutex> lk(link()->m);
        link()->deliver(lk, std::move(bytes), false, wait);
    }
    void drain() { link()->drain(); }
    // Every first-byte wait of the reads is cut to ms (0: as asked).
    void cap_waits(int ms) { transport_.ring.wait_cap_ms.store(ms); }

    std::vector<Write> writes()
    {
        std::lock_guard<std::mutex> lk(link()->m);
        return link()->writes;
    }
    std::vector<Bytes> frames()
    {
        std::vector<Bytes> out;
        for (const Write &w : writes())
            out.push_back(w.bytes);
        return out;
    }
    // The reads asked so far: (count, first-byte time-out; -1 for a long reply).
    std::vector<std::pair<int, int>> reads()
    {
        int counts[kKeptReads], timeouts[kKeptReads];
        int n = ring_reads(ring(), counts, timeouts, kKeptReads);
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < n && i < kKeptReads; ++i)
            out.emplace_back(counts[i], timeouts[i]);
        return out;
    }

private:
    Transport transport_;
};

// Bytes from a list of values.
inline Bytes B(std::initializer_list<int> values)
{
    Bytes b;
    for (int v : values)
        b.push_back((unsigned char)v);
    return b;
}

inline Bytes bytes_of(const unsigned char *p, int n) { return Bytes(p, p + n); }

// The fixture of the protocol suites: a session over a fake transport, the
// log captured.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log.live()); }
    void TearDown() override { fake.drain(); }

    test_support::LogCapture log{4};
    FakeTransport fake;
    BspSession bsp{fake.transport()};
};

} // namespace fake
