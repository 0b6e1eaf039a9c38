// The request/reply exchange and the typed exchanges over a scripted link:
// wire bytes, reply checks, the ExchangeMutex, every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "protocol/exchange.h"
#include "support/timers.h"
#include "test_support/fake_link.h"
#include "test_support/status_print.h"

using fake::B;
using fake::Bytes;
using fake::Step;

namespace {

using Exchange = fake::ProtocolTest;

using fake::bytes_of;
using fake::exchange_free_elsewhere;

// A fresh link and session, for the cases of a table.
struct Fresh {
    fake::FakeTransport fake;
    BspSession bsp{fake.transport()};
    ExchangeLock *lock() { return &fake.transport()->lock; }
};

TEST_F(Exchange, RequestAndReplyTravelWithTheMutexHeld)
{
    fake.script({fake::answer(B({0x24, 0x01, 0x02, 0x03}))});
    const unsigned char req[3] = {0x23, 0x01, 0x02};
    unsigned char buf[16] = {0};
    int len = -1;
    ASSERT_EQ(Status::kOk, write_and_reply(&bsp, req, 3, buf, 16, &len));
    EXPECT_EQ(4, len);
    EXPECT_EQ(B({0x24, 0x01, 0x02, 0x03}), bytes_of(buf, 4));

    auto w = fake.writes();
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(B({0x23, 0x01, 0x02}), w[0].bytes);
    EXPECT_EQ(0, w[0].try_lock) << "the ExchangeMutex is held during the write";
    EXPECT_EQ(0, w[0].bulk_active);
    auto r = fake.reads();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(16, r[0].first);
    EXPECT_EQ(6000, r[0].second);
    EXPECT_EQ(1, exchange_free_elsewhere(&fake.transport()->lock)) << "released afterwards";

    EXPECT_TRUE(log.has("w and r(16)\n"));
    EXPECT_TRUE(log.has(">>> 23 01 02 \n"));
    EXPECT_TRUE(log.has("<<<(4) 24 01 02 03 \n"));
    EXPECT_TRUE(log.has("write_and_reply 1\n"));
}

TEST_F(Exchange, WithoutTheMutexTheExchangeStillRuns)
{
    exchange_mutex_destroy(&fake.transport()->lock);
    fake.script({fake::answer(B({0x41}))});
    const unsigned char req[1] = {0x40};
    unsigned char buf[4];
    int len = 0;
    EXPECT_EQ(Status::kOk, write_and_reply(&bsp, req, 1, buf, 4, &len));
    EXPECT_EQ(1, len);
    EXPECT_EQ(1, fake.writes()[0].try_lock);
}

TEST_F(Exchange, SendOnlyForms)
{
    const unsigned char req[2] = {0x32, 0x75};
    unsigned char buf[8];
    int len = 77;
    // Capacity 0: written, nothing read, not tested again. The request
    // restarts the receive path's stopwatch of the link.
    sleep_ms(150);
    fake.script({fake::silent()});
    EXPECT_EQ(Status::kOk, write_and_reply(&bsp, req, 2, buf, 0, &len));
    EXPECT_LT(clock_slot_ms(&fake.transport()->clocks, kSlotLastBlock), 100);
    // A buffer without a length pointer: written, not read.
    fake.script({fake::silent()});
    EXPECT_EQ(Status::kOk, write_and_reply(&bsp, req, 2, buf, 8, nullptr));
    EXPECT_EQ(Status::kOk, write_and_reply(&bsp, req, 2, nullptr, 8, &len));
    EXPECT_EQ(3u, fake.writes().size());
    EXPECT_TRUE(fake.reads().empty());
    EXPECT_EQ(77, len);
    // ...but a link that dropped meanwhile is reported.
    Step drop;
    drop.offline_at_write = true;
    fake.script({drop});
    EXPECT_EQ(Status::kIoFailed, write_and_reply(&bsp, req, 2, buf, 8, nullptr));
    // With capacity 0 the link is not tested after the write.
    Fresh f;
    f.fake.script({drop});
    EXPECT_EQ(Status::kOk, write_and_reply(&f.bsp, req, 2, buf, 0, nullptr));
}

// A read that fails while the link is up cannot happen (a read fails only
// when the link is offline, and then the loss is what the exchange reports).
TEST_F(Exchange, FailureTable)
{
    struct Case {
        const char *name;
        Step step;
        bool offline_before;
        bool busy;
        Status result;
        const char *line;
        size_t writes;
        size_t reads;
    };
    Step write_zero, write_neg, drop_during_read, drop_at_write, no_reply;
    write_zero.write_result = 0;
    write_neg.write_result = -1;
    drop_during_read.reply = B({0x24, 0x01, 0x02, 0x03});
    drop_during_read.offline_after_reply = true;
    drop_at_write.offline_at_write = true;
    const Case cases[] = {
        {"write of 0 bytes", write_zero, false, false, Status::kWriteError, "write_and_replay PLXM_WRITE_ERROR\n", 1,
         0},
        {"write error", write_neg, false, false, Status::kWriteError, "write_and_replay PLXM_WRITE_ERROR\n", 1, 0},
        {"offline before", Step{}, true, false, Status::kIoFailed, "[ERR] write reply IO_FAILED\n", 0, 0},
        {"offline during the read", drop_during_read, false, false, Status::kIoFailed, "[ERR] write reply IO_FAILED\n",
         1, 1},
        {"offline at the write", drop_at_write, false, false, Status::kIoFailed, "[ERR] write reply IO_FAILED\n", 1, 1},
        {"no reply", no_reply, false, false, Status::kTimeout, "write_and_reply -2\n", 1, 1},
        {"mutex not obtained", Step{}, false, true, Status::kBusy, "write_and_replay BUSY\n ", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.cap_waits(30); // "no reply" without the full six seconds
        if (c.offline_before)
            f.fake.go_offline();
        if (c.busy) {
            // A created flag without a usable mutex: the lock fails.
            exchange_mutex_create_unusable(f.lock());
        }
        f.fake.script({c.step});
        size_t at = log.mark();
        const unsigned char req[3] = {0x23, 0x01, 0x02};
        unsigned char buf[16];
        int len = 77;
        EXPECT_EQ(c.result, write_and_reply(&f.bsp, req, 3, buf, 16, &len));
        EXPECT_EQ(77, len) << "the length is written only on success";
        EXPECT_EQ(c.writes, f.fake.writes().size());
        EXPECT_EQ(c.reads, f.fake.reads().size());
        if (c.busy) {
            exchange_mutex_destroy(f.lock());
            exchange_mutex_create(f.lock());
        }
        EXPECT_EQ(1, exchange_free_elsewhere(f.lock())) << "the mutex is free again";
        EXPECT_TRUE(log.has_since(at, c.line));
    }
    EXPECT_TRUE(log.has("write_and_reply -8\n"));
}

TEST_F(Exchange, NoLinkOpenIsAWriteError)
{
    Transport closed(fake::fake_kinds(), nullptr, PortClaims{});
    BspSession session(&closed);
    const unsigned char req[1] = {0x23};
    unsigned char buf[4];
    int len = 0;
    EXPECT_EQ(Status::kWriteError, write_and_reply(&session, req, 1, buf, 4, &len));
}

// The one real wait of this suite: the reply time-out, end to end through the ring.
TEST_F(Exchange, NoReplyWithinSixSeconds)
{
    const unsigned char req[3] = {0x23, 0x01, 0x02};
    unsigned char buf[16];
    int len = 0;
    int64_t t0 = fake::now_ms();
    EXPECT_EQ(Status::kTimeout, write_and_reply(&bsp, req, 3, buf, 16, &len));
    int64_t took = fake::now_ms() - t0;
    EXPECT_GE(took, 5900);
    EXPECT_LT(took, 7000);
}

// ---- Typed exchanges ----

typedef Status (*Typed)(BspSession *, const unsigned char *, int, unsigned char *, int, int *);

// One row for each typed exchange: the kind byte put in front of the body, the kind byte its reply
// must carry, and the capacity it passes to the read.
struct Kind {
    const char *name;
    Typed fn;
    unsigned char request, reply;
    int read_capacity;
};
// The setup write asks for at most 5 bytes, while the two reads ask for 4096, so a long answer is
// possible only for those two.
const Kind kKinds[] = {
    {"setup read", BSPSetupRead, '#', '$', 4096},
    {"setup write", BSPSetupWrite, '!', 0x22, 5},
    {"status read", BSPStatusRead, 'C', 'D', 4096},
};

TEST_F(Exchange, TypedFramesReadsAndCopies)
{
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        Fresh f;
        f.fake.script({fake::answer(B({k.reply, 0x02, 0x41, 0x07}))});
        const unsigned char body[3] = {0x02, 0x41, 0x07};
        unsigned char out[8] = {0};
        int len = -1;
        ASSERT_EQ(Status::kOk, k.fn(&f.bsp, body, 3, out, 8, &len));
        EXPECT_EQ(B({k.request, 0x02, 0x41, 0x07}), f.fake.frames().at(0));
        EXPECT_EQ(k.read_capacity, f.fake.reads().at(0).first);
        EXPECT_EQ(3, len);
        EXPECT_EQ(B({0x02, 0x41, 0x07}), bytes_of(out, 3)) << "the reply less its kind byte";
        EXPECT_EQ(k.reply, f.bsp.reply[0]) << "the reply lands in the session's reply buffer";
    }
}

TEST_F(Exchange, OutputCapacityLimitsTheCopy)
{
    // Capacity 2 with a 9-byte reply: reply bytes 1 and 2.
    fake.script({fake::answer(B({'$', 0x01, 0xC1, 0x00, 0x04, 'a', 'b', 'c', 'd'}))});
    const unsigned char body[2] = {0x01, 0xC1};
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int len = -1;
    ASSERT_EQ(Status::kOk, BSPSetupRead(&bsp, body, 2, out, 2, &len));
    EXPECT_EQ(2, len);
    EXPECT_EQ(B({0x01, 0xC1, 0xEE, 0xEE}), bytes_of(out, 4));

    // Capacity 0 or no output: the reply is still judged, nothing copied.
    struct Case {
        Bytes reply;
        unsigned char *out;
        int capacity;
        Status result;
    } cases[] = {
        {B({'$', 0x01, 0xC1, 0x05}), out, 0, Status::kOk},
        {B({'$', 0x01, 0xC1, 0x05}), nullptr, 4, Status::kOk},
        {B({'#', 0x01, 0xC1, 0x05}), out, 0, Status::kIllegalReply},
        {B({'#', 0x01, 0xC1, 0x05}), nullptr, 4, Status::kIllegalReply},
    };
    for (const Case &c : cases) {
        Fresh f;
        f.fake.script({fake::answer(c.reply)});
        len = -1;
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.result, BSPSetupRead(&f.bsp, body, 2, c.out, c.capacity, &len));
        EXPECT_EQ(-1, len);
        EXPECT_EQ(B({0xEE, 0xEE, 0xEE, 0xEE}), bytes_of(out, 4));
    }
}

TEST_F(Exchange, IllegalReplies)
{
    struct Case {
        const char *name;
        Typed fn;
        Bytes body;
        Bytes reply;
        const char *line;
        const char *dump;
    } cases[] = {
        {"setup read, 3 bytes", BSPSetupRead, B({0x02, 0xC2}), B({'$', 0x02, 0xC2}),
         "BSPSetupRead ILLEGAL REPLY read_len 3\n", "24 02 C2 \n"},
        {"setup write, 3 bytes", BSPSetupWrite, B({'b', 'A', 1}), B({0x22, 'b', 'A'}),
         "BSPSetupWrite ILLEGAL REPLY read_len 3\n", "22 62 41 \n"},
        {"setup read, wrong kind", BSPSetupRead, B({0x02, 0xC2}), B({'D', 0x02, 0xC2, 0x00}),
         "BSPSetupRead ILLEGAL REPLY read_len 4\n", "44 02 C2 00 \n"},
        {"setup read, wrong group", BSPSetupRead, B({0x02, 0xC2}), B({'$', 0x03, 0xC2, 0x00}),
         "BSPSetupRead ILLEGAL REPLY read_len 4\n", "24 03 C2 00 \n"},
        {"setup write, wrong item", BSPSetupWrite, B({'b', 'A', 1}), B({0x22, 'b', 'B', 0, 0}),
         "BSPSetupWrite ILLEGAL REPLY read_len 5\n", "22 62 42 00 00 \n"},
        {"setup write, setup-read kind", BSPSetupWrite, B({'b', 'A', 1}), B({'$', 'b', 'A', 0, 0}),
         "BSPSetupWrite ILLEGAL REPLY read_len 5\n", "24 62 41 00 00 \n"},
        {"status, class 3 length 10 with 12 bytes", BSPStatusRead, B({0x02, 0xC2}),
         B({'D', 0x02, 0xC2, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7}), "BSPStatusRead REPLY not bsp format\n",
         "44 02 C2 00 0A 01 02 03 04 05 06 07 \n"},
        {"status, class 2 with 4 bytes", BSPStatusRead, B({0x02, 0x81}), B({'D', 0x02, 0x81, 0x01}),
         "BSPStatusRead REPLY not bsp format\n", "44 02 81 01 \n"},
        {"status, 3 bytes", BSPStatusRead, B({0x02, 0xC2}), B({'D', 0x02, 0xC2}),
         "BSPStatusRead REPLY not bsp format\n", "44 02 C2 \n"},
        {"status, right length, wrong kind", BSPStatusRead, B({0x02, 0x41}), B({'$', 0x02, 0x41, 0x01}),
         "BSPStatusRead ILLEGAL REPLY read_len 4\n", "24 02 41 01 \n"},
        {"status, right length, wrong echo", BSPStatusRead, B({0x02, 0x41}), B({'D', 0x04, 0x41, 0x01}),
         "BSPStatusRead ILLEGAL REPLY read_len 4\n", "44 04 41 01 \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(c.reply)});
        size_t at = log.mark();
        unsigned char out[8] = {0xEE};
        int len = -1;
        EXPECT_EQ(Status::kIllegalReply, c.fn(&f.bsp, c.body.data(), (int)c.body.size(), out, 8, &len));
        EXPECT_EQ(-1, len);
        EXPECT_EQ(0xEE, out[0]);
        EXPECT_TRUE(log.has_since(at, std::string("[ERR] ") + c.line));
        EXPECT_NE(std::string::npos, log.text().find(std::string(c.line) + c.dump, at));
    }
}

// A typed reply is judged on its own bytes: its kind and echo begin it and its
// width class or length ends it; what lies behind it stays in the ring.
TEST_F(Exchange, BytesBehindATypedReplyAreNotPartOfIt)
{
    struct Case {
        const char *name;
        Typed fn;
        Bytes body, reply;
        int got;
        size_t left;
    } cases[] = {
        {"status, class 1 with 5 bytes", BSPStatusRead, B({0x02, 0x41}), B({'D', 0x02, 0x41, 0x01, 0x02}), 3, 1},
        {"status, class 3 with 3 more", BSPStatusRead, B({0x02, 0xC2}), B({'D', 0x02, 0xC2, 0, 1, 'x', 7, 8, 9}), 5, 3},
        {"setup read, class 2 with 2 more", BSPSetupRead, B({0x01, 0x81}), B({'$', 0x01, 0x81, 0x12, 0x34, 'A', 'B'}),
         4, 2},
        {"setup write with 1 more", BSPSetupWrite, B({'b', 'A', 1}), B({0x22, 'b', 'A', 0, 0, 'Z'}), 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(c.reply)});
        unsigned char out[16] = {0};
        int len = -1;
        EXPECT_EQ(Status::kOk, c.fn(&f.bsp, c.body.data(), (int)c.body.size(), out, sizeof out, &len));
        EXPECT_EQ(c.got, len);
        EXPECT_TRUE(std::equal(out, out + c.got, c.reply.begin() + 1));
        EXPECT_EQ(c.left, size_t(ring_unread(f.fake.ring())));
    }
}

TEST_F(Exchange, StatusLengthRuleAccepts)
{
    struct Case {
        Bytes body, reply;
    } cases[] = {
        {B({0x02, 0xC2}), B({'D', 0x02, 0xC2, 0x00, 0x03, 'a', 'b', 'c'})},
        {B({0x02, 0xC2}), B({'D', 0x02, 0xC2, 0x00, 0x00})},
        {B({0x02, 0x81}), B({'D', 0x02, 0x81, 0x12, 0x34})},
        {B({0x02, 0x01}), B({'D', 0x02, 0x01, 0x07})},
        {B({0x02, 0x41}), B({'D', 0x02, 0x41, 0x07})},
    };
    for (const Case &c : cases) {
        fake.script({fake::answer(c.reply)});
        unsigned char out[16];
        int len = -1;
        EXPECT_EQ(Status::kOk, BSPStatusRead(&bsp, c.body.data(), 2, out, 16, &len));
        EXPECT_EQ((int)c.reply.size() - 1, len);
        fake.drain();
    }
}

TEST_F(Exchange, ExchangeFailuresPassThroughTypedExchanges)
{
    Step fail;
    fail.write_result = 0;
    fake.script({fail});
    const unsigned char body[2] = {0x02, 0xC2};
    unsigned char out[8];
    int len = -1;
    EXPECT_EQ(Status::kWriteError, BSPStatusRead(&bsp, body, 2, out, 8, &len));
    fake.go_offline();
    EXPECT_EQ(Status::kIoFailed, BSPSetupRead(&bsp, body, 2, out, 8, &len));
    EXPECT_EQ(-1, len);
}

TEST_F(Exchange, BodiesRefusedBeforeAnyTraffic)
{
    unsigned char body[110];
    memset(body, 0x01, sizeof body);
    unsigned char out[8];
    int len = -1;
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Status::kInvalid, k.fn(&bsp, body, 1, out, 8, &len)) << "no room for group and item";
        EXPECT_EQ(Status::kInvalid, k.fn(&bsp, body, 0, out, 8, &len));
        EXPECT_EQ(Status::kInvalid, k.fn(&bsp, body, -3, out, 8, &len));
        EXPECT_EQ(Status::kInvalid, k.fn(&bsp, body, 105, out, 8, &len)) << "beyond the frame";
        EXPECT_EQ(Status::kInvalid, k.fn(&bsp, body, 2, out, -1, &len));
        EXPECT_EQ(Status::kNullPointer, k.fn(&bsp, nullptr, 2, out, 8, &len));
    }
    EXPECT_TRUE(fake.writes().empty());
    EXPECT_EQ(-1, len);

    // The largest body goes out whole behind its kind byte.
    body[0] = 0x01;
    body[1] = 0xC1;
    fake.script({fake::answer(B({'$', 0x01, 0xC1, 0x00}))});
    EXPECT_EQ(Status::kOk, BSPSetupRead(&bsp, body, 104, out, 8, &len));
    Bytes frame = fake.frames().at(0);
    ASSERT_EQ(105u, frame.size());
    EXPECT_EQ('#', frame[0]);
    EXPECT_EQ(Bytes(body, body + 104), Bytes(frame.begin() + 1, frame.end()));
}

} // namespace
