// Several scanners in one process, through the handle API of libplxm.so:
// two simulated scanners (COM5 and COM7) open side by side, each with its own
// callbacks, settings and threads; handles that are null, closed or made up;
// the search that leaves another scanner's port alone; the marks of their
// log lines; closes from inside a callback; and the default scanner of the
// legacy functions beside them.
//
// PLXM_LOAD_SECONDS sets the length of the load run (3 s by default; `make
// soak` runs 60 s).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/public_support.h"
#include "test_support/waits.h"

namespace {

using sim::Bytes;
using test_support::wait_for;
using namespace std::chrono_literals;

int env_number(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// What one scanner's callbacks received.
struct Inbox {
    std::mutex mu;
    std::vector<std::string> pieces;
    std::vector<int> states;
    std::vector<PlxmScanner *> handles; // the handle each call came with
    std::atomic<PlxmScanner *> close_from_callback{nullptr};
    std::atomic<int> closes{0};
    std::atomic<int> close_result{-100};

    static int on_decode(PlxmScanner *scanner, const char *data, int length, void *user)
    {
        Inbox *in = static_cast<Inbox *>(user);
        {
            std::lock_guard<std::mutex> g(in->mu);
            in->pieces.emplace_back(data, static_cast<size_t>(length));
            in->handles.push_back(scanner);
        }
        PlxmScanner *closing = in->close_from_callback.load();
        if (closing != nullptr && in->closes.fetch_add(1) == 0)
            in->close_result = PLXM_ScannerClose(closing);
        return 0;
    }
    static void on_state(PlxmScanner *scanner, int online, void *user)
    {
        Inbox *in = static_cast<Inbox *>(user);
        std::lock_guard<std::mutex> g(in->mu);
        in->states.push_back(online);
        in->handles.push_back(scanner);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu);
        return pieces.size();
    }
    std::string joined()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string all;
        for (auto &p : pieces)
            all += p;
        return all;
    }
    std::vector<int> state_list()
    {
        std::lock_guard<std::mutex> g(mu);
        return states;
    }
    bool all_from(PlxmScanner *scanner)
    {
        std::lock_guard<std::mutex> g(mu);
        for (PlxmScanner *h : handles)
            if (h != scanner)
                return false;
        return true;
    }
};

std::string codes(int n, const std::string &prefix)
{
    std::string all;
    for (const Bytes &b : sim::numbered_barcodes(n, prefix))
        all += std::string(b.begin(), b.end());
    return all;
}

// Two simulators in one port directory, COM5 and COM7, and the log of the
// process at level 4.
class Scanners : public ::testing::Test {
protected:
    void SetUp() override
    {
        five_ = std::make_unique<sim::ScannerSim>(5);
        ASSERT_TRUE(five_->ok());
        seven_ = std::make_unique<sim::ScannerSim>(7, five_->com_dir());
        ASSERT_TRUE(seven_->ok());
        five_->set_env();
        five_->set_version("FIVE 1.0");
        seven_->set_version("SEVEN 2.0");
        log_dir_ = plxm_test::temp_dir("scanners");
        ini("");
    }
    void TearDown() override
    {
        for (PlxmScanner *h : open_)
            PLXM_ScannerClose(h);
        PLXM_Close();
        seven_.reset();
        five_.reset();
        plxm_test::write_ini("");
    }
    void ini(const std::string &param)
    {
        plxm_test::write_ini("[LOG]\nlevel=4\nout=2\npath=" + log_dir_ + "\n[PARAM]\n" + param);
    }
    // Opens port with the inbox's callbacks; the handle is closed at the end.
    PlxmScanner *open(int port, Inbox *in, int mode = PLXM_DECODE_DEFAULT, int *result = nullptr)
    {
        ScannerOptions o;
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerOptionsInit(&o));
        o.port = port;
        o.decode_mode = mode;
        if (in) {
            o.on_decode = Inbox::on_decode;
            o.on_state = Inbox::on_state;
            o.user = in;
        }
        PlxmScanner *h = nullptr;
        int r = PLXM_ScannerOpen(&o, &h);
        if (result)
            *result = r;
        else
            EXPECT_EQ(PLXM_SUCCESS, r) << "port " << port;
        if (h)
            open_.push_back(h);
        return h;
    }
    void forget(PlxmScanner *h)
    {
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == h) {
                open_.erase(it);
                return;
            }
    }
    std::string version(PlxmScanner *h)
    {
        char text[101] = {0};
        int n = 0;
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerGetStrParam(h, 0x02C2, text, &n));
        return std::string(text, static_cast<size_t>(n));
    }
    std::string log() { return plxm_test::read_file(log_dir_ + "/plxmlib.log"); }

    std::unique_ptr<sim::ScannerSim> five_, seven_;
    std::string log_dir_;
    std::vector<PlxmScanner *> open_;
};

// Each scanner answers as itself, and each callback gets its own scanner's
// barcodes, all of them and in order, with its own handle; in both modes.
TEST_F(Scanners, TwoScannersEachDeliverTheirOwnBarcodesInOrder)
{
    for (int mode : {PLXM_DECODE_DIRECT, PLXM_DECODE_FRAMED}) {
        SCOPED_TRACE(mode == PLXM_DECODE_FRAMED ? "framed" : "direct");
        Inbox in5, in7;
        PlxmScanner *a = open(5, &in5, mode);
        PlxmScanner *b = open(7, &in7, mode);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_EQ("FIVE 1.0", version(a));
        EXPECT_EQ("SEVEN 2.0", version(b));
        int port = 0;
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerPort(b, &port));
        EXPECT_EQ(7, port);

        const int n = 200;
        five_->send_barcodes(sim::numbered_barcodes(n, "FIVE"), mode == PLXM_DECODE_FRAMED, 2);
        seven_->send_barcodes(sim::numbered_barcodes(n, "SEVEN"), mode == PLXM_DECODE_FRAMED, 2);
        const std::string want5 = codes(n, "FIVE"), want7 = codes(n, "SEVEN");
        EXPECT_TRUE(wait_for([&] { return in5.joined().size() >= want5.size(); }, 10000));
        EXPECT_TRUE(wait_for([&] { return in7.joined().size() >= want7.size(); }, 10000));
        EXPECT_EQ(want5, in5.joined());
        EXPECT_EQ(want7, in7.joined());
        EXPECT_TRUE(in5.all_from(a));
        EXPECT_TRUE(in7.all_from(b));
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerClose(a));
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerClose(b));
        forget(a);
        forget(b);
    }
}

// A scanner that is unplugged reports it and comes back; the other goes on
// answering and delivering the whole time.
TEST_F(Scanners, AnUnplugOfOneLeavesTheOtherDeliveringAndAnswering)
{
    Inbox in5, in7;
    PlxmScanner *a = open(5, &in5, PLXM_DECODE_FRAMED);
    PlxmScanner *b = open(7, &in7, PLXM_DECODE_FRAMED);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(1, PLXM_ScannerOnline(a));
    five_->unplug();
    ASSERT_TRUE(wait_for([&] { return in5.state_list() == std::vector<int>{0}; }, 5000));
    EXPECT_EQ(0, PLXM_ScannerOnline(a));
    EXPECT_NE(PLXM_SUCCESS, PLXM_ScannerLed(a, 1));
    seven_->send_barcodes(sim::numbered_barcodes(20, "SEVEN"), true, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(b, i & 1));
    EXPECT_TRUE(wait_for([&] { return in7.joined() == codes(20, "SEVEN"); }, 5000));
    EXPECT_TRUE(in7.state_list().empty());

    ASSERT_TRUE(five_->replug());
    ASSERT_TRUE(wait_for([&] { return in5.state_list() == (std::vector<int>{0, 1}); }, 5000));
    EXPECT_EQ(1, PLXM_ScannerOnline(a));
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(a, 1));
    EXPECT_EQ("FIVE 1.0", version(a));
}

// Four threads call exports on both scanners while both send barcodes:
// every call succeeds with its own scanner's value, and every barcode comes.
TEST_F(Scanners, FourThreadsOnTwoScannersNeverFail)
{
    five_->set_setup(0x01, 0x41, {0x05});
    seven_->set_setup(0x01, 0x41, {0x07});
    Inbox in5, in7;
    PlxmScanner *a = open(5, &in5, PLXM_DECODE_FRAMED);
    PlxmScanner *b = open(7, &in7, PLXM_DECODE_FRAMED);
    ASSERT_TRUE(a && b);
    const int seconds = env_number("PLXM_LOAD_SECONDS", 3);
    const int n = seconds * 50;
    five_->send_barcodes(sim::numbered_barcodes(n, "FIVE"), true, 20);
    seven_->send_barcodes(sim::numbered_barcodes(n, "SEVEN"), true, 20);

    std::atomic<int> calls{0}, failed{0}, wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; t++)
        pool.emplace_back([&, t] {
            PlxmScanner *h = t % 2 ? b : a;
            const int want = t % 2 ? 7 : 5;
            for (int i = 0; !stop.load(); i++) {
                int v = -1;
                int r = i % 2 ? PLXM_ScannerGetNumParam(h, 0x0141, &v) : PLXM_ScannerLed(h, i & 1);
                calls++;
                if (r != PLXM_SUCCESS)
                    failed++;
                else if (i % 2 && v != want)
                    wrong++;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &th : pool)
        th.join();
    EXPECT_GT(calls.load(), 100);
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(wait_for([&] { return in5.joined() == codes(n, "FIVE"); }, 5000));
    EXPECT_TRUE(wait_for([&] { return in7.joined() == codes(n, "SEVEN"); }, 5000));
}

// A handle that is null, closed, or was never given out is refused with its
// result; a second close too.
TEST_F(Scanners, HandlesThatNameNoScannerAreRefused)
{
    PlxmScanner *a = open(5, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(PLXM_PARAM_POINT_NULL, PLXM_ScannerLed(nullptr, 1));
    EXPECT_EQ(PLXM_PARAM_POINT_NULL, PLXM_ScannerClose(nullptr));
    PlxmScanner *made_up = reinterpret_cast<PlxmScanner *>(static_cast<uintptr_t>(0x12345677));
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerLed(made_up, 1));
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerClose(made_up));
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerClose(a));
    forget(a);
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerClose(a));
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerLed(a, 1));
    int port = 0;
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerPort(a, &port));
    // A new scanner in the same place of the table gets another handle.
    PlxmScanner *again = open(5, nullptr);
    ASSERT_TRUE(again);
    EXPECT_NE(a, again);
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerLed(a, 1));
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(again, 1));

    ScannerOptions o;
    PLXM_ScannerOptionsInit(&o);
    PlxmScanner *h = nullptr;
    EXPECT_EQ(PLXM_PARAM_POINT_NULL, PLXM_ScannerOpen(&o, nullptr));
    o.size = 4;
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerOpen(&o, &h));
    PLXM_ScannerOptionsInit(&o);
    o.port = 1200;
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerOpen(&o, &h));
    EXPECT_EQ(nullptr, h);
}

// A search leaves the port another scanner holds alone (it neither probes
// nor opens it), and that port cannot be opened a second time.
TEST_F(Scanners, ASearchSkipsThePortAnotherScannerHolds)
{
    PlxmScanner *a = open(5, nullptr);
    ASSERT_TRUE(a);
    five_->clear_records();
    int result = 0;
    EXPECT_EQ(nullptr, open(5, nullptr, PLXM_DECODE_DEFAULT, &result));
    EXPECT_EQ(PLXM_INIT_FAIL, result);
    PlxmScanner *b = open(-2, nullptr); // HID, then every listed serial port
    ASSERT_TRUE(b);
    int port = 0;
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerPort(b, &port));
    EXPECT_EQ(7, port);
    EXPECT_EQ(0u, five_->request_count()) << "the held port was probed";
    EXPECT_EQ("SEVEN 2.0", version(b));
    EXPECT_EQ("FIVE 1.0", version(a));
    // The legacy search leaves both alone and finds nothing else.
    five_->clear_records();
    seven_->clear_records();
    EXPECT_EQ(PLXM_INIT_FAIL, PLXM_Open2(-2, 115200, nullptr, nullptr));
    EXPECT_EQ(0u, five_->request_count());
    EXPECT_EQ(0u, seven_->request_count());
}

// A log callback of the process that replaces a scanner's own on a line of
// that scanner: from then on the line and every later one go to the new
// one, never to the one it replaced.
TEST_F(Scanners, AProcessLogCallbackReplacingAScannersOwnLeavesTheOldOneUncalled)
{
    struct Calls {
        std::atomic<PlxmScanner *> scanner{nullptr};
        std::atomic<bool> replaced{false};
        std::atomic<int> old_after{0}, fresh{0};
    } calls;
    static Calls *s_calls = nullptr;
    s_calls = &calls;
    ScannerLogCallback old_one = [](PlxmScanner *, int, const char *, int, void *) {
        if (s_calls->replaced.load())
            s_calls->old_after++;
    };
    ScannerLogCallback fresh_one = [](PlxmScanner *, int, const char *, int, void *) { s_calls->fresh++; };
    static ScannerLogCallback s_fresh = nullptr;
    s_fresh = fresh_one;
    LogCallback global = [](int, const char *line, int, void *) {
        if (s_calls->scanner.load() != nullptr && !s_calls->replaced.load() && std::strstr(line, "[com5] Decode Data") &&
            PLXM_ScannerSetLogCallback(s_calls->scanner.load(), s_fresh, nullptr, 0) == PLXM_SUCCESS)
            s_calls->replaced.store(true);
    };
    ASSERT_EQ(PLXM_SUCCESS, PLXM_SetLogCallback(global, nullptr, 0));
    PlxmScanner *a = open(5, nullptr);
    ASSERT_TRUE(a);
    ASSERT_EQ(PLXM_SUCCESS, PLXM_ScannerSetLogCallback(a, old_one, nullptr, 0));
    calls.scanner = a;
    five_->send_barcodes(sim::numbered_barcodes(5, "LOG"), false, 50);
    EXPECT_TRUE(test_support::wait_for([&] { return calls.replaced.load() && calls.fresh.load() > 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(PLXM_SUCCESS, PLXM_SetLogCallback(nullptr, nullptr, 0));
    // The callbacks see this test's counts: none may run once it ends.
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerSetLogCallback(a, nullptr, nullptr, 0));
    calls.scanner = nullptr;
    EXPECT_EQ(0, calls.old_after.load());
}

// The lines of a handle's scanner carry its mark; those of the default
// scanner none.
TEST_F(Scanners, LogLinesCarryTheMarkOfTheirScanner)
{
    PlxmScanner *a = open(5, nullptr);
    PlxmScanner *b = open(7, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(a, 1));
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(b, 1));
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("] [com5] PLXM_ScannerLed {{{\n"));
    EXPECT_NE(std::string::npos, text.find("] [com7] PLXM_ScannerLed {{{\n"));
    EXPECT_NE(std::string::npos, text.find("] [com5] >>> 21 62 41 01 \n"));
    EXPECT_NE(std::string::npos, text.find("] [com7] DEV_VERION SEVEN 2.0\n"));
    // The default scanner beside them writes its lines as it always did.
    ASSERT_EQ(PLXM_INIT_FAIL, PLXM_Open2(5, 115200, nullptr, nullptr));
    text = log();
    EXPECT_NE(std::string::npos, text.find("] PLXM_Open2 {{{\n"));
    EXPECT_NE(std::string::npos, text.find("] OpenDev 5 115200\n"));
}

// A close from inside the scanner's own decode callback returns at once; no
// callback comes after it, the close is done when the callback has
// returned, and no thread of the scanner is left.
TEST_F(Scanners, ACloseFromItsOwnCallbackReturnsAtOnceAndLeavesNoThread)
{
    const int base = plxm_test::threads_now();
    Inbox in;
    PlxmScanner *a = open(5, &in, PLXM_DECODE_FRAMED);
    ASSERT_TRUE(a);
    in.close_from_callback = a;
    forget(a);
    auto t0 = std::chrono::steady_clock::now();
    five_->send_barcodes(sim::numbered_barcodes(50, "X"), true, 1);
    ASSERT_TRUE(wait_for([&] { return in.close_result.load() != -100; }, 5000));
    EXPECT_EQ(PLXM_SUCCESS, in.close_result.load());
    EXPECT_LT(test_support::ms_since(t0), 2000);
    EXPECT_TRUE(wait_for([&] { return plxm_test::threads_now() <= base; }, 5000))
        << plxm_test::threads_now() << " threads, " << base;
    EXPECT_EQ(1u, in.size());
    EXPECT_EQ(PLXM_PARAM_INVALID, PLXM_ScannerLed(a, 1));
}

// A close ends a PLXM_ScannerReadDecode that waits on the scanner at once.
TEST_F(Scanners, ACloseEndsAWaitingReadDecode)
{
    PlxmScanner *a = open(5, nullptr);
    ASSERT_TRUE(a);
    forget(a);
    std::atomic<int> result{-100};
    std::thread reader([&] {
        unsigned char buf[64];
        unsigned int n = 0;
        result = PLXM_ScannerReadDecode(a, 60000, buf, sizeof buf, &n);
    });
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerClose(a));
    reader.join();
    EXPECT_LT(test_support::ms_since(t0), 1000);
    EXPECT_NE(PLXM_SUCCESS, result.load());
}

// The default scanner of the legacy functions and a handle's scanner run
// side by side, each with its own settings from the same plxm.ini and its
// own callback.
TEST_F(Scanners, TheDefaultScannerAndAHandleSideBySide)
{
    struct Legacy {
        static int cb(const char *data, int length, void *user)
        {
            static_cast<std::string *>(user)->append(data, static_cast<size_t>(length));
            return 0;
        }
    };
    std::string legacy;
    ini("decodep1=1\n");
    ASSERT_EQ(PLXM_SUCCESS, PLXM_Open2(7, 115200, Legacy::cb, &legacy));
    Inbox in5;
    PlxmScanner *a = open(5, &in5, PLXM_DECODE_DIRECT);
    ASSERT_TRUE(a);
    seven_->send_barcodes(sim::numbered_barcodes(10, "SEVEN"), true, 5);
    five_->send_barcodes(sim::numbered_barcodes(10, "FIVE"), false, 30);
    EXPECT_TRUE(wait_for([&] { return in5.joined() == codes(10, "FIVE"); }, 5000));
    EXPECT_TRUE(wait_for([&] { return legacy == codes(10, "SEVEN"); }, 5000));
    char text[101] = {0};
    int n = 0;
    EXPECT_EQ(PLXM_SUCCESS, PLXM_GetStrParam(0x02C2, text, &n));
    EXPECT_EQ("SEVEN 2.0", std::string(text, static_cast<size_t>(n)));
    EXPECT_EQ("FIVE 1.0", version(a));
    EXPECT_EQ(1, PLXM_Close());
    EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(a, 1));
}

// A progress callback that asks to stop ends the download after the block in
// progress; the call returns once the line is quiet, and the scanner takes
// requests again at once after it.
TEST_F(Scanners, AProgressCallbackCancelsTheDownloadAndTheScannerAnswersAfterIt)
{
    struct Stopper {
        std::atomic<int> calls{0};
        static int progress(PlxmScanner *, int done, int total, void *user)
        {
            Stopper *s = static_cast<Stopper *>(user);
            s->calls++;
            return done >= 3 * 2048 && done < total ? 1 : 0;
        }
    } stopper;
    const std::string fw = log_dir_ + "/fw.bin";
    {
        std::string data(40000, 'F');
        FILE *f = fopen(fw.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    for (int known : {1, 0}) {
        SCOPED_TRACE(known ? "firmware of known size" : "firmware of unknown size");
        five_->with_model([&](sim::ScannerModel &m) { m.firmware_size = known ? 40000 : 0; });
        PlxmScanner *a = open(5, nullptr);
        ASSERT_TRUE(a);
        ASSERT_EQ(PLXM_SUCCESS, PLXM_ScannerSetProgressCallback(a, Stopper::progress, &stopper));
        EXPECT_EQ(PLXM_FAIL, PLXM_ScannerUpdateBarcode(a, fw.c_str()));
        EXPECT_LT(five_->firmware().data.size(), 40000u);
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerLed(a, 1));
        EXPECT_EQ("FIVE 1.0", version(a));
        EXPECT_NE(std::string::npos, log().find("] [com5] [ERR] download cancelled\n"));
        EXPECT_EQ(PLXM_SUCCESS, PLXM_ScannerClose(a));
        forget(a);
    }
}

} // namespace
