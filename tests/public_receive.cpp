// The receive path through libplxm.so against the simulator: decode frames
// beside replies, junk between frames, raw barcodes around typed replies, the
// image fetch while the scanner keeps sending, and polled delivery.
#include <random>

#include "test_support/receive_link.h"

namespace {

using namespace rxtest;
using namespace std::chrono_literals;

void set_values(sim::ScannerSim &s)
{
    s.with_model([](sim::ScannerModel &m) {
        m.set_setup(0x01, 0x41, {0x37});
        m.set_status(0x02, 0x82, {0x12, 0x34});
        m.set_status(0x03, 0xC5, sim::text("HELLO"));
    });
}

// Typed exports with the answers the simulator gives them.
struct Export {
    const char *name;
    std::function<bool()> call; // true: success with the right value
};

const std::vector<Export> &typed_exports()
{
    static const std::vector<Export> all = {
        {"setup read",
         [] {
             int v = -1;
             return PLXM_GetNumParam(0x0141, &v) == PLXM_SUCCESS && v == 0x37;
         }},
        {"setup write", [] { return PLXM_SetNumParam(0x0142, 0x21) == PLXM_SUCCESS; }},
        {"status read",
         [] {
             int v = -1;
             return PLXM_GetNumParam(0x0282, &v) == PLXM_SUCCESS && v == 0x1234;
         }},
        {"status read of a value with its length",
         [] {
             const unsigned char cmd[2] = {0x03, 0xC5};
             unsigned char reply[64];
             int n = 0;
             return PLXM_StatusRead(cmd, 2, reply, sizeof reply, &n) == PLXM_SUCCESS && n == 9 &&
                    std::string(reinterpret_cast<char *>(reply) + 4, 5) == "HELLO";
         }},
    };
    return all;
}

class Receive : public ReceiveLink {};

// Hand-off mode: a decode frame that comes a little after a reply, while the
// exchange may still wait for more of it, is a barcode, not part of the reply.
TEST_F(Receive, AFrameBehindAReplyIsDeliveredAndTheReplyStandsAlone)
{
    open_link(kHandOff);
    set_values(*sim_);
    int n = 0;
    for (int offset : {3, 12, 15, 18}) {
        for (const Export &e : typed_exports()) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(std::string(e.name) + ", frame " + std::to_string(offset) + " ms behind");
                std::string code = "BEHIND" + std::to_string(++n);
                sim_->script_next(sim::Action::model().then(sim::decode_frame(sim::text(code)), offset));
                EXPECT_TRUE(e.call());
                EXPECT_TRUE(wait_pieces(size_t(n), 1000));
                std::vector<std::string> got = received_.snapshot();
                EXPECT_TRUE(!got.empty() && got.back() == code);
                n = int(got.size());
            }
        }
    }
    EXPECT_EQ(log().find("ILLEGAL"), std::string::npos);
}

// Direct mode: raw barcodes just before, just after and on both sides of each
// typed reply reach the callback in the order they came, and the reply is
// judged on its own bytes.
TEST_F(Receive, RawBarcodesAroundATypedReplyAreDeliveredInOrder)
{
    open_link(kDirect);
    set_values(*sim_);
    int n = 0;
    for (const Export &e : typed_exports()) {
        for (const char *where : {"before", "after", "both sides"}) {
            SCOPED_TRACE(std::string(e.name) + ", barcode " + where);
            received_.clear();
            std::string before = "B4-" + std::to_string(++n), after = "AF-" + std::to_string(n);
            std::string want;
            sim::Action a = sim::Action::model();
            if (std::string(where) != "after") {
                a.before(sim::text(before));
                want += before;
            }
            if (std::string(where) != "before") {
                a.then(sim::text(after));
                want += after;
            }
            sim_->script_next(a);
            EXPECT_TRUE(e.call());
            EXPECT_TRUE(wait_for([&] { return received_.joined().size() >= want.size(); }, 1000));
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(received_.joined(), want);
        }
    }
    EXPECT_EQ(log().find("ILLEGAL"), std::string::npos);
}

// The frames the header at the front cuts out of a stream that never
// pauses: a 0x03 with a length above 0 begins a frame when the bytes behind
// it hold its whole length (whatever they hold); every other byte is none.
std::vector<std::string> front_first_cut(const Bytes &b)
{
    std::vector<std::string> frames;
    for (size_t i = 0; i < b.size();) {
        size_t length = i + 2 < b.size() && b[i] == 0x03 ? size_t(b[i + 1] << 8 | b[i + 2]) : 0;
        if (length > 0 && i + 3 + length <= b.size()) {
            frames.push_back(str(Bytes(b.begin() + long(i) + 3, b.begin() + long(i + 3 + length))));
            i += 3 + length;
        } else {
            ++i;
        }
    }
    return frames;
}

// Hand-off mode: junk never stops the frames behind it. Every case sends
// frames 2 ms apart with something in front or between them; a header that
// claims a length is a frame of that length once its bytes are in (the
// frames it covers are its data), and is none once the line pauses without
// them.
TEST_F(Receive, JunkAroundFramesNeverStopsTheFramesBehindIt)
{
    struct Case {
        const char *name;
        int frames;
        std::function<Bytes(int)> before; // what goes out in front of frame i
    };
    std::mt19937 rng(13);
    const Case cases[] = {
        {"20 junk bytes before each frame", 300,
         [](int i) {
             Bytes junk;
             for (int k = 0; k < 20; ++k)
                 junk.push_back(uint8_t(0x20 + (i + k) % 90));
             return junk;
         }},
        {"one stray 03 FF FF (waits for the pause behind the last frame)", 300,
         [](int i) {
             return i == 0 ? Bytes{0x03, 0xFF, 0xFF} : Bytes();
         }},
        {"a length field that claims 0x00FF", 60,
         [](int i) {
             return i == 0 ? Bytes{0x03, 0x00, 0xFF, 'X', 'Y'} : Bytes();
         }},
        {"stray headers of every length", 100,
         [](int i) {
             return Bytes{0x03, uint8_t(i % 16), uint8_t(i * 37)};
         }},
        {"random garbage between frames", 200,
         [&rng](int) {
             Bytes junk(rng() % 31);
             for (auto &b : junk)
                 b = uint8_t(rng());
             return junk;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open_link(kHandOff);
        std::vector<Bytes> codes = sim::numbered_barcodes(c.frames);
        Bytes stream;
        for (int i = 0; i < c.frames; ++i) {
            Bytes out = c.before(i);
            Bytes frame = sim::decode_frame(codes[size_t(i)]);
            out.insert(out.end(), frame.begin(), frame.end());
            stream.insert(stream.end(), out.begin(), out.end());
            sim_->send_raw(out, 2 * i);
        }
        // The barcodes the rule leaves whole (a stall of the line may free
        // more of them: a header gone stale is none).
        std::vector<std::string> want;
        for (const std::string &f : front_first_cut(stream))
            for (const Bytes &code : codes)
                if (f == str(code))
                    want.push_back(f);
        ASSERT_FALSE(want.empty());
        ASSERT_TRUE(sim_->wait_sent(5000));
        wait_for([&] { return received_.snapshot().size() >= want.size(); }, 2000);
        std::this_thread::sleep_for(50ms);
        auto got = received_.snapshot();
        size_t at = 0;
        for (auto &p : got)
            if (at < want.size() && p == want[at])
                ++at;
        EXPECT_EQ(at, want.size()) << got.size() << " pieces of " << want.size();
        EXPECT_NE(log().find("[ERR] not a decode frame, "), std::string::npos);
        TearDown();
    }
}

// Direct mode with a suffix named in the settings: barcodes that come too
// close together for the line ever to go quiet are each a piece of their own
// that ends with the suffix. A barcode that holds the suffix is cut there.
TEST_F(Receive, DirectModeWithASuffixEndsEachPieceWithIt)
{
    plxm_test::write_ini("[LOG]\nlevel=4\nout=2\npath=" + log_dir_ + "\n[PARAM]\ndecodep1=0\nsuffix=crlf\n");
    ASSERT_EQ(PLXM_Open2(sim_->com(), 115200, Received::callback, &received_), PLXM_SUCCESS);
    std::this_thread::sleep_for(50ms);
    received_.clear();
    std::vector<Bytes> codes = sim::numbered_barcodes(200);
    for (Bytes &c : codes) {
        c.push_back('\r');
        c.push_back('\n');
    }
    sim_->send_barcodes(codes, false, 2); // 500 a second: never 10 ms of quiet
    ASSERT_TRUE(wait_pieces(codes.size(), 5000)) << received_.size() << " pieces";
    std::vector<std::string> got = received_.snapshot();
    ASSERT_EQ(got.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i)
        ASSERT_EQ(got[i], str(codes[i])) << i;

    received_.clear();
    sim_->send_raw(sim::text("AB\r\nCD\r\n"));
    ASSERT_TRUE(wait_pieces(2, 1000));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(received_.snapshot(), (std::vector<std::string>{"AB\r\n", "CD\r\n"}));
}

// Hand-off mode: a frame's data is its own, whatever it holds. Look-alike
// headers inside a frame, at its end, and frames of every length up to the
// 16-bit limit reach the callback whole and in order.
TEST_F(Receive, FramesHoldingHeadersAndLongFramesComeWhole)
{
    open_link(kHandOff);
    const std::vector<Bytes> codes = {
        {0xAB, 0x03, 0x00, 0x01, 0x5A, 0x03, 0xCD},
        {'X', 'Y', 0x03, 0x00, 0x01, 0x5A},
        sim::text("NEXT"),
        Bytes(4094, 0x51),
        Bytes(20000, 0x52),
        {0x03, 0x00, 0x02, 0x03, 0x00},
        Bytes(0xFFFF, 0x53),
        sim::text("LAST"),
    };
    Bytes stream;
    for (const Bytes &code : codes) {
        Bytes f = sim::decode_frame(code);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    sim_->send_raw(stream, 0);
    ASSERT_TRUE(sim_->wait_sent(10000));
    ASSERT_TRUE(wait_pieces(codes.size(), 5000));
    std::this_thread::sleep_for(50ms);
    auto got = received_.snapshot();
    ASSERT_EQ(got.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(got[i], str(codes[i])) << "frame " << i;
    EXPECT_EQ(log().find("not a decode frame"), std::string::npos);
}

// The fetch ends when its image is in, whatever the scanner sends behind it,
// and what it sends behind it reaches the decode path.
TEST_F(Receive, AFetchEndsWhenItsImageIsIn)
{
    struct Case {
        const char *name;
        Mode mode;
        bool barcodes; // else a trickle of a byte every 3 ms
    } cases[] = {
        {"hand-off mode, a frame every 20 ms behind the image", kHandOff, true},
        {"direct mode, a barcode every 20 ms behind the image", kDirect, true},
        {"hand-off mode, a byte every 3 ms behind the image", kHandOff, false},
        {"direct mode, a byte every 3 ms behind the image", kDirect, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open_link(c.mode);
        sim_->set_image(640, 480);
        Bytes pixels;
        sim_->with_model([&](sim::ScannerModel &m) { pixels = m.image_pixels; });
        std::vector<Bytes> codes = sim::numbered_barcodes(100);
        sim::Action a = sim::Action::model();
        if (c.barcodes) {
            for (size_t i = 0; i < codes.size(); ++i)
                a.then(c.mode == kHandOff ? sim::decode_frame(codes[i]) : codes[i], 5 + 20 * int(i));
        } else {
            for (int i = 0; i < 700; ++i)
                a.then(Bytes{0x55}, 5 + 3 * i);
        }
        sim_->script_match({0x60}, a, 1);
        std::vector<unsigned char> out(640 * 480);
        int size = int(out.size());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PLXM_GetLastImage(out.data(), &size, nullptr, nullptr), PLXM_SUCCESS);
        double took = ms_since(t0);
        EXPECT_LT(took, 1500) << "the scanner sends for 2 s after the image";
        EXPECT_TRUE(Bytes(out.begin(), out.end()) == pixels);
        if (c.barcodes) {
            ASSERT_TRUE(sim_->wait_sent(5000));
            EXPECT_TRUE(wait_for([&] { return codes_in(received_.joined()).size() >= codes.size(); }, 2000));
            std::vector<int> got = codes_in(received_.joined());
            EXPECT_EQ(got.size(), codes.size());
            for (size_t i = 0; i < got.size() && got.size() == codes.size(); ++i)
                EXPECT_EQ(got[i], int(i + 1));
        }
        TearDown();
    }
}

// Frames that come between the request and the image are barcodes too.
TEST_F(Receive, FramesInFrontOfAnImageAreDeliveredAndTheFetchSucceeds)
{
    open_link(kHandOff);
    sim_->set_image(64, 48);
    sim::Action a = sim::Action::model().before(sim::decode_frame(sim::text("IN-FRONT")));
    sim_->script_match({0x60}, a, 1);
    std::vector<unsigned char> out(64 * 48);
    int size = int(out.size());
    EXPECT_EQ(PLXM_GetLastImage(out.data(), &size, nullptr, nullptr), PLXM_SUCCESS);
    EXPECT_EQ(size, 64 * 48);
    ASSERT_TRUE(wait_pieces(1, 1000));
    EXPECT_EQ(received_.snapshot()[0], "IN-FRONT");
}

// A head that promises more than comes, while bytes keep trickling in, ends
// at the floor-rate deadline with the short reply's result.
TEST_F(Receive, AFetchWhoseHeadLiesEndsAtItsDeadline)
{
    open_link(kHandOff);
    sim_->with_model([](sim::ScannerModel &m) {
        m.set_image(20, 50, Bytes());
        m.image_size_delta = 2000; // the head says 3000, 1000 come
    });
    sim::Action a = sim::Action::model();
    for (int i = 0; i < 3000; ++i)
        a.then(Bytes{0x55}, 5 + 3 * i); // a byte every 3 ms for 9 s
    sim_->script_match({0x60}, a, 1);
    std::vector<unsigned char> out(1000);
    int size = int(out.size());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_GetLastImage(out.data(), &size, nullptr, nullptr), PLXM_ILLEGAL_REPLY);
    double took = ms_since(t0);
    // 3011 bytes at 960 bytes a second, and 2 s to spare: 5.1 s, while the
    // trickle would need 6 s more to bring the rest.
    EXPECT_GT(took, 4500);
    EXPECT_LT(took, 8000);
    EXPECT_NE(log().find("illegal received image size"), std::string::npos);
}

// Without a callback, PLXM_ReadDecode takes every barcode in order, at 40 a
// second while the application polls, and after a burst.
TEST_F(Receive, PolledDeliveryKeepsEveryBarcode)
{
    struct Case {
        const char *name;
        Mode mode;
        int count;
        double interval_ms;
    } cases[] = {
        {"direct mode, 40 a second", kDirect, 120, 25},
        {"hand-off mode, 40 a second", kHandOff, 120, 25},
        {"direct mode, a burst of 1000", kDirect, 1000, 0},
        {"hand-off mode, a burst of 1000", kHandOff, 1000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open_link(c.mode, false);
        sim_->send_barcodes(sim::numbered_barcodes(c.count), c.mode == kHandOff, c.interval_ms);
        std::string all;
        auto t0 = std::chrono::steady_clock::now();
        while (codes_in(all).size() < size_t(c.count) && ms_since(t0) < c.count * c.interval_ms + 10000) {
            unsigned char buf[4096];
            unsigned int length = 0;
            if (PLXM_ReadDecode(1, buf, sizeof buf, &length) == 1)
                all.append(reinterpret_cast<char *>(buf), length);
        }
        std::vector<int> got = codes_in(all);
        EXPECT_EQ(got.size(), size_t(c.count));
        for (size_t i = 0; i < got.size() && got.size() == size_t(c.count); ++i)
            ASSERT_EQ(got[i], int(i + 1)) << i;
        TearDown();
    }
}

// Beyond the queue's 1024 pieces the newest are dropped, with a level-1 line
// that says how many; the ones kept come out in order.
TEST_F(Receive, PolledDeliveryBeyondTheQueueDropsTheNewestWithALine)
{
    open_link(kHandOff, false);
    sim_->send_barcodes(sim::numbered_barcodes(1100), true, 0);
    ASSERT_TRUE(sim_->wait_sent(5000));
    ASSERT_TRUE(wait_for([&] { return log().find("76 pieces dropped") != std::string::npos; }, 5000)) << log();
    EXPECT_NE(log().find("[ERR] decode data not read (1024 pieces waiting), 1 pieces dropped\n"), std::string::npos);
    for (int i = 1; i <= 1024; ++i) {
        unsigned char buf[64];
        unsigned int length = 0;
        ASSERT_EQ(PLXM_ReadDecode(0, buf, sizeof buf, &length), 1) << i;
        ASSERT_EQ(codes_in(std::string(reinterpret_cast<char *>(buf), length)), std::vector<int>{i});
    }
    unsigned int length = 0;
    EXPECT_EQ(PLXM_ReadDecode(0, nullptr, 0, &length), 0);
}

} // namespace
