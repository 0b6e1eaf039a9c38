// Image and firmware downloads through libplxm.so against the scanner
// simulator: image files of several formats as luminance bytes, the limits
// of the scanner, firmware headers, blocks and progress, and the failures.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "test_support/api_link.h"
#include "test_support/fifo_guard.h"

namespace {

using apitest::Bytes;
using apitest::in_order;
using apitest::ms_since;
using apitest::write_bytes;

// ---- tiny image writers ------------------------------------------------------

struct Rgb {
    int w = 0, h = 0;
    Bytes px; // r g b per pixel, rows top to bottom
};

Rgb colour_pattern(int w, int h)
{
    Rgb img{w, h, Bytes(size_t(w) * h * 3)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &img.px[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 9 + y);
            p[1] = uint8_t(y * 11);
            p[2] = uint8_t(255 - x * 3);
        }
    return img;
}

void le(Bytes &b, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

void be32(Bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back(uint8_t(v >> (8 * i)));
}

// 24-bit BMP, bottom-up rows padded to 4 bytes.
Bytes bmp24(const Rgb &img)
{
    int stride = (img.w * 3 + 3) / 4 * 4;
    Bytes b{'B', 'M'};
    le(b, uint32_t(54 + stride * img.h), 4);
    le(b, 0, 4);
    le(b, 54, 4);
    le(b, 40, 4);
    le(b, uint32_t(img.w), 4);
    le(b, uint32_t(img.h), 4);
    le(b, 1, 2);
    le(b, 24, 2);
    le(b, 0, 4);
    le(b, uint32_t(stride * img.h), 4);
    for (int i = 0; i < 4; i++)
        le(b, 0, 4);
    for (int y = img.h - 1; y >= 0; y--) {
        for (int x = 0; x < img.w; x++) {
            const uint8_t *p = &img.px[(size_t(y) * img.w + x) * 3];
            b.push_back(p[2]);
            b.push_back(p[1]);
            b.push_back(p[0]);
        }
        b.insert(b.end(), size_t(stride - img.w * 3), 0);
    }
    return b;
}

uint32_t crc32_of(const Bytes &b)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        c ^= byte;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// A zlib stream of stored (uncompressed) deflate blocks.
Bytes zlib_stored(const Bytes &raw)
{
    Bytes z{0x78, 0x01};
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        le(z, uint32_t(n), 2);
        le(z, uint32_t(~n & 0xFFFF), 2);
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        at += n;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    be32(z, b << 16 | a);
    return z;
}

void png_chunk(Bytes &out, const char *type, const Bytes &data)
{
    be32(out, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc32_of(body));
}

// PNG of 8-bit channels: 1 (gray) or 3 (RGB), filter 0 on every row.
Bytes png(int w, int h, int channels, const Bytes &px)
{
    Bytes raw;
    for (int y = 0; y < h; y++) {
        raw.push_back(0);
        raw.insert(raw.end(), px.begin() + long(y) * w * channels, px.begin() + long(y + 1) * w * channels);
    }
    Bytes z = zlib_stored(raw);
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    be32(ihdr, uint32_t(w));
    be32(ihdr, uint32_t(h));
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 3 ? 2 : 0), 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    png_chunk(out, "IDAT", z);
    png_chunk(out, "IEND", Bytes());
    return out;
}

// The gray pixels of one file as an independent decoder (PIL) reads them.
struct Reference {
    std::string file;
    int w = 0, h = 0;
    std::string kind; // exact, luma or lossy (image_formats.py)
    Bytes gray;
};

// Writes the sample files of every format into dir with image_formats.py and
// reads back its manifest. Empty when python3 with PIL cannot run.
std::vector<Reference> format_samples(const std::string &dir, const std::string &script)
{
    std::vector<Reference> out;
    std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        return out;
    std::istringstream manifest(plxm_test::read_file(dir + "/manifest.txt"));
    Reference r;
    while (manifest >> r.file >> r.w >> r.h >> r.kind) {
        r.gray = apitest::file_bytes(dir + "/" + r.file + ".gray");
        r.file = dir + "/" + r.file;
        out.push_back(r);
    }
    return out;
}

std::string source_dir()
{
    std::string f = __FILE__;
    return f.substr(0, f.find_last_of('/'));
}

const Bytes kLimitQuery{'C', 0x02, 0xCB};
const Bytes kImagePrepare{'2', 'w', 0x09};
const Bytes kFirmwarePrepare{'2', 'w', 0x03};

class Downloads : public apitest::LinkSuite {
protected:
    void set_limits(int w, int h)
    {
        sim_->with_model([&](sim::ScannerModel &m) {
            m.max_width = w;
            m.max_height = h;
        });
    }
};

// Every format goes out as the gray pixels that PIL reads from the same file:
// byte for byte where the file holds gray without loss, within the rounding
// of the gray conversion for colour, and within decoder differences for JPEG.
TEST_F(Downloads, EveryFormatGoesOutAsTheGrayPixelsAnotherDecoderReads)
{
    std::vector<Reference> refs = format_samples(path("formats"), source_dir() + "/image_formats.py");
    ASSERT_FALSE(refs.empty()) << "image_formats.py needs /usr/bin/python3 with PIL (python3-pil)";
    for (const Reference &r : refs) {
        sim_->clear_records();
        ASSERT_EQ(r.gray.size(), size_t(r.w) * size_t(r.h)) << r.file;
        ASSERT_EQ(PLXM_DownloadImage(r.file.c_str()), PLXM_SUCCESS) << r.file;
        sim::ImageDownload d = sim_->image_download();
        EXPECT_TRUE(d.complete) << r.file;
        EXPECT_EQ(d.width, r.w) << r.file;
        EXPECT_EQ(d.height, r.h) << r.file;
        ASSERT_EQ(d.pixels.size(), r.gray.size()) << r.file;
        int worst = 0;
        long total = 0;
        for (size_t i = 0; i < r.gray.size(); i++) {
            int diff = std::abs(int(d.pixels[i]) - int(r.gray[i]));
            worst = std::max(worst, diff);
            total += diff;
        }
        double mean = double(total) / double(r.gray.size());
        if (r.kind == "exact") {
            EXPECT_EQ(worst, 0) << r.file;
        } else if (r.kind == "luma") {
            EXPECT_LE(worst, 1) << r.file;
        } else {
            EXPECT_LE(worst, 3) << r.file;
            EXPECT_LT(mean, 0.5) << r.file;
        }
        auto w = wire();
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[0], kLimitQuery);
        EXPECT_EQ(w[1], kImagePrepare);
    }
}

// The files written here by hand: a colour file is reduced to luminance, not
// to one of its channels, and a gray PNG keeps its bytes.
TEST_F(Downloads, ImageFilesGoOutAsOneLuminanceBytePerPixel)
{
    Rgb colour = colour_pattern(30, 20);
    Bytes gray(30 * 20);
    for (size_t i = 0; i < gray.size(); i++)
        gray[i] = uint8_t(i * 3);
    write_bytes(path("gray.png"), png(30, 20, 1, gray));
    write_bytes(path("colour.bmp"), bmp24(colour));
    ASSERT_EQ(PLXM_DownloadImage(path("gray.png").c_str()), PLXM_SUCCESS);
    EXPECT_TRUE(sim_->image_download().pixels == gray);
    ASSERT_EQ(PLXM_DownloadImage(path("colour.bmp").c_str()), PLXM_SUCCESS);
    sim::ImageDownload d = sim_->image_download();
    ASSERT_EQ(d.pixels.size(), 600u);
    EXPECT_NE(d.pixels[0], colour.px[0]);
    EXPECT_NE(d.pixels[0], colour.px[1]);
    EXPECT_NE(d.pixels[0], colour.px[2]);
    // The checked-in JPEG still loads at its size.
    ASSERT_EQ(PLXM_DownloadImage((source_dir() + "/fixtures/downloads/colour_48x36.jpg").c_str()), PLXM_SUCCESS);
    EXPECT_EQ(sim_->image_download().width, 48);
    EXPECT_EQ(sim_->image_download().height, 36);
}

TEST_F(Downloads, ImageHeaderAndBlocksOnTheWire)
{
    Bytes gray{10, 20, 30, 40, 50, 60};
    write_bytes(path("2x3.png"), png(2, 3, 1, gray));
    ASSERT_EQ(PLXM_DownloadImage(path("2x3.png").c_str()), PLXM_SUCCESS);
    Bytes header{0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(wire(), (std::vector<Bytes>{kLimitQuery, kImagePrepare, header, gray}));
    EXPECT_TRUE(in_order(log(), {"PLXM_DownloadImage {{{\n", "Size :6\n", "Down 100%\n", "Download image success!\n",
                                 " }}} 1(SUCCESS)\n"}));
}

TEST_F(Downloads, TheScannersLimitsDecide)
{
    set_limits(40, 30);
    Bytes px(41 * 31, 0x80);
    write_bytes(path("40x30.png"), png(40, 30, 1, Bytes(px.begin(), px.begin() + 40 * 30)));
    write_bytes(path("41x30.png"), png(41, 30, 1, Bytes(px.begin(), px.begin() + 41 * 30)));
    write_bytes(path("40x31.png"), png(40, 31, 1, Bytes(px.begin(), px.begin() + 40 * 31)));

    EXPECT_EQ(PLXM_DownloadImage(path("40x30.png").c_str()), PLXM_SUCCESS);
    EXPECT_TRUE(sim_->image_download().complete);
    for (const char *name : {"41x30.png", "40x31.png"}) {
        sim_->clear_records();
        sim_->with_model([](sim::ScannerModel &m) { m.image_download = sim::ImageDownload(); });
        EXPECT_EQ(PLXM_DownloadImage(path(name).c_str()), PLXM_IMAGE_SIZE_WRONG) << name;
        EXPECT_EQ(wire(), std::vector<Bytes>{kLimitQuery}) << name;
        EXPECT_FALSE(sim_->image_download().started) << name;
    }

    // Limits not known (0 x 0), or not answered in form: 0 and no download.
    sim_->clear_records();
    sim_->with_model([](sim::ScannerModel &m) { m.limits_known = false; });
    EXPECT_EQ(PLXM_DownloadImage(path("40x30.png").c_str()), PLXM_FAIL);
    sim_->with_model([](sim::ScannerModel &m) { m.limits_known = true; });
    sim_->script_next(sim::Action::reply({'D', 0x02, 0xCB, 0x00, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_EQ(PLXM_DownloadImage(path("40x30.png").c_str()), PLXM_FAIL);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kLimitQuery, kLimitQuery}));
}

TEST_F(Downloads, UnreadableImageFiles)
{
    EXPECT_EQ(PLXM_DownloadImage(nullptr), PLXM_PARAM_POINT_NULL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_->received().size(), 0u);

    write_bytes(path("junk.png"), sim::text("this is not an image at all"));
    EXPECT_EQ(PLXM_DownloadImage(path("missing.png").c_str()), PLXM_FAIL);
    EXPECT_EQ(PLXM_DownloadImage(path("junk.png").c_str()), PLXM_FAIL);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kLimitQuery, kLimitQuery}));

    // A refused prepare reply sends no image data.
    sim_->clear_records();
    write_bytes(path("ok.png"), png(2, 2, 1, Bytes{1, 2, 3, 4}));
    sim_->with_model([](sim::ScannerModel &m) { m.image_prepare_reply = {'3', 'w', 0x09, 0x01, 0x00}; });
    EXPECT_EQ(PLXM_DownloadImage(path("ok.png").c_str()), PLXM_READ_ERROR);
    EXPECT_EQ(wire(), (std::vector<Bytes>{kLimitQuery, kImagePrepare}));
}

TEST_F(Downloads, FirmwareOf5000BytesGoesOutIn3PacedBlocks)
{
    Bytes fw = apitest::ramp(5000, 9);
    write_bytes(path("fw.bin"), fw);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_SUCCESS);
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    sim::FirmwareDownload f = sim_->firmware();
    EXPECT_TRUE(f.complete);
    EXPECT_TRUE(f.data == fw);
    ASSERT_EQ(f.blocks.size(), 3u);
    EXPECT_EQ(f.blocks[0].size, 2048);
    EXPECT_EQ(f.blocks[1].size, 2048);
    EXPECT_EQ(f.blocks[2].size, 904);
    // The pacing is measured on the sending side: the 300 ms pause after the
    // prepare command and a 10 ms pause after each block are lower bounds,
    // while arrival stamps on a loaded machine can bunch up.
    EXPECT_GE(took, 300.0 + 3 * 10.0);
    EXPECT_LE(f.blocks[0].t_ms, f.blocks[1].t_ms);
    EXPECT_LE(f.blocks[1].t_ms, f.blocks[2].t_ms);
    EXPECT_EQ(wire().front(), kFirmwarePrepare);
    EXPECT_TRUE(in_order(log(), {"PLXM_UpdateBarcode {{{\n", "BSPUpdateBarcode>>\n", "Size :5000\n", "Down 40%\n",
                                 "Down 81%\n", "Down 100%\n", "Update success!\n", " }}} 1(SUCCESS)\n"}));
}

// The progress callback sees 0 before the first block and the bytes sent
// after each block, for firmware and for images, on the caller's thread.
TEST_F(Downloads, ProgressCallbackSeesEveryBlock)
{
    struct Seen {
        std::vector<std::pair<int, int>> calls;
        std::thread::id thread;
        static void record(int done, int total, void *user)
        {
            auto *self = static_cast<Seen *>(user);
            self->calls.emplace_back(done, total);
            self->thread = std::this_thread::get_id();
        }
    } seen;
    ASSERT_EQ(PLXM_SetProgressCallback(Seen::record, &seen), PLXM_SUCCESS);
    write_bytes(path("fw.bin"), apitest::ramp(5000, 3));
    ASSERT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_SUCCESS);
    EXPECT_EQ(seen.calls, (std::vector<std::pair<int, int>>{{0, 5000}, {2048, 5000}, {4096, 5000}, {5000, 5000}}));
    EXPECT_EQ(seen.thread, std::this_thread::get_id());

    seen.calls.clear();
    write_bytes(path("2x3.png"), png(2, 3, 1, Bytes{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(PLXM_DownloadImage(path("2x3.png").c_str()), PLXM_SUCCESS);
    EXPECT_EQ(seen.calls, (std::vector<std::pair<int, int>>{{0, 6}, {6, 6}}));

    // A refused prepare sends no block and reports nothing; null removes it.
    seen.calls.clear();
    sim_->with_model([](sim::ScannerModel &m) { m.firmware_prepare_reply = {'3', 'w', 0x03, 0x00, 0x01}; });
    EXPECT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_READ_ERROR);
    EXPECT_TRUE(seen.calls.empty());
    sim_->with_model([](sim::ScannerModel &m) { m = sim::ScannerModel(); });
    ASSERT_EQ(PLXM_SetProgressCallback(nullptr, nullptr), PLXM_SUCCESS);
    ASSERT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_SUCCESS);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(Downloads, FirmwareHeadersAreStripped)
{
    Bytes payload = apitest::ramp(3000, 4);
    auto with = [&](const std::string &head) {
        Bytes b(head.begin(), head.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    struct Case {
        const char *what;
        Bytes file;
        Bytes sent;
    };
    const Case cases[] = {
        {"no header", payload, payload},
        {"8-byte header", with("v=b=1234"), payload},
        {"14-byte header", with("s=t=01v=b=1.07"), payload},
        {"s=t= without v=b= at 6", with("s=t=01x=b=1.07"), with("s=t=01x=b=1.07")},
        {"v=b= not at the front", with("xv=b=123"), with("xv=b=123")},
    };
    for (const Case &c : cases) {
        write_bytes(path("fw.bin"), c.file);
        ASSERT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_SUCCESS) << c.what;
        EXPECT_TRUE(sim_->firmware().data == c.sent) << c.what;
    }
}

TEST_F(Downloads, FirmwareFailures)
{
    EXPECT_EQ(PLXM_UpdateBarcode(nullptr), PLXM_PARAM_POINT_NULL);
    EXPECT_EQ(PLXM_UpdateBarcode(path("missing.bin").c_str()), PLXM_FILE_NOT_FOUND);
    // Nothing to send: the scanner is not told to expect firmware.
    write_bytes(path("empty.bin"), Bytes());
    write_bytes(path("header-only.bin"), sim::text("v=b=1234"));
    write_bytes(path("long-header-only.bin"), sim::text("s=t=01v=b=1.07"));
    for (const char *name : {"empty.bin", "header-only.bin", "long-header-only.bin"})
        EXPECT_EQ(PLXM_UpdateBarcode(path(name).c_str()), PLXM_FAIL) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_->received().size(), 0u);

    // The scanner rejects the image.
    write_bytes(path("fw.bin"), apitest::ramp(100));
    sim_->with_model([](sim::ScannerModel &m) { m.firmware_final_reply = {'X'}; });
    EXPECT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_FAIL);
    EXPECT_TRUE(in_order(log(), {"Update failed!\n", " PLXM_UpdateBarcode 0(FAIL)\n"}));

    // A refused prepare: -3 and no data.
    sim_->clear_records();
    sim_->with_model([](sim::ScannerModel &m) { m.firmware_prepare_reply = {'3', 'w', 0x03, 0x00, 0x01}; });
    EXPECT_EQ(PLXM_UpdateBarcode(path("fw.bin").c_str()), PLXM_READ_ERROR);
    EXPECT_EQ(wire(), std::vector<Bytes>{kFirmwarePrepare});
}

// Paths that are no regular file are refused at once with each export's
// result for a file that cannot be opened: nothing waits on a FIFO while the
// API is held, nothing is read from a device. A link to a regular file is
// the file.
TEST_F(Downloads, WhatIsNoRegularFileIsRefusedWithoutWaiting)
{
    Bytes fw = apitest::ramp(300, 5);
    write_bytes(path("real-fw.bin"), fw);
    write_bytes(path("real.png"), png(2, 2, 1, Bytes{1, 2, 3, 4}));
    std::string fifo = path("fifo");
    ASSERT_TRUE(test_support::make_fifo(fifo));
    std::string fw_link = path("fw-link.bin"), png_link = path("png-link.png");
    ASSERT_EQ(symlink(path("real-fw.bin").c_str(), fw_link.c_str()), 0);
    ASSERT_EQ(symlink(path("real.png").c_str(), png_link.c_str()), 0);
    std::string fifo_link = path("fifo-link");
    ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);

    struct Case {
        const char *what;
        std::string file;
        bool firmware; // PLXM_UpdateBarcode, else PLXM_DownloadImage
        int result;
    };
    const Case cases[] = {
        {"firmware from a FIFO", fifo, true, PLXM_FILE_NOT_FOUND},
        {"firmware through a link to a FIFO", fifo_link, true, PLXM_FILE_NOT_FOUND},
        {"firmware from a device", "/dev/zero", true, PLXM_FILE_NOT_FOUND},
        {"firmware from a directory", work_dir_, true, PLXM_FILE_NOT_FOUND},
        {"firmware through a link to a file", fw_link, true, PLXM_SUCCESS},
        {"image from a FIFO", fifo, false, PLXM_FAIL},
        {"image from a device", "/dev/zero", false, PLXM_FAIL},
        {"image through a link to a file", png_link, false, PLXM_SUCCESS},
    };
    for (const Case &c : cases) {
        sim_->clear_records();
        test_support::FifoCall r = test_support::call_beside_fifo(
            fifo, [&] { return c.firmware ? PLXM_UpdateBarcode(c.file.c_str()) : PLXM_DownloadImage(c.file.c_str()); });
        EXPECT_FALSE(r.stuck) << c.what;
        EXPECT_EQ(r.result, c.result) << c.what;
        if (c.result == PLXM_SUCCESS) {
            if (c.firmware) {
                EXPECT_TRUE(sim_->firmware().data == fw) << c.what;
            } else {
                EXPECT_TRUE(sim_->image_download().pixels == (Bytes{1, 2, 3, 4})) << c.what;
            }
        } else {
            // No firmware request; an image download asks only for the limits.
            auto w = wire();
            EXPECT_TRUE(w.empty() || (!c.firmware && w == std::vector<Bytes>{kLimitQuery})) << c.what;
        }
    }
}

// Rate of the paced transfers. The 1 MB runs take seconds: they run when
// PLXM_MEASURE is set in the environment.
TEST_F(Downloads, MeasureOneMegabyte)
{
    if (!std::getenv("PLXM_MEASURE"))
        GTEST_SKIP() << "set PLXM_MEASURE=1 to time 1 MB downloads";
    Bytes fw = apitest::ramp(1000000, 2);
    write_bytes(path("fw-1mb.bin"), fw);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(PLXM_UpdateBarcode(path("fw-1mb.bin").c_str()), PLXM_SUCCESS);
    double fw_ms = ms_since(t0);
    EXPECT_TRUE(sim_->firmware().data == fw);

    set_limits(1000, 1000);
    Bytes gray = apitest::ramp(1000000, 6);
    write_bytes(path("img-1mb.png"), png(1000, 1000, 1, gray));
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(PLXM_DownloadImage(path("img-1mb.png").c_str()), PLXM_SUCCESS);
    double img_ms = ms_since(t0);
    EXPECT_TRUE(sim_->image_download().pixels == gray);
    std::printf("[ measure  ] firmware 1000000 bytes: %.0f ms (%.0f KB/s, 300 ms prepare pause included)\n", fw_ms,
                1000000.0 / fw_ms);
    std::printf("[ measure  ] image 1000 x 1000 (PNG load included): %.0f ms (%.0f KB/s)\n", img_ms,
                1000000.0 / img_ms);
    RecordProperty("firmware_1mb_ms", std::to_string(fw_ms));
    RecordProperty("image_1mb_ms", std::to_string(img_ms));
}

// An unplug in the middle of a download: a link of its own.
class DownloadUnplug : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok());
        sim_.set_env();
        log_dir_ = plxm_test::temp_dir("dlunplug");
        plxm_test::write_ini("[LOG]\nlevel=4\nout=2\npath=" + log_dir_ + "\n[PARAM]\nautoconnect=0\n");
        ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    }
    void TearDown() override
    {
        PLXM_Close();
        plxm_test::write_ini("");
    }
    sim::ScannerSim sim_{12};
    std::string log_dir_;
};

TEST_F(DownloadUnplug, StopsAfterTheCurrentBlock)
{
    std::string dir = plxm_test::temp_dir("dlfiles");
    Bytes fw = apitest::ramp(20 * 2048, 1);
    write_bytes(dir + "/fw.bin", fw);
    sim_.unplug_after_blocks(3);
    auto t0 = std::chrono::steady_clock::now();
    int result = PLXM_UpdateBarcode((dir + "/fw.bin").c_str());
    EXPECT_LT(ms_since(t0), 2000.0);
    // The reader sees the hang-up while the block's pause runs.
    EXPECT_EQ(result, PLXM_DEVICE_IO_FAILED);
    sim::FirmwareDownload f = sim_.firmware();
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(f.blocks.size(), 3u);
    std::string text = plxm_test::read_file(log_dir_ + "/plxmlib.log");
    // The download stops at the first block after which the hang-up is
    // seen: the one during whose pause the simulator unplugs, or on a busy
    // machine, where the simulator takes longer than a pause to unplug, the
    // next one.
    EXPECT_TRUE(in_order(text, {"Size :40960\n", "Down 5%\n", "Down 10%\n", "write reply IO_FAILED\n",
                                " PLXM_UpdateBarcode -8(DEVICE_IO_FAILED)\n"}));
    EXPECT_EQ(text.find("Down 25%"), std::string::npos);
}

} // namespace
