// Replies among decoded data, through libplxm.so against the simulator:
// downloads while barcodes stream, the image fetch on a line that never goes
// quiet, raw data in front of and behind every reply in direct mode, the
// probe's answer among barcodes, and replies that hold frame bytes in
// hand-off mode.
#include <fstream>

#include "test_support/receive_link.h"

namespace {

using namespace rxtest;
using namespace std::chrono_literals;

void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + size_t(seed) * 13 + (i >> 9));
    return b;
}

// An 8-bit gray PGM of the pixels.
Bytes pgm(int w, int h, const Bytes &pixels)
{
    std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

class Replies : public ReceiveLink {
protected:
    std::string file(const std::string &name) const { return log_dir_ + "/" + name; }
    // Every numbered barcode of 1..n, once and in order.
    ::testing::AssertionResult all_codes(int n, int timeout_ms)
    {
        wait_for([&] { return codes_in(received_.joined()).size() >= size_t(n); }, timeout_ms);
        std::this_thread::sleep_for(30ms);
        std::vector<int> got = codes_in(received_.joined());
        std::vector<int> want;
        for (int i = 1; i <= n; ++i)
            want.push_back(i);
        if (got == want)
            return ::testing::AssertionSuccess();
        auto f = ::testing::AssertionFailure() << got.size() << " of " << n << " barcodes:";
        for (int c : got)
            f << " " << c;
        return f;
    }
};

// A download with barcodes streaming succeeds in both modes, and every
// barcode comes, in order. In direct mode a firmware's answer is one byte
// that only tells itself apart from raw data when it comes alone: there the
// barcodes stream while the payload goes out.
TEST_F(Replies, ADownloadWithBarcodesStreamingSucceedsAndLosesNoBarcode)
{
    struct Case {
        const char *name;
        Mode mode;
        bool firmware;
        int barcodes;
    } cases[] = {
        {"hand-off mode, firmware", kHandOff, true, 40},
        {"hand-off mode, image", kHandOff, false, 40},
        {"direct mode, image", kDirect, false, 40},
        {"direct mode, firmware", kDirect, true, 10},
    };
    const int w = 240, h = 250; // 60000 bytes, as the firmware
    const Bytes payload = pattern(size_t(w) * h, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_file(file("fw.bin"), payload);
        write_file(file("image.pgm"), pgm(w, h, payload));
        open_link(c.mode);
        sim_->with_model([&](sim::ScannerModel &m) {
            m.max_width = w;
            m.max_height = h;
            m.firmware_size = int(payload.size());
        });
        sim_->send_barcodes(sim::numbered_barcodes(c.barcodes), c.mode == kHandOff, 25);
        int r = c.firmware ? PLXM_UpdateBarcode(file("fw.bin").c_str()) : PLXM_DownloadImage(file("image.pgm").c_str());
        EXPECT_EQ(r, PLXM_SUCCESS) << log();
        if (c.firmware)
            EXPECT_EQ(sim_->firmware().data, payload);
        else
            EXPECT_EQ(sim_->image_download().pixels, payload);
        EXPECT_TRUE(all_codes(c.barcodes, 3000));
        TearDown();
    }
}

// An image fetch answered by nothing but bytes that keep coming fails once
// its first-byte wait is over, instead of waiting for a quiet that never
// comes.
TEST_F(Replies, AFetchOnALineThatNeverGoesQuietFailsInItsFirstByteTime)
{
    for (Mode mode : {kDirect, kHandOff}) {
        SCOPED_TRACE(mode == kDirect ? "direct mode" : "hand-off mode");
        SetUp();
        open_link(mode);
        sim_->set_image(64, 48);
        sim_->script_match({0x60}, sim::Action::silent(), 1);
        sim_->send_trickle(Bytes(2500, 'x'), 4); // 10 s of junk
        std::vector<unsigned char> out(64 * 48);
        int size = int(out.size());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PLXM_GetLastImage(out.data(), &size, nullptr, nullptr), PLXM_ILLEGAL_REPLY) << log().substr(0, 6000);
        double took = ms_since(t0);
        EXPECT_GT(took, 4000);
        EXPECT_LT(took, 7000);
        EXPECT_NE(log().find("!!! ILLEGAL REPLY !!!"), std::string::npos);
        TearDown();
    }
}

struct Call {
    const char *name;
    std::function<bool()> succeeds; // with the right result
    Bytes request_prefix;
    bool length_known; // the reply's form tells its end
};

std::vector<Call> direct_calls()
{
    return {
        {"image fetch",
         [] {
             std::vector<unsigned char> out(16 * 8);
             int size = int(out.size());
             return PLXM_GetLastImage(out.data(), &size, nullptr, nullptr) == PLXM_SUCCESS && size == 16 * 8;
         },
         {0x60},
         true},
        {"device information write",
         [] {
             const unsigned char d[3] = {1, 2, 3};
             return PLXM_WriteDeviceInfo(0, 0xC5, d, 3) == PLXM_SUCCESS;
         },
         {0x16},
         true},
        {"user store read",
         [] {
             unsigned char d[64];
             int n = 0;
             return PLXM_ReadUserStore(1, d, sizeof d, &n) == PLXM_SUCCESS && n == 4 && d[0] == 0xA1;
         },
         {'U', 'R'},
         true},
        {"user store write",
         [] {
             const unsigned char d[2] = {5, 6};
             return PLXM_WriteUserStore(2, d, 2) == PLXM_SUCCESS;
         },
         {'U', 'W'},
         true},
        {"stop scanning", [] { return PLXM_StopScan() == PLXM_SUCCESS; }, {'2', 'u', 0x02}, false},
        {"control command",
         [] {
             const unsigned char cmd[2] = {'x', 0x07};
             unsigned char reply[8];
             int n = 0;
             return PLXM_ControlCmd(cmd, 2, reply, sizeof reply, &n) == PLXM_SUCCESS && n == 3 && reply[0] == 'x';
         },
         {'2', 'x'},
         false},
    };
}

// Direct mode: a barcode just in front of any reply, and right behind one
// whose form tells its end, is decoded data: it reaches the callback whole
// and the call succeeds. (A control command's reply ends when the line goes
// quiet: what comes within that quiet behind it cannot be told from it.)
TEST_F(Replies, DirectModeRawDataAroundEveryReplyIsDeliveredWhole)
{
    open_link(kDirect);
    sim_->set_image(16, 8);
    sim_->set_user_area(1, {0xA1, 0xA2, 0xA3, 0xA4});
    int n = 0;
    for (const Call &c : direct_calls()) {
        for (bool behind : {false, true}) {
            if (behind && !c.length_known)
                continue;
            SCOPED_TRACE(std::string(c.name) + (behind ? ", barcode behind" : ", barcode in front"));
            received_.clear();
            const std::string code = "RAW-barcode-" + std::to_string(++n);
            sim::Action a = sim::Action::model();
            if (behind)
                a.then(sim::text(code));
            else
                a.before(sim::text(code));
            sim_->script_match(c.request_prefix, a, 1);
            EXPECT_TRUE(c.succeeds());
            EXPECT_TRUE(wait_for([&] { return received_.joined().size() >= code.size(); }, 1000));
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(received_.joined(), code);
            sim_->clear_script();
        }
    }
    EXPECT_EQ(log().find("ILLEGAL"), std::string::npos);
}

// Direct mode: a barcode that comes while the open probes the port is
// delivered, and the open succeeds.
TEST_F(Replies, ABarcodeDuringTheProbeIsDeliveredAndTheOpenSucceeds)
{
    plxm_test::write_ini("[LOG]\nlevel=4\nout=2\npath=" + log_dir_ + "\n[PARAM]\ndecodep1=0\n");
    sim_->script_match({0x23, 0x10, 0x40}, sim::Action::model().before(sim::text("DURING-PROBE")), 1);
    ASSERT_EQ(PLXM_Open2(sim_->com(), 115200, Received::callback, &received_), PLXM_SUCCESS);
    EXPECT_TRUE(wait_for([&] { return !received_.joined().empty(); }, 1000));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(received_.joined(), "DURING-PROBE");
}

// Hand-off mode: the bytes of a reply are the reply's, whatever frame
// headers they hold; frames in front of it and behind it are still
// barcodes.
TEST_F(Replies, HandOffRepliesHoldingFrameBytesStayWhole)
{
    open_link(kHandOff);
    const Bytes stored{0xAB, 0x03, 0x00, 0x04, 0x57, 0x58, 0x59, 0x5A, 0xCD};
    sim_->set_user_area(0, stored);
    sim_->with_model([](sim::ScannerModel &m) {
        m.control_replies[Bytes{'x', 0x01}] = {'3', 'x', 0x01, 0x03, 0x00, 0x03, 0x41, 0x42, 0x43, 0x03, 0x00, 0x02};
    });
    sim_->script_match({'U', 'R'},
                       sim::Action::model()
                           .before(sim::decode_frame(sim::text("FRONT-1")))
                           .then(sim::decode_frame(sim::text("BEHIND-1"))),
                       1);
    unsigned char data[64];
    int n = 0;
    EXPECT_EQ(PLXM_ReadUserStore(0, data, sizeof data, &n), PLXM_SUCCESS);
    EXPECT_EQ(Bytes(data, data + n), stored);

    // A control reply has no length: a frame behind it comes after the
    // quiet that ends it.
    sim_->script_match({'2', 'x'},
                       sim::Action::model()
                           .before(sim::decode_frame(sim::text("FRONT-2")))
                           .then(sim::decode_frame(sim::text("BEHIND-2")), 40),
                       1);
    const unsigned char cmd[2] = {'x', 0x01};
    unsigned char reply[32];
    int length = 0;
    EXPECT_EQ(PLXM_ControlCmd(cmd, 2, reply, sizeof reply, &length), PLXM_SUCCESS);
    EXPECT_EQ(Bytes(reply, reply + length), (Bytes{'x', 0x01, 0x03, 0x00, 0x03, 0x41, 0x42, 0x43, 0x03, 0x00, 0x02}));

    ASSERT_TRUE(wait_pieces(4, 1000));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received_.snapshot(), (std::vector<std::string>{"FRONT-1", "BEHIND-1", "FRONT-2", "BEHIND-2"}));
}

} // namespace

namespace {

// Hand-off mode: a stray byte that looks like the start of a frame, on its
// own on the line shortly before a request or in front of the reply, is no
// barcode and does not spoil the exchange; a frame behind it still comes.
TEST_F(Replies, AStrayFrameStartBeforeAReplyIsDroppedAndTheExchangeSucceeds)
{
    open_link(kHandOff);
    sim_->set_user_area(1, {0xA1, 0xA2});
    struct Case {
        const char *name;
        int sent_ahead_ms; // -1: in front of the reply in one write
    };
    for (const Case &c : {Case{"50 ms before the request", 50}, Case{"in front of the reply", -1}}) {
        SCOPED_TRACE(c.name);
        received_.clear();
        if (c.sent_ahead_ms >= 0) {
            sim_->send_raw({0x03});
            std::this_thread::sleep_for(std::chrono::milliseconds(c.sent_ahead_ms));
        } else {
            sim_->script_match({'U', 'R'}, sim::Action::model().before({0x03}), 1);
        }
        unsigned char data[64];
        int n = 0;
        EXPECT_EQ(PLXM_ReadUserStore(1, data, sizeof data, &n), PLXM_SUCCESS);
        EXPECT_EQ(Bytes(data, data + n), (Bytes{0xA1, 0xA2}));
        sim_->clear_script();
        sim_->send_frame(sim::text("AFTER"), 300);
        EXPECT_TRUE(wait_pieces(1, 2000));
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(received_.snapshot(), std::vector<std::string>{"AFTER"});
    }
}

} // namespace
