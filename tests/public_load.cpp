// The receive path under load, through libplxm.so against the simulator:
// four application threads exchanging with the scanner while it sends 50
// barcodes a second, in hand-off and in direct mode; image and firmware
// downloads one after another while it does; and a scanner that is
// unplugged and plugged back again and again.
//
// PLXM_LOAD_SECONDS sets the length of a load run (3 s by default; `make
// soak` runs 60 s) and PLXM_UNPLUG_CYCLES the number of unplugs (5; soak 50).
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "test_support/receive_link.h"

namespace {

using namespace rxtest;
using namespace std::chrono_literals;

int env_number(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// The process's descriptors but those of files in dir: the log file, which
// the library keeps open from its first line on, is not the link's.
int descriptors_outside(const std::string &dir)
{
    char real[PATH_MAX];
    std::string prefix = realpath(dir.c_str(), real) ? std::string(real) + "/" : dir + "/";
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[PATH_MAX];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            target[len > 0 ? len : 0] = 0;
            n += std::string(target).rfind(prefix, 0) != 0;
        }
        closedir(d);
    }
    return n;
}

constexpr int kThreads = 4;
constexpr int kRate = 50; // barcodes a second

// The exports the application threads call, with the answers they expect.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0}; // success with a value other than the scanner's
    std::mutex mu;
    std::map<int, int> failed; // result -> count
    void fail(int r)
    {
        std::lock_guard<std::mutex> g(mu);
        failed[r]++;
    }
    int failures()
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto &f : failed)
            n += f.second;
        return n;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string s;
        for (auto &f : failed)
            s += " " + std::to_string(f.first) + ":" + std::to_string(f.second);
        return s.empty() ? " none" : s;
    }
};

// Exports 0..3 are typed; 4 reads the user store.
constexpr int kTypedExports = 4;
constexpr int kAllExports = 5;

void one_export(int which, Outcome &out)
{
    int r = 0;
    bool right = true;
    switch (which) {
    case 0: { // setup read, one-byte value
        int v = -1;
        r = PLXM_GetNumParam(0x0141, &v);
        right = v == 0x37;
        break;
    }
    case 1: { // status read, two-byte value
        int v = -1;
        r = PLXM_GetNumParam(0x0282, &v);
        right = v == 0x1234;
        break;
    }
    case 2: // setup write
        r = PLXM_SetNumParam(0x0142, 0x21);
        break;
    case 3: { // status read pass-through, value with its length
        const unsigned char cmd[2] = {0x03, 0xC5};
        unsigned char reply[64];
        int n = 0;
        r = PLXM_StatusRead(cmd, 2, reply, sizeof reply, &n);
        right = n == 9 && std::string(reinterpret_cast<char *>(reply) + 4, 5) == "HELLO";
        break;
    }
    case 4: { // user store read: a reply whose count gives its length
        unsigned char data[64];
        int n = 0;
        r = PLXM_ReadUserStore(0, data, sizeof data, &n);
        right = n == 4 && std::string(reinterpret_cast<char *>(data), 4) == "USER";
        break;
    }
    }
    out.calls++;
    if (r != PLXM_SUCCESS)
        out.fail(r);
    else if (!right)
        out.wrong++;
}

// The first of 1, 2, ... that the codes lack.
int first_missing(const std::vector<int> &got)
{
    int want = 1;
    for (int c : got) {
        if (c != want)
            return want;
        ++want;
    }
    return want;
}

class Load : public ReceiveLink {
protected:
    void model()
    {
        sim_->with_model([](sim::ScannerModel &m) {
            m.set_setup(0x01, 0x41, {0x37});
            m.set_status(0x02, 0x82, {0x12, 0x34});
            m.set_status(0x03, 0xC5, sim::text("HELLO"));
            m.user_area[0] = sim::text("USER");
        });
    }

    // Four threads call exports while the scanner sends seconds x 50
    // barcodes; returns the codes delivered, in the order of delivery.
    std::vector<int> run(Mode mode, int seconds, Outcome &out, int *sent, int exports = kAllExports)
    {
        const int n = seconds * kRate;
        *sent = n;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        sim_->send_barcodes(sim::numbered_barcodes(n), mode == kHandOff, 1000.0 / kRate);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; !stop.load(); ++i)
                    one_export(i % exports, out);
            });
        sim_->wait_sent(seconds * 1000 + 30000);
        stop.store(true);
        for (auto &t : threads)
            t.join();
        // Delivery has settled when nothing more came for half a second.
        size_t last = 0;
        do {
            last = received_.size();
            std::this_thread::sleep_for(500ms);
        } while (received_.size() != last);
        return codes_in(received_.joined());
    }

    void report(const char *mode, int sent, const std::vector<int> &got, Outcome &out)
    {
        std::printf("[ measure  ] %s: %d barcodes sent, %zu delivered; %d exports, failed:%s, wrong values %d\n", mode,
                    sent, got.size(), out.calls.load(), out.text().c_str(), out.wrong.load());
        RecordProperty(std::string(mode) + "_sent", sent);
        RecordProperty(std::string(mode) + "_delivered", int(got.size()));
    }
};

// Both modes deliver every barcode in order, and every export succeeds with
// the scanner's value.
TEST_F(Load, EveryBarcodeArrivesOnceAndInOrderBesideFourCallingThreads)
{
    for (Mode mode : {kHandOff, kDirect}) {
        const char *name = mode == kHandOff ? "hand-off mode" : "direct mode";
        SCOPED_TRACE(name);
        SetUp();
        open_link(mode, true, 1);
        model();
        Outcome out;
        int sent = 0;
        std::vector<int> got = run(mode, env_number("PLXM_LOAD_SECONDS", 3), out, &sent);
        report(name, sent, got, out);
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_LT(got[i - 1], got[i]) << "delivery " << i;
        EXPECT_EQ(out.wrong.load(), 0);
        EXPECT_GT(out.calls.load(), sent / 10);
        EXPECT_EQ(int(got.size()), sent);
        EXPECT_EQ(out.failures(), 0) << out.text();
        TearDown();
    }
}

// Image and firmware downloads, one after another, while the scanner sends
// 50 barcodes a second: every barcode arrives once and in order, and every
// download succeeds with its payload whole at the scanner. In direct mode a
// firmware's answer is a single byte that tells itself apart from raw data
// only when it comes alone; when a barcode comes against it, the download
// fails with PLXM_READ_TIMEOUT (never a success the scanner did not give),
// and that barcode is still delivered.
TEST_F(Load, DownloadsBesideStreamingBarcodesLoseNothing)
{
    const int w = 240, h = 250; // 60000 bytes, as the firmware
    Bytes payload(size_t(w) * h);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7 + (i >> 9));
    for (Mode mode : {kHandOff, kDirect}) {
        const char *name = mode == kHandOff ? "hand-off mode" : "direct mode";
        SCOPED_TRACE(name);
        SetUp();
        const std::string fw = log_dir_ + "/fw.bin", image = log_dir_ + "/image.pgm";
        {
            std::ofstream(fw, std::ios::binary)
                .write(reinterpret_cast<const char *>(payload.data()), std::streamsize(payload.size()));
            std::ofstream out(image, std::ios::binary);
            out << "P5\n" << w << " " << h << "\n255\n";
            out.write(reinterpret_cast<const char *>(payload.data()), std::streamsize(payload.size()));
        }
        open_link(mode, true, 1);
        sim_->with_model([&](sim::ScannerModel &m) {
            m.max_width = w;
            m.max_height = h;
            m.firmware_size = int(payload.size());
        });
        const int seconds = env_number("PLXM_LOAD_SECONDS", 3);
        const int n = seconds * kRate;
        sim_->send_barcodes(sim::numbered_barcodes(n), mode == kHandOff, 1000.0 / kRate);
        int images = 0, firmwares = 0, images_ok = 0, firmwares_ok = 0, told_apart_not = 0, wrong = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; ms_since(t0) < seconds * 1000.0; ++k) {
            const bool firmware = k % 2 == 1;
            int r = firmware ? PLXM_UpdateBarcode(fw.c_str()) : PLXM_DownloadImage(image.c_str());
            const bool whole = firmware ? sim_->firmware().data == payload : sim_->image_download().pixels == payload;
            (firmware ? firmwares : images)++;
            if (r == PLXM_SUCCESS) {
                (firmware ? firmwares_ok : images_ok)++;
                wrong += !whole;
            } else if (firmware && mode == kDirect && r == PLXM_READ_TIMEOUT) {
                ++told_apart_not;
            } else {
                ADD_FAILURE() << (firmware ? "firmware" : "image") << " download " << k << ": " << r;
            }
        }
        ASSERT_TRUE(sim_->wait_sent(30000));
        size_t last = 0;
        do {
            last = received_.size();
            std::this_thread::sleep_for(500ms);
        } while (received_.size() != last);
        std::vector<int> got = codes_in(received_.joined());
        std::printf("[ measure  ] %s: %d barcodes sent, %zu delivered; %d of %d image and %d of %d firmware "
                    "downloads succeeded (%d firmware answers not told apart from a barcode)\n",
                    name, n, got.size(), images_ok, images, firmwares_ok, firmwares, told_apart_not);
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_LT(got[i - 1], got[i]) << "delivery " << i;
        EXPECT_EQ(int(got.size()), n) << "first missing: " << first_missing(got) << "\n" << log().substr(0, 4000);
        EXPECT_EQ(wrong, 0) << "a success without the payload whole at the scanner";
        EXPECT_EQ(images_ok, images);
        EXPECT_GT(images, 0);
        if (mode == kHandOff) {
            EXPECT_EQ(firmwares_ok, firmwares);
        }
        TearDown();
    }
}

// Every unplug and replug leaves the process with the threads and file
// descriptors it had, while an application thread keeps calling.
TEST_F(Load, UnplugAndReplugLeaveNoThreadOrDescriptorBehind)
{
    plxm_test::write_ini("[LOG]\nlevel=1\nout=2\npath=" + log_dir_ + "\n[PARAM]\ncboffline=1\n");
    ASSERT_EQ(PLXM_Open2(sim_->com(), 115200, Received::callback, &received_), PLXM_SUCCESS);
    model();
    std::this_thread::sleep_for(100ms);
    const int threads = plxm_test::threads_now();
    const int fds = descriptors_outside(log_dir_);

    Outcome out;
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        for (int i = 0; !stop.load(); ++i) {
            one_export(i % kAllExports, out);
            std::this_thread::sleep_for(5ms);
        }
    });
    const int cycles = env_number("PLXM_UNPLUG_CYCLES", 5);
    auto count = [&](const char *what) {
        size_t n = 0;
        for (auto &p : received_.snapshot())
            n += p == what;
        return n;
    };
    for (int c = 1; c <= cycles; ++c) {
        sim_->unplug();
        ASSERT_TRUE(wait_for([&] { return count("[offline]") == size_t(c); }, 5000)) << "cycle " << c;
        ASSERT_TRUE(sim_->replug());
        ASSERT_TRUE(wait_for([&] { return count("[online]") == size_t(c); }, 10000)) << "cycle " << c;
    }
    stop.store(true);
    caller.join();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(plxm_test::threads_now(), threads);
    EXPECT_EQ(descriptors_outside(log_dir_), fds);
    int v = -1;
    EXPECT_EQ(PLXM_GetNumParam(0x0141, &v), PLXM_SUCCESS);
    EXPECT_EQ(v, 0x37);
    std::printf("[ measure  ] %d unplug cycles: %d threads and %d descriptors before and after\n", cycles, threads,
                fds);
}

} // namespace
