// The library against real USB devices: runs inside the USB rig guest
// (tools/rig/run-integration.sh), where a CDC ACM gadget 0525:A4A7 and a HID
// gadget 0525:A4AC sit on a virtual USB bus and the guest's own cdc_acm,
// usbhid and hidraw drivers serve them. The scanner simulator speaks through
// the gadget side (/dev/ttyGS0, /dev/hidg0); the library is used through its
// public header only and finds the scanner as applications do. Unplug and
// replug are UDC unbind and bind: the host side sees a real disconnect (reads
// end of file, writes EIO, the node goes away and comes back).
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plxm.h"
#include "test_support/public_support.h"
#include "usb_rig.h"

using rig::Gadget;
using sim::Action;
using sim::Bytes;

namespace {

// Generous bounds: the guest runs under software emulation.
constexpr int kLossMs = 10000;   // unplug -> "[offline]"
constexpr int kReturnMs = 20000; // replug -> "[online]"
constexpr int kDataMs = 5000;    // data sent -> delivered

// Turns a test's name into one path component. The names of the parameterized tests hold slashes
// and a dot, so "Links/UsbLink.Exchanges" becomes "Links_UsbLink_Exchanges". The cast matters
// because isalnum is undefined for a negative char.
std::string sanitized(std::string s)
{
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            c = '_';
    return s;
}

// Text for failure messages. The brackets show where one item ends and the next begins, so the
// items A and B read "[A] [B] ", and an empty item is still visible.
std::string as_text(const std::vector<std::string> &items)
{
    std::string s;
    for (auto &i : items)
        s += "[" + i + "] ";
    return s;
}

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp and the test body does not run, but GoogleTest still calls
        // TearDown. That is why TearDown asks the same question before it touches the rig.
        if (!rig::in_rig())
            GTEST_SKIP() << "needs the USB rig: tools/rig/run-integration.sh";
        const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = sanitized(std::string(t->test_suite_name()) + "." + t->name());
        logs_ = rig::log_dir(name_);
        PLXM_Close();
        // Every test starts with both gadgets off the bus and plugs what it needs.
        ASSERT_TRUE(rig::unplug(Gadget::Acm));
        ASSERT_TRUE(rig::unplug(Gadget::Hid));
        // Writes a file with the log settings alone, so no [PARAM] line of an earlier test carries
        // over. It needs logs_ to be set already. Tests with lines of their own write the file
        // again before they open the link.
        ini("");
    }
    void TearDown() override
    {
        if (!rig::in_rig())
            return;
        // The library closes first, while the simulators still run, so that taking the gadgets
        // away below is not seen as a loss. Output mode 0 undoes what the keyboard test sets,
        // because the mode would otherwise last into the next test of the same process.
        PLXM_Close();
        PLXM_OutDataMode(0);
        if (HasFailure())
            std::cout << "library log of " << name_ << ":\n" << rig::log_tail(logs_) << "\n";
        rig::keep_logs(logs_, name_);
        acm_.reset(); // unplugs the gadgets
        hid_.reset();
    }

    // plxm.ini beside the library: full log into this test's directory, and
    // the given [PARAM] lines.
    void ini(const std::string &param)
    {
        // The caller's lines come last and so fall into [PARAM]. Each must bring its own newline,
        // as in "cboffline=1\n".
        plxm_test::write_ini("[LOG]\nlevel=4\nout=2\npath=" + logs_ + "\n[PARAM]\n" + param);
    }

    // Gives the simulator on this gadget and starts it at the first call; later calls give the
    // same one until its pointer is reset. A function that returns a reference cannot use ASSERT,
    // so a failed start is recorded by EXPECT and then ends the whole run rather than going
    // through a null pointer.
    sim::ScannerSim &plug(Gadget g)
    {
        auto &s = g == Gadget::Acm ? acm_ : hid_;
        if (!s)
            s = rig::start_sim(g);
        EXPECT_TRUE(s) << "no simulator on the " << rig::name(g) << " gadget";
        if (!s)
            abort();
        return *s;
    }

    // Tells whether some request so far begins with these bytes. The size is compared first
    // because std::equal reads as many bytes as the prefix has, and a shorter request would be
    // read past its end.
    static bool has_request(sim::ScannerSim &s, const Bytes &prefix)
    {
        for (auto &r : s.requests())
            if (r.bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.bytes.begin()))
                return true;
        return false;
    }

    std::string name_, logs_;
    // The library gets a pointer to this member with each open that passes the callback, so the
    // link must be closed before the fixture is destroyed. TearDown sees to that.
    rig::Recorder rec_;
    std::unique_ptr<sim::ScannerSim> acm_, hid_;
};

// A status read 'C' of group 0x02, item 0xC2. The tests take its arrival as the sign that the open
// talked to this scanner.
const Bytes kVersionQuery{'C', 0x02, 0xC2};
// A setup read: 0x23 is '#', followed by group 0x10 and item 0x40. The tests look for it on the
// serial link.
const Bytes kProbe{0x23, 0x10, 0x40};

// ---- Finding the scanner ---------------------------------------------------------

TEST_F(UsbTest, OpenWithoutSettingTakesHidBeforeTheSerialDevice)
{
    sim::ScannerSim &a = plug(Gadget::Acm);
    sim::ScannerSim &h = plug(Gadget::Hid);
    ASSERT_EQ(PLXM_Open(nullptr, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    EXPECT_TRUE(has_request(h, kVersionQuery));
    // A count of zero is stricter than a missing version query: even a probe sent to the serial
    // device before the HID device was chosen would fail here.
    EXPECT_EQ(a.request_count(), 0u) << "the serial device was touched";
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

TEST_F(UsbTest, OpenWithoutSettingFallsBackToTheKnownSerialDevice)
{
    sim::ScannerSim &a = plug(Gadget::Acm);
    ASSERT_EQ(PLXM_Open(nullptr, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    EXPECT_TRUE(has_request(a, kProbe));
    EXPECT_TRUE(has_request(a, kVersionQuery));
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

TEST_F(UsbTest, PortMinus10SearchesTheKnownSerialDevicesOnly)
{
    sim::ScannerSim &a = plug(Gadget::Acm);
    sim::ScannerSim &h = plug(Gadget::Hid);
    ASSERT_EQ(PLXM_Open2(-10, 115200, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    EXPECT_TRUE(has_request(a, kVersionQuery));
    EXPECT_EQ(h.request_count(), 0u) << "the HID device was touched";
}

TEST_F(UsbTest, TheAcmDeviceIsCom65)
{
    sim::ScannerSim &a = plug(Gadget::Acm);
    ASSERT_EQ(rig::host_node(Gadget::Acm), "/dev/ttyACM0");
    // COM66 would be /dev/ttyACM1, which does not exist now. The failing open comes first, while
    // the scanner has seen no request, so the zero below proves that the library did not fall back
    // to the device that is there.
    EXPECT_EQ(PLXM_Open2(66, 115200, nullptr, nullptr), PLXM_INIT_FAIL);
    EXPECT_EQ(a.request_count(), 0u);
    ASSERT_EQ(PLXM_Open2(65, 115200, nullptr, nullptr), PLXM_SUCCESS);
    EXPECT_TRUE(has_request(a, kProbe));
    EXPECT_EQ(PLXM_Led(0), PLXM_SUCCESS);
}

TEST_F(UsbTest, Port1100IsHidOnly)
{
    sim::ScannerSim &a = plug(Gadget::Acm);
    // With the serial device alone on the bus this port must fail instead of falling back to it.
    // The HID gadget is plugged only afterwards, so the second open differs in nothing else.
    EXPECT_EQ(PLXM_Open2(1100, 115200, nullptr, nullptr), PLXM_INIT_FAIL);
    EXPECT_EQ(a.request_count(), 0u);
    sim::ScannerSim &h = plug(Gadget::Hid);
    ASSERT_EQ(PLXM_Open2(1100, 115200, nullptr, nullptr), PLXM_SUCCESS);
    EXPECT_TRUE(has_request(h, kVersionQuery));
    EXPECT_EQ(a.request_count(), 0u);
}

TEST_F(UsbTest, GetDeviceSeesWhatIsPlugged)
{
    EXPECT_EQ(PLXM_GetDevice(), 0);
    plug(Gadget::Acm);
    EXPECT_EQ(PLXM_GetDevice(), 1) << "the ACM device alone";
    // The serial gadget has to be off the bus before the HID one is plugged, or the next count
    // could not tell which device it found. The explicit unplug makes a failure to leave stop the
    // test here.
    acm_.reset();
    ASSERT_TRUE(rig::unplug(Gadget::Acm));
    plug(Gadget::Hid);
    EXPECT_EQ(PLXM_GetDevice(), 1) << "the HID device alone";
    hid_.reset();
    ASSERT_TRUE(rig::unplug(Gadget::Hid));
    EXPECT_EQ(PLXM_GetDevice(), 0);
}

// ---- The same paths over either link ------------------------------------------------

class UsbLink : public UsbTest, public ::testing::WithParamInterface<Gadget> {
protected:
    sim::ScannerSim &scanner() { return plug(GetParam()); }
    // Each of the two ports reaches one kind of device, so a test for one link cannot pass by way
    // of the other. The code is returned unchecked because one test expects this open to fail.
    int open_link(bool with_callback = true)
    {
        int port = GetParam() == Gadget::Acm ? -10 : 1100;
        return PLXM_Open2(port, 115200, with_callback ? &rig::Recorder::callback : nullptr, &rec_);
    }
    // The library saw the loss and is back: one "[offline]", one "[online]".
    void expect_reconnect(sim::ScannerSim &s)
    {
        // The loss must be reported before the replug, so that the two messages belong to one
        // outage. The counts cover the recorder's whole life, so a test can use this for its first
        // outage only. A failed ASSERT leaves this helper, not the calling test.
        ASSERT_TRUE(rec_.wait_for("[offline]", kLossMs)) << as_text(rec_.items());
        ASSERT_TRUE(s.replug());
        ASSERT_TRUE(rec_.wait_for("[online]", kReturnMs)) << as_text(rec_.items());
        EXPECT_EQ(rec_.count("[offline]"), 1);
        EXPECT_EQ(rec_.count("[online]"), 1);
    }
};

TEST_P(UsbLink, Exchanges)
{
    sim::ScannerSim &s = scanner();
    // The parameter number is the group and the item: group 0x01 with item 0x41 is read below as
    // 0x0141. The top two bits of the item tell the width: 0x41 holds one byte, 0x81 two with the
    // high byte first, so 0x12 0x34 reads as 0x1234, and 0xC1 a string.
    s.set_setup(0x01, 0x41, {0x2A});
    s.set_setup(0x01, 0x81, {0x12, 0x34});
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    EXPECT_TRUE(has_request(s, kVersionQuery));
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    bool led = false;
    // Success from PLXM_Led alone would not show what was sent, so the simulator's last setup
    // write is compared with the exact bytes. The result goes into a local and is checked after
    // the model is released.
    s.with_model([&](sim::ScannerModel &m) {
        led = !m.setup_writes.empty() && m.setup_writes.back() == Bytes({'b', 'A', 0x01});
    });
    EXPECT_TRUE(led);
    int v = -1;
    EXPECT_EQ(PLXM_GetNumParam(0x0141, &v), PLXM_SUCCESS);
    EXPECT_EQ(v, 0x2A);
    EXPECT_EQ(PLXM_GetNumParam(0x0181, &v), PLXM_SUCCESS);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(PLXM_SetNumParam(0x0141, 7), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_GetNumParam(0x0141, &v), PLXM_SUCCESS);
    EXPECT_EQ(v, 7);
    // A value longer than one HID report each way.
    std::string text(90, 'x');
    // The letters repeat every 26 bytes, which does not divide the 64 bytes of a report. Byte 64
    // is 'M', not 'A', so a lost or repeated report shows up in the comparison.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = char('A' + i % 26);
    EXPECT_EQ(PLXM_SetStrParam(0x01C1, reinterpret_cast<const unsigned char *>(text.data()), int(text.size())),
              PLXM_SUCCESS);
    char back[101] = {0};
    int len = 0;
    EXPECT_EQ(PLXM_GetStrParam(0x01C1, back, &len), PLXM_SUCCESS);
    EXPECT_EQ(std::string(back, size_t(len)), text);
}

TEST_P(UsbLink, BarcodesInDirectMode)
{
    sim::ScannerSim &s = scanner();
    ini("decodep1=0\n");
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    auto codes = sim::numbered_barcodes(5, "DIRECT");
    s.send_barcodes(codes, false, 200);
    ASSERT_TRUE(rec_.wait_items(codes.size(), kDataMs)) << as_text(rec_.items());
    std::vector<std::string> want;
    for (auto &c : codes)
        want.emplace_back(c.begin(), c.end());
    // The wait ends once enough items have come; comparing the whole list then also catches a
    // barcode that is doubled, cut, out of order or mixed with another message.
    EXPECT_EQ(rec_.items(), want);
    EXPECT_EQ(PLXM_Led(0), PLXM_SUCCESS);
}

TEST_P(UsbLink, BarcodesInHandOffMode)
{
    sim::ScannerSim &s = scanner();
    ini("decodep1=1\n");
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    bool switched = false;
    // The whole list of setup writes is searched, since the switch need not be the last write of
    // the open.
    s.with_model([&](sim::ScannerModel &m) {
        for (auto &w : m.setup_writes)
            switched = switched || w == Bytes({'Q', 'C', 0x01});
    });
    EXPECT_TRUE(switched) << "no hand-off switch after the open";
    auto codes = sim::numbered_barcodes(5, "FRAMED");
    s.send_barcodes(codes, true, 200);
    // Exchanges go on while the frames arrive.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(PLXM_Led(i & 1), PLXM_SUCCESS);
    // The recorder must hold the five barcodes and nothing else, so neither a frame's wrapping nor
    // a reply to the exchanges above may have leaked into the callback.
    ASSERT_TRUE(rec_.wait_items(codes.size(), kDataMs)) << as_text(rec_.items());
    std::vector<std::string> want;
    for (auto &c : codes)
        want.emplace_back(c.begin(), c.end());
    EXPECT_EQ(rec_.items(), want);
}

TEST_P(UsbLink, FetchesTheLastImage)
{
    sim::ScannerSim &s = scanner();
    s.set_image(160, 120);
    Bytes want;
    s.with_model([&](sim::ScannerModel &m) { want = m.image_pixels; });
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_GetLastImageSize(), 160 * 120);
    // The buffer has 16 bytes to spare, 19216 for 19200 pixels, so a size that merely echoes the
    // capacity is told apart from the image's true size.
    std::vector<unsigned char> px(160 * 120 + 16);
    int size = int(px.size()), w = 0, h = 0;
    ASSERT_EQ(PLXM_GetLastImage(px.data(), &size, &w, &h), PLXM_SUCCESS);
    EXPECT_EQ(size, 160 * 120);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    px.resize(size_t(size));
    EXPECT_TRUE(Bytes(px.begin(), px.end()) == want) << "pixels differ";
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

// A firmware file with a "v=b=" header of 8 bytes and n bytes of image.
std::string firmware_file(const std::string &dir, int n, Bytes *image)
{
    image->clear();
    // The first term alone would repeat every 256 bytes; i / 251 breaks that. Byte 0 is 0, while
    // byte 256 is 1793 cut to eight bits, which is 1. A block that is swapped, lost or sent twice
    // therefore changes the data.
    for (int i = 0; i < n; i++)
        image->push_back(uint8_t(i * 7 + i / 251));
    std::string path = dir + "/firmware.bin";
    // The stream closes when the function returns, so the file is complete before the library
    // opens it. Binary mode keeps the bytes as they are.
    std::ofstream f(path, std::ios::binary);
    f << "v=b=0001";
    f.write(reinterpret_cast<const char *>(image->data()), std::streamsize(image->size()));
    return path;
}

TEST_P(UsbLink, DownloadsFirmware)
{
    sim::ScannerSim &s = scanner();
    Bytes image;
    std::string path = firmware_file(logs_, 10000, &image);
    // The scanner is told 10000 bytes although the file has 10008: the header stays behind and
    // only the image after it is sent, which the comparison with image below confirms.
    s.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(image.size()); });
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    ASSERT_EQ(PLXM_UpdateBarcode(path.c_str()), PLXM_SUCCESS);
    sim::FirmwareDownload fw = s.firmware();
    EXPECT_TRUE(fw.complete);
    EXPECT_TRUE(fw.data == image) << "got " << fw.data.size() << " of " << image.size() << " bytes";
    EXPECT_EQ(fw.blocks.size(), 5u);
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

// ---- Unplug and replug ----------------------------------------------------------------

TEST_P(UsbLink, UnplugWhileIdleThenReplug)
{
    sim::ScannerSim &s = scanner();
    // Tests that wait for "[offline]" or "[online]" set this before the open.
    ini("cboffline=1\n");
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    ASSERT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    s.unplug();
    ASSERT_TRUE(rec_.wait_for("[offline]", kLossMs)) << as_text(rec_.items());
    rig::sleep_ms(300);
    int r = PLXM_Led(1);
    // Either code is accepted, because the exchange can meet the lost link at different points.
    // What matters is that it fails and does not report success or a plain timeout.
    EXPECT_TRUE(r == PLXM_WRITE_ERROR || r == PLXM_DEVICE_IO_FAILED) << "exchange while unplugged gave " << r;
    EXPECT_EQ(PLXM_GetDevice(), 0);
    ASSERT_TRUE(s.replug());
    ASSERT_TRUE(rec_.wait_for("[online]", kReturnMs)) << as_text(rec_.items());
    EXPECT_EQ(rec_.count("[offline]"), 1);
    EXPECT_EQ(rec_.count("[online]"), 1);
    EXPECT_EQ(PLXM_Led(0), PLXM_SUCCESS);
    // Barcodes flow again after the reconnect.
    s.send_raw(sim::text("AFTER0001"));
    EXPECT_TRUE(rec_.wait_for("AFTER0001", kDataMs)) << as_text(rec_.items());
}

TEST_P(UsbLink, UnplugDuringAnExchangeThenReplug)
{
    sim::ScannerSim &s = scanner();
    ini("cboffline=1\n");
    s.set_setup(0x01, 0x41, {0x2A});
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    // The unplug hangs on the very request the next call sends, so the device leaves while the
    // library waits for the reply. The same read must work after the reconnect, so the script may
    // act once only.
    s.script_match({'#', 0x01, 0x41}, Action::unplug(), 1);
    int v = -1;
    double t0 = rig::now_ms();
    EXPECT_EQ(PLXM_GetNumParam(0x0141, &v), PLXM_DEVICE_IO_FAILED);
    double took = rig::now_ms() - t0;
    EXPECT_LT(took, 5000) << "the loss was not noticed during the wait for the reply";
    // A failed read must leave the caller's variable alone; -1 is a value that the parameter,
    // 0x2A, cannot be mistaken for.
    EXPECT_EQ(v, -1);
    expect_reconnect(s);
    EXPECT_EQ(PLXM_GetNumParam(0x0141, &v), PLXM_SUCCESS);
    EXPECT_EQ(v, 0x2A);
}

TEST_P(UsbLink, UnplugDuringADownloadThenReplug)
{
    sim::ScannerSim &s = scanner();
    ini("cboffline=1\n");
    Bytes image;
    std::string path = firmware_file(logs_, 40000, &image);
    s.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(image.size()); });
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    // The file is 40000 bytes because the 10000 of the plain download already make five blocks:
    // the cut after the third falls well inside the transfer.
    s.unplug_after_blocks(3);
    int r = PLXM_UpdateBarcode(path.c_str());
    EXPECT_TRUE(r == PLXM_WRITE_ERROR || r == PLXM_DEVICE_IO_FAILED) << "download cut off gave " << r;
    expect_reconnect(s);
    // The size is set again so that the second download does not depend on what the broken one
    // left in the model. It must then start over and deliver the whole image, not the remainder.
    s.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(image.size()); });
    ASSERT_EQ(PLXM_UpdateBarcode(path.c_str()), PLXM_SUCCESS);
    sim::FirmwareDownload fw = s.firmware();
    EXPECT_TRUE(fw.complete);
    EXPECT_TRUE(fw.data == image) << "got " << fw.data.size() << " of " << image.size() << " bytes";
}

TEST_P(UsbLink, UnplugDuringAnImageFetchThenReplug)
{
    sim::ScannerSim &s = scanner();
    ini("cboffline=1\n");
    s.set_image(160, 120);
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    // Half the image goes out, then the scanner leaves the bus.
    s.with_model([](sim::ScannerModel &m) { m.image_cut = 160 * 120 / 2; });
    Action half;
    half.unplug_after = true;
    s.script_match({0x60}, half, 1);
    std::vector<unsigned char> px(160 * 120);
    int size = int(px.size());
    double t0 = rig::now_ms();
    EXPECT_EQ(PLXM_GetLastImage(px.data(), &size, nullptr, nullptr), PLXM_DEVICE_IO_FAILED);
    EXPECT_LT(rig::now_ms() - t0, 5000) << "the loss was not noticed during the fetch";
    expect_reconnect(s);
    s.with_model([](sim::ScannerModel &m) { m.image_cut = 0; });
    // The size goes in as the capacity and comes back as the length, so it is set again in case
    // the failed call changed it.
    size = int(px.size());
    EXPECT_EQ(PLXM_GetLastImage(px.data(), &size, nullptr, nullptr), PLXM_SUCCESS);
    EXPECT_EQ(size, 160 * 120);
}

TEST_P(UsbLink, CloseWhileUnpluggedThenOpenAgain)
{
    sim::ScannerSim &s = scanner();
    ini("cboffline=1\n");
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    s.unplug();
    ASSERT_TRUE(rec_.wait_for("[offline]", kLossMs)) << as_text(rec_.items());
    rig::sleep_ms(500); // reconnect attempts are under way
    double t0 = rig::now_ms();
    EXPECT_EQ(PLXM_Close(), PLXM_SUCCESS);
    // The close must stop the reconnect attempts promptly and not wait until the device returns.
    EXPECT_LT(rig::now_ms() - t0, 3000);
    EXPECT_EQ(open_link(), PLXM_INIT_FAIL);
    ASSERT_TRUE(s.replug());
    ASSERT_EQ(open_link(), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    // The second open uses the same recorder, so this covers both links: the closed one may not
    // come back on its own, and an ordinary open is not announced as a reconnect.
    EXPECT_EQ(rec_.count("[online]"), 0) << "no reconnect after the close";
}

INSTANTIATE_TEST_SUITE_P(Links, UsbLink, ::testing::Values(Gadget::Acm, Gadget::Hid),
                         [](const ::testing::TestParamInfo<Gadget> &i) { return std::string(rig::name(i.param)); });

// The largest image (640 x 480) in one reply over the serial link; over HID
// it would take thousands of 64-byte reports.
TEST_F(UsbTest, AcmFetchesAFullSizeImage)
{
    sim::ScannerSim &s = plug(Gadget::Acm);
    s.set_image(640, 480);
    Bytes want;
    s.with_model([&](sim::ScannerModel &m) { want = m.image_pixels; });
    ASSERT_EQ(PLXM_Open2(-10, 115200, nullptr, nullptr), PLXM_SUCCESS);
    std::vector<unsigned char> px(640 * 480);
    int size = int(px.size()), w = 0, h = 0;
    ASSERT_EQ(PLXM_GetLastImage(px.data(), &size, &w, &h), PLXM_SUCCESS);
    EXPECT_EQ(size, 640 * 480);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_TRUE(Bytes(px.begin(), px.end()) == want) << "pixels differ";
    std::string bmp = logs_ + "/last.bmp";
    ASSERT_EQ(PLXM_GetLastPic(0, bmp.c_str()), PLXM_SUCCESS);
    // The headers of a BMP file take 14 and 40 bytes and a palette of 256 colours 1024, together
    // 1078. Then comes one byte for each pixel; a row of 640 is a multiple of four and needs no
    // padding.
    EXPECT_EQ(plxm_test::read_file(bmp).size(), 1078u + 640 * 480);
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

// ---- Real-device behaviour of the serial link ------------------------------------------

// The device comes back before the library has seen it go. A real ttyACM
// node keeps its number only while nobody holds the old one open.
TEST_F(UsbTest, AcmReplugRightAfterUnplug)
{
    sim::ScannerSim &s = plug(Gadget::Acm);
    ini("cboffline=1\n");
    ASSERT_EQ(PLXM_Open2(-10, 115200, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    s.unplug();
    // There is deliberately no wait for "[offline]" before this, unlike in the other tests. Both
    // messages are still expected afterwards. The node's number is printed but not checked, since
    // it depends on whether the old node was still open.
    ASSERT_TRUE(s.replug());
    std::cout << "after the replug the device is " << rig::host_node(Gadget::Acm) << "\n";
    ASSERT_TRUE(rec_.wait_for("[offline]", kLossMs)) << as_text(rec_.items());
    ASSERT_TRUE(rec_.wait_for("[online]", kReturnMs)) << as_text(rec_.items());
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

// Someone else (a terminal, a modem prober) holds the node open when the
// device leaves: the device comes back as ttyACM1, that is COM66. A link that
// the search of the known devices found follows it there.
TEST_F(UsbTest, AcmSearchFollowsTheDeviceToItsNewNumber)
{
    sim::ScannerSim &s = plug(Gadget::Acm);
    ini("cboffline=1\n");
    ASSERT_EQ(PLXM_Open2(-10, 115200, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    struct Held {
        // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
        // becoming this process's controlling terminal. The destructor closes the node even when a
        // failed ASSERT leaves the test early.
        int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ~Held()
        {
            if (fd >= 0)
                close(fd);
        }
    } held;
    ASSERT_GE(held.fd, 0);
    s.unplug();
    ASSERT_TRUE(rec_.wait_for("[offline]", kLossMs)) << as_text(rec_.items());
    ASSERT_TRUE(s.replug());
    ASSERT_EQ(rig::host_node(Gadget::Acm), "/dev/ttyACM1");
    ASSERT_TRUE(rec_.wait_for("[online]", kReturnMs)) << as_text(rec_.items());
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    s.send_raw(sim::text("MOVED0001"));
    EXPECT_TRUE(rec_.wait_for("MOVED0001", kDataMs)) << as_text(rec_.items());
}

// After an explicit COM number the reconnect goes to the same number.
TEST_F(UsbTest, AcmByComNumberReconnects)
{
    sim::ScannerSim &s = plug(Gadget::Acm);
    ini("cboffline=1\n");
    ASSERT_EQ(PLXM_Open2(65, 115200, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    s.unplug();
    // The check for ttyACM0 below holds only if the library has let go of the old node by the
    // replug, so the replug waits for the reported loss.
    ASSERT_TRUE(rec_.wait_for("[offline]", kLossMs)) << as_text(rec_.items());
    ASSERT_TRUE(s.replug());
    ASSERT_EQ(rig::host_node(Gadget::Acm), "/dev/ttyACM0");
    ASSERT_TRUE(rec_.wait_for("[online]", kReturnMs)) << as_text(rec_.items());
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
}

// ---- Keyboard output without X --------------------------------------------------------

std::string find_event_node(const char *device_name)
{
    // Looks through sysfs for the input device with exactly this name and gives its node under
    // /dev/input. The result is empty when there is none or the directory cannot be read, which
    // lets the caller poll until the device appears.
    DIR *d = opendir("/sys/class/input");
    if (!d)
        return "";
    std::string found;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "event", 5) != 0)
            continue;
        std::ifstream in(std::string("/sys/class/input/") + e->d_name + "/device/name");
        std::string n;
        std::getline(in, n);
        if (n == device_name)
            found = std::string("/dev/input/") + e->d_name;
    }
    closedir(d);
    return found;
}

// Key events (code, value) read from fd until Enter is released or time runs out.
std::vector<std::pair<int, int>> read_keys(int fd, int timeout_ms)
{
    std::vector<std::pair<int, int>> keys;
    double end = rig::now_ms() + timeout_ms;
    while (rig::now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms keeps the overrun of the deadline to about one slice. An
        // interrupted poll is simply tried again.
        if (poll(&p, 1, 100) <= 0)
            continue;
        input_event ev;
        // Takes events until none is left. The descriptor must be non-blocking, or this read would
        // wait past the deadline. Events of other types, such as the sync reports between keys,
        // are dropped.
        while (read(fd, &ev, sizeof ev) == ssize_t(sizeof ev)) {
            if (ev.type != EV_KEY)
                continue;
            keys.emplace_back(ev.code, ev.value);
            if (ev.code == KEY_ENTER && ev.value == 0)
                return keys;
        }
    }
    return keys;
}

TEST_F(UsbTest, TypesABarcodeThroughUinput)
{
    sim::ScannerSim &s = plug(Gadget::Acm);
    ASSERT_EQ(getenv("DISPLAY"), nullptr);
    ini("decodep1=0\n");
    ASSERT_EQ(PLXM_Open2(-10, 115200, &rig::Recorder::callback, &rec_), PLXM_SUCCESS);
    PLXM_OutDataMode(1);
    // The virtual keyboard is made at the first key output; its first keys
    // may go out before this test can listen.
    std::string node;
    // Up to three short barcodes are sent, each with two seconds for the keyboard to appear.
    for (int i = 0; i < 3 && node.empty(); i++) {
        s.send_raw(sim::text("0\r\n"));
        double end = rig::now_ms() + 2000;
        while (node.empty() && rig::now_ms() < end) {
            rig::sleep_ms(20);
            node = find_event_node("plxm virtual keyboard");
        }
    }
    ASSERT_FALSE(node.empty()) << "no uinput keyboard appeared; callback got " << as_text(rec_.items());
    // The device node follows its sysfs entry a moment later.
    int fd = -1;
    for (double end = rig::now_ms() + 2000; fd < 0 && rig::now_ms() < end; rig::sleep_ms(20))
        fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node << ": " << strerror(errno);
    rig::sleep_ms(300);
    // Without this the Enter of the warm-up could end the next read_keys at once, and its events
    // would stand before those compared below.
    read_keys(fd, 200); // what the warm-up left
    s.send_raw(sim::text("Ab-40063\r\n"));
    std::vector<std::pair<int, int>> keys = read_keys(fd, kDataMs);
    close(fd);
    // Both the press (1) and the release (0) count. Shift goes up before A does, each of the two
    // zeros is a full press and release, and "\r\n" gives a single Enter. Nine keys and the shift
    // make 20 events.
    const std::vector<std::pair<int, int>> want = {
        {KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_LEFTSHIFT, 0}, {KEY_A, 0}, {KEY_B, 1},     {KEY_B, 0},    {KEY_MINUS, 1},
        {KEY_MINUS, 0},     {KEY_4, 1}, {KEY_4, 0},         {KEY_0, 1}, {KEY_0, 0},     {KEY_0, 1},    {KEY_0, 0},
        {KEY_6, 1},         {KEY_6, 0}, {KEY_3, 1},         {KEY_3, 0}, {KEY_ENTER, 1}, {KEY_ENTER, 0}};
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(rec_.items().empty()) << "typed data also reached the callback: " << as_text(rec_.items());
}

} // namespace
