// The scanner simulator itself, driven through a plain fd on its COM entry.
#include "sim/scanner_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/sim_control.h"

using sim::Action;
using sim::Bytes;
using sim::ScannerSim;

namespace {

// The library's side of the line, reduced to what these tests need.
class Line {
public:
    // Opens the entry without blocking and without making it the controlling terminal. A failed
    // open leaves fd_ at -1 and reports nothing, so a test that depends on the line checks fd()
    // itself.
    explicit Line(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            struct termios t;
            tcgetattr(fd_, &t);
            // Raw mode turns off echo, line editing and the special meaning of control bytes.
            // Without it the terminal layer could change binary frames, hold them until a newline,
            // or echo replies back to the simulator as requests.
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Line()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    // True only if the whole buffer went out in one write. The descriptor does not block, so a
    // full queue shows up as a short count or -1, and both give false.
    bool put(const Bytes &b) { return ::write(fd_, b.data(), b.size()) == ssize_t(b.size()); }
    // Reads until `quiet_ms` pass without a byte, waiting up to first_ms for the first.
    Bytes get(int first_ms = 500, int quiet_ms = 15, size_t cap = 1 << 20)
    {
        Bytes out;
        int wait = first_ms;
        // The cap is tested between reads, so the result can run past it by up to one buffer less
        // a byte. What it buys is an early return: with a cap of 4, a four-byte reply ends the
        // loop without waiting out the quiet time.
        while (out.size() < cap) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0)
                break;
            uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // A hang-up makes poll return at once, again and again. Leaving on end of file or a
            // read error keeps the loop from spinning and still returns what arrived before it.
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
            wait = quiet_ms;
        }
        return out;
    }
    // Does not drain the line first: bytes left unread from an earlier step would come back at the
    // front of this reply. A failed write is not reported either and shows up as a missing reply.
    // Silence costs the full first_ms, so callers that expect no answer pass a shorter time.
    Bytes exchange(const Bytes &req, int first_ms = 500)
    {
        put(req);
        return get(first_ms);
    }

private:
    int fd_ = -1;
};

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts a two-byte length between a frame's head and its value. The frames written out by hand
// below show the layout, high byte first: "hi" travels as 00 02 'h' 'i'. A value longer than 65535
// bytes would not fit the field.
Bytes with_len(Bytes head, const Bytes &v)
{
    sim::put16(head, unsigned(v.size()));
    return cat(head, v);
}

} // namespace

TEST(ScannerSim, Crc16CheckValues)
{
    EXPECT_EQ(sim::crc16(sim::text("123456789")), 0xFEE8);
    // The same value returns below as the bytes CA DB in the write of "abc" to a user area. The
    // zero for empty input is likewise why reading an empty area ends in 00 00.
    EXPECT_EQ(sim::crc16(sim::text("abc")), 0xCADB);
    EXPECT_EQ(sim::crc16(Bytes()), 0x0000);
}

TEST(ScannerSim, OffersComEntryAndAnswersProbe)
{
    ScannerSim s(9);
    ASSERT_TRUE(s.ok());
    struct stat st;
    // lstat looks at the link itself. stat would follow it to the device, and the S_ISLNK check
    // could not succeed.
    ASSERT_EQ(::lstat(s.com_entry().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Has to run before the getenv below, since std::string must not be built from the null
    // pointer an unset variable gives.
    s.set_env();
    EXPECT_EQ(std::string(getenv("PLXM_COM_DIR")), s.com_dir());

    Line l(s.com_entry());
    ASSERT_GE(l.fd(), 0);
    double t0 = sim::now_ms();
    l.put({0x23, 0x10, 0x40});
    // The cap equals the reply length, so the time measured next does not include the wait for
    // quiet.
    Bytes r = l.get(500, 5, 4);
    EXPECT_LT(sim::now_ms() - t0, 100.0) << "the probe is answered promptly";
    EXPECT_EQ(r, (Bytes{0x24, 0x10, 0x40, 0x00}));
    s.set_probe_byte(0x07);
    EXPECT_EQ(l.exchange({0x23, 0x10, 0x40}), (Bytes{0x24, 0x10, 0x40, 0x07}));
    ASSERT_EQ(s.request_count(), 2u);
    EXPECT_EQ(s.requests()[0].bytes, (Bytes{0x23, 0x10, 0x40}));
    EXPECT_EQ(s.received(), (Bytes{0x23, 0x10, 0x40, 0x23, 0x10, 0x40}));
    EXPECT_EQ(s.sent(), (Bytes{0x24, 0x10, 0x40, 0x00, 0x24, 0x10, 0x40, 0x07}));
}

TEST(ScannerSim, SplitsWritesIntoRequests)
{
    ScannerSim s(3);
    Line l(s.com_entry());
    // An empty prefix matches every request, and no count is given, so the rule stays in force for
    // the whole test. That is also why sent() must be empty at the end.
    s.script_match({}, Action::silent()); // only the splitting matters here
    l.put({'C', 0x02, 0xC2});
    usleep(20000);
    l.put({'#', 'b', 'A'});
    usleep(20000);
    // A send-only command and the next frame in one go are still two requests.
    l.put({'2', 'u', 0x01, '#', 'b', 'B'});
    ASSERT_TRUE(s.wait_for_requests(4, 1000));
    // Leaves time for a surplus fifth request or a stray reply to turn up before the exact counts
    // are compared.
    usleep(20000);
    auto q = s.requests();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].bytes, (Bytes{'C', 0x02, 0xC2}));
    EXPECT_EQ(q[1].bytes, (Bytes{'#', 'b', 'A'}));
    EXPECT_EQ(q[2].bytes, (Bytes{'2', 'u', 0x01}));
    EXPECT_EQ(q[3].bytes, (Bytes{'#', 'b', 'B'}));
    // The sender slept 20 ms between these two writes; 15 leaves some slack for scheduling while
    // still showing that each request has its own arrival time.
    EXPECT_GE(q[1].t_ms - q[0].t_ms, 15.0);
    EXPECT_EQ(s.sent(), Bytes());
}

TEST(ScannerSim, ModelRepliesByteForByte)
{
    ScannerSim s(4);
    s.set_version("V9.8");
    s.set_image(3, 2, {1, 2, 3, 4, 5, 6});
    s.set_user_area(1, sim::text("hello"));
    Line l(s.com_entry());
    const Bytes hello = sim::text("hello");
    const uint16_t crc = sim::crc16(hello);
    // The top two bits of the third byte give the class of the items read here: 0x05 is 0 and 'A'
    // (0x41) is 1, both with a one-byte value; 0x85 is 2, with two bytes; 0xC5 is 3, with a length
    // and then the value. Where there is a reply, its first byte is the request's plus one. The
    // order of the rows matters, because they share one model and later reads expect what earlier
    // writes stored.
    struct Case {
        Bytes req, reply;
    } cases[] = {
        {{'C', 0x02, 0xC2}, with_len({'D', 0x02, 0xC2}, sim::text("V9.8"))},
        {{'#', 0x01, 0x05}, {'$', 0x01, 0x05, 0x05}},                              // class 0
        {{'#', 'b', 'A'}, {'$', 'b', 'A', 0x00}},                                  // class 1
        {{'#', 0x01, 0x85}, {'$', 0x01, 0x85, 0x12, 0x34}},                        // class 2
        {{'#', 0x01, 0xC5}, with_len({'$', 0x01, 0xC5}, sim::text("SETUP-TEXT"))}, // class 3
        {{'C', 0x02, 0x81}, {'D', 0x02, 0x81, 0x01, 0x02}},
        {{'#', 0x07, 0x87}, {'$', 0x07, 0x87, 0x00, 0x00}}, // unknown item: zeros
        {{'!', 'b', 'A', 0x05}, {0x22, 'b', 'A', 0x00, 0x00}},
        {{'#', 'b', 'A'}, {'$', 'b', 'A', 0x05}}, // the write was kept
        {{'!', 0x01, 0xC5, 0x00, 0x02, 'h', 'i'}, {0x22, 0x01, 0xC5, 0x00, 0x00}},
        {{'#', 0x01, 0xC5}, {'$', 0x01, 0xC5, 0x00, 0x02, 'h', 'i'}},
        {{'!', 'Q', 'C', 0x01}, {0x22, 'Q', 'C', 0x00, 0x00}},
        {{'C', 0x02, 0xC3}, {'D', 0x02, 0xC3, 0x00, 0x04, 0x00, 0x03, 0x00, 0x02}},
        {{'C', 0x02, 0xCB}, {'D', 0x02, 0xCB, 0x00, 0x04, 0x02, 0x80, 0x01, 0xE0}},
        {{'2', 'u', 0x02}, {'3', 'u', 0x02, 0x00}},
        {{'2', 'u', 0x01}, {}},
        {{'U', 'R', 0x01}, cat(with_len({'V', 'R', 0x01}, hello), {uint8_t(crc >> 8), uint8_t(crc)})},
        {{'U', 'R', 0x02}, {'V', 'R', 0x02, 0x00, 0x00, 0x00, 0x00}},
        {cat(with_len({'U', 'W', 0x02}, sim::text("abc")), {0xCA, 0xDB}), {'V', 'W', 0x02, 0x00, 0x00}},
        {cat(with_len({'U', 'W', 0x02}, sim::text("abc")), {0xCA, 0xDC}), {'V', 'W', 0x02, 0x00, 0x01}},
        {{'U', 'W', 0x00, 0x00, 0x00}, {'V', 'W', 0x00, 0x00, 0x00}},
        {{0x16, 0x12, 0xC4, 0x00, 0x02, 'x', 'y'}, {0x17, 0x12, 0xC4, 0x00, 0x00}},
        {{0x60, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00},
         {'a', 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        Bytes model_says;
        // Asks the model directly first and then sends the same request over the line, so a
        // failure shows whether the model or the transport is at fault. Each request therefore
        // takes effect twice, and a new row must give the same reply both times.
        s.with_model([&](sim::ScannerModel &m) { model_says = m.reply_for(c.req); });
        EXPECT_EQ(model_says, c.reply) << sim::hex(c.req);
        EXPECT_EQ(l.exchange(c.req, c.reply.empty() ? 100 : 500), c.reply) << sim::hex(c.req);
    }
    // The frame carrying the right checksum, CA DB, stored this text and got status 0; the same
    // frame with CA DC was answered with status 1.
    EXPECT_EQ(s.user_area(2), sim::text("abc"));
    s.with_model([](sim::ScannerModel &m) { EXPECT_EQ(m.device_info[0xC4], sim::text("xy")); });

    // Status byte of writes, corrupt checksum, mode-3 image.
    s.set_write_status(0x01);
    // The status set above appears as the last byte of the write reply.
    EXPECT_EQ(l.exchange({'!', 'b', 'A', 0x07}), (Bytes{0x22, 'b', 'A', 0x00, 0x01}));
    s.with_model([](sim::ScannerModel &m) { m.corrupt_user_crc = true; });
    Bytes r = l.exchange({'U', 'R', 0x01});
    // Three head bytes, two length bytes, the five of "hello" and two of checksum make 12, which
    // puts the checksum at indexes 10 and 11.
    ASSERT_EQ(r.size(), 12u);
    EXPECT_NE((r[10] << 8 | r[11]), crc);
    r = l.exchange({0x60, 0x00, 0x03, 0x00, 0x02, 0x93, 0x00});
    // An image reply starts with 11 bytes: 'a', the six bytes echoed from the request and a
    // four-byte size. The check also keeps the range below valid.
    ASSERT_GT(r.size(), 11u);
    EXPECT_EQ(Bytes(r.begin() + 11, r.end()), sim::text("MODE3-PICTURE-BYTES"));
    // Image faults: a size field that lies, a reply cut short.
    s.with_model([](sim::ScannerModel &m) {
        m.image_size_delta = -2;
        m.image_cut = 1;
    });
    // The image has 3 x 2 = 6 pixels. The delta of -2 makes the size field say 4, while the cut
    // takes one byte off the real data and leaves 1 to 5. The two faults are independent: the
    // false size does not shorten what is sent.
    r = l.exchange({0x60, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00});
    EXPECT_EQ(r, (Bytes{'a', 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4, 5}));
}

TEST(ScannerSim, LargeImageFetch)
{
    ScannerSim s(12);
    s.set_image(640, 480);
    Line l(s.com_entry());
    double t0 = sim::now_ms();
    // Width and height go high byte first: 640 is 02 80 and 480 is 01 E0. The reply's size field
    // is 640 * 480 = 307200, or 00 04 B0 00.
    Bytes r = l.exchange({0x60, 0x02, 0x80, 0x01, 0xE0, 0x00, 0x00});
    double took = sim::now_ms() - t0;
    ASSERT_EQ(r.size(), 640u * 480u + 11u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 11),
              (Bytes{'a', 0x02, 0x80, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x04, 0xB0, 0x00}));
    Bytes px;
    // set_image was given no pixels, so the expected ones are taken from the model.
    s.with_model([&px](sim::ScannerModel &m) { px = m.image_pixels; });
    EXPECT_TRUE(Bytes(r.begin() + 11, r.end()) == px);
    EXPECT_LT(took, 1000.0);
    std::printf("640 x 480 fetch through the pty: %.0f ms (15 ms of it the final quiet)\n", took);
}

TEST(ScannerSim, ServesAnOpenByteStream)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The factory below captures this variable by reference and may be called again on a replug,
    // so it must outlive the simulator. Being declared first, it is destroyed last.
    int dev = sv[0];
    ScannerSim s(
        [&dev]() -> std::unique_ptr<sim::Device> {
            // The second call ends here, and the null device is what makes replug() return false
            // at the end of the test.
            if (dev < 0)
                return nullptr;
            int fd = dev;
            dev = -1; // one device only: no replug
            return sim::fd_device(fd, true);
        },
        0);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(::write(sv[1], "\x23\x10\x40", 3), 3);
    struct pollfd p = {sv[1], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 500), 1);
    uint8_t b[8];
    ASSERT_EQ(::read(sv[1], b, sizeof b), 4);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x24, 0x10, 0x40, 0x00}));
    ::close(sv[1]); // the host went away
    // The simulator notices the closed peer in its own time, so the state is polled for about half
    // a second instead of being read once.
    for (int i = 0; i < 100 && s.is_plugged(); i++)
        usleep(5000);
    EXPECT_FALSE(s.is_plugged());
    EXPECT_FALSE(s.replug());
}

TEST(ScannerSim, ScriptedReplies)
{
    ScannerSim s(5);
    Line l(s.com_entry());
    const Bytes probe{0x23, 0x10, 0x40};

    // Queued actions are used up one per request, in order, so the four probes below must match
    // these four lines. The late action still gives the model's normal reply, only after 120 ms;
    // the last one sends two bytes, pauses 60 ms and sends the rest.
    s.script_next(Action::silent());
    s.script_next(Action::reply({0x24, 0x10, 0x41, 0x00}));
    s.script_next(Action::late(120));
    s.script_next(Action::reply({1, 2, 3, 4, 5}).split({2}, 60));
    EXPECT_EQ(l.exchange(probe, 100), Bytes());
    EXPECT_EQ(l.exchange(probe), (Bytes{0x24, 0x10, 0x41, 0x00}));
    double t0 = sim::now_ms();
    l.put(probe);
    Bytes late = l.get(1000, 20);
    EXPECT_GE(sim::now_ms() - t0, 115.0);
    EXPECT_EQ(late, (Bytes{0x24, 0x10, 0x40, 0x00}));
    l.put(probe);
    // The 30 ms quiet time is shorter than the 60 ms gap, so this call returns with the first
    // piece only and the next one picks up the second. A quiet time above the gap would join them.
    EXPECT_EQ(l.get(500, 30), (Bytes{1, 2})) << "the first piece, then a quiet gap";
    EXPECT_EQ(l.get(500, 30), (Bytes{3, 4, 5}));

    // Rules by prefix, a limited number of times; later rules first.
    s.script_match({'C'}, Action::reply({'X'}));
    s.script_match({'C', 0x02, 0xC2}, Action::silent(), 1);
    // The newer, longer rule wins once and keeps silent. Its count is then spent, so the same
    // request falls through to the 'C' rule and gets 'X'. The probe starts with 0x23, matches
    // neither rule and reaches the model.
    EXPECT_EQ(l.exchange({'C', 0x02, 0xC2}, 100), Bytes());
    EXPECT_EQ(l.exchange({'C', 0x02, 0xC2}), Bytes{'X'});
    EXPECT_EQ(l.exchange(probe), (Bytes{0x24, 0x10, 0x40, 0x00}));
    s.clear_script();
    EXPECT_EQ(l.exchange({'C', 0x02, 0x41}), (Bytes{'D', 0x02, 0x41, 0x01}));
}

TEST(ScannerSim, UnplugAndReplug)
{
    ScannerSim s(6);
    const std::string first = s.device_path();
    Line l(s.com_entry());
    ASSERT_EQ(l.exchange({0x23, 0x10, 0x40}).size(), 4u);
    s.unplug();
    EXPECT_FALSE(s.is_plugged());
    struct stat st;
    EXPECT_NE(::lstat(s.com_entry().c_str(), &st), 0) << "the COM entry is gone";
    // POLLHUP is reported whether or not it is asked for, so requesting POLLIN is enough.
    struct pollfd p = {l.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 100), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    uint8_t b;
    ssize_t n = ::read(l.fd(), &b, 1);
    // A terminal whose other end is gone may report end of file or EIO on read; both count as a
    // hang-up.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << "hang-up on read";
    // Cleared so that the EIO checked below can only come from this write and not from the read
    // before it.
    errno = 0;
    EXPECT_LT(::write(l.fd(), "x", 1), 0);
    EXPECT_EQ(errno, EIO);

    ASSERT_TRUE(s.replug());
    EXPECT_TRUE(s.is_plugged());
    EXPECT_FALSE(s.device_path().empty());
    // The old descriptor stays hung up after a replug, so the entry has to be opened again.
    Line l2(s.com_entry());
    ASSERT_GE(l2.fd(), 0);
    EXPECT_EQ(l2.exchange({0x23, 0x10, 0x40}), (Bytes{0x24, 0x10, 0x40, 0x00}));

    // Unplug as the reply to a request.
    s.script_next(Action::unplug());
    l2.put({'C', 0x02, 0xC2});
    EXPECT_EQ(l2.get(300), Bytes());
    EXPECT_FALSE(s.is_plugged());
    (void)first;
}

TEST(ScannerSim, UnaskedDataInOrder)
{
    ScannerSim s(8);
    Line l(s.com_entry());
    s.send_raw(sim::text("RAW"));
    EXPECT_EQ(l.get(), sim::text("RAW"));
    s.send_frame(sim::text("AB"));
    // A frame is 03, a two-byte length and the data, whereas send_raw adds nothing.
    EXPECT_EQ(l.get(), (Bytes{0x03, 0x00, 0x02, 'A', 'B'}));

    auto codes = sim::numbered_barcodes(1000);
    s.send_barcodes(codes, true, 0);
    Bytes want;
    for (const Bytes &c : codes)
        want = cat(want, sim::decode_frame(c));
    // The quiet time is raised from 15 to 100 ms so that a short stall in the middle of 1000
    // frames is not taken for the end.
    Bytes got = l.get(1000, 100);
    ASSERT_TRUE(s.wait_sent(1000));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "1000 frames back to back, in order";

    // Barcodes 50 ms apart with a quiet time of 20 ms let each call return exactly one of them.
    s.send_barcodes({sim::text("A"), sim::text("B")}, false, 50);
    EXPECT_EQ(l.get(500, 20), sim::text("A"));
    EXPECT_EQ(l.get(500, 20), sim::text("B"));

    // A scanner answers at once: a reply is not held back behind barcodes
    // scheduled for later.
    s.send_barcodes({sim::text("C"), sim::text("D")}, false, 400);
    EXPECT_EQ(l.get(500, 20), sim::text("C"));
    auto t0 = std::chrono::steady_clock::now();
    // D is due about 400 ms after C, so this probe falls into the gap. A reply queued behind D
    // would miss both the 300 ms wait and the 200 ms limit.
    EXPECT_EQ(l.exchange({0x23, 0x10, 0x40}, 300), (Bytes{0x24, 0x10, 0x40, 0x00}));
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 200.0);
    EXPECT_EQ(l.get(800, 20), sim::text("D"));
}

TEST(ScannerSim, ReceivesImageDownload)
{
    ScannerSim s(10);
    Line l(s.com_entry());
    EXPECT_EQ(l.exchange({'2', 'w', 0x09}), (Bytes{'3', 'w', 0x09, 0x00, 0x00}));
    const int w = 100, h = 50; // 5000 pixels: blocks of 2048, 2048, 904
    Bytes pixels(size_t(w * h));
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = uint8_t(i * 31);
    // 0x0064 is the width of 100 and 0x0032 the height of 50, high byte first; the other four
    // bytes are zero.
    Bytes header{0x00, 0x64, 0x00, 0x32, 0, 0, 0, 0};
    // The header and the first block go out without a pause, as the library does.
    l.put(cat(header, Bytes(pixels.begin(), pixels.begin() + 2048)));
    // The pauses let the simulator see the blocks as separate arrivals, which the block sizes and
    // time stamps below rely on.
    usleep(10000);
    l.put(Bytes(pixels.begin() + 2048, pixels.begin() + 4096));
    usleep(10000);
    l.put(Bytes(pixels.begin() + 4096, pixels.end()));
    EXPECT_EQ(l.get(1000), (Bytes{'3', 'w', 0x09, 0x09, 0x00}));
    sim::ImageDownload d = s.image_download();
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.header, header);
    EXPECT_TRUE(d.pixels == pixels);
    ASSERT_EQ(d.blocks.size(), 3u);
    EXPECT_EQ(d.blocks[0].size, 2048);
    EXPECT_EQ(d.blocks[1].size, 2048);
    EXPECT_EQ(d.blocks[2].size, 904);
    // Each block is stamped with its own arrival (the sender paused between
    // them; on a loaded machine the stamps may still come close together).
    EXPECT_LE(d.blocks[0].t_ms, d.blocks[1].t_ms);
    EXPECT_LT(d.blocks[1].t_ms, d.blocks[2].t_ms);
    // Back to commands.
    EXPECT_EQ(l.exchange({0x23, 0x10, 0x40}).size(), 4u);

    // A refused prepare does not start a download.
    s.with_model([](sim::ScannerModel &m) { m.image_prepare_reply = {'3', 'w', 0x09, 0x01, 0x00}; });
    EXPECT_EQ(l.exchange({'2', 'w', 0x09}), (Bytes{'3', 'w', 0x09, 0x01, 0x00}));
    // A normal four-byte answer shows that the simulator still reads commands; in a download these
    // three bytes would have been taken as image data.
    EXPECT_EQ(l.exchange({0x23, 0x10, 0x40}).size(), 4u);
}

TEST(ScannerSim, ReceivesFirmwareAndUnplugsMidway)
{
    ScannerSim s(11);
    Line l(s.com_entry());
    Bytes fw(5000);
    for (size_t i = 0; i < fw.size(); i++)
        fw[i] = uint8_t(i);
    EXPECT_EQ(l.exchange({'2', 'w', 0x03}), (Bytes{'3', 'w', 0x03, 0x00, 0x00}));
    for (size_t at = 0; at < fw.size(); at += 2048) {
        // Sends blocks of 2048, 2048 and 904 bytes. std::min keeps the end of the last one inside
        // the buffer.
        l.put(Bytes(fw.begin() + long(at), fw.begin() + long(std::min(fw.size(), at + 2048))));
        usleep(10000);
    }
    EXPECT_EQ(l.get(1000), Bytes{'8'});
    sim::FirmwareDownload f = s.firmware();
    EXPECT_TRUE(f.complete);
    EXPECT_TRUE(f.data == fw);
    ASSERT_EQ(f.blocks.size(), 3u);
    EXPECT_EQ(f.blocks[2].size, 904);

    // A whole number of blocks ends after the quiet.
    s.with_model([](sim::ScannerModel &m) {
        m.firmware_quiet_ms = 50;
        m.firmware_final_reply = {'9'};
    });
    EXPECT_EQ(l.exchange({'2', 'w', 0x03}).size(), 5u);
    // Exactly one full block, so no short block follows to mark the end, and the final reply comes
    // only after the 50 ms of quiet set above.
    l.put(Bytes(2048, 0x55));
    EXPECT_EQ(l.get(1000), Bytes{'9'});

    // Unplug after the first block of the next download.
    s.unplug_after_blocks(1);
    EXPECT_EQ(l.exchange({'2', 'w', 0x03}).size(), 5u);
    l.put(Bytes(2048, 0x11));
    for (int i = 0; i < 100 && s.is_plugged(); i++)
        usleep(5000);
    EXPECT_FALSE(s.is_plugged());
    EXPECT_EQ(s.firmware().blocks.size(), 1u);
}

TEST(ScannerSim, DownloadWithoutCopies)
{
    ScannerSim s(12);
    Line l(s.com_entry());
    s.keep_download_bytes(false);
    // Unknown size (a quiet ends it) and known size alike.
    for (int size : {0, 5000}) {
        s.with_model([&](sim::ScannerModel &m) {
            m.firmware_size = size;
            m.firmware_quiet_ms = 50;
        });
        s.clear_records();
        EXPECT_EQ(l.exchange({'2', 'w', 0x03}), (Bytes{'3', 'w', 0x03, 0x00, 0x00}));
        size_t n = size > 0 ? size_t(size) : 4096;
        for (size_t at = 0; at < n; at += 2048) {
            l.put(Bytes(std::min<size_t>(2048, n - at), 0x42));
            usleep(10000);
        }
        EXPECT_EQ(l.get(1000), Bytes{'8'}) << size;
        sim::FirmwareDownload f = s.firmware();
        EXPECT_TRUE(f.complete) << size;
        EXPECT_EQ(f.size, n) << size;
        EXPECT_TRUE(f.data.empty()) << size;
        EXPECT_EQ(f.blocks.size(), (n + 2047) / 2048) << size;
        EXPECT_EQ(s.received(), (Bytes{'2', 'w', 0x03})) << "only the command is recorded";
        ASSERT_EQ(s.request_count(), 1u) << size;
    }
}

TEST(ScannerSim, PacedLine)
{
    ScannerSim s(13);
    Line l(s.com_entry());
    s.set_line_rate(115200); // 86.8 us a byte
    Bytes want(1152);
    for (size_t i = 0; i < want.size(); i++)
        want[i] = uint8_t(i * 3);
    double t0 = sim::now_ms();
    s.send_raw(want);
    Bytes got;
    int reads = 0;
    while (got.size() < want.size()) {
        Bytes part = l.get(500, 0, want.size() - got.size());
        if (part.empty())
            break;
        got.insert(got.end(), part.begin(), part.end());
        reads++;
    }
    double took = sim::now_ms() - t0;
    EXPECT_TRUE(got == want);
    EXPECT_GE(took, 99.0) << "1152 bytes take 100 ms on the line";
    EXPECT_GT(reads, 10) << "the bytes come as the line carries them";

    // Replies take the line too, behind what is on it.
    s.send_raw(Bytes(115, 'x'));
    t0 = sim::now_ms();
    Bytes r = l.exchange({0x23, 0x10, 0x40}, 500);
    EXPECT_GE(sim::now_ms() - t0, 9.0);
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(Bytes(r.end() - 4, r.end()), (Bytes{0x24, 0x10, 0x40, 0x00}));
}

TEST(ScannerSim, HidReportLayer)
{
    // An input report carries at most 56 data bytes, so 100 split into 56 and 44. Byte 1 holds the
    // count and byte 63 is 1 while more reports follow, 0 on the last.
    auto in = sim::hid::input_reports(Bytes(100, 0xAB));
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0][1], 56);
    EXPECT_EQ(in[0][63], 1);
    EXPECT_EQ(in[1][1], 44);
    EXPECT_EQ(in[1][63], 0);
    // Output reports hold up to 60 data bytes, so 61 need a second report with a single byte.
    auto out = sim::hid::output_reports(Bytes(61, 0x01));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], 0x04);
    EXPECT_EQ(out[0][1], 60);
    EXPECT_EQ(out[0][63], 1);
    EXPECT_EQ(out[1][1], 1);
    sim::hid::OutputAssembler as;
    // Without the id the count moves to index 0 and the report is 63 bytes long. Its last byte is
    // zero, so the message is complete and feed returns 1. The report below starts with 0x05
    // instead of 0x04 and is refused with -1.
    uint8_t numbered[63] = {3, 'a', 'b', 'c'}; // report id 4 taken off by the gadget
    EXPECT_EQ(as.feed(numbered, sizeof numbered), 1);
    EXPECT_EQ(as.take(), sim::text("abc"));
    uint8_t bad[64] = {0x05, 1, 'x'};
    EXPECT_EQ(as.feed(bad, sizeof bad), -1);

    // The model over HID reports on a socket pair: a version query split over
    // two reports (one with a report id 0 in front) and the reply in reports.
    int lib = -1;
    // The factory fills in lib, the test's end of the pair, so lib is usable only once the
    // simulator has been built and ok() holds.
    ScannerSim s([&lib] { return sim::hid_socketpair_device(&lib); }, 0);
    ASSERT_TRUE(s.ok());
    s.set_version(std::string(70, 'v')); // 75-byte reply: two input reports
    Bytes req{'C', 0x02, 0xC2};
    sim::hid::Report r1{};
    r1[0] = 0x04;
    r1[1] = 2;
    r1[2] = 'C';
    r1[3] = 0x02;
    r1[63] = 1;
    // One byte longer than r1 because of the leading zero, which shifts the id, count and data by
    // one. The zero at the end marks this as the last report, completing the request C 02 C2.
    uint8_t r2[65] = {0x00, 0x04, 1, 0xC2};
    ASSERT_EQ(::send(lib, r1.data(), r1.size(), 0), 64);
    ASSERT_EQ(::send(lib, r2, sizeof r2, 0), 65);
    Bytes got;
    for (int k = 0; k < 2; k++) {
        struct pollfd p = {lib, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 500), 1);
        uint8_t rep[64];
        ASSERT_EQ(::recv(lib, rep, sizeof rep, 0), 64);
        // Copies only the counted bytes after the two head bytes, leaving out padding and the
        // flag. The 75 bytes arrive as 56 and 19.
        got.insert(got.end(), rep + 2, rep + 2 + rep[1]);
        EXPECT_EQ(rep[63], k == 0 ? 1 : 0);
    }
    EXPECT_EQ(got, with_len({'D', 0x02, 0xC2}, sim::text(std::string(70, 'v'))));
    EXPECT_EQ(s.requests().at(0).bytes, req);
    ::close(lib);
}

TEST(ScannerSim, ControlChannelOverTcp)
{
    ScannerSim s(6);
    // Port 0 lets the system pick a free port, which is then read back through port(). The channel
    // is declared after the simulator it refers to, so it is destroyed first.
    sim::SimControl control(s, 0);
    ASSERT_TRUE(control.ok());
    ASSERT_GT(control.port(), 0);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    auto ask = [&](const std::string &line) {
        std::string out = line + "\n";
        EXPECT_EQ(::send(c, out.data(), out.size(), 0), ssize_t(out.size()));
        std::string answer;
        char ch;
        // Reads one byte at a time so that nothing beyond this answer's newline is consumed. The
        // socket blocks, so a command that got no answer line would hang the test here until the
        // connection closed.
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n')
            answer += ch;
        return answer;
    };

    Line l(s.com_entry());
    EXPECT_EQ("ok", ask("send 41420D"));
    EXPECT_EQ(l.get(), (Bytes{'A', 'B', 0x0D}));
    EXPECT_EQ("ok", ask("frame 3132"));
    EXPECT_EQ(l.get(), (Bytes{0x03, 0x00, 0x02, '1', '2'}));
    // The one request the queries below report. What "send" and "frame" put on the line is scanner
    // output and does not count as received, hence 3 bytes in all.
    l.exchange({0x23, 0x10, 0x40});
    EXPECT_EQ("ok 1", ask("requests"));
    EXPECT_EQ("ok 231040", ask("request 0"));
    EXPECT_EQ("ok 231040", ask("received"));
    EXPECT_EQ("ok 3", ask("received-count"));
    EXPECT_EQ("ok", ask("unplug"));
    EXPECT_FALSE(s.is_plugged());
    EXPECT_EQ("ok", ask("replug"));
    EXPECT_TRUE(s.is_plugged());
    // In turn: half a hex byte, characters that are not hex, a zero width, an index past the
    // recorded requests and an unknown command. rfind with position 0 returns 0 only if the answer
    // starts with "error".
    for (const char *bad : {"send 4", "send xy", "image 0 3", "request 9", "dance"})
        EXPECT_EQ(0u, ask(bad).rfind("error", 0)) << bad;
    ::close(c);
}
