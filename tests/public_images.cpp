// The last captured image through libplxm.so against the scanner simulator:
// its size, its pixels, and the files written of it (gray BMP, mode 3).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "test_support/api_link.h"
#include "test_support/fifo_guard.h"

namespace {

using apitest::Bytes;
using apitest::file_bytes;
using apitest::file_exists;
using apitest::in_order;
using apitest::ms_since;

uint32_t le32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

Bytes fetch_request(int w, int h, uint8_t mode)
{
    Bytes r{0x60};
    sim::put16(r, unsigned(w));
    sim::put16(r, unsigned(h));
    r.push_back(mode);
    r.push_back(0x00);
    return r;
}

const Bytes kSizeQuery{'C', 0x02, 0xC3};

// A python3 that has PIL, or "" when there is none.
std::string python_with_pil()
{
    for (const char *py : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(py) + " -c 'import PIL.Image' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0)
            return py;
    }
    return std::string();
}

class Images : public apitest::LinkSuite {};

TEST_F(Images, SizeComesFromTheStatusRead)
{
    EXPECT_EQ(PLXM_GetLastImageSize(), 32); // the simulator's 8 x 4 default
    sim_->set_image(640, 480);
    EXPECT_EQ(PLXM_GetLastImageSize(), 640 * 480);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kSizeQuery, kSizeQuery}));
    EXPECT_TRUE(in_order(log(), {"PLXM_GetLastImageSize {{{\n", "Image Size 8x4\n", " }}} 32\n", "Image Size 640x480\n",
                                 " }}} 307200\n"}));

    // A reply of another form gives -1, with the same form of exit line.
    sim_->script_next(sim::Action::reply({'D', 0x02, 0xC3, 0x00, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_EQ(PLXM_GetLastImageSize(), -1);
    EXPECT_NE(log().find(" }}} -1\n"), std::string::npos);
}

TEST_F(Images, A640x480ImageArrivesAsPixels)
{
    sim_->set_image(640, 480);
    Bytes expected;
    sim_->with_model([&](sim::ScannerModel &m) { expected = m.image_pixels; });
    std::vector<unsigned char> pixels(640 * 480);
    int size = int(pixels.size());
    int w = 0, h = 0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(PLXM_GetLastImage(pixels.data(), &size, &w, &h), PLXM_SUCCESS);
    double took = ms_since(t0);
    RecordProperty("fetch_640x480_ms", std::to_string(took));
    std::printf("[ measure  ] fetch of a 640 x 480 image: %.1f ms\n", took);
    EXPECT_EQ(size, 307200);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_TRUE(Bytes(pixels.begin(), pixels.end()) == expected);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kSizeQuery, fetch_request(640, 480, 0)}));

    // Width and height pointers are optional.
    size = int(pixels.size());
    EXPECT_EQ(PLXM_GetLastImage(pixels.data(), &size, nullptr, nullptr), PLXM_SUCCESS);
}

TEST_F(Images, ACapacityOneShortGivesOutOfSizeAndKeepsTheSize)
{
    sim_->set_image(100, 50);
    std::vector<unsigned char> pixels(5000, 0xEE);
    int size = 4999;
    int w = -1, h = -1;
    EXPECT_EQ(PLXM_GetLastImage(pixels.data(), &size, &w, &h), PLXM_OUT_OF_SIZE);
    EXPECT_EQ(size, 4999);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(pixels[0], 0xEE);
    EXPECT_TRUE(in_order(log(), {"Out of size \n", " PLXM_GetLastImage -9(OUT_OF_SIZE)\n"}));
}

// 5783 x 83 = 479989 bytes: the fetch buffer less the 11-byte head. The whole
// reply (480000 bytes) is as large as the receive ring, so it arrives whole
// only when the ring is read while it streams in.
TEST_F(Images, TheLargestImageThatFitsArrivesWhole)
{
    sim_->set_image(5783, 83);
    Bytes expected;
    sim_->with_model([&](sim::ScannerModel &m) { expected = m.image_pixels; });
    std::vector<unsigned char> pixels(480000);
    for (int round = 0; round < 3; round++) {
        int size = 480000;
        ASSERT_EQ(PLXM_GetLastImage(pixels.data(), &size, nullptr, nullptr), PLXM_SUCCESS) << "round " << round;
        EXPECT_EQ(size, 479989);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels.begin()));
    }

    // One byte more cannot arrive whole.
    sim_->set_image(5783, 83, Bytes(479990, 0x44));
    int size = 480000;
    EXPECT_EQ(PLXM_GetLastImage(pixels.data(), &size, nullptr, nullptr), PLXM_ILLEGAL_REPLY);
    EXPECT_EQ(size, 480000);
}

TEST_F(Images, NullArgumentsAreRefusedBeforeAnyTraffic)
{
    unsigned char pixels[4];
    int size = 4;
    EXPECT_EQ(PLXM_GetLastImage(nullptr, &size, nullptr, nullptr), PLXM_PARAM_POINT_NULL);
    EXPECT_EQ(PLXM_GetLastImage(pixels, nullptr, nullptr, nullptr), PLXM_PARAM_POINT_NULL);
    EXPECT_EQ(PLXM_GetLastPic(0, nullptr), PLXM_FILE_NOT_FOUND);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_->received().size(), 0u);
}

TEST_F(Images, GetLastPicWritesABottomUpGrayBmp)
{
    sim_->set_image(640, 480);
    Bytes px;
    sim_->with_model([&](sim::ScannerModel &m) { px = m.image_pixels; });
    std::string file = path("last.bmp");
    ASSERT_EQ(PLXM_GetLastPic(0, file.c_str()), PLXM_SUCCESS);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kSizeQuery, fetch_request(640, 480, 0)}));
    Bytes b = file_bytes(file);
    ASSERT_EQ(b.size(), 1078u + 307200u);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(b, 2), 1078u + 307200u);
    EXPECT_EQ(le32(b, 10), 1078u);
    EXPECT_EQ(le32(b, 18), 640u);
    EXPECT_EQ(le32(b, 22), 480u);
    // The first stored row is the image's bottom row, the last its top row.
    EXPECT_TRUE(std::equal(b.begin() + 1078, b.begin() + 1078 + 640, px.begin() + 479 * 640));
    EXPECT_TRUE(std::equal(b.end() - 640, b.end(), px.begin()));
}

TEST_F(Images, A5x2BmpHasRowsPaddedTo8)
{
    Bytes px{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    sim_->set_image(5, 2, px);
    std::string file = path("small.bmp");
    ASSERT_EQ(PLXM_GetLastPic(2, file.c_str()), PLXM_SUCCESS);
    Bytes b = file_bytes(file);
    ASSERT_EQ(b.size(), 1094u);
    EXPECT_EQ(Bytes(b.begin() + 1078, b.end()), (Bytes{6, 7, 8, 9, 10, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST_F(Images, BmpOpensInAnIndependentDecoderAsGrayWithThePixelsSent)
{
    std::string py = python_with_pil();
    if (py.empty())
        GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed: independent decode not checked";
    // An odd width, so that the row padding matters.
    sim_->set_image(37, 23);
    Bytes px;
    sim_->with_model([&](sim::ScannerModel &m) { px = m.image_pixels; });
    std::string file = path("pil.bmp");
    ASSERT_EQ(PLXM_GetLastPic(0, file.c_str()), PLXM_SUCCESS);
    std::string info = path("pil.txt"), raw = path("pil.raw");
    std::string cmd = py +
                      " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                      "open(sys.argv[2], \"w\").write(\"%s %s %d %d\" % (im.format, im.mode, im.size[0], im.size[1])); "
                      "open(sys.argv[3], \"wb\").write(im.tobytes())' " +
                      file + " " + info + " " + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(plxm_test::read_file(info), "BMP L 37 23");
    EXPECT_TRUE(file_bytes(raw) == px);
}

TEST_F(Images, Format1StoresTheMode3BytesAsTheyCame)
{
    sim_->set_image(320, 240);
    Bytes mode3 = apitest::ramp(5000, 3);
    sim_->with_model([&](sim::ScannerModel &m) { m.mode3_bytes = mode3; });
    std::string file = path("mode3.bin");
    ASSERT_EQ(PLXM_GetLastPic(1, file.c_str()), PLXM_SUCCESS);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kSizeQuery, fetch_request(320, 240, 0x93)}));
    EXPECT_TRUE(file_bytes(file) == mode3);
}

TEST_F(Images, FailedFetchOrOpenLeavesNoFile)
{
    sim_->set_image(16, 16);
    // A path in a directory that does not exist.
    std::string nowhere = path("no-such-dir/x.bmp");
    EXPECT_EQ(PLXM_GetLastPic(0, nowhere.c_str()), PLXM_FILE_NOT_FOUND);
    EXPECT_FALSE(file_exists(nowhere));

    // The fetch fails: no file at all.
    struct Fault {
        const char *what;
        std::function<void(sim::ScannerModel &)> set;
        int result;
    };
    const Fault faults[] = {
        {"size field", [](sim::ScannerModel &m) { m.image_size_delta = 1; }, PLXM_ILLEGAL_REPLY},
        {"short reply", [](sim::ScannerModel &m) { m.image_cut = 3; }, PLXM_ILLEGAL_REPLY},
        {"more bytes than width x height", [](sim::ScannerModel &m) { m.image_pixels.push_back(1); }, PLXM_OUT_OF_SIZE},
        {"fewer pixels than width x height", [](sim::ScannerModel &m) { m.image_pixels.pop_back(); },
         PLXM_ILLEGAL_REPLY},
    };
    for (const Fault &f : faults) {
        sim_->with_model([&](sim::ScannerModel &m) {
            m = sim::ScannerModel();
            m.set_image(16, 16, Bytes());
            f.set(m);
        });
        std::string file = path("never.bmp");
        EXPECT_EQ(PLXM_GetLastPic(0, file.c_str()), f.result) << f.what;
        EXPECT_FALSE(file_exists(file)) << f.what;
    }

    // A size reply of another form: 0 and no fetch.
    sim_->clear_records();
    sim_->script_next(sim::Action::reply({'D', 0x02, 0xC3, 0x00, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_EQ(PLXM_GetLastPic(0, path("never.bmp").c_str()), PLXM_FAIL);
    EXPECT_EQ(wire().size(), 1u);
}

// The picture goes only into a regular file, created or replaced. A FIFO
// (read by someone or not), a device or a directory is refused at once with
// -13 and gets no byte; a link to a regular file is that file.
TEST_F(Images, GetLastPicWritesOnlyARegularFile)
{
    sim_->set_image(16, 16);
    std::string fifo = path("pic-fifo");
    ASSERT_TRUE(test_support::make_fifo(fifo));
    std::string target = path("target.bmp");
    apitest::write_bytes(target, Bytes(10, 1));
    std::string link = path("pic-link.bmp");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    struct Case {
        const char *what;
        std::string file;
        int format;
        bool reader; // someone holds the FIFO open for reading
        int result;
    };
    const Case cases[] = {
        {"a FIFO", fifo, 0, false, PLXM_FILE_NOT_FOUND},
        {"a FIFO, mode 3", fifo, 1, false, PLXM_FILE_NOT_FOUND},
        {"a FIFO with a reader", fifo, 0, true, PLXM_FILE_NOT_FOUND},
        {"a device", "/dev/null", 0, false, PLXM_FILE_NOT_FOUND},
        {"a directory", work_dir_, 0, false, PLXM_FILE_NOT_FOUND},
        {"a link to a file", link, 0, false, PLXM_SUCCESS},
    };
    for (const Case &c : cases) {
        int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        test_support::FifoCall r =
            test_support::call_beside_fifo(fifo, [&] { return PLXM_GetLastPic(c.format, c.file.c_str()); });
        EXPECT_FALSE(r.stuck) << c.what;
        EXPECT_EQ(r.result, c.result) << c.what;
        if (reader >= 0) {
            char b[16];
            EXPECT_LE(read(reader, b, sizeof b), 0) << c.what << ": bytes went into the FIFO";
            close(reader);
        }
    }
    EXPECT_EQ(file_bytes(target).size(), 1078u + 16 * 16);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Images, AShortWriteIsAFailureAndRemovesThePartialFile)
{
    sim_->set_image(640, 480);
    std::string file = path("short.bmp");
    // Files may grow to 64 KiB only, during the call.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = PLXM_GetLastPic(0, file.c_str());
    // A file that was there before is not the library's to delete: it is
    // left empty, with no partial picture in it.
    std::string old_file = path("old.bmp");
    apitest::write_bytes(old_file, Bytes(100, 7));
    int result_old = PLXM_GetLastPic(0, old_file.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, PLXM_FILE_NOT_FOUND);
    EXPECT_FALSE(file_exists(file));
    EXPECT_EQ(result_old, PLXM_FILE_NOT_FOUND);
    EXPECT_TRUE(file_exists(old_file));
    EXPECT_EQ(file_bytes(old_file).size(), 0u);
}

} // namespace
