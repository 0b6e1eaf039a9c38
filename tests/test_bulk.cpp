// Bulk transfers over a scripted link: the last image fetch with its header
// checks, image and firmware downloads in blocks with their prepare frames
// and final replies, and every failure of the two bulk variants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/bulk.h"
#include "protocol/exchange.h"
#include "support/timers.h"
#include "test_support/fake_link.h"
#include "test_support/status_print.h"
#include "transport/transport.h"

using fake::B;
using fake::Bytes;
using fake::Step;

namespace {

using Bulk = fake::ProtocolTest;

using fake::bytes_of;
using fake::exchange_free_elsewhere;

// A fresh link and session, for the cases of a table.
struct Fresh {
    fake::FakeTransport fake;
    BspSession bsp{fake.transport()};
    ExchangeLock *lock() { return &fake.transport()->lock; }
};

// An image fetch reply: header with the size field, then the pixels.
Bytes image_reply(int w, int h, int type, uint32_t size_field, const Bytes &pixels)
{
    // Width, height and size go out high byte first, so 4 x 3 of type 2 with size 12 starts 61 00
    // 04 00 03 02 5A 00 00 00 0C. That header is 11 bytes long, the figure behind the length sums
    // in the tests below. The size field is a separate argument so that a test can make it
    // disagree with the pixels that follow.
    Bytes r = B({'a', w >> 8, w & 0xFF, h >> 8, h & 0xFF, type, 0x5A, (int)(size_field >> 24),
                 (int)((size_field >> 16) & 0xFF), (int)((size_field >> 8) & 0xFF), (int)(size_field & 0xFF)});
    r.insert(r.end(), pixels.begin(), pixels.end());
    return r;
}

// Multiplying by 7 alone repeats after 256 bytes, which would make all full 2048-byte blocks
// equal. The i / 251 term shifts later bytes: b[0] is 0 but b[2048] is 8, so a block sent twice or
// out of order shows up in a comparison.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(i * 7 + i / 251);
    return b;
}

// ---- Image fetch ----

TEST_F(Bulk, LastImageArrivesWithItsHeader)
{
    Bytes pixels = pattern(12);
    fake.script({fake::answer(image_reply(4, 3, 2, 12, pixels))});
    unsigned char out[64];
    memset(out, 0xEE, sizeof out);
    int size = 64, w = -1, h = -1;
    ASSERT_EQ(Status::kOk, BSPGetLastImage(&bsp, 0, 640, 480, out, &size, &w, &h));
    EXPECT_EQ(12, size);
    EXPECT_EQ(4, w) << "the reply's width, not the one asked for";
    EXPECT_EQ(3, h);
    EXPECT_EQ(pixels, bytes_of(out, 12));
    EXPECT_EQ(0xEE, out[12]);

    auto wr = fake.writes();
    ASSERT_EQ(1u, wr.size());
    EXPECT_EQ(B({0x60, 0x02, 0x80, 0x01, 0xE0, 0x00, 0x00}), wr[0].bytes);
    EXPECT_EQ(1, wr[0].bulk_active);
    EXPECT_EQ(0, wr[0].try_lock) << "the ExchangeMutex is held";
    EXPECT_EQ(0, bsp_bulk_active(&fake.transport()->lock));
    EXPECT_EQ(1, exchange_free_elsewhere(&fake.transport()->lock));
    auto rd = fake.reads();
    ASSERT_EQ(1u, rd.size());
    EXPECT_EQ(480000, rd[0].first);
    EXPECT_EQ(-1, rd[0].second) << "the long reply is a raw read";

    EXPECT_TRUE(log.has("BSPGetLastImage >> 640 x 480\n"));
    EXPECT_TRUE(log.has(">>> 60 02 80 01 E0 00 00 \n"));
    EXPECT_TRUE(log.has("image_size 12\n"));
    EXPECT_TRUE(log.has("Total len 23 w 4 h 3 type 2 image size 12\n"));
    EXPECT_TRUE(log.has("write_and_replay_bigdata 1\n"));
    EXPECT_TRUE(log.has("<<<(23) "));
    EXPECT_EQ(std::string::npos, log.text().find("61 00 04 00 03")) << "the image reply is not dumped";
}

TEST_F(Bulk, ImageFetchModeByte)
{
    struct Case {
        int mode;
        unsigned char byte;
    } cases[] = {{0, 0x00}, {3, 0x93}, {5, 0x05}, {0x1FF, 0xFF}, {0x93, 0x93}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Fresh f;
        f.fake.script({fake::answer(image_reply(1, 1, 0, 1, B({0x42})))});
        unsigned char out[4];
        int size = 4;
        EXPECT_EQ(Status::kOk, BSPGetLastImage(&f.bsp, c.mode, 0x1234, 0x0506, out, &size, nullptr, nullptr));
        EXPECT_EQ(B({0x60, 0x12, 0x34, 0x05, 0x06, c.byte, 0x00}), f.fake.frames().at(0));
    }
}

TEST_F(Bulk, ImageFetchRejections)
{
    struct Case {
        const char *name;
        Bytes reply;
        int capacity;
        Status result;
        const char *line;
    } cases[] = {
        {"11 bytes, size 0", image_reply(0, 0, 0, 0, B({})), 100, Status::kIllegalReply,
         "[ERR] !!! ILLEGAL REPLY !!!\n"},
        {"5 bytes", B({'a', 0, 1, 0, 1}), 100, Status::kIllegalReply, "[ERR] !!! ILLEGAL REPLY !!!\n"},
        {"not 'a'", B({'b', 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0x33}), 100, Status::kIllegalReply,
         "[ERR] !!! ILLEGAL REPLY !!!\n"},
        {"size 1000, 1010 bytes", image_reply(10, 100, 0, 1000, pattern(999)), 2000, Status::kIllegalReply,
         "[ERR] illegal received image size\n"},
        {"size field past 32-bit int", image_reply(1, 1, 0, 0xFFFFFFF5u, B({1})), 2000, Status::kIllegalReply,
         "[ERR] illegal received image size\n"},
        {"capacity S - 1", image_reply(10, 100, 0, 1000, pattern(1000)), 999, Status::kOutOfSize,
         "[ERR] Out of size \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(c.reply)});
        size_t at = log.mark();
        static unsigned char out[2048];
        memset(out, 0xEE, sizeof out);
        int size = c.capacity, w = -1, h = -1;
        EXPECT_EQ(c.result, BSPGetLastImage(&f.bsp, 0, 10, 100, out, &size, &w, &h));
        EXPECT_EQ(c.capacity, size) << "the size keeps the caller's value";
        EXPECT_EQ(-1, w);
        EXPECT_EQ(-1, h);
        EXPECT_EQ(0xEE, out[0]);
        EXPECT_TRUE(log.has_since(at, c.line));
    }
    // Without output or size: refused before any traffic.
    unsigned char out[4];
    int size = 4;
    EXPECT_EQ(Status::kNullPointer, BSPGetLastImage(&bsp, 0, 1, 1, nullptr, &size, nullptr, nullptr));
    EXPECT_EQ(Status::kNullPointer, BSPGetLastImage(&bsp, 0, 1, 1, out, nullptr, nullptr, nullptr));
    EXPECT_TRUE(fake.writes().empty());
}

// The fetch ends when the size its head gives is in, however much follows:
// what follows stays in the ring for the decode path.
TEST_F(Bulk, ImageFetchEndsWhenItsSizeIsIn)
{
    Bytes reply = image_reply(10, 100, 0, 1000, pattern(1000));
    const Bytes behind{0x03, 0x00, 0x02, 0x41, 0x42, 0x43};
    reply.insert(reply.end(), behind.begin(), behind.end());
    fake.script({fake::answer(reply)});
    static unsigned char out[1000];
    int size = 1000;
    EXPECT_EQ(Status::kOk, BSPGetLastImage(&bsp, 0, 10, 100, out, &size, nullptr, nullptr));
    EXPECT_EQ(1000, size);
    EXPECT_EQ(int(behind.size()), ring_unread(fake.ring()));
}

TEST_F(Bulk, LargestImageFillsTheBuffer)
{
    static unsigned char out[480000];
    for (int s : {479989, 479990}) {
        SCOPED_TRACE(s);
        Fresh f;
        Bytes pixels = pattern((size_t)s);
        f.fake.script({fake::answer(image_reply(1, 1, 0, (uint32_t)s, pixels))});
        int size = (int)sizeof out;
        Status r = BSPGetLastImage(&f.bsp, 0, 1, 1, out, &size, nullptr, nullptr);
        if (s == 479989) {
            ASSERT_EQ(Status::kOk, r);
            EXPECT_EQ(s, size);
            EXPECT_EQ(0, memcmp(out, pixels.data(), (size_t)s));
        } else {
            // One byte more is cut at the buffer's end and fails the size test.
            EXPECT_EQ(Status::kIllegalReply, r);
        }
    }
}

TEST_F(Bulk, DecodeFramesStayInTheImageWhileBulkIsActive)
{
    // Pixels that look like a decode frame (0x03, length 2, data) must not
    // be cut out by the receive path of a link in hand-off mode during the
    // transfer.
    TransportSettings settings;
    settings.decodep1 = 1;
    transport_apply_settings(fake.transport(), settings);
    Bytes pixels = B({0x10, 0x03, 0x00, 0x02, 0x41, 0x42, 0x20, 0x21});
    fake.script({fake::answer(image_reply(8, 1, 0, 8, pixels))});
    unsigned char out[16];
    int size = 16;
    EXPECT_EQ(Status::kOk, BSPGetLastImage(&bsp, 0, 8, 1, out, &size, nullptr, nullptr));
    EXPECT_EQ(8, size);
    EXPECT_EQ(pixels, bytes_of(out, 8));
}

// ---- write_and_replay_bigdata ----

// A read that fails while the link is up cannot happen (a read fails only
// when the link is offline, and then the loss is what the transfer reports).
TEST_F(Bulk, LongReplyVariantFailures)
{
    struct Case {
        const char *name;
        Step step;
        bool offline_before;
        bool busy;
        unsigned char *buffer;
        int capacity;
        Status result;
        size_t writes, reads;
        const char *line;
    };
    static unsigned char buf[64];
    Step write_neg, write_zero, drop, none, reply;
    write_neg.write_result = -1;
    write_zero.write_result = 0;
    write_zero.reply = B({'a', 1});
    drop.reply = B({'a', 1, 2});
    drop.offline_after_reply = true;
    reply.reply = B({'a'});
    const Case cases[] = {
        {"offline before", none, true, false, buf, 64, Status::kIoFailed, 0, 0, "[ERR] write reply IO_FAILED\n"},
        {"write error", write_neg, false, false, buf, 64, Status::kWriteError, 1, 0, "write_and_replay_bigdata -1\n"},
        {"a write of 0 bytes is no error", write_zero, false, false, buf, 64, Status::kOk, 1, 1,
         "write_and_replay_bigdata 1\n"},
        {"capacity 0", reply, false, false, buf, 0, Status::kOk, 1, 0, "write_and_replay_bigdata 1\n"},
        {"no buffer", reply, false, false, nullptr, 64, Status::kOk, 1, 0, "write_and_replay_bigdata 1\n"},
        {"offline after the reply", drop, false, false, buf, 64, Status::kIoFailed, 1, 1,
         "[ERR] write reply IO_FAILED\n"},
        {"nothing arrives", none, false, false, buf, 64, Status::kTimeout, 1, 1, "write_and_replay_bigdata -2\n"},
        {"mutex not obtained", none, false, true, buf, 64, Status::kBusy, 0, 0, "write_and_replay BUSY\n "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.cap_waits(30);
        if (c.offline_before)
            f.fake.go_offline();
        if (c.busy)
            exchange_mutex_create_unusable(f.lock());
        f.fake.script({c.step});
        size_t at = log.mark();
        const unsigned char req[7] = {0x60, 0, 1, 0, 1, 0, 0};
        int count = 77;
        EXPECT_EQ(c.result, write_and_replay_bigdata(&f.bsp, req, 7, c.buffer, c.capacity, &count));
        if (c.result != Status::kOk || c.reads == 0) {
            EXPECT_EQ(77, count);
        }
        EXPECT_EQ(c.writes, f.fake.writes().size());
        EXPECT_EQ(c.reads, f.fake.reads().size());
        if (c.busy) {
            exchange_mutex_destroy(f.lock());
            exchange_mutex_create(f.lock());
        }
        EXPECT_EQ(0, bsp_bulk_active(f.lock()));
        EXPECT_EQ(1, exchange_free_elsewhere(f.lock()));
        EXPECT_TRUE(log.has_since(at, c.line));
    }
}

// ---- Downloads ----

const Bytes kImagePrepare = B({'2', 'w', 0x09});
// This answer and kImageDone differ only in the fourth byte, 0x00 against 0x09, so the two stages
// of an image download can be told apart only by comparing the contents.
const Bytes kImagePrepared = B({'3', 'w', 0x09, 0x00, 0x00});
const Bytes kImageDone = B({'3', 'w', 0x09, 0x09, 0x00});
const Bytes kFirmwarePrepare = B({'2', 'w', 0x03});
const Bytes kFirmwarePrepared = B({'3', 'w', 0x03, 0x00, 0x00});

TEST_F(Bulk, ImageDownloadHeaderThenPixels)
{
    Bytes pixels = pattern(6);
    fake.script({fake::answer(kImagePrepared), fake::silent(), fake::answer(kImageDone)});
    ASSERT_EQ(Status::kOk, BSPDownloadImage(&bsp, pixels.data(), 2, 3));
    int64_t returned = fake::now_ms();
    auto wr = fake.writes();
    ASSERT_EQ(3u, wr.size());
    EXPECT_EQ(kImagePrepare, wr[0].bytes);
    EXPECT_EQ(0, wr[0].bulk_active) << "the prepare frame is an ordinary exchange";
    EXPECT_EQ(B({0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}), wr[1].bytes);
    EXPECT_EQ(pixels, wr[2].bytes);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(0, wr[i].bulk_active) << "decode frames go on being cut while a download runs";
        EXPECT_EQ(0, wr[i].try_lock) << "the ExchangeMutex is held";
    }
    auto rd = fake.reads();
    ASSERT_EQ(2u, rd.size());
    EXPECT_EQ(10, rd[0].first);
    EXPECT_EQ(6000, rd[0].second);
    EXPECT_EQ(10, rd[1].first);
    EXPECT_EQ(3000, rd[1].second);
    // The final reply is in the ring as soon as the block is written: the
    // time to the return is the pause that follows the block.
    EXPECT_GE(returned - wr[2].at_ms, 10) << "a pause follows the block";
    EXPECT_EQ(0, bsp_bulk_active(&fake.transport()->lock));
    EXPECT_TRUE(log.has("Size :6\n"));
    EXPECT_TRUE(log.has("Down 100%\n"));
    EXPECT_TRUE(log.has("<<<(5) 33 77 09 09 00 \n"));
    EXPECT_TRUE(log.has("write_bigdata_and_reply 1\n"));
    EXPECT_TRUE(log.has("Download image success!\n"));
}

TEST_F(Bulk, FirmwareGoesOutIn2048ByteBlocks)
{
    Bytes data = pattern(5000);
    fake.script({fake::answer(kFirmwarePrepared), fake::silent(), fake::silent(), fake::answer(B({'8'}))});
    size_t at = log.mark();
    ASSERT_EQ(Status::kOk, BSPUpdateBarcode(&bsp, data.data(), 5000));
    int64_t returned = fake::now_ms();
    auto wr = fake.writes();
    ASSERT_EQ(4u, wr.size());
    EXPECT_EQ(kFirmwarePrepare, wr[0].bytes);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 2048), wr[1].bytes) << "no header for firmware";
    EXPECT_EQ(Bytes(data.begin() + 2048, data.begin() + 4096), wr[2].bytes);
    EXPECT_EQ(Bytes(data.begin() + 4096, data.end()), wr[3].bytes);
    EXPECT_GE(wr[1].at_ms - wr[0].at_ms, 300) << "the scanner gets time before the first block";
    EXPECT_GE(wr[2].at_ms - wr[1].at_ms, 10);
    EXPECT_GE(wr[3].at_ms - wr[2].at_ms, 10);
    auto rd = fake.reads();
    ASSERT_EQ(2u, rd.size());
    EXPECT_EQ(1, rd[1].first);
    EXPECT_EQ(7000, rd[1].second);
    EXPECT_GE(returned - wr[3].at_ms, 10) << "a pause follows the last block";

    std::string t = log.text().substr(at);
    size_t p0 = t.find("] BSPUpdateBarcode>>\n"), p1 = t.find("] Size :5000\n"), p2 = t.find("] Down 40%\n"),
           p3 = t.find("] Down 81%\n"), p4 = t.find("] Down 100%\n"), p5 = t.find("] Update success!\n");
    ASSERT_NE(std::string::npos, p0);
    EXPECT_LT(p0, p1);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    EXPECT_LT(p3, p4);
    EXPECT_LT(p4, p5);
    EXPECT_NE(std::string::npos, p5);
}

TEST_F(Bulk, ProgressRoundsDown)
{
    // 2048 of 2049 bytes is 99%, not 100%.
    Bytes data = pattern(2049);
    BulkDescriptor d = {kBulkFirmware, data.data(), 2049, bsp.reply, 0, 0, 0, 0, 50};
    size_t at = log.mark();
    sleep_ms(150);
    EXPECT_EQ(Status::kOk, write_bigdata_and_reply(&bsp, &d));
    EXPECT_LT(clock_slot_ms(&fake.transport()->clocks, kSlotLastBlock), 100) << "restarted before the first block";
    EXPECT_TRUE(log.has_since(at, "Down 99%\n"));
    EXPECT_TRUE(log.has_since(at, "Down 100%\n"));
    EXPECT_TRUE(fake.reads().empty()) << "no reply asked for";
}

TEST_F(Bulk, PrepareMustBeAnsweredExactly)
{
    struct Case {
        const char *name;
        bool image;
        Bytes reply;
    } cases[] = {
        {"image, status 1", true, B({'3', 'w', 0x09, 0x01, 0x00})},
        {"image, 4 bytes", true, B({'3', 'w', 0x09, 0x00})},
        {"image, firmware's answer", true, kFirmwarePrepared},
        {"firmware, status 1", false, B({'3', 'w', 0x03, 0x00, 0x01})},
        {"firmware, image's answer", false, kImagePrepared},
    };
    Bytes data = pattern(16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        f.fake.script({fake::answer(c.reply)});
        Status r = c.image ? BSPDownloadImage(&f.bsp, data.data(), 4, 4) : BSPUpdateBarcode(&f.bsp, data.data(), 16);
        EXPECT_EQ(Status::kReadError, r);
        EXPECT_EQ(1u, f.fake.writes().size()) << "no data is sent";
    }
}

TEST_F(Bulk, FinalReplies)
{
    struct Case {
        const char *name;
        bool image;
        Bytes reply;
        Status result;
        const char *line;
    } cases[] = {
        {"image, wrong contents", true, B({'3', 'w', 0x09, 0x09, 0x01}), Status::kIllegalReply,
         "write_bigdata_and_reply 1\n"},
        {"image, 4 bytes", true, B({'3', 'w', 0x09, 0x09}), Status::kIllegalReply, "write_bigdata_and_reply 1\n"},
        {"firmware accepted", false, B({'8'}), Status::kOk, "Update success!\n"},
        {"firmware rejected", false, B({'9'}), Status::kFail, "Update failed!\n"},
    };
    Bytes data = pattern(16);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        size_t at = log.mark();
        if (c.image) {
            f.fake.script({fake::answer(kImagePrepared), fake::silent(), fake::answer(c.reply)});
            EXPECT_EQ(c.result, BSPDownloadImage(&f.bsp, data.data(), 4, 4));
        } else {
            f.fake.script({fake::answer(kFirmwarePrepared), fake::answer(c.reply)});
            EXPECT_EQ(c.result, BSPUpdateBarcode(&f.bsp, data.data(), 16));
        }
        EXPECT_TRUE(log.has_since(at, c.line));
    }
}

TEST_F(Bulk, LinkDroppingStopsTheDownloadAfterTheCurrentBlock)
{
    Bytes data = pattern(5000);
    Step drop;
    drop.offline_at_write = true;
    fake.script({fake::answer(kFirmwarePrepared), fake::silent(), drop, fake::silent()});
    size_t at = log.mark();
    EXPECT_EQ(Status::kIoFailed, BSPUpdateBarcode(&bsp, data.data(), 5000));
    auto wr = fake.writes();
    ASSERT_EQ(3u, wr.size()) << "prepare and two blocks; the third is never sent";
    EXPECT_EQ(2048u, wr[2].bytes.size());
    EXPECT_EQ(1u, fake.reads().size()) << "only the prepare reply is read";
    EXPECT_TRUE(log.has_since(at, "Down 40%\n"));
    EXPECT_FALSE(log.has_since(at, "Down 81%\n"));
    EXPECT_TRUE(log.has_since(at, "[ERR] write reply IO_FAILED\n"));
    EXPECT_TRUE(log.has_since(at, "write_bigdata_and_reply -8\n"));
    EXPECT_EQ(0, bsp_bulk_active(&fake.transport()->lock));
    EXPECT_EQ(1, exchange_free_elsewhere(&fake.transport()->lock));
}

// As in the long-reply variant, a final read that fails with the link up
// cannot happen.
TEST_F(Bulk, BlockVariantFailures)
{
    Bytes data = pattern(5000);
    struct Case {
        const char *name;
        int kind;
        std::vector<Step> steps;
        bool offline_before;
        bool busy;
        int capacity;
        Status result;
        size_t writes;
        size_t reads;
    };
    Step short_block, header_fail, drop_with_reply;
    short_block.write_result = 2000;
    header_fail.write_result = 0;
    drop_with_reply.reply = B({'8'});
    drop_with_reply.offline_after_reply = true;
    Step none;
    const Case cases[] = {
        {"offline at the start", kBulkFirmware, {}, true, false, 1, Status::kIoFailed, 0, 0},
        {"mutex not obtained", kBulkFirmware, {}, false, true, 1, Status::kBusy, 0, 0},
        {"short block", kBulkFirmware, {none, short_block, none}, false, false, 1, Status::kWriteError, 2, 0},
        {"image header not written", kBulkImage, {header_fail, none}, false, false, 1, Status::kWriteError, 1, 0},
        {"no final reply", kBulkFirmware, {none, none, none}, false, false, 1, Status::kTimeout, 3, 1},
        // The loss comes with the final reply: it is seen after the block,
        // before the reply is read, and outweighs it.
        {"offline with the final reply",
         kBulkFirmware,
         {none, none, drop_with_reply},
         false,
         false,
         1,
         Status::kIoFailed,
         3,
         0},
        {"no reply asked for", kBulkFirmware, {}, false, false, 0, Status::kOk, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        if (c.offline_before)
            f.fake.go_offline();
        if (c.busy)
            exchange_mutex_create_unusable(f.lock());
        for (const Step &s : c.steps)
            f.fake.script({s});
        unsigned char reply[4] = {0xEE};
        // A short final time-out keeps "no final reply" quick on the real read.
        BulkDescriptor d = {c.kind, data.data(), 5000, reply, c.capacity, 0, 100, 50, 50};
        EXPECT_EQ(c.result, write_bigdata_and_reply(&f.bsp, &d));
        EXPECT_EQ(c.writes, f.fake.writes().size());
        EXPECT_EQ(c.reads, f.fake.reads().size());
        EXPECT_EQ(0, d.reply_length);
        if (c.busy) {
            exchange_mutex_destroy(f.lock());
            exchange_mutex_create(f.lock());
        }
        EXPECT_EQ(0, bsp_bulk_active(f.lock()));
        EXPECT_EQ(1, exchange_free_elsewhere(f.lock()));
    }
}

TEST_F(Bulk, DownloadRefusalsAndPassedThroughFailures)
{
    Bytes data = pattern(16);
    EXPECT_EQ(Status::kNullPointer, BSPDownloadImage(&bsp, nullptr, 4, 4));
    EXPECT_EQ(Status::kInvalid, BSPDownloadImage(&bsp, data.data(), 0, 4));
    EXPECT_EQ(Status::kInvalid, BSPDownloadImage(&bsp, data.data(), 4, -1));
    EXPECT_EQ(Status::kInvalid, BSPDownloadImage(&bsp, data.data(), 0x10000, 1));
    EXPECT_EQ(Status::kNullPointer, BSPUpdateBarcode(&bsp, nullptr, 16));
    EXPECT_EQ(Status::kInvalid, BSPUpdateBarcode(&bsp, data.data(), 0));
    EXPECT_TRUE(fake.writes().empty());

    // A prepare frame that gets no answer.
    fake.cap_waits(30);
    EXPECT_EQ(Status::kTimeout, BSPDownloadImage(&bsp, data.data(), 4, 4));
    EXPECT_EQ(Status::kTimeout, BSPUpdateBarcode(&bsp, data.data(), 16));
    EXPECT_EQ(2u, fake.writes().size());
    fake.go_offline();
    EXPECT_EQ(Status::kIoFailed, BSPUpdateBarcode(&bsp, data.data(), 16));
}

} // namespace
