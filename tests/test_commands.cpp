// Control commands, raw frames, the user-store checksum and the parameter
// routines over a scripted link: frames on the wire, replies judged.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "test_support/fake_link.h"
#include "test_support/status_print.h"

using fake::B;
using fake::Bytes;
using fake::Step;

namespace {

using Commands = fake::ProtocolTest;

using fake::bytes_of;

// A fresh link and session, for the cases of a table.
struct Fresh {
    fake::FakeTransport fake;
    BspSession bsp{fake.transport()};
};

TEST(Crc16, CatalogueValues)
{
    // "123456789" is the customary check input for CRCs. Another polynomial, start value or bit
    // order would give a different result than 0xFEE8. Length 0 gives the start value 0 and
    // accepts a null pointer.
    const unsigned char digits[] = "123456789";
    const unsigned char abc[] = "abc";
    EXPECT_EQ(0xFEE8, bsp_crc16(digits, 9));
    EXPECT_EQ(0xCADB, bsp_crc16(abc, 3));
    EXPECT_EQ(0x0000, bsp_crc16(abc, 0));
    EXPECT_EQ(0x0000, bsp_crc16(nullptr, 0));
    // Only the low 16 bits are ever set.
    unsigned char ff[64];
    memset(ff, 0xFF, sizeof ff);
    EXPECT_EQ(0, bsp_crc16(ff, 64) & ~0xFFFF);
}

// ---- Control commands ----

TEST_F(Commands, ControlCommandReplyRules)
{
    struct Case {
        const char *name;
        Bytes body;
        int no_reply;
        int capacity;
        Bytes reply;
        int read_count; // 0: nothing read
        int length;     // after the call (-1 untouched)
        Bytes copied;
    } cases[] = {
        {"start scanning", B({'u', 0x01}), 0, 4, B({}), 0, 0, B({})},
        {"'u' 3", B({'u', 0x03}), 0, 4, B({}), 0, 0, B({})},
        {"'u' 4", B({'u', 0x04}), 0, 4, B({}), 0, 0, B({})},
        {"stop scanning", B({'u', 0x02}), 0, 4, B({'3', 'u', 0x02, 0x00, 0x00}), 5, 4, B({'u', 0x02, 0x00, 0x00})},
        {"stop scanning, no-reply control", B({'u', 0x02}), 1, 4, B({}), 0, 0, B({})},
        {"any command, no-reply control", B({'x', 0x07, 0x01}), 1, 4, B({}), 0, 0, B({})},
        {"capacity 3", B({'x', 0x07}), 0, 3, B({'3', 'a', 'b', 'c'}), 4, 3, B({'a', 'b', 'c'})},
        {"one-byte reply", B({'x', 0x07}), 0, 3, B({'3'}), 4, 0, B({})},
        {"reply never judged", B({'x', 0x07}), 0, 8, B({'Z', 'q'}), 9, 1, B({'q'})},
        {"capacity 0 reads the whole buffer", B({'x', 0x07}), 0, 0, B({'3', 'a'}), 4096, -1, B({})},
        {"a large capacity reads no more than the buffer", B({'x', 0x07}), 0, 5000, B({'3', 'a'}), 4096, 1, B({'a'})},
        {"the largest capacity", B({'x', 0x07}), 0, INT_MAX, B({'3', 'a'}), 4096, 1, B({'a'})},
        {"one body byte", B({'u'}), 0, 4, B({'3', 'k'}), 5, 1, B({'k'})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        set_no_reply_control(&f.bsp, c.no_reply);
        if (!c.reply.empty())
            f.fake.script({fake::answer(c.reply)});
        static unsigned char out[8192];
        memset(out, 0xEE, sizeof out);
        int len = -1;
        int64_t t0 = fake::now_ms();
        EXPECT_EQ(Status::kOk, BSPControlCmd(&f.bsp, c.body.data(), (int)c.body.size(), out, c.capacity, &len));
        Bytes frame = B({'2'});
        frame.insert(frame.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(std::vector<Bytes>{frame}, f.fake.frames());
        auto r = f.fake.reads();
        if (c.read_count == 0) {
            EXPECT_TRUE(r.empty());
            EXPECT_LT(fake::now_ms() - t0, 100) << "returns right after the write";
        } else {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(c.read_count, r[0].first);
            EXPECT_EQ(6000, r[0].second);
        }
        EXPECT_EQ(c.length, len);
        EXPECT_EQ(c.copied, bytes_of(out, (int)c.copied.size()));
        EXPECT_EQ(0xEE, out[c.copied.size()]) << "nothing copied beyond";
    }
}

// No-reply control belongs to one link: another link's control commands
// still wait for their replies.
TEST_F(Commands, NoReplyControlIsTheLinksOwn)
{
    Fresh other;
    set_no_reply_control(&bsp, 1);
    other.fake.script({fake::answer(B({'3', 'u', 0x02, 0x00, 0x00}))});
    const unsigned char stop[2] = {'u', 0x02};
    unsigned char out[8];
    int len = -1;
    EXPECT_EQ(Status::kOk, BSPControlCmd(&bsp, stop, 2, out, 4, &len));
    EXPECT_EQ(0, len);
    EXPECT_TRUE(fake.reads().empty());
    EXPECT_EQ(Status::kOk, BSPControlCmd(&other.bsp, stop, 2, out, 4, &len));
    EXPECT_EQ(4, len);
    EXPECT_EQ(1u, other.fake.reads().size());
}

TEST_F(Commands, ControlCommandFailuresAndRefusals)
{
    unsigned char body[110];
    memset(body, 'x', sizeof body);
    unsigned char out[8];
    int len = -1;
    EXPECT_EQ(Status::kInvalid, BSPControlCmd(&bsp, body, 105, out, 4, &len));
    EXPECT_EQ(Status::kInvalid, BSPControlCmd(&bsp, body, -1, out, 4, &len));
    EXPECT_EQ(Status::kInvalid, BSPControlCmd(&bsp, body, 2, out, -1, &len));
    EXPECT_EQ(Status::kNullPointer, BSPControlCmd(&bsp, nullptr, 2, out, 4, &len));
    EXPECT_TRUE(fake.writes().empty());

    // The largest body goes out whole.
    fake.script({fake::answer(B({'3'}))});
    EXPECT_EQ(Status::kOk, BSPControlCmd(&bsp, body, 104, out, 4, &len));
    EXPECT_EQ(105u, fake.frames().at(0).size());

    // Results of the exchange pass through; the length stays.
    Fresh f;
    f.fake.cap_waits(30);
    len = -1;
    const unsigned char stop[2] = {'u', 0x02};
    EXPECT_EQ(Status::kTimeout, BSPControlCmd(&f.bsp, stop, 2, out, 4, &len));
    f.fake.go_offline();
    EXPECT_EQ(Status::kIoFailed, BSPControlCmd(&f.bsp, stop, 2, out, 4, &len));
    const unsigned char start[2] = {'u', 0x01};
    EXPECT_EQ(Status::kIoFailed, BSPControlCmd(&f.bsp, start, 2, out, 4, &len));
    EXPECT_EQ(-1, len);
}

// The one real wait of this suite: stop scanning with nobody answering.
TEST_F(Commands, StopScanWaitsForItsReply)
{
    const unsigned char stop[2] = {'u', 0x02};
    unsigned char out[4];
    int64_t t0 = fake::now_ms();
    EXPECT_EQ(Status::kTimeout, BSPControlCmd(&bsp, stop, 2, out, 4, nullptr));
    EXPECT_GE(fake::now_ms() - t0, 5900);
}

// ---- Raw frames ----

TEST_F(Commands, RawExchange)
{
    memset(bsp.reply, 0xAB, 16);
    const unsigned char frame[3] = {'U', 'R', 0x01};
    fake.script({fake::answer(B({'V', 'R', 0x01, 0x00, 0x00, 0x00, 0x00}))});
    unsigned char buf[4103];
    int len = -1;
    ASSERT_EQ(Status::kOk, BSPRawExchange(&bsp, frame, 3, 1, buf, 4103, &len));
    EXPECT_EQ(B({'U', 'R', 0x01}), fake.frames().at(0)) << "no kind byte added";
    EXPECT_EQ(4103, fake.reads().at(0).first);
    EXPECT_EQ(7, len);
    EXPECT_EQ(B({'V', 'R', 0x01, 0x00, 0x00, 0x00, 0x00}), bytes_of(buf, 7));
    EXPECT_EQ(0xAB, bsp.reply[0]) << "the reply lands in the caller's buffer only";

    // Without want: written, nothing read.
    {
        Fresh f;
        EXPECT_EQ(Status::kOk, BSPRawExchange(&f.bsp, frame, 3, 0, nullptr, 0, nullptr));
        EXPECT_EQ(1u, f.fake.writes().size());
        EXPECT_TRUE(f.fake.reads().empty());
    }

    // want needs a buffer, a length and room.
    Fresh f;
    EXPECT_EQ(Status::kNullPointer, BSPRawExchange(&f.bsp, frame, 3, 1, nullptr, 10, &len));
    EXPECT_EQ(Status::kNullPointer, BSPRawExchange(&f.bsp, frame, 3, 1, buf, 10, nullptr));
    EXPECT_EQ(Status::kNullPointer, BSPRawExchange(&f.bsp, frame, 3, 1, buf, 0, &len));
    EXPECT_EQ(Status::kNullPointer, BSPRawExchange(&f.bsp, nullptr, 3, 1, buf, 10, &len));
    EXPECT_EQ(Status::kInvalid, BSPRawExchange(&f.bsp, frame, 0, 1, buf, 10, &len));
    EXPECT_TRUE(f.fake.writes().empty());

    // A failed exchange leaves the length at 0.
    f.fake.cap_waits(30);
    len = 55;
    EXPECT_EQ(Status::kTimeout, BSPRawExchange(&f.bsp, frame, 3, 1, buf, 10, &len));
    EXPECT_EQ(0, len);
}

// ---- Parameter writes ----

TEST_F(Commands, ParameterWriteFrames)
{
    unsigned char text100[100];
    memset(text100, 'T', sizeof text100);
    struct Case {
        const char *name;
        unsigned char group, item;
        Bytes value;
        Bytes frame; // empty: the frame is '!' group item, 0x00 0x64, then 100 'T'
    } cases[] = {
        {"class 1", 0x10, 0x41, B({0x07}), B({'!', 0x10, 0x41, 0x07})},
        {"class 2", 0x10, 0x81, B({0x12, 0x34}), B({'!', 0x10, 0x81, 0x12, 0x34})},
        {"class 3 text", 0x10, 0xC5, B({'a', 'b', 'c'}), B({'!', 0x10, 0xC5, 0x00, 0x03, 'a', 'b', 'c'})},
        {"class 0 as a text", 0x10, 0x05, B({'a', 'b'}), B({'!', 0x10, 0x05, 0x00, 0x02, 'a', 'b'})},
        {"one zero byte is the empty text", 0x10, 0xC5, B({0x00}), B({'!', 0x10, 0xC5, 0x00, 0x00})},
        {"one zero byte, class 1, as it is", 0x10, 0x41, B({0x00}), B({'!', 0x10, 0x41, 0x00})},
        {"100-byte text", 0x10, 0xC5, Bytes(text100, text100 + 100), B({})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(B({0x22, c.group, c.item, 0x00, 0x00}))});
        Bytes value = c.value;
        EXPECT_EQ(Status::kOk, BSPSetupParam(&f.bsp, '!', c.group, c.item, value.data(), (int)value.size(), nullptr));
        Bytes expect = c.frame;
        if (expect.empty()) {
            expect = B({'!', c.group, c.item, 0x00, 0x64});
            expect.insert(expect.end(), text100, text100 + 100);
        }
        EXPECT_EQ(std::vector<Bytes>{expect}, f.fake.frames());
        EXPECT_EQ(5, f.fake.reads().at(0).first);
    }
}

TEST_F(Commands, ParameterWriteResults)
{
    struct Case {
        const char *name;
        Bytes reply;
        Status result;
    } cases[] = {
        {"accepted", B({0x22, 0x10, 0x41, 0x09, 0x00}), Status::kOk},
        {"refused by status 1", B({0x22, 0x10, 0x41, 0x00, 0x01}), Status::kFail},
        {"refused by status 0x80", B({0x22, 0x10, 0x41, 0x00, 0x80}), Status::kFail},
        {"no status byte", B({0x22, 0x10, 0x41, 0x00}), Status::kIllegalReply},
        {"not a setup-write reply", B({'$', 0x10, 0x41, 0x00, 0x00}), Status::kIllegalReply},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(c.reply)});
        unsigned char v = 0x07;
        EXPECT_EQ(c.result, BSPSetupParam(&f.bsp, '!', 0x10, 0x41, &v, 1, nullptr));
    }
    EXPECT_TRUE(log.has("[ERR] BSPSetupParam no status read_len 4\n"));
}

TEST_F(Commands, ParameterArgumentsRefusedBeforeTraffic)
{
    unsigned char big[101];
    memset(big, 'x', sizeof big);
    int vl = -1;
    struct Case {
        const char *name;
        unsigned char kind;
        unsigned char item;
        unsigned char *buffer;
        int length;
        int *value_length;
        Status result;
    } cases[] = {
        {"101-byte text", '!', 0xC5, big, 101, nullptr, Status::kOutOfSize},
        {"101-byte number", '!', 0x81, big, 101, nullptr, Status::kOutOfSize},
        {"no buffer", '!', 0x41, nullptr, 1, nullptr, Status::kNullPointer},
        {"length 0", '!', 0x41, big, 0, nullptr, Status::kNullPointer},
        {"negative length", '!', 0x41, big, -1, nullptr, Status::kInvalid},
        {"read without a value length", '#', 0x41, big, 10, nullptr, Status::kNullPointer},
        {"read without a buffer", '#', 0x41, nullptr, 10, &vl, Status::kNullPointer},
        {"other kind", 'C', 0x41, big, 10, &vl, Status::kInvalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, BSPSetupParam(&bsp, c.kind, 0x10, c.item, c.buffer, c.length, c.value_length));
    }
    EXPECT_EQ(Status::kNullPointer, BSPStatusParam(&bsp, 0x02, 0x41, nullptr, 10, &vl));
    EXPECT_EQ(Status::kNullPointer, BSPStatusParam(&bsp, 0x02, 0x41, big, 10, nullptr));
    EXPECT_EQ(Status::kNullPointer, BSPStatusParam(&bsp, 0x02, 0x41, big, 0, &vl));
    EXPECT_EQ(Status::kInvalid, BSPStatusParam(&bsp, 0x02, 0x41, big, -5, &vl));
    EXPECT_TRUE(fake.writes().empty());
    EXPECT_EQ(-1, vl);
}

// ---- Parameter reads ----

// A reply of kind k for group 0x10 and this item with the value bytes behind.
Bytes param_reply(unsigned char k, unsigned char item, const Bytes &value)
{
    Bytes r = B({k, 0x10, item});
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

Bytes class3(int n, unsigned char fill)
{
    // The length goes in front, high byte first: 4000 becomes 0F A0.
    Bytes v = B({n >> 8, n & 0xFF});
    v.insert(v.end(), (size_t)n, fill);
    return v;
}

TEST_F(Commands, ParameterReadsEveryWidthClass)
{
    struct Case {
        const char *name;
        unsigned char item;
        Bytes value; // as it follows group and item in the reply
        int capacity;
        Status result;
        Bytes out; // value bytes handed back (on success)
    } cases[] = {
        {"class 0", 0x05, B({0x9A}), 100, Status::kOk, B({0x9A})},
        {"class 1", 0x41, B({0xFE}), 1, Status::kOk, B({0xFE})},
        {"class 2 in wire order", 0x81, B({0x12, 0x34}), 100, Status::kOk, B({0x12, 0x34})},
        {"class 2, capacity 1", 0x81, B({0x12, 0x34}), 1, Status::kOutOfSize, B({})},
        {"class 3", 0xC5, class3(3, 'v'), 100, Status::kOk, B({'v', 'v', 'v'})},
        {"class 3, empty", 0xC5, class3(0, 'v'), 100, Status::kOk, B({})},
        {"class 3 beyond the capacity", 0xC5, class3(3, 'v'), 2, Status::kOutOfSize, B({})},
        {"class 3, 96 bytes: the whole copy", 0xC5, class3(96, 'w'), 100, Status::kOk, Bytes(96, 'w')},
        {"class 3, 97 bytes: beyond the copy", 0xC5, class3(97, 'w'), 200, Status::kOutOfSize, B({})},
        {"class 3, 4000 bytes", 0xC5, class3(4000, 'w'), 5000, Status::kOutOfSize, B({})},
    };
    for (int status = 0; status < 2; status++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (status ? " (status read)" : " (setup read)"));
            Fresh f;
            f.fake.script({fake::answer(param_reply(status ? 'D' : '$', c.item, c.value))});
            static unsigned char buf[5000];
            memset(buf, 0xEE, sizeof buf);
            int vl = -1;
            Status r = status ? BSPStatusParam(&f.bsp, 0x10, c.item, buf, c.capacity, &vl)
                              : BSPSetupParam(&f.bsp, '#', 0x10, c.item, buf, c.capacity, &vl);
            EXPECT_EQ(c.result, r);
            EXPECT_EQ(std::vector<Bytes>{B({status ? 'C' : '#', 0x10, c.item})}, f.fake.frames());
            if (c.result == Status::kOk) {
                EXPECT_EQ((int)c.out.size(), vl);
                EXPECT_EQ(c.out, bytes_of(buf, (int)c.out.size()));
            } else {
                EXPECT_EQ(-1, vl);
            }
            EXPECT_EQ(0xEE, buf[c.out.size()]) << "nothing beyond the value";
        }
    }
}

TEST_F(Commands, SetupReadValueMissingFromReply)
{
    // A setup read is not held to the width class, so the value may be
    // announced but absent: an illegal reply, never stale bytes.
    struct Case {
        const char *name;
        unsigned char item;
        Bytes value;
    } cases[] = {
        {"class 2 with one byte", 0x81, B({0x12})},
        {"class 3 without its length", 0xC5, B({0x00})},
        {"class 3, 10 announced, 3 sent", 0xC5, B({0x00, 0x0A, 'a', 'b', 'c'})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(param_reply('$', c.item, c.value))});
        unsigned char buf[100];
        memset(buf, 0xEE, sizeof buf);
        int vl = -1;
        EXPECT_EQ(Status::kIllegalReply, BSPSetupParam(&f.bsp, '#', 0x10, c.item, buf, 100, &vl));
        EXPECT_EQ(-1, vl);
        EXPECT_EQ(0xEE, buf[0]);
    }
    EXPECT_TRUE(log.has("[ERR] BSPSetupParam value not in reply read_len 8\n"));
}

TEST_F(Commands, ParameterReadFailuresPassThrough)
{
    unsigned char buf[100];
    int vl = -1;
    // The status read's own length rule comes first.
    fake.script({fake::answer(B({'D', 0x02, 0x81, 0x01}))});
    EXPECT_EQ(Status::kIllegalReply, BSPStatusParam(&bsp, 0x02, 0x81, buf, 100, &vl));
    fake.drain();
    fake.cap_waits(30);
    EXPECT_EQ(Status::kTimeout, BSPSetupParam(&bsp, '#', 0x10, 0x41, buf, 100, &vl));
    fake.go_offline();
    EXPECT_EQ(Status::kIoFailed, BSPStatusParam(&bsp, 0x02, 0x41, buf, 100, &vl));
    EXPECT_EQ(Status::kIoFailed, BSPSetupParam(&bsp, '!', 0x10, 0x41, buf, 1, nullptr));
    EXPECT_EQ(-1, vl);
}

} // namespace
