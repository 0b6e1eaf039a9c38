// plxm-bench: what the library costs and how fast it answers, measured in one
// run against the scanner simulator on pseudo-terminals, side by side with a
// floor: a minimal poll()-driven termios client (bench/floor.h) on another
// pty of the same kind of simulator, doing the same work with nothing in
// between.
//
// Uses only the public header and libplxm.so (through a private copy, so that
// the settings file beside it is the benchmark's own) and the simulator. The
// simulator answers at once (no request gap) and runs on threads of its own,
// which are left out of every figure. "Library" figures count every thread
// the library started; the caller's thread is added where it does the work.
// Unless a figure says "paced", the line is a pty that carries bytes as fast
// as they are written; a paced line carries 10 bits a byte at 115200 baud.
//
// It prints Markdown: the figures, the goals with PASS or FAIL, and the scale
// tables (docs/performance.md shows one run). --quick makes every part
// shorter.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "measure.h"
#include "plxm.h"
#include "report.h"
#include "sim/scanner_sim.h"
#include "test_support/public_support.h"

namespace bench {
namespace {

using sim::Bytes;

constexpr int kBaud = 115200;
constexpr double kByteMs = 10 * 1000.0 / kBaud; // one byte on the paced line
constexpr int kKib = 1024;

// ---- Decoded data as the application sees it ---------------------------------

class Delivery {
public:
    struct Piece {
        std::string data;
        double t_ms;
    };

    void add(const char *data, int length)
    {
        double t = now_ms();
        std::lock_guard<std::mutex> lk(mu_);
        pieces_.push_back({std::string(data, size_t(length > 0 ? length : 0)), t});
        cv_.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lk(mu_);
        pieces_.clear();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return pieces_.size();
    }
    // The time of the n-th piece; -1 when it did not come within timeout_ms.
    double wait_count(size_t n, double timeout_ms)
    {
        std::unique_lock<std::mutex> lk(mu_);
        auto wait = std::chrono::microseconds(long(std::max(0.0, timeout_ms) * 1000));
        if (!cv_.wait_for(lk, wait, [&] { return pieces_.size() >= n; }))
            return -1;
        return pieces_[n - 1].t_ms;
    }
    std::vector<Piece> taken()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return pieces_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Piece> pieces_;
};

int on_decode(const char *data, int length, void *user)
{
    static_cast<Delivery *>(user)->add(data, length);
    return 0;
}

int on_scanner_decode(PlxmScanner *, const char *data, int length, void *user)
{
    static_cast<Delivery *>(user)->add(data, length);
    return 0;
}

// ---- Barcodes -------------------------------------------------------------------

// n barcodes of 13 digits (as an EAN-13 has): the 8 digits of lead, then
// 00001, 00002, ...
std::vector<Bytes> ean_codes(int n, int lead) { return sim::numbered_barcodes(n, fmt("%08d", lead)); }

// n barcodes of `size` bytes: a number, then letters.
std::vector<Bytes> sized_codes(int n, size_t size)
{
    std::vector<Bytes> out;
    for (int i = 0; i < n; i++) {
        Bytes b(size);
        std::string head = fmt("%05d", i + 1);
        for (size_t k = 0; k < size; k++)
            b[k] = k < head.size() ? uint8_t(head[k]) : uint8_t('A' + (k * 7 + size_t(i)) % 26);
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<Bytes> framed(const std::vector<Bytes> &codes)
{
    std::vector<Bytes> out;
    for (const Bytes &c : codes)
        out.push_back(sim::decode_frame(c));
    return out;
}

std::vector<Bytes> with_suffix(const std::vector<Bytes> &codes, const Bytes &suffix)
{
    std::vector<Bytes> out;
    for (Bytes c : codes) {
        c.insert(c.end(), suffix.begin(), suffix.end());
        out.push_back(std::move(c));
    }
    return out;
}

size_t total_size(const std::vector<Bytes> &pieces)
{
    size_t n = 0;
    for (const Bytes &p : pieces)
        n += p.size();
    return n;
}

std::string lost_text(const Latency &l)
{
    std::string s;
    if (l.lost)
        s += fmt(", %d lost", l.lost);
    if (l.stray)
        s += fmt(", %d stray", l.stray);
    return s;
}

std::string latency_text(const Latency &l) { return ms_pair(l.p50(), l.p99()) + lost_text(l); }

// What a run settles for: how long each part takes.
struct Plan {
    bool quick = false;
    int idle_s = 10;
    int slow_n = 20;      // hand-off mode at 1 barcode a second
    int decode_n = 150;   // each mode at 50 barcodes a second
    int exchange_n = 100; // of each kind
    double stream_s = 1;  // each rate of the rate table
    int size_n = 10;      // barcodes of each size
    int pair_n = 100;     // barcodes of each of two scanners
    int cycles = 200;     // opens and closes of each form
    int read_decode_n = 20;
    int image_n = 10; // fetches of each size
    std::vector<size_t> download_sizes = {64 * kKib, 256 * kKib, 1024 * kKib, 4096 * kKib};

    void make_quick()
    {
        quick = true;
        idle_s = 3;
        slow_n = 5;
        decode_n = 50;
        exchange_n = 30;
        stream_s = 0.5;
        size_n = 5;
        pair_n = 50;
        cycles = 30;
        read_decode_n = 10;
        image_n = 5;
        download_sizes = {64 * kKib, 1024 * kKib};
    }
};

// The goals, in the order they are printed.
const char *const kGoalTyped = "typed exchange p50 <= 0.3 ms";
const char *const kGoalControl = "control exchange p50 <= 10.5 ms";
const char *const kGoalExchangeCpu = "CPU per exchange <= 0.15 ms";
const char *const kGoalSlow = "hand-off decode -> callback p99 <= 1 ms at 1 barcode/s";
const char *const kGoalPaced = "hand-off decode -> callback p99 <= 2 ms at 700 barcodes/s, line paced at 115200 baud";
const char *const kGoalDirect = "direct mode decode -> callback p99 <= 10.6 ms";
const char *const kGoalSuffix = "direct mode with the suffix key p99 <= 0.5 ms";
const char *const kGoalIdle = "idle <= 2 wake-ups/s and <= 0.02 % CPU";
const char *const kGoalImage = "640 x 480 fetch <= its bytes' time + 2 ms";
const char *const kGoalDownload = "downloads >= 0.99 of the paced floor";
const char *const kGoalOpenClose = "open/close p99 <= 10 ms";
const char *const kGoalBarcodeCpu = "CPU per barcode at 50/s <= 100 us (both modes)";

// ---- The run ------------------------------------------------------------------------

class Bench {
public:
    explicit Bench(const Plan &plan) : plan_(plan)
    {
        // An instantly answering scanner.
        for (sim::ScannerSim *s : {&lib_sim_, &second_sim_, &floor_sim_})
            s->set_request_gap_ms(0);
        lib_sim_.set_env();
    }
    bool ok() const { return lib_sim_.ok() && second_sim_.ok() && floor_sim_.ok(); }

    void run()
    {
        started_ = now_ms();
        load_before_ = load_average();
        idle();
        exchanges();
        slow_handoff();
        decode_at_50();
        rates();
        sizes();
        two_scanners();
        open_close();
        images();
        downloads();
        api_lock();
        read_decode();
        logging();
        print(stdout);
    }

private:
    // ---- Opening the library ----

    bool open_library(const std::string &param, DecodeCallback cb, void *user, const std::string &log = "level=0\n")
    {
        plxm_test::write_ini("[LOG]\n" + log + "[PARAM]\n" + param);
        if (PLXM_Open2(lib_sim_.com(), kBaud, cb, user) == PLXM_SUCCESS)
            return true;
        std::fprintf(stderr, "  PLXM_Open2 failed\n");
        return false;
    }

    // Library threads + the calling thread.
    static std::vector<pid_t> lib_and_me()
    {
        std::vector<pid_t> t = library_tasks();
        t.push_back(self_tid());
        return t;
    }

    static void stage(const std::string &what) { std::fprintf(stderr, "%s\n", what.c_str()); }

    // ---- Barcodes one at a time ----

    // Each piece goes out when due (start_ms + i * interval_ms) and is waited
    // for before the next: the time from its sending to the callback.
    static Latency lib_one_by_one(sim::ScannerSim &s, Delivery &d, const std::vector<Bytes> &wire, double interval_ms,
                                  double start_ms)
    {
        Latency out;
        for (size_t i = 0; i < wire.size(); i++) {
            sleep_until_ms(start_ms + double(i) * interval_ms);
            size_t want = d.count() + 1;
            double t0 = now_ms();
            s.send_raw(wire[i]);
            double t = d.wait_count(want, 500);
            if (t < 0)
                out.lost++;
            else
                out.ms.push_back(t - t0);
        }
        return out;
    }

    // The same for the floor: the time its reader had the piece (see
    // Floor::start_reader).
    static Latency floor_one_by_one(Floor &f, sim::ScannerSim &s, const std::vector<Bytes> &wire, double interval_ms,
                                    double start_ms)
    {
        Latency out;
        for (size_t i = 0; i < wire.size(); i++) {
            sleep_until_ms(start_ms + double(i) * interval_ms);
            f.expect(wire[i].size());
            double t0 = now_ms();
            s.send_raw(wire[i]);
            double t = f.wait_mark(500);
            if (t < 0)
                out.lost++;
            else
                out.ms.push_back(t - t0);
        }
        return out;
    }

    // ---- Barcodes as the scanner sends them ----

    // How long a stream of framed barcodes takes at most: their schedule, the
    // line's time for their bytes, and a second.
    static double stream_time_ms(const std::vector<Bytes> &codes, double interval_ms, bool paced)
    {
        return double(codes.size()) * interval_ms + (paced ? double(total_size(framed(codes))) * kByteMs : 0) + 1000;
    }

    // The pieces delivered against the barcodes scheduled one every interval
    // from start: from each barcode's scheduled time (when the scanner began
    // to send it, or would have, had the line been free) to its callback.
    static Latency match_stream(const std::vector<Bytes> &codes, double start, double interval_ms,
                                const std::vector<Delivery::Piece> &pieces)
    {
        std::map<std::string, size_t> index;
        for (size_t i = 0; i < codes.size(); i++)
            index[std::string(codes[i].begin(), codes[i].end())] = i;
        std::vector<bool> seen(codes.size(), false);
        Latency out;
        for (const Delivery::Piece &p : pieces) {
            auto it = index.find(p.data);
            if (it == index.end() || seen[it->second]) {
                out.stray++;
                continue;
            }
            seen[it->second] = true;
            out.ms.push_back(p.t_ms - (start + double(it->second) * interval_ms));
        }
        out.lost = int(std::count(seen.begin(), seen.end(), false));
        return out;
    }

    // Framed barcodes scheduled by the simulator, one every interval_ms, to
    // the library's callback.
    static Latency lib_stream(sim::ScannerSim &s, Delivery &d, const std::vector<Bytes> &codes, double interval_ms,
                              bool paced)
    {
        d.clear();
        double start = now_ms();
        s.send_barcodes(codes, true, interval_ms);
        d.wait_count(codes.size(), stream_time_ms(codes, interval_ms, paced));
        sleep_ms(50); // a stray piece behind the last
        return match_stream(codes, start, interval_ms, d.taken());
    }

    // The same to the floor's reader.
    static Latency floor_stream(sim::ScannerSim &s, const std::vector<Bytes> &codes, double interval_ms, bool paced)
    {
        Floor f(s.device_path());
        f.start_reader();
        for (const Bytes &c : codes)
            f.expect(sim::decode_frame(c).size());
        double start = now_ms();
        double end = start + stream_time_ms(codes, interval_ms, paced);
        s.send_barcodes(codes, true, interval_ms);
        Latency out;
        for (size_t i = 0; i < codes.size(); i++) {
            double t = f.wait_mark(int(std::max(0.0, end - now_ms())));
            if (t < 0) {
                out.lost = int(codes.size() - i);
                break;
            }
            out.ms.push_back(t - (start + double(i) * interval_ms));
        }
        return out;
    }

    // ---- Idle ----

    void idle()
    {
        stage(fmt("idle, link open, %d s", plan_.idle_s));
        Delivery d;
        Floor floor(floor_sim_.device_path());
        floor.start_reader();
        if (!open_library("", on_decode, &d))
            return;
        sleep_ms(500); // the open's own traffic settles
        Usage lib, fl;
        lib.begin(library_tasks());
        fl.begin({floor.reader_tid()});
        double t0 = now_ms();
        sleep_ms(plan_.idle_s * 1000.0);
        double secs = (now_ms() - t0) / 1000;
        TaskUse l = lib.end(), f = fl.end();
        PLXM_Close();
        floor.stop_reader();
        double lib_cpu = l.cpu_ms / (secs * 10), floor_cpu = f.cpu_ms / (secs * 10); // % of a core
        double lib_wake = double(l.switches) / secs, floor_wake = double(f.switches) / secs;
        // Per thread, in the order of their wake-ups (most first).
        std::string each, each_cpu;
        for (auto &w : lib.each) {
            each += fmt("%s%.1f", each.empty() ? "" : " + ", w.first / secs);
            each_cpu += fmt("%s%.3f", each_cpu.empty() ? "" : " + ", w.second / (secs * 10));
        }
        main_.add({fmt("idle, link open, %d s: CPU of one core", plan_.idle_s),
                   fmt("%.3f %% (threads: %s)", lib_cpu, each_cpu.c_str()), fmt("%.3f %%", floor_cpu), "—"});
        main_.add({"idle: wake-ups per second (all threads)", fmt("%.1f (threads: %s)", lib_wake, each.c_str()),
                   fmt("%.1f", floor_wake), "—"});
        goals_.set(kGoalIdle, lib_wake <= 2 && lib_cpu <= 0.02, fmt("%.1f/s, %.3f %%", lib_wake, lib_cpu));
    }

    // ---- Exchanges ----

    struct ExchangeFigures {
        double p50 = -1, p99 = -1, cpu = -1;
        int failed = 0;
    };

    static ExchangeFigures lib_exchanges(const std::function<int()> &call, int n)
    {
        ExchangeFigures out;
        std::vector<double> lat;
        Usage use;
        use.begin(lib_and_me());
        for (int i = 0; i < n; i++) {
            double t0 = now_ms();
            if (call() != PLXM_SUCCESS)
                out.failed++;
            lat.push_back(now_ms() - t0);
        }
        out.cpu = use.end().cpu_ms / n;
        out.p50 = percentile(lat, 50);
        out.p99 = percentile(lat, 99);
        return out;
    }

    // The floor's exchange: the reply of known length read whole, or one of
    // no length read until it has been quiet for as long as the library's
    // rule asks (quiet_ms > 0).
    ExchangeFigures floor_exchanges(Floor &floor, const Bytes &req, int n, int quiet_ms = 0)
    {
        ExchangeFigures out;
        size_t want = floor_reply_size(req);
        std::vector<double> lat;
        Usage use;
        use.begin({self_tid()});
        for (int i = 0; i < n; i++) {
            double t0 = now_ms();
            bool ok = quiet_ms > 0 ? floor.exchange_until_quiet(req, quiet_ms) == want : floor.exchange(req, want);
            if (!ok)
                out.failed++;
            lat.push_back(now_ms() - t0);
        }
        out.cpu = use.end().cpu_ms / n;
        out.p50 = percentile(lat, 50);
        out.p99 = percentile(lat, 99);
        return out;
    }

    // The request bytes the library sent last that start with `lead`.
    Bytes last_request_with(uint8_t lead)
    {
        auto reqs = lib_sim_.requests();
        for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
            if (!it->bytes.empty() && it->bytes[0] == lead)
                return it->bytes;
        }
        return Bytes();
    }

    size_t floor_reply_size(const Bytes &req)
    {
        size_t n = 0;
        floor_sim_.with_model([&](sim::ScannerModel &m) { n = m.reply_for(req).size(); });
        return n;
    }

    void exchanges()
    {
        stage(fmt("exchanges, %d of each", plan_.exchange_n));
        if (!open_library("", nullptr, nullptr))
            return;
        lib_sim_.set_setup(0x01, 0x01, Bytes{0x05});
        floor_sim_.set_setup(0x01, 0x01, Bytes{0x05});
        char text[128];
        int len = 0, value = 0, reply_len = 0;
        const unsigned char control[2] = {0x61, 0x62};
        unsigned char reply[64];
        struct Kind {
            const char *name;
            std::function<int()> call;
            uint8_t lead;
            bool typed;
        };
        const std::vector<Kind> kinds = {
            {"exchange (device version, PLXM_GetStrParam 02C2)",
             [&] {
                 len = 0;
                 return PLXM_GetStrParam(0x02C2, text, &len);
             },
             'C', true},
            {"exchange (one parameter, PLXM_GetNumParam 0101)", [&] { return PLXM_GetNumParam(0x0101, &value); }, '#',
             true},
            {"exchange (LED, PLXM_Led: setup write, short reply)", [&] { return PLXM_Led(1); }, '!', true},
            {"control exchange (PLXM_ControlCmd: a reply of no length, ended by 10 ms of quiet; the floor waits as "
             "long)",
             [&] { return PLXM_ControlCmd(control, 2, reply, sizeof reply, &reply_len); }, '2', false},
        };
        std::vector<std::pair<ExchangeFigures, Bytes>> libs;
        for (const Kind &k : kinds) {
            ExchangeFigures f = lib_exchanges(k.call, plan_.exchange_n);
            libs.push_back({f, last_request_with(k.lead)});
        }
        PLXM_Close();
        Floor floor(floor_sim_.device_path());
        double worst_typed = 0, control_p50 = -1, worst_cpu = 0;
        for (size_t i = 0; i < kinds.size(); i++) {
            const ExchangeFigures &l = libs[i].first;
            ExchangeFigures f = floor_exchanges(floor, libs[i].second, plan_.exchange_n, kinds[i].typed ? 0 : 10);
            std::string fail = l.failed ? fmt(", %d failed", l.failed) : std::string();
            main_.add({std::string(kinds[i].name) + ", p50 / p99",
                       fmt("%.2f / %.2f ms, %.3f ms of CPU per call%s", l.p50, l.p99, l.cpu, fail.c_str()),
                       fmt("%.3f / %.3f ms, %.3f ms CPU", f.p50, f.p99, f.cpu), ratio(l.p50, f.p50)});
            if (kinds[i].typed)
                worst_typed = std::max(worst_typed, l.failed ? 1e9 : l.p50);
            else
                control_p50 = l.failed ? 1e9 : l.p50;
            worst_cpu = std::max(worst_cpu, l.cpu);
        }
        // nodelayread=1: the readers look at the ring without pausing, so an
        // LED exchange then shows the receive path's own delay (the reply's
        // way from the line into the ring) plus the round trip.
        if (open_library("nodelayread=1\n", nullptr, nullptr)) {
            ExchangeFigures f = lib_exchanges([] { return PLXM_Led(1); }, plan_.exchange_n);
            PLXM_Close();
            ExchangeFigures fl = floor_exchanges(floor, libs[2].second, plan_.exchange_n);
            main_.add({"exchange (LED) with nodelayread=1: the way from the line into the ring, p50 / p99",
                       ms_pair(f.p50, f.p99), fmt("%.3f / %.3f ms", fl.p50, fl.p99), ratio(f.p50, fl.p50)});
        }
        level0_led_cpu_ = libs[2].first.cpu;
        level0_led_p50_ = libs[2].first.p50;
        goals_.set(kGoalTyped, worst_typed <= 0.3, fmt("worst %.2f ms", worst_typed));
        goals_.set(kGoalControl, control_p50 >= 0 && control_p50 <= 10.5, fmt("%.2f ms", control_p50));
        goals_.set(kGoalExchangeCpu, worst_cpu <= 0.15, fmt("worst %.3f ms", worst_cpu));
    }

    // ---- Decoded data ----

    // Hand-off mode at 1 barcode a second; the floor's barcodes come half a
    // second after the library's, so that neither wakes the other.
    void slow_handoff()
    {
        const int n = plan_.slow_n;
        stage(fmt("decode -> callback, hand-off mode, %d barcodes at 1 a second", n));
        Delivery d;
        if (!open_library("decodep1=1\n", on_decode, &d))
            return;
        Floor floor(floor_sim_.device_path());
        floor.start_reader();
        std::vector<Bytes> wire = framed(ean_codes(n, 10000001));
        double start = now_ms() + 300;
        Latency fl;
        std::thread t = own_thread_running([&] { fl = floor_one_by_one(floor, floor_sim_, wire, 1000, start + 500); });
        Latency lib = lib_one_by_one(lib_sim_, d, wire, 1000, start);
        t.join();
        PLXM_Close();
        floor.stop_reader();
        main_.add({fmt("decode → callback, hand-off mode, 1 barcode/s (%d barcodes), p50 / p99", n), latency_text(lib),
                   latency_text(fl), ratio(lib.p50(), fl.p50())});
        goals_.set(kGoalSlow, lib.ok() && lib.p99() <= 1, fmt("%.2f ms%s", lib.p99(), lost_text(lib).c_str()));
    }

    struct ModeRun {
        Latency lat;
        double cpu_ms = 0, wall_ms = 0;
        size_t delivered = 0;
        double cpu_per_barcode_us() const { return delivered ? cpu_ms * 1000 / double(delivered) : -1; }
        double core_percent() const { return wall_ms > 0 ? cpu_ms / wall_ms * 100 : -1; }
    };

    // Barcodes one at a time at 50 a second through the library opened with
    // param; the CPU of the library's threads meanwhile.
    ModeRun lib_at_50(const std::string &param, const std::vector<Bytes> &wire)
    {
        ModeRun out;
        Delivery d;
        if (!open_library(param, on_decode, &d))
            return out;
        sleep_ms(300);
        Usage use;
        use.begin(library_tasks());
        double start = now_ms();
        out.lat = lib_one_by_one(lib_sim_, d, wire, 20, start);
        out.wall_ms = now_ms() - start;
        out.cpu_ms = use.end().cpu_ms;
        out.delivered = d.count();
        PLXM_Close();
        return out;
    }

    // The floor at 50 a second: its reader thread has each piece when its
    // bytes are in, or with quiet_ms once the line has been quiet that long
    // after them, as direct mode must end a piece of raw data.
    ModeRun floor_at_50(const std::vector<Bytes> &wire, int quiet_ms = 0)
    {
        ModeRun out;
        Floor floor(floor_sim_.device_path());
        floor.start_reader(quiet_ms);
        Usage use;
        use.begin({floor.reader_tid()});
        double start = now_ms();
        out.lat = floor_one_by_one(floor, floor_sim_, wire, 20, start);
        out.wall_ms = now_ms() - start;
        out.cpu_ms = use.end().cpu_ms;
        out.delivered = out.lat.ms.size();
        floor.stop_reader();
        return out;
    }

    void decode_at_50()
    {
        const int n = plan_.decode_n;
        stage(fmt("decode -> callback, %d barcodes at 50 a second in each mode", n));
        std::vector<Bytes> codes = ean_codes(n, 10000002);
        std::vector<Bytes> frames = framed(codes), crlf = with_suffix(codes, Bytes{'\r', '\n'});
        ModeRun h = lib_at_50("decodep1=1\n", frames);
        ModeRun d = lib_at_50("decodep1=0\n", codes);
        ModeRun s = lib_at_50("decodep1=0\nsuffix=crlf\n", crlf);
        ModeRun fh = floor_at_50(frames), fd = floor_at_50(codes, 10), fs = floor_at_50(crlf);
        framed_floor_ = fh.lat;
        raw_floor_ = fd.lat;
        main_.add({"decode → callback, hand-off mode, 50 barcodes/s, p50 / p99", latency_text(h.lat),
                   latency_text(fh.lat), ratio(h.lat.p50(), fh.lat.p50())});
        main_.add({"decode → callback, direct mode (a piece ends after 10 ms of quiet, the floor's too), 50 "
                   "barcodes/s, p50 / p99",
                   latency_text(d.lat), latency_text(fd.lat), ratio(d.lat.p50(), fd.lat.p50())});
        main_.add({"decode → callback, direct mode with suffix=crlf (barcodes end in CR LF), 50 barcodes/s, p50 / p99",
                   latency_text(s.lat), latency_text(fs.lat), ratio(s.lat.p50(), fs.lat.p50())});
        main_.add(
            {"CPU per barcode at 50 barcodes/s: hand-off / direct / direct with suffix",
             fmt("%.0f / %.0f / %.0f µs (%.2f / %.2f / %.2f %% of a core)", h.cpu_per_barcode_us(),
                 d.cpu_per_barcode_us(), s.cpu_per_barcode_us(), h.core_percent(), d.core_percent(), s.core_percent()),
             fmt("%.0f / %.0f / %.0f µs", fh.cpu_per_barcode_us(), fd.cpu_per_barcode_us(), fs.cpu_per_barcode_us()),
             ratio(h.cpu_per_barcode_us(), fh.cpu_per_barcode_us())});
        goals_.set(kGoalDirect, d.lat.ok() && d.lat.p99() <= 10.6,
                   fmt("%.2f ms%s", d.lat.p99(), lost_text(d.lat).c_str()));
        goals_.set(kGoalSuffix, s.lat.ok() && s.lat.p99() <= 0.5,
                   fmt("%.2f ms%s", s.lat.p99(), lost_text(s.lat).c_str()));
        double worst = std::max(h.cpu_per_barcode_us(), d.cpu_per_barcode_us());
        goals_.set(kGoalBarcodeCpu, h.delivered && d.delivered && worst <= 100,
                   fmt("%.0f µs / %.0f µs", h.cpu_per_barcode_us(), d.cpu_per_barcode_us()));
    }

    // Hand-off mode at rates up to what the paced line carries, and once on
    // the unpaced pty far above it.
    void rates()
    {
        const int paced_rates[] = {50, 200, 400, 500, 700, 720};
        const int unpaced_rate = 10000;
        stage(fmt("hand-off mode at rising rates, %.1f s each", plan_.stream_s));
        auto codes_at = [&](int rate) {
            int n = std::max(30, int(rate * plan_.stream_s));
            return ean_codes(n, 20000000 + rate);
        };
        struct Result {
            int rate;
            bool paced;
            size_t sent;
            Latency lib, floor;
        };
        std::vector<Result> results;
        for (int rate : paced_rates)
            results.push_back({rate, true, 0, {}, {}});
        results.push_back({unpaced_rate, false, 0, {}, {}});
        for (bool paced : {true, false}) {
            lib_sim_.set_line_rate(paced ? kBaud : 0);
            floor_sim_.set_line_rate(paced ? kBaud : 0);
            Delivery d;
            if (!open_library("decodep1=1\n", on_decode, &d))
                return;
            sleep_ms(300);
            for (Result &r : results) {
                if (r.paced == paced) {
                    std::vector<Bytes> codes = codes_at(r.rate);
                    r.sent = codes.size();
                    r.lib = lib_stream(lib_sim_, d, codes, 1000.0 / r.rate, paced);
                }
            }
            PLXM_Close();
            for (Result &r : results) {
                if (r.paced == paced)
                    r.floor = floor_stream(floor_sim_, codes_at(r.rate), 1000.0 / r.rate, paced);
            }
        }
        lib_sim_.set_line_rate(0);
        floor_sim_.set_line_rate(0);
        const size_t frame_bytes = 3 + 13; // the frame's head and a 13-digit barcode
        for (const Result &r : results) {
            std::string line = r.paced ? fmt("%.0f %%", r.rate * double(frame_bytes) * kByteMs / 10) : "unpaced pty";
            std::string stray = r.lib.stray ? fmt(", %d stray", r.lib.stray) : std::string();
            rate_table_.add({fmt("%d", r.rate), line, fmt("%zu / %d%s", r.lib.ms.size(), r.lib.lost, stray.c_str()),
                             ms_pair(r.lib.p50(), r.lib.p99()), ms_pair(r.floor.p50(), r.floor.p99()),
                             ratio(r.lib.p99(), r.floor.p99())});
            if (r.rate == 700) {
                main_.add({"decode → callback, hand-off mode, 700 barcodes/s on a line paced at 115200 baud, p50 / p99",
                           latency_text(r.lib), latency_text(r.floor), ratio(r.lib.p50(), r.floor.p50())});
                goals_.set(kGoalPaced, r.lib.ok() && r.lib.p99() <= 2,
                           fmt("%.2f ms%s", r.lib.p99(), lost_text(r.lib).c_str()));
            }
        }
    }

    // Hand-off mode, frames of 10 bytes up to the 65535 a frame's length can
    // say, one at a time on the unpaced pty.
    void sizes()
    {
        const size_t sizes[] = {10, 100, 1000, 4096, 16384, 65535};
        stage(fmt("barcode sizes, %d of each", plan_.size_n));
        Delivery d;
        if (!open_library("decodep1=1\n", on_decode, &d))
            return;
        sleep_ms(300);
        std::vector<Latency> lib;
        std::vector<int> whole;
        for (size_t size : sizes) {
            std::vector<Bytes> codes = sized_codes(plan_.size_n, size);
            d.clear();
            lib.push_back(lib_one_by_one(lib_sim_, d, framed(codes), 30, now_ms()));
            sleep_ms(50);
            int n = 0;
            std::vector<Delivery::Piece> got = d.taken();
            for (size_t i = 0; i < got.size() && i < codes.size(); i++)
                n += got[i].data == std::string(codes[i].begin(), codes[i].end()) ? 1 : 0;
            whole.push_back(n);
        }
        PLXM_Close();
        Floor floor(floor_sim_.device_path());
        floor.start_reader();
        for (size_t k = 0; k < std::size(sizes); k++) {
            Latency f = floor_one_by_one(floor, floor_sim_, framed(sized_codes(plan_.size_n, sizes[k])), 30, now_ms());
            size_table_.add({fmt("%zu", sizes[k]), ms_pair(lib[k].p50(), lib[k].p99()), ms_pair(f.p50(), f.p99()),
                             ratio(lib[k].p50(), f.p50()), fmt("%d of %d", whole[k], plan_.size_n)});
        }
        floor.stop_reader();
    }

    // Streams of framed barcodes at 50 a second to scanners opened as
    // handles, all at once: each scanner's latencies.
    std::vector<Latency> handle_streams(const std::vector<sim::ScannerSim *> &sims, int n)
    {
        plxm_test::write_ini("[LOG]\nlevel=0\n[PARAM]\n");
        std::vector<std::unique_ptr<Delivery>> d;
        std::vector<PlxmScanner *> handles;
        std::vector<Latency> out(sims.size());
        for (sim::ScannerSim *s : sims) {
            d.push_back(std::make_unique<Delivery>());
            ScannerOptions o;
            PLXM_ScannerOptionsInit(&o);
            o.port = s->com();
            o.decode_mode = PLXM_DECODE_FRAMED;
            o.on_decode = on_scanner_decode;
            o.user = d.back().get();
            PlxmScanner *h = nullptr;
            if (PLXM_ScannerOpen(&o, &h) != PLXM_SUCCESS) {
                std::fprintf(stderr, "  PLXM_ScannerOpen of COM%d failed\n", s->com());
                for (PlxmScanner *open : handles)
                    PLXM_ScannerClose(open);
                return out;
            }
            handles.push_back(h);
        }
        sleep_ms(300);
        std::vector<std::vector<Bytes>> codes;
        std::vector<double> start;
        for (size_t k = 0; k < sims.size(); k++)
            codes.push_back(ean_codes(n, 30000000 + int(k)));
        for (size_t k = 0; k < sims.size(); k++) {
            start.push_back(now_ms());
            sims[k]->send_barcodes(codes[k], true, 20);
        }
        for (size_t k = 0; k < sims.size(); k++) {
            d[k]->wait_count(size_t(n), stream_time_ms(codes[k], 20, false));
            sleep_ms(50);
            out[k] = match_stream(codes[k], start[k], 20, d[k]->taken());
        }
        for (PlxmScanner *h : handles)
            PLXM_ScannerClose(h);
        return out;
    }

    void two_scanners()
    {
        stage(fmt("two scanners as handles, %d barcodes each at 50 a second", plan_.pair_n));
        std::vector<Latency> one = handle_streams({&lib_sim_}, plan_.pair_n);
        std::vector<Latency> two = handle_streams({&lib_sim_, &second_sim_}, plan_.pair_n);
        // Losses are named even when there are none.
        auto text = [](const Latency &l) {
            return ms_pair(l.p50(), l.p99()) + fmt(", %d lost", l.lost) + (l.stray ? fmt(", %d stray", l.stray) : "");
        };
        main_.add({"hand-off mode, 50 barcodes/s, one scanner opened as a handle: decode → callback p50 / p99",
                   text(one[0]), latency_text(framed_floor_), ratio(one[0].p50(), framed_floor_.p50())});
        main_.add({"… two scanners as two handles, 50 barcodes/s each at once: scanner 1; scanner 2",
                   text(two[0]) + "; " + text(two[1]), latency_text(framed_floor_),
                   ratio(std::max(two[0].p50(), two[1].p50()), framed_floor_.p50())});
        led_beside_download();
    }

    // LED exchanges on one scanner, alone and while a firmware download of
    // about 1.2 s runs on another: the two handles share no lock.
    void led_beside_download()
    {
        const size_t n = 240 * kKib;
        const int leds = 50;
        stage("LED exchanges on one scanner beside a download on another");
        plxm_test::write_ini("[LOG]\nlevel=0\n[PARAM]\n");
        std::string path = firmware_file(n);
        lib_sim_.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(n); });
        PlxmScanner *h[2] = {nullptr, nullptr};
        sim::ScannerSim *sims[2] = {&lib_sim_, &second_sim_};
        for (int k = 0; k < 2; k++) {
            ScannerOptions o;
            PLXM_ScannerOptionsInit(&o);
            o.port = sims[k]->com();
            if (PLXM_ScannerOpen(&o, &h[k]) != PLXM_SUCCESS) {
                std::fprintf(stderr, "  PLXM_ScannerOpen of COM%d failed\n", sims[k]->com());
                if (k == 1)
                    PLXM_ScannerClose(h[0]);
                return;
            }
        }
        // Paced as they will be beside the download: one every 20 ms.
        auto led_run = [&](int count) {
            std::vector<double> lat;
            int failed = 0;
            for (int i = 0; i < count; i++) {
                double t0 = now_ms();
                failed += PLXM_ScannerLed(h[1], 1) == PLXM_SUCCESS ? 0 : 1;
                lat.push_back(now_ms() - t0);
                sleep_ms(20);
            }
            return std::make_pair(lat, failed);
        };
        auto alone = led_run(leds);
        int download_rc = PLXM_FAIL;
        double download_ms = 0, during_end = 0;
        double t0 = now_ms();
        std::thread transfer = own_thread_running([&] {
            download_rc = PLXM_ScannerUpdateBarcode(h[0], path.c_str());
            download_ms = now_ms() - t0;
        });
        sleep_ms(100);
        auto during = led_run(leds);
        during_end = now_ms() - t0;
        transfer.join();
        PLXM_ScannerClose(h[0]);
        PLXM_ScannerClose(h[1]);
        std::remove(path.c_str());
        std::string fail = alone.second + during.second ? fmt(", %d failed", alone.second + during.second) : "";
        main_.add({"LED on scanner 2 (every 20 ms), p50 / p99: alone; while scanner 1 downloads firmware",
                   ms_pair(percentile(alone.first, 50), percentile(alone.first, 99)) + "; " +
                       ms_pair(percentile(during.first, 50), percentile(during.first, 99)) +
                       fmt(" (the download %s, %.2f s; the LEDs ran from 0.10 to %.2f s of it)%s",
                           download_rc == PLXM_SUCCESS ? "succeeded" : "FAILED", download_ms / 1000, during_end / 1000,
                           fail.c_str()),
                   "—", ratio(percentile(during.first, 50), percentile(alone.first, 50))});
    }

    // ---- Open and close ----

    void open_close()
    {
        const int n = plan_.cycles;
        stage(fmt("open and close, %d of each form", n));
        plxm_test::write_ini("[LOG]\nlevel=0\n[PARAM]\n");
        Delivery d;
        // What an open sends, for the floor to send the same.
        lib_sim_.clear_records();
        if (PLXM_Open2(lib_sim_.com(), kBaud, on_decode, &d) != PLXM_SUCCESS) {
            std::fprintf(stderr, "  PLXM_Open2 failed\n");
            return;
        }
        std::vector<sim::Request> sent = lib_sim_.requests();
        PLXM_Close();
        std::vector<double> open_ms, close_ms, hopen_ms, hclose_ms, fopen_ms, fclose_ms;
        int failed = 0;
        for (int i = 0; i < n; i++) {
            double t0 = now_ms();
            failed += PLXM_Open2(lib_sim_.com(), kBaud, on_decode, &d) == PLXM_SUCCESS ? 0 : 1;
            double t1 = now_ms();
            PLXM_Close();
            double t2 = now_ms();
            open_ms.push_back(t1 - t0);
            close_ms.push_back(t2 - t1);
        }
        ScannerOptions o;
        PLXM_ScannerOptionsInit(&o);
        o.port = lib_sim_.com();
        o.on_decode = on_scanner_decode;
        o.user = &d;
        for (int i = 0; i < n; i++) {
            PlxmScanner *h = nullptr;
            double t0 = now_ms();
            bool ok = PLXM_ScannerOpen(&o, &h) == PLXM_SUCCESS;
            double t1 = now_ms();
            if (ok)
                PLXM_ScannerClose(h);
            double t2 = now_ms();
            failed += ok ? 0 : 1;
            hopen_ms.push_back(t1 - t0);
            hclose_ms.push_back(t2 - t1);
        }
        // The floor: open(2) and the termios settings, the same requests
        // each with its whole reply, close(2).
        std::vector<size_t> replies;
        for (const sim::Request &r : sent)
            replies.push_back(floor_reply_size(r.bytes));
        for (int i = 0; i < n; i++) {
            double t0 = now_ms(), t1;
            {
                Floor f(floor_sim_.device_path());
                for (size_t k = 0; k < sent.size(); k++) {
                    if (replies[k] > 0)
                        f.exchange(sent[k].bytes, replies[k]);
                    else
                        f.write_all(sent[k].bytes);
                }
                t1 = now_ms();
            }
            fopen_ms.push_back(t1 - t0);
            fclose_ms.push_back(now_ms() - t1);
        }
        auto pair = [](const std::vector<double> &v) {
            return ms_pair(percentile(v, 50), percentile(v, 99)) + fmt(" (largest %.2f)", percentile(v, 100));
        };
        std::string fail = failed ? fmt(", %d failed", failed) : std::string();
        std::string floor_open = pair(fopen_ms) + fmt(" (%zu requests)", sent.size());
        main_.add({fmt("PLXM_Open2 (explicit port), %d times, p50 / p99", n), pair(open_ms) + fail, floor_open,
                   ratio(percentile(open_ms, 50), percentile(fopen_ms, 50))});
        main_.add({"PLXM_Close, p50 / p99", pair(close_ms), pair(fclose_ms),
                   ratio(percentile(close_ms, 50), percentile(fclose_ms, 50))});
        main_.add({fmt("PLXM_ScannerOpen (explicit port), %d times, p50 / p99", n), pair(hopen_ms), floor_open,
                   ratio(percentile(hopen_ms, 50), percentile(fopen_ms, 50))});
        main_.add({"PLXM_ScannerClose, p50 / p99", pair(hclose_ms), pair(fclose_ms),
                   ratio(percentile(hclose_ms, 50), percentile(fclose_ms, 50))});
        double worst = std::max(
            {percentile(open_ms, 99), percentile(close_ms, 99), percentile(hopen_ms, 99), percentile(hclose_ms, 99)});
        goals_.set(kGoalOpenClose, !failed && worst <= 10, fmt("worst %.2f ms%s", worst, fail.c_str()));
    }

    // ---- Images and downloads ----

    void images()
    {
        stage("image fetch");
        const int sizes[3][2] = {{100, 100}, {320, 240}, {640, 480}};
        const int runs = plan_.image_n;
        double lib_t[3], floor_t[3];
        Bytes reqs[3];
        if (!open_library("", nullptr, nullptr))
            return;
        std::vector<unsigned char> pixels(640 * 480);
        for (int s = 0; s < 3; s++) {
            lib_sim_.set_image(sizes[s][0], sizes[s][1]);
            std::vector<double> t;
            for (int r = 0; r < runs; r++) {
                int size = int(pixels.size()), w = 0, h = 0;
                double t0 = now_ms();
                int rc = PLXM_GetLastImage(pixels.data(), &size, &w, &h);
                t.push_back(rc == PLXM_SUCCESS ? now_ms() - t0 : 1e9);
            }
            lib_t[s] = percentile(t, 50);
            reqs[s] = last_request_with(0x60);
        }
        PLXM_Close();
        Floor floor(floor_sim_.device_path());
        for (int s = 0; s < 3; s++) {
            floor_sim_.set_image(sizes[s][0], sizes[s][1]);
            size_t want = floor_reply_size(reqs[s]);
            std::vector<double> t;
            for (int r = 0; r < runs; r++) {
                double t0 = now_ms();
                bool ok = floor.exchange(reqs[s], want, 5000);
                t.push_back(ok ? now_ms() - t0 : -1);
            }
            floor_t[s] = percentile(t, 50);
            main_.add({fmt("%d × %d image fetch, p50 of %d", sizes[s][0], sizes[s][1], runs),
                       fmt("%.1f ms (%.1f ms beyond the floor)", lib_t[s], lib_t[s] - floor_t[s]),
                       fmt("%.1f ms", floor_t[s]), ratio(lib_t[s], floor_t[s])});
        }
        goals_.set(kGoalImage, lib_t[2] - floor_t[2] <= 2, fmt("%.1f ms beyond", lib_t[2] - floor_t[2]));
    }

    // The firmware the downloads send: a pattern without a text header.
    static uint8_t firmware_byte(size_t i) { return i == 0 ? 0x5A : uint8_t(i * 7 + 3); }

    std::string firmware_file(size_t n)
    {
        std::string path = log_dir_ + "/fw-" + std::to_string(n) + ".bin";
        FILE *f = std::fopen(path.c_str(), "wb");
        uint8_t block[2048];
        for (size_t at = 0; f && at < n; at += sizeof block) {
            size_t k = std::min(sizeof block, n - at);
            for (size_t i = 0; i < k; i++)
                block[i] = firmware_byte(at + i);
            std::fwrite(block, 1, k, f);
        }
        if (f)
            std::fclose(f);
        return path;
    }

    // KB/s over the block phase: from the first block's arrival to the last
    // one's.
    static double block_rate(const std::vector<sim::Block> &blocks)
    {
        // With fewer than two blocks there is no interval to divide by.
        if (blocks.size() < 2)
            return -1;
        double bytes = 0;
        // The last block is left out: the time from the first arrival to the last covers one gap
        // fewer than there are blocks. Three blocks of 2048 bytes at 0, 12 and 24 ms give 4096
        // bytes in 24 ms, about 167 KB/s.
        for (size_t i = 0; i + 1 < blocks.size(); i++)
            bytes += blocks[i].size;
        return bytes / 1024.0 / ((blocks.back().t_ms - blocks.front().t_ms) / 1000.0);
    }

    // The floor's download on its own thread: the prepare command and its
    // reply, the same 300 ms pause before the first block, 2048-byte blocks
    // each followed by a 10 ms pause, the one-byte final reply. Its time.
    static double floor_download(Floor &f, size_t n)
    {
        double t0 = now_ms();
        if (!f.exchange(Bytes{'2', 'w', 0x03}, 5))
            return -1;
        sleep_ms(300);
        uint8_t block[2048];
        for (size_t at = 0; at < n; at += sizeof block) {
            size_t k = std::min(sizeof block, n - at);
            for (size_t i = 0; i < k; i++)
                block[i] = firmware_byte(at + i);
            f.write_all(block, k);
            sleep_ms(10);
        }
        return f.read_n(1, 7000) ? now_ms() - t0 : -1;
    }

    // Firmware downloads of rising size through PLXM_UpdateBarcode, each
    // beside the floor's on the other simulator at the same time; the
    // simulators keep no copy of the bytes, so that the process's peak
    // memory is the library's and the benchmark's.
    void downloads()
    {
        stage("firmware downloads");
        for (sim::ScannerSim *s : {&lib_sim_, &floor_sim_})
            s->keep_download_bytes(false);
        if (!open_library("", nullptr, nullptr))
            return;
        double worst = 1e9;
        for (size_t n : plan_.download_sizes) {
            std::string path = firmware_file(n);
            for (sim::ScannerSim *s : {&lib_sim_, &floor_sim_})
                s->with_model([&](sim::ScannerModel &m) { m.firmware_size = int(n); });
            Floor floor(floor_sim_.device_path());
            bool peak_known = reset_peak_memory();
            long rss_before = status_kib("VmRSS");
            double floor_ms = -1;
            std::thread ft = own_thread_running([&] { floor_ms = floor_download(floor, n); });
            double t0 = now_ms();
            int rc = PLXM_UpdateBarcode(path.c_str());
            double lib_ms = now_ms() - t0;
            ft.join();
            long peak = status_kib("VmHWM");
            double lib_rate = rc == PLXM_SUCCESS ? block_rate(lib_sim_.firmware().blocks) : -1;
            double floor_rate = floor_ms > 0 ? block_rate(floor_sim_.firmware().blocks) : -1;
            double r = floor_rate > 0 && lib_rate > 0 ? lib_rate / floor_rate : 0;
            worst = std::min(worst, r);
            std::string size = n >= 1024 * kKib ? fmt("%zu MB", n / (1024 * kKib)) : fmt("%zu KB", n / kKib);
            std::string memory =
                peak_known ? fmt("%.1f MB (+%.1f MB)", peak / 1024.0, (peak - rss_before) / 1024.0) : std::string("—");
            download_table_.add({size, fmt("%.1f KB/s", lib_rate), fmt("%.1f KB/s", floor_rate), fmt("%.3f", r),
                                 fmt("%.2f s", lib_ms / 1000), fmt("%.2f s", floor_ms / 1000), memory});
            if (n == 1024 * kKib)
                main_.add(
                    {"1 MB firmware download, block phase (whole call)",
                     fmt("%.0f KB/s (%.2f s)", lib_rate, lib_ms / 1000),
                     fmt("%.0f KB/s, the same 2048-byte blocks and 10 ms pauses (%.2f s)", floor_rate, floor_ms / 1000),
                     fmt("%.3f", r)});
            std::remove(path.c_str());
        }
        PLXM_Close();
        for (sim::ScannerSim *s : {&lib_sim_, &floor_sim_})
            s->keep_download_bytes(true);
        goals_.set(kGoalDownload, worst >= 0.99, fmt("worst %.3f", worst));
    }

    void api_lock()
    {
        const size_t n = 256 * kKib;
        stage("an export waiting on ApiLock behind a long transfer");
        std::string path = firmware_file(n);
        lib_sim_.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(n); });
        if (!open_library("", nullptr, nullptr))
            return;
        std::thread transfer = own_thread_running([&] { PLXM_UpdateBarcode(path.c_str()); });
        sleep_ms(400);
        double wait_ms = 0, cpu_ms = 0;
        std::thread waiter = own_thread_running([&] {
            timespec a, b;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            double t0 = now_ms();
            PLXM_GetDevice();
            wait_ms = now_ms() - t0;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            cpu_ms = double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
        });
        waiter.join();
        transfer.join();
        PLXM_Close();
        std::remove(path.c_str());
        main_.add({"an export waiting on ApiLock behind a long transfer",
                   fmt("%.1f ms of CPU during a %.2f s wait", cpu_ms, wait_ms / 1000), "0", "—"});
    }

    // ---- PLXM_ReadDecode and logging ----

    // PLXM_ReadDecode waiting while a barcode comes: in direct mode (raw
    // data, which a read takes once the line has been quiet for 10 ms) and
    // in hand-off mode (decode frames, complete by their own length).
    void read_decode()
    {
        for (bool handoff : {false, true}) {
            stage(fmt("PLXM_ReadDecode latency, %s mode", handoff ? "hand-off" : "direct"));
            const int n = plan_.read_decode_n;
            if (!open_library(handoff ? "decodep1=1\n" : "", nullptr, nullptr))
                return;
            sleep_ms(300);
            std::vector<Bytes> codes = ean_codes(n, 10000003);
            Latency lat;
            for (int i = 0; i < n; i++) {
                std::atomic<double> t_ret{0};
                std::atomic<int> got{0};
                std::thread reader = own_thread_running([&] {
                    unsigned char buf[256];
                    unsigned len = 0;
                    got.store(PLXM_ReadDecode(30, buf, sizeof buf, &len));
                    t_ret.store(now_ms());
                });
                sleep_ms(20 + (i * 37) % 100); // the barcode comes at some point of the wait
                double t0 = now_ms();
                lib_sim_.send_raw(handoff ? sim::decode_frame(codes[size_t(i)]) : codes[size_t(i)]);
                reader.join();
                if (got.load() == 1)
                    lat.ms.push_back(t_ret.load() - t0);
                else
                    lat.lost++;
            }
            PLXM_Close();
            const Latency &f = handoff ? framed_floor_ : raw_floor_;
            main_.add({handoff ? "PLXM_ReadDecode, hand-off mode: barcode → return, p50 / p99"
                               : "PLXM_ReadDecode, direct mode: barcode → return, p50 / p99",
                       latency_text(lat), ms_pair(f.p50(), f.p99()), ratio(lat.p50(), f.p50())});
        }
    }

    // Level 4 to a file against level 0, per LED exchange; the floor appends
    // the same lines to a file it keeps open, one write each.
    void logging()
    {
        stage("level-4 logging to a file");
        std::string dir = log_dir_ + "/l4";
        std::string cmd = "mkdir -p '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            return;
        if (!open_library("", nullptr, nullptr, "level=4\nout=2\npath=" + dir + "\n"))
            return;
        ExchangeFigures f = lib_exchanges([] { return PLXM_Led(1); }, plan_.exchange_n);
        PLXM_Close();
        // The lines one call writes.
        std::string all;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.')
                all += plxm_test::read_file(dir + "/" + e->d_name);
        }
        if (d)
            closedir(d);
        std::vector<std::string> lines;
        std::istringstream in(all);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line + "\n");
        double per_call_lines = double(lines.size()) / plan_.exchange_n;
        std::string fpath = log_dir_ + "/floor.log";
        int fd = open(fpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        Usage use;
        use.begin({self_tid()});
        for (const std::string &l : lines) {
            if (write(fd, l.data(), l.size()) < 0)
                break;
        }
        double floor_cpu = use.end().cpu_ms / plan_.exchange_n;
        close(fd);
        double extra = f.cpu - level0_led_cpu_;
        main_.add({"level-4 logging to a file, per LED exchange",
                   fmt("%+.3f ms of CPU, %+.2f ms of time (%.0f lines a call)", extra, f.p50 - level0_led_p50_,
                       per_call_lines),
                   fmt("%.3f ms of CPU for the same lines", floor_cpu), ratio(extra, floor_cpu)});
    }

    // ---- Output ----

    void print(FILE *out) const
    {
        char version[16] = "";
        PLXM_GetApiVersion(version);
        char date[32] = "";
        time_t now = time(nullptr);
        strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime(&now));
        std::fprintf(out, "\nplxm %s, commit %s, %s: %s, %.0f s\n", version, source_commit().c_str(), date,
                     plan_.quick ? "make bench BENCH_ARGS=--quick" : "make bench", (now_ms() - started_) / 1000);
        std::fprintf(out, "%s\n", machine_text().c_str());
        std::fprintf(out, "load average %s before the run, %s after it\n\n", load_before_.c_str(),
                     load_average().c_str());
        main_.print(out);
        goals_.print(out);
        rate_table_.print(out);
        size_table_.print(out);
        download_table_.print(out);
    }

    Plan plan_;
    sim::ScannerSim lib_sim_{7};
    sim::ScannerSim second_sim_{9, lib_sim_.com_dir()}; // a second scanner beside the library's first
    sim::ScannerSim floor_sim_{8};
    std::string log_dir_ = plxm_test::temp_dir("bench-log");
    double started_ = 0;
    std::string load_before_;

    Table main_{"", {"figure", "plxm", "floor", "ratio"}};
    Goals goals_{{kGoalTyped, kGoalControl, kGoalExchangeCpu, kGoalSlow, kGoalPaced, kGoalDirect, kGoalSuffix,
                  kGoalIdle, kGoalImage, kGoalDownload, kGoalOpenClose, kGoalBarcodeCpu}};
    Table rate_table_{
        "Hand-off mode, 13-digit barcodes (16-byte frames), by rate; the line paced at 115200 baud "
        "unless it says otherwise:",
        {"barcodes/s", "line busy", "delivered / lost", "plxm p50 / p99", "floor p50 / p99", "ratio (p99)"}};
    Table size_table_{"Hand-off mode, one barcode at a time on the unpaced pty, by barcode size:",
                      {"bytes", "plxm p50 / p99", "floor p50 / p99", "ratio (p50)", "delivered whole"}};
    Table download_table_{"Firmware downloads (PLXM_UpdateBarcode) by size, beside the floor's at the same time; "
                          "peak memory is the process's VmHWM (its rise over the VmRSS before the call):",
                          {"size", "plxm, block phase", "floor, block phase", "ratio", "plxm, whole call",
                           "floor, whole call", "peak memory"}};

    double level0_led_cpu_ = -1, level0_led_p50_ = -1;
    Latency raw_floor_, framed_floor_;
};

} // namespace
} // namespace bench

int main(int argc, char **argv)
{
    using namespace bench;
    own_thread(self_tid());
    Plan plan;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--quick")) {
            plan.make_quick();
        } else {
            std::fprintf(stderr, "usage: plxm-bench [--quick]\n");
            return 2;
        }
    }
    // The simulators' threads are there before the library starts any.
    auto *b = new Bench(plan);
    for (pid_t t : all_tasks())
        own_thread(t);
    if (!b->ok()) {
        std::fprintf(stderr, "plxm-bench: no pseudo-terminal for the simulator\n");
        return 2;
    }
    plxm_test::library_dir();
    b->run();
    delete b;
    return 0;
}
