// plxm-bench: what the library costs and how fast it answers, measured in one
// run against the scanner simulator on pseudo-terminals, side by side with a
// floor: a minimal poll()-driven termios reader on the same kind of pty,
// talking to the same simulator, doing the same work with nothing in between.
//
// Uses only the public header and libplxm.so (through a private copy, so that
// the settings file beside it is the benchmark's own) and the simulator. The
// simulator answers at once (no request gap) and runs on its own thread, which
// is left out of every figure. "Library" figures count every thread the
// library started; the caller's thread is added where it does the work.
//
// Ratios, not absolute times, are what it judges: the goals at the end are
// printed with PASS or FAIL.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/public_support.h"

namespace {

using sim::Bytes;

// ---- Clocks and threads -----------------------------------------------------

double now_ms()
{
    // The monotonic clock keeps intervals right when the wall time is adjusted. Callback, reader
    // and sender stamps all come from this function, so they can be subtracted from one another
    // across threads.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A zero or negative time returns at once. The paced loops rely on this: they pass "due time minus
// now", which is negative when they run late, and then go straight on to the next barcode.
// Fractions below a microsecond are cut off.
void sleep_ms(double ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(long(ms * 1000)));
}

// The kernel's thread id, the same number that names the entries of /proc/self/task, so it can be
// compared with what all_tasks() returns. A pthread_t could not.
pid_t self_tid() { return pid_t(syscall(SYS_gettid)); }

// Threads of this process that belong to the benchmark or the simulators
// (left out of the library's figures).
std::mutex g_own_mu;
// Guarded by g_own_mu, since threads enter themselves while the main thread may be listing tasks.
// A thread missing from this set is counted as the library's.
std::set<pid_t> g_own;
void own_thread(pid_t tid)
{
    // Entering the same id twice changes nothing, so main can add its own thread first and then
    // again with the whole task list.
    std::lock_guard<std::mutex> lk(g_own_mu);
    g_own.insert(tid);
}

// A snapshot of the thread ids at the time of the call. Threads started later are not in it, so
// callers take it once the threads they want to measure are running.
std::vector<pid_t> all_tasks()
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        // Skips "." and "..", which atoi would turn into thread id 0.
        if (e->d_name[0] != '.')
            out.push_back(pid_t(atoi(e->d_name)));
    }
    closedir(d);
    return out;
}

// The library's threads: every task that is not ours.
std::vector<pid_t> library_tasks()
{
    std::vector<pid_t> out;
    // The lock is held over the whole listing. all_tasks() takes no lock itself, so this cannot
    // block on its own mutex.
    std::lock_guard<std::mutex> lk(g_own_mu);
    for (pid_t t : all_tasks()) {
        if (!g_own.count(t))
            out.push_back(t);
    }
    return out;
}

// One reading or one difference of two readings. Both values grow over a thread's life, so a
// figure for an interval needs a start and an end.
struct TaskUse {
    double cpu_ms = 0;
    long switches = 0; // voluntary and involuntary context switches: wake-ups
};

// CPU time of one thread of this process (its scheduler clock), or the
// utime + stime of /proc when that clock cannot be read.
double task_cpu_ms(pid_t tid)
{
    // Linux encodes a CPU clock id as the inverted thread id shifted left by three, with the low
    // bits choosing the kind: 4 for per-thread and 2 for the scheduler's clock, together 6. It
    // resolves far finer than the clock ticks in /proc, which matters for figures of a few
    // microseconds per call.
    clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6); // per-thread scheduler clock
    timespec ts;
    if (clock_gettime(clock, &ts) == 0)
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of stat is the thread's name in parentheses, and the name may itself hold
    // spaces or a ')'. Searching from the end finds the real closing one. A thread that has gone
    // leaves the text empty, and the result is 0.
    size_t p = all.rfind(')');
    if (p == std::string::npos)
        return 0;
    // Two characters past the ')' is field 3, the state letter, so the loop counts from 3 and
    // meets utime as field 14 and stime as field 15.
    std::istringstream rest(all.substr(p + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14)
            utime = atol(f.c_str());
        if (i == 15)
            stime = atol(f.c_str());
    }
    // The two times are in clock ticks. With 100 ticks a second, for example, 7 ticks become 70
    // ms, and nothing shorter than 10 ms can be seen this way.
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

long task_switches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix. "nonvoluntary" does not begin with
        // "voluntary", so the two tests match different lines and neither count is added twice.
        // atol skips the tab after the colon.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += atol(line.c_str() + line.find(':') + 1);
    }
    // Stays 0 when the status file cannot be opened, as for a thread that has ended. Usage::end()
    // then sees a value below its start and leaves it out.
    return n;
}

// Sums over a set of threads; threads that ended in between count what they
// had at the first reading.
struct Usage {
    std::vector<pid_t> tids;
    std::vector<TaskUse> start;
    // Takes the first reading. start[i] belongs to tids[i], and end() reads the same threads in
    // the same order. A thread created after this call is not part of the sum.
    void begin(std::vector<pid_t> t)
    {
        tids = std::move(t);
        start.clear();
        for (pid_t id : tids)
            start.push_back(TaskUse{task_cpu_ms(id), task_switches(id)});
    }
    // Each thread's switches and CPU milliseconds, most switches first.
    mutable std::vector<std::pair<double, double>> each;
    // May be called again for a later reading against the same start, as the start values are left
    // alone. It must come before the threads are stopped or the library is closed, because an
    // ended thread has no counters left to read.
    TaskUse end() const
    {
        TaskUse sum;
        // The per-thread list is rebuilt on each call, so it describes the latest reading. It is
        // mutable because it is a by-product of this const method.
        each.clear();
        for (size_t i = 0; i < tids.size(); i++) {
            double cpu = task_cpu_ms(tids[i]);
            long sw = task_switches(tids[i]);
            // A reading below the start means the thread has gone and its counters read as 0.
            // Without this test it would subtract from the sum.
            if (cpu >= start[i].cpu_ms)
                sum.cpu_ms += cpu - start[i].cpu_ms;
            if (sw >= start[i].switches) {
                sum.switches += sw - start[i].switches;
                each.push_back({double(sw - start[i].switches), cpu >= start[i].cpu_ms ? cpu - start[i].cpu_ms : 0});
            }
        }
        // Sorting through reverse iterators gives descending order. Pairs compare by their first
        // member, so switches decide and CPU time breaks ties.
        std::sort(each.rbegin(), each.rend());
        return sum;
    }
};

// Takes the vector by value because it sorts it, and the caller's samples keep their order. An
// empty set gives -1, which the goals test for and ratio() turns into a dash.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank instead of interpolating, so the result is a latency that was
    // really measured. With 200 samples p99 is index int(197.01 + 0.5) = 197; with 30 samples it
    // is int(28.71 + 0.5) = 29, the largest one.
    size_t i = size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---- The floor: a minimal poll()-driven termios reader -----------------------

class Floor {
public:
    explicit Floor(const std::string &path)
    {
        // Non-blocking, so that write_all() and the readers do all their waiting in poll().
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the process.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            termios t;
            tcgetattr(fd_, &t);
            // Raw mode first: a line discipline in its usual mode would hold bytes back until a
            // newline, echo them or translate them, and the byte counts would no longer match what
            // was sent.
            cfmakeraw(&t);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(fd_, TCSANOW, &t);
            // Drops what is still queued in either direction, since a leftover byte would be
            // counted as part of the first reply.
            tcflush(fd_, TCIOFLUSH);
        }
        // This pipe is how stop_reader() wakes the reader out of a poll() without a timeout. If it
        // cannot be made, both ends are -1, and poll() ignores negative descriptors.
        if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
            wake_[0] = wake_[1] = -1;
    }
    ~Floor()
    {
        // The reader uses the descriptors and members of this object, so it must have ended before
        // the descriptors are closed.
        stop_reader();
        if (fd_ >= 0)
            close(fd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    bool ok() const { return fd_ >= 0; }

    // Returns once the descriptor has accepted all the bytes. A write may take just a part of
    // them, so the offset moves by what was taken.
    void write_all(const Bytes &b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t r = write(fd_, b.data() + done, b.size() - done);
            if (r > 0) {
                done += size_t(r);
                continue;
            }
            // The pty's buffer is full, as happens during the firmware blocks. Waiting for POLLOUT
            // avoids spinning, and the 100 ms limit makes the write be tried again in any case.
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }

    // One request and its whole reply (n bytes) on the calling thread.
    bool exchange(const Bytes &req, size_t n, int timeout_ms = 2000)
    {
        write_all(req);
        return read_n(n, timeout_ms);
    }

    // Reads on the calling thread, so it must not run while the reader thread is active: the two
    // would take bytes from each other. False means the deadline passed before n bytes had come.
    bool read_n(size_t n, int timeout_ms)
    {
        // Room beyond n lets surplus bytes be read along with the reply. It also keeps the space
        // offered to read() at 64 bytes or more, because the loop ends once got reaches n.
        std::vector<uint8_t> buf(n + 64);
        size_t got = 0;
        // One deadline for the whole reply. A reply that arrives in many small pieces does not
        // start the time anew with each piece.
        double end = now_ms() + timeout_ms;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            int left = int(end - now_ms());
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            ssize_t r = read(fd_, buf.data() + got, buf.size() - got);
            if (r > 0)
                got += size_t(r);
        }
        return true;
    }

    // The reader thread: waits in poll() for bytes (or the stop), reads them
    // and stamps the time at which the byte count reached each mark.
    void start_reader()
    {
        received_ = 0;
        marks_.clear();
        reader_ = std::thread([this] {
            // The thread publishes its own id, as std::thread has no portable way to give the
            // kernel's. It also enters itself as one of the benchmark's threads, so
            // library_tasks() leaves it out.
            tid_.store(self_tid());
            own_thread(tid_.load());
            uint8_t buf[8192];
            for (;;) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                // No timeout: an idle floor is not woken at all, which is what the idle figure
                // compares the library with.
                poll(p, 2, -1);
                // The stop is looked at before the data, so a stop ends the thread even while
                // bytes keep coming.
                if (p[1].revents & POLLIN)
                    break;
                ssize_t r = read(fd_, buf, sizeof buf);
                if (r <= 0)
                    continue;
                // The time is taken before the mutex, so waiting for the lock does not count as
                // latency.
                double t = now_ms();
                std::lock_guard<std::mutex> lk(mu_);
                received_ += size_t(r);
                // One read can complete several marks, and they then share one time. Marks lie in
                // rising order, so the loop can stop at the first that is not reached. With marks
                // at 120 and 150 and received_ at 130, the first is stamped and the second stays.
                while (!marks_.empty() && marks_.front().first <= received_) {
                    done_.push_back(t);
                    marks_.erase(marks_.begin());
                }
                cv_.notify_all();
            }
        });
        // Waits until the id is known, so that reader_tid() is valid as soon as start_reader()
        // returns and can go straight to Usage::begin().
        while (tid_.load() == 0)
            sleep_ms(1);
    }
    // Does nothing when no reader runs, so the destructor can call it after an explicit stop.
    void stop_reader()
    {
        if (!reader_.joinable())
            return;
        char c = 1;
        if (write(wake_[1], &c, 1) != 1) {
        }
        reader_.join();
        // Empties the pipe after the join. A byte left there would end the next reader at its
        // first poll(). The pipe is non-blocking, so the loop ends when it is empty.
        char junk[16];
        while (read(wake_[0], junk, sizeof junk) > 0) {
        }
        // Back to 0, because start_reader() waits for a non-zero value and would otherwise accept
        // the id of the ended thread.
        tid_.store(0);
    }
    pid_t reader_tid() const { return tid_.load(); }

    // The time at which the reader had seen `more` further bytes; -1 when they
    // did not come within timeout_ms.
    void expect(size_t more)
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Marks are totals since start_reader(), not sizes. With 100 bytes received, expect(20)
        // sets a mark at 120, and a further expect(30) builds on it and sets 150. It must be
        // called before the bytes are sent, or they would already be part of the base.
        size_t base = marks_.empty() ? received_ : marks_.back().first;
        marks_.push_back({base + more, 0});
    }
    double wait_mark(int timeout_ms)
    {
        std::unique_lock<std::mutex> lk(mu_);
        // The condition tests the list itself, so a mark reached before this call is returned at
        // once and no wake-up is lost.
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !done_.empty(); }))
            return -1;
        double t = done_.front();
        // Each successful wait takes one time off the front, so waits pair with marks in the order
        // of the expect() calls.
        done_.erase(done_.begin());
        return t;
    }
    size_t received()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return received_;
    }

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    // 0 means that no reader is running. Atomic because the reader sets it while start_reader()
    // polls it without the mutex.
    std::atomic<pid_t> tid_{0};
    // Guards received_, marks_ and done_, which the reader thread and the measuring thread share.
    // cv_ signals a change to them.
    std::mutex mu_;
    std::condition_variable cv_;
    size_t received_ = 0;
    // Byte totals still to be reached, in rising order. A reached mark leaves this list and its
    // time goes to done_.
    std::vector<std::pair<size_t, double>> marks_;
    std::vector<double> done_;
};

// ---- The library's decode callback --------------------------------------------

struct Delivery {
    // Guards both vectors. They grow together, so times[i] is the moment at which codes[i] was
    // delivered.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> codes;
    std::vector<double> times;
    // Called after an open has settled and before the first barcode is sent, so that counts start
    // from zero for each run.
    void clear()
    {
        std::lock_guard<std::mutex> lk(mu);
        codes.clear();
        times.clear();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return codes.size();
    }
    // Returns the arrival time of the n-th delivery since clear(), not the time at which the
    // waiter woke, so the waiter's own scheduling delay is not in the figure. n counts from 1. -1
    // means fewer than n had come in time.
    double wait_count(size_t n, int timeout_ms)
    {
        std::unique_lock<std::mutex> lk(mu);
        if (!cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return codes.size() >= n; }))
            return -1;
        return times[n - 1];
    }
};
// Global because on_decode() makes no use of its context pointer.
Delivery g_delivery;

int on_decode(const char *data, int length, void *)
{
    // Stamped first, ahead of the lock and the copy, so that the latency ends where the callback
    // begins.
    double t = now_ms();
    std::lock_guard<std::mutex> lk(g_delivery.mu);
    // The length decides, so a barcode with zero bytes in it is kept whole. A length below zero is
    // taken as empty, since it would become a huge size_t.
    g_delivery.codes.emplace_back(data, size_t(length > 0 ? length : 0));
    g_delivery.times.push_back(t);
    g_delivery.cv.notify_all();
    return 0;
}

// ---- Output -------------------------------------------------------------------

struct Row {
    std::string figure, lib, floor, ratio;
};
// Filled by row() as the sections run and printed by print_table() at the end, in the order of the
// calls.
std::vector<Row> g_rows;
struct Goal {
    std::string text, value;
    bool pass;
};
std::vector<Goal> g_goals;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // Text beyond 255 characters is cut off by vsnprintf. The result is a copy, so the local
    // buffer may go.
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string ratio(double lib, double floor)
{
    // A floor of zero or less cannot be divided by, and a negative library figure marks a
    // measurement that failed. Either gives a dash in place of a number.
    if (floor <= 0 || lib < 0)
        return "—";
    return fmt("%.1f×", lib / floor);
}

void row(const std::string &figure, const std::string &lib, const std::string &floor, const std::string &r)
{
    g_rows.push_back({figure, lib, floor, r});
    // Progress goes to stderr and the final tables to stdout, so the tables can be redirected on
    // their own.
    std::fprintf(stderr, "  %s: %s | floor %s | %s\n", figure.c_str(), lib.c_str(), floor.c_str(), r.c_str());
}

void goal(const std::string &text, bool pass, const std::string &value) { g_goals.push_back({text, value, pass}); }

// ---- The run ------------------------------------------------------------------------

struct Bench {
    // The number given here is the one PLXM_Open2 is called with below. The floor has a simulator
    // of its own, so the two sides never share a line or its queued bytes.
    sim::ScannerSim lib_sim{7};
    sim::ScannerSim floor_sim{8};
    std::string log_dir = plxm_test::temp_dir("bench-log");
    // Sizes of the run. main lowers them for --quick before the first section, and the sections
    // read them from here.
    int idle_s = 10;
    int decode_n = 200;
    int exchange_n = 100;

    bool open_library(const std::string &param, DecodeCallback cb, const std::string &log = "level=0\n")
    {
        // The settings file is written anew before each open, so a section starts from exactly the
        // settings it names and inherits none from the section before.
        plxm_test::write_ini("[LOG]\n" + log + "[PARAM]\n" + param);
        return PLXM_Open2(7, 115200, cb, nullptr) == PLXM_SUCCESS;
    }

    // Library threads + the calling thread.
    std::vector<pid_t> lib_and_me()
    {
        std::vector<pid_t> t = library_tasks();
        t.push_back(self_tid());
        return t;
    }

    void idle()
    {
        std::fprintf(stderr, "idle, link open, %d s\n", idle_s);
        // Both links stay open and are measured over the same interval, so a disturbance on the
        // machine reaches both figures.
        Floor floor(floor_sim.device_path());
        floor.start_reader();
        if (!open_library("", on_decode)) {
            std::fprintf(stderr, "  open failed\n");
            return;
        }
        sleep_ms(500); // the open's own traffic settles
        Usage lib, fl;
        lib.begin(library_tasks());
        fl.begin({floor.reader_tid()});
        double t0 = now_ms();
        sleep_ms(idle_s * 1000.0);
        double secs = (now_ms() - t0) / 1000;
        // Read before PLXM_Close() and stop_reader(), while the threads still exist.
        TaskUse l = lib.end(), f = fl.end();
        PLXM_Close();
        floor.stop_reader();
        // Milliseconds of CPU over secs * 1000 ms of time, times 100 for percent, leaves a
        // division by secs * 10. For example, 10 ms of CPU in 10 s is 10 / 100 = 0.1 %, just the
        // limit of the goal.
        double lib_cpu = l.cpu_ms / (secs * 10), floor_cpu = f.cpu_ms / (secs * 10); // % of a core
        double lib_wake = l.switches / secs, floor_wake = f.switches / secs;
        // Per thread, in the order of the wake-ups (most first).
        std::string each, each_cpu;
        for (auto &w : lib.each) {
            each += each.empty() ? "" : " + ";
            each += fmt("%.1f", w.first / secs);
            each_cpu += each_cpu.empty() ? "" : " + ";
            each_cpu += fmt("%.3f", w.second / (secs * 10));
        }
        row(fmt("idle, link open, %d s: CPU of one core", idle_s),
            fmt("%.3f %% (threads: %s)", lib_cpu, each_cpu.c_str()), fmt("%.3f %%", floor_cpu), "—");
        row("idle wake-ups per second (all threads)", fmt("%.0f (threads: %s)", lib_wake, each.c_str()),
            fmt("%.0f", floor_wake), "—");
        goal("idle: wake-ups <= 35/s and CPU <= 0.1 % of a core", lib_wake <= 35 && lib_cpu <= 0.1,
             fmt("%.0f/s, %.3f %%", lib_wake, lib_cpu));
    }

    // Barcodes one at a time at 50 a second; latency from the simulator's
    // write to the callback (or to the floor reader's read).
    struct DecodeFigures {
        double p50 = -1, p99 = -1, cpu = -1;
        int lost = 0;
    };
    // One run in either mode: with hand-off the setting is decodep1=1 and the barcodes go out as
    // frames, without it they go out as raw bytes. When the open fails, the figures stay at -1,
    // and the goals then fail.
    DecodeFigures decode_run(bool handoff)
    {
        DecodeFigures out;
        if (!open_library(handoff ? "decodep1=1\n" : "decodep1=0\n", on_decode))
            return out;
        sleep_ms(300);
        g_delivery.clear();
        auto codes = sim::numbered_barcodes(decode_n, "B");
        std::vector<double> lat;
        Usage use;
        use.begin(library_tasks());
        double start = now_ms();
        for (int i = 0; i < decode_n; i++) {
            // Due times are counted from the start, 20 ms apart, so small delays do not add up.
            // After a late barcode the next wait is shorter or is skipped.
            double due = start + i * 20.0;
            sleep_ms(due - now_ms());
            double t0 = now_ms();
            if (handoff)
                lib_sim.send_frame(codes[i]);
            else
                lib_sim.send_raw(codes[i]);
            // Lost barcodes are taken off the expected count. With one lost so far, barcode number
            // 10 (i = 9) waits for the ninth delivery; waiting for a tenth would report the rest
            // of the run as lost.
            double t = g_delivery.wait_count(size_t(i + 1 - out.lost), 500);
            if (t < 0)
                out.lost++;
            else
                lat.push_back(t - t0);
        }
        double wall = now_ms() - start;
        TaskUse u = use.end();
        PLXM_Close();
        out.p50 = percentile(lat, 50);
        out.p99 = percentile(lat, 99);
        // CPU of the library's threads in percent of one core over the whole run, the pauses
        // between barcodes included.
        out.cpu = u.cpu_ms / wall * 100;
        return out;
    }

    // The same pace and the same number of barcodes as decode_run(). With framed the bytes carry
    // the decode frame around them, so the floor reads what the library reads in hand-off mode.
    DecodeFigures decode_floor(bool framed)
    {
        DecodeFigures out;
        Floor floor(floor_sim.device_path());
        floor.start_reader();
        auto codes = sim::numbered_barcodes(decode_n, "B");
        std::vector<double> lat;
        Usage use;
        use.begin({floor.reader_tid()});
        double start = now_ms();
        for (int i = 0; i < decode_n; i++) {
            sleep_ms(start + i * 20.0 - now_ms());
            Bytes b = framed ? sim::decode_frame(codes[i]) : codes[i];
            // The mark is set before the send. The reader could otherwise take the bytes first,
            // and the mark would wait for bytes that never come.
            floor.expect(b.size());
            double t0 = now_ms();
            floor_sim.send_raw(b);
            double t = floor.wait_mark(500);
            if (t < 0)
                out.lost++;
            else
                lat.push_back(t - t0);
        }
        double wall = now_ms() - start;
        out.cpu = use.end().cpu_ms / wall * 100;
        floor.stop_reader();
        out.p50 = percentile(lat, 50);
        out.p99 = percentile(lat, 99);
        return out;
    }

    void decode()
    {
        std::fprintf(stderr, "decode -> callback, %d barcodes at 50/s\n", decode_n);
        DecodeFigures h = decode_run(true);
        DecodeFigures d = decode_run(false);
        DecodeFigures fh = decode_floor(true);
        DecodeFigures fd = decode_floor(false);
        // Kept for read_decode_run(), which compares its own latencies with these instead of
        // measuring the floor again.
        raw_floor = fd;
        framed_floor = fh;
        auto lost = [](const DecodeFigures &f) { return f.lost ? fmt(", %d lost", f.lost) : std::string(); };
        row("decode → callback latency, hand-off mode, p50 / p99",
            fmt("%.2f / %.2f ms, %.2f %% of a core%s", h.p50, h.p99, h.cpu, lost(h).c_str()),
            fmt("%.2f / %.2f ms, %.3f %%", fh.p50, fh.p99, fh.cpu), ratio(h.p50, fh.p50));
        row("decode → callback latency, direct mode, p50 / p99",
            fmt("%.2f / %.2f ms, %.2f %% of a core%s", d.p50, d.p99, d.cpu, lost(d).c_str()),
            fmt("%.2f / %.2f ms, %.3f %%", fd.p50, fd.p99, fd.cpu), ratio(d.p50, fd.p50));
        // A p99 of -1 means there were no samples, so it must not pass as a small number. A lost
        // barcode also fails the goal, since it has no latency of its own in the percentile.
        goal("decode -> callback p99 <= 2 ms, hand-off mode", h.p99 >= 0 && h.p99 <= 2 && h.lost == 0,
             fmt("%.2f ms", h.p99));
        goal("decode -> callback p99 <= 2 ms, direct mode", d.p99 >= 0 && d.p99 <= 2 && d.lost == 0,
             fmt("%.2f ms", d.p99));
        goal("CPU at 50 barcodes/s <= 2 % of a core (both modes)", h.cpu >= 0 && h.cpu <= 2 && d.cpu >= 0 && d.cpu <= 2,
             fmt("%.2f %% / %.2f %%", h.cpu, d.cpu));
    }

    // The request bytes the library sent last that start with `lead`.
    Bytes last_request_with(uint8_t lead)
    {
        // Works on the list of recorded requests from the newest back, so it must be called before
        // another call sends a request with the same first byte. An empty result means none was
        // found.
        auto reqs = lib_sim.requests();
        for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
            if (!it->bytes.empty() && it->bytes[0] == lead)
                return it->bytes;
        }
        return Bytes();
    }
    // The floor knows nothing of the protocol and reads a fixed number of bytes, so the length of
    // the reply is asked of the simulator's model beforehand, outside the timed part.
    size_t floor_reply_size(const Bytes &req)
    {
        size_t n = 0;
        floor_sim.with_model([&](sim::ScannerModel &m) { n = m.reply_for(req).size(); });
        return n;
    }

    struct ExchangeFigures {
        double p50 = -1, p99 = -1, cpu = -1;
        int failed = 0;
    };
    ExchangeFigures lib_exchanges(const std::function<int()> &call, int n)
    {
        ExchangeFigures out;
        std::vector<double> lat;
        Usage use;
        // The thread list is taken once, before the loop, so the calls are measured on the threads
        // that were running when the link was open.
        use.begin(lib_and_me());
        for (int i = 0; i < n; i++) {
            double t0 = now_ms();
            int r = call();
            double t = now_ms() - t0;
            // A failed call is counted, and its time stays among the samples. The caller turns a
            // failure into a missed goal.
            if (r != PLXM_SUCCESS)
                out.failed++;
            lat.push_back(t);
        }
        // Average CPU per call, in milliseconds, unlike DecodeFigures where cpu is a percentage of
        // a core.
        out.cpu = use.end().cpu_ms / n;
        out.p50 = percentile(lat, 50);
        out.p99 = percentile(lat, 99);
        return out;
    }
    ExchangeFigures floor_exchanges(Floor &floor, const Bytes &req, int n)
    {
        ExchangeFigures out;
        size_t want = floor_reply_size(req);
        std::vector<double> lat;
        Usage use;
        // The exchange runs wholly on the calling thread, so that thread is all there is to count.
        use.begin({self_tid()});
        for (int i = 0; i < n; i++) {
            double t0 = now_ms();
            if (!floor.exchange(req, want))
                out.failed++;
            lat.push_back(now_ms() - t0);
        }
        out.cpu = use.end().cpu_ms / n;
        out.p50 = percentile(lat, 50);
        out.p99 = percentile(lat, 99);
        return out;
    }

    // Set by exchanges() and subtracted in logging() to get the cost of logging alone, so
    // exchanges() has to run first.
    double level0_led_cpu = -1, level0_led_p50 = -1;
    DecodeFigures raw_floor, framed_floor;

    void exchanges()
    {
        std::fprintf(stderr, "exchanges, %d of each\n", exchange_n);
        if (!open_library("", nullptr))
            return;
        // The same stored value on both simulators, so that the parameter read gets the same reply
        // on both sides.
        lib_sim.set_setup(0x01, 0x01, Bytes{0x05});
        floor_sim.set_setup(0x01, 0x01, Bytes{0x05});
        char text[128];
        int len = 0;
        int value = 0;
        const unsigned char control[2] = {0x61, 0x62};
        unsigned char reply[64];
        int reply_len = 0;
        struct Kind {
            const char *name;
            std::function<int()> call;
            uint8_t lead;
            bool typed;
        };
        // The order counts: index 2 is the LED exchange, and the code below refers to it as
        // libs[2]. lead is the first byte of the request the call sends, by which it is found
        // among the recorded ones. typed chooses the goal a kind is judged by, 1 ms or 11 ms.
        std::vector<Kind> kinds = {
            {"exchange (device version, PLXM_GetStrParam 02C2)",
             [&] {
                 len = 0;
                 return PLXM_GetStrParam(0x02C2, text, &len);
             },
             'C', true},
            {"exchange (one parameter, PLXM_GetNumParam 0101)", [&] { return PLXM_GetNumParam(0x0101, &value); }, '#',
             true},
            {"exchange (LED, PLXM_Led: setup write, short reply)", [&] { return PLXM_Led(1); }, '!', true},
            {"exchange (control command, reply of no fixed length)",
             [&] { return PLXM_ControlCmd(control, 2, reply, sizeof reply, &reply_len); }, '2', false},
        };
        std::vector<std::pair<ExchangeFigures, Bytes>> libs;
        for (Kind &k : kinds) {
            ExchangeFigures f = lib_exchanges(k.call, exchange_n);
            // The request is picked up right after its own calls, before the next kind sends
            // anything. The floor later replays these exact bytes.
            libs.push_back({f, last_request_with(k.lead)});
        }
        // The library's side ends before the floor's begins, so its threads do not compete with
        // the floor for the processor.
        PLXM_Close();
        Floor floor(floor_sim.device_path());
        double worst_typed = 0, worst_other = 0, worst_cpu = 0;
        for (size_t i = 0; i < kinds.size(); i++) {
            const ExchangeFigures &l = libs[i].first;
            ExchangeFigures f = floor_exchanges(floor, libs[i].second, exchange_n);
            std::string fail = l.failed ? fmt(", %d failed", l.failed) : std::string();
            row(std::string(kinds[i].name) + ", p50 / p99",
                fmt("%.2f / %.2f ms, %.3f ms of CPU per call%s", l.p50, l.p99, l.cpu, fail.c_str()),
                fmt("%.3f / %.3f ms, %.3f ms CPU", f.p50, f.p99, f.cpu), ratio(l.p50, f.p50));
            // A kind with a failed call counts as 1e9 ms, so a fast p50 from calls that returned
            // an error cannot meet the goal.
            if (kinds[i].typed)
                worst_typed = std::max(worst_typed, l.failed ? 1e9 : l.p50);
            else
                worst_other = std::max(worst_other, l.failed ? 1e9 : l.p50);
            worst_cpu = std::max(worst_cpu, l.cpu);
        }
        // nodelayread=1: the readers look at the ring without pausing, so an
        // LED exchange then shows the receive path's own delay (the reply's
        // way from the line into the ring) plus the round trip.
        if (open_library("nodelayread=1\n", nullptr)) {
            // Sends the same LED call as before, so the recorded bytes in libs[2] serve the floor
            // here as well.
            ExchangeFigures f = lib_exchanges([] { return PLXM_Led(1); }, exchange_n);
            PLXM_Close();
            ExchangeFigures fl = floor_exchanges(floor, libs[2].second, exchange_n);
            row("exchange (LED) with nodelayread=1: the way from the line into the ring, p50 / p99",
                fmt("%.2f / %.2f ms", f.p50, f.p99), fmt("%.3f / %.3f ms", fl.p50, fl.p99), ratio(f.p50, fl.p50));
        }
        level0_led_cpu = libs[2].first.cpu;
        level0_led_p50 = libs[2].first.p50;
        goal("typed exchanges (setup read/write, status read, parameters) p50 <= 1 ms", worst_typed <= 1,
             fmt("worst %.2f ms", worst_typed));
        goal("other exchanges p50 <= 11 ms", worst_other <= 11, fmt("%.2f ms", worst_other));
        goal("CPU per exchange <= 0.5 ms", worst_cpu <= 0.5, fmt("worst %.3f ms", worst_cpu));
    }

    void images()
    {
        std::fprintf(stderr, "image fetch\n");
        const int sizes[3][2] = {{100, 100}, {320, 240}, {640, 480}};
        const int runs = 5;
        double lib_t[3], floor_t[3];
        Bytes reqs[3];
        if (!open_library("", nullptr))
            return;
        // Sized for the largest of the three images, at one byte per pixel.
        std::vector<unsigned char> pixels(640 * 480);
        for (int s = 0; s < 3; s++) {
            lib_sim.set_image(sizes[s][0], sizes[s][1]);
            floor_sim.set_image(sizes[s][0], sizes[s][1]);
            std::vector<double> t;
            for (int r = 0; r < runs; r++) {
                // size is passed by pointer with the room in the buffer, so it is set again for
                // each run and does not carry over what an earlier call may have left in it.
                int size = int(pixels.size()), w = 0, h = 0;
                double t0 = now_ms();
                int rc = PLXM_GetLastImage(pixels.data(), &size, &w, &h);
                // A failed fetch is entered as -1 and sorts to the front. The median of five is
                // index int(2.0 + 0.5) = 2, so it becomes -1 once three of the runs have failed.
                t.push_back(rc == PLXM_SUCCESS ? now_ms() - t0 : -1);
            }
            lib_t[s] = percentile(t, 50);
            // Kept per size, because the floor fetches the images later, after the library has
            // closed.
            reqs[s] = last_request_with(0x60);
        }
        PLXM_Close();
        Floor floor(floor_sim.device_path());
        for (int s = 0; s < 3; s++) {
            // The first loop left this simulator at 640 × 480, so the size is set again. It must
            // be set before floor_reply_size(), whose answer depends on it.
            floor_sim.set_image(sizes[s][0], sizes[s][1]);
            size_t want = floor_reply_size(reqs[s]);
            std::vector<double> t;
            for (int r = 0; r < runs; r++) {
                double t0 = now_ms();
                bool ok = floor.exchange(reqs[s], want, 5000);
                t.push_back(ok ? now_ms() - t0 : -1);
            }
            floor_t[s] = percentile(t, 50);
            row(fmt("%d × %d image fetch", sizes[s][0], sizes[s][1]),
                fmt("%.1f ms (%.1f ms beyond the floor)", lib_t[s], lib_t[s] - floor_t[s]), fmt("%.1f ms", floor_t[s]),
                ratio(lib_t[s], floor_t[s]));
        }
        goal("640 x 480 fetch within 30 ms of its bytes' own time", lib_t[2] >= 0 && lib_t[2] - floor_t[2] <= 30,
             fmt("%.1f ms beyond", lib_t[2] - floor_t[2]));
    }

    std::string firmware_file(size_t n)
    {
        // The size is part of the name, so the two sections that need files of different length do
        // not overwrite each other's.
        std::string path = log_dir + "/fw-" + std::to_string(n) + ".bin";
        std::vector<unsigned char> data(n);
        for (size_t i = 0; i < n; i++)
            data[i] = (unsigned char)(i * 7 + 3);
        data[0] = 0x5A; // no text header
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, n, f);
        std::fclose(f);
        return path;
    }

    // Blocks per second turned into KB/s over the block phase: from the
    // first block's arrival to the last one's.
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

    void download()
    {
        const size_t n = 1 << 20;
        std::fprintf(stderr, "1 MB firmware download\n");
        std::string path = firmware_file(n);
        // Both simulators are told the size to expect. The floor depends on it, as it waits below
        // for the model to call the transfer complete.
        lib_sim.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(n); });
        floor_sim.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(n); });
        if (!open_library("", nullptr))
            return;
        // Clears what the open has sent, so that the search below looks at the requests of this
        // download.
        lib_sim.clear_records();
        double t0 = now_ms();
        int rc = PLXM_UpdateBarcode(path.c_str());
        double lib_wall = now_ms() - t0;
        // A failed download gives -1, which makes the ratio negative and so misses the goal.
        double lib_rate = rc == PLXM_SUCCESS ? block_rate(lib_sim.firmware().blocks) : -1;
        Bytes prepare;
        for (auto &r : lib_sim.requests()) {
            if (r.bytes.size() >= 3 && r.bytes[0] == '2' && r.bytes[1] == 'w') {
                prepare = r.bytes;
                break;
            }
        }
        PLXM_Close();

        // The floor: the same prepare command, then 2048-byte blocks each
        // followed by the same 10 ms pause.
        Floor floor(floor_sim.device_path());
        floor.exchange(prepare, floor_reply_size(prepare));
        std::vector<uint8_t> data(n, 0x5A);
        double f0 = now_ms();
        // 1 MB in blocks of 2048 bytes is 512 blocks, so the pauses alone take at least 5.12 s.
        // min() keeps the last block within the data if n is not a multiple of the block size.
        for (size_t off = 0; off < n; off += 2048) {
            floor.write_all(Bytes(data.begin() + long(off), data.begin() + long(std::min(n, off + 2048))));
            sleep_ms(10);
        }
        double floor_wall = now_ms() - f0;
        // The last bytes may still be on their way when the loop ends. Without this wait the list
        // of blocks could be read before the last one is in it. The wall time above does not
        // include it.
        floor_sim.wait_until([](const sim::ScannerModel &m) { return m.firmware.complete; }, 3000);
        double floor_rate = block_rate(floor_sim.firmware().blocks);
        row("1 MB firmware download (block phase)",
            fmt("%.0f KB/s (%.2f s for the whole call)", lib_rate, lib_wall / 1000),
            fmt("%.0f KB/s for the same 2048-byte/10 ms pacing (%.2f s)", floor_rate, floor_wall / 1000),
            floor_rate > 0 ? fmt("%.2f", lib_rate / floor_rate) : "—");
        goal("downloads >= 0.97 of the paced floor", floor_rate > 0 && lib_rate / floor_rate >= 0.97,
             fmt("%.2f", floor_rate > 0 ? lib_rate / floor_rate : 0));
    }

    void api_lock()
    {
        const size_t n = 256 * 1024;
        std::fprintf(stderr, "an export waiting on ApiLock behind a long transfer\n");
        std::string path = firmware_file(n);
        lib_sim.with_model([&](sim::ScannerModel &m) { m.firmware_size = int(n); });
        if (!open_library("", nullptr))
            return;
        std::atomic<bool> done{false};
        // The transfer gets its own thread, as it occupies its caller until it ends. The thread
        // refers to locals of this method and is joined before they go.
        std::thread transfer([&] {
            own_thread(self_tid());
            PLXM_UpdateBarcode(path.c_str());
            done.store(true);
        });
        // Gives the transfer time to be under way, so that the second call finds the lock taken.
        sleep_ms(400);
        double wait_ms = 0, cpu_ms = 0;
        std::thread waiter([&] {
            own_thread(self_tid());
            timespec a, b;
            // This clock counts the calling thread alone, so it has to be read inside the waiter.
            // A thread that sleeps on the lock adds nothing to it, while one that polls or spins
            // does.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            double t0 = now_ms();
            PLXM_GetDevice();
            wait_ms = now_ms() - t0;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
        });
        // After this join the main thread may read wait_ms and cpu_ms without a lock, because the
        // join orders the waiter's writes before it.
        waiter.join();
        transfer.join();
        PLXM_Close();
        row("an export waiting on ApiLock behind a long transfer",
            fmt("%.1f ms of CPU during a %.2f s wait", cpu_ms, wait_ms / 1000), "0", "—");
        // The call itself (the presence query after the lock) costs a little.
        goal("a thread waiting on ApiLock uses no CPU", cpu_ms <= 5 + wait_ms * 0.001,
             fmt("%.1f ms in %.2f s", cpu_ms, wait_ms / 1000));
    }

    // Barcodes in a burst at a given rate: the largest rate at which every one
    // reached the callback in hand-off mode.
    void max_rate()
    {
        std::fprintf(stderr, "largest barcode rate without loss, hand-off mode\n");
        const int rates[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000};
        const int count = 100;
        int best = 0, floor_best = 0;
        // The link stays open over all the rates, so a barcode that comes late from one rate can
        // show up in the next. The checks below are made to notice that.
        if (!open_library("decodep1=1\n", on_decode))
            return;
        sleep_ms(300);
        for (int rate : rates) {
            g_delivery.clear();
            // The rate is part of each barcode, as in "R200-", so a straggler of the rate before
            // does not compare equal.
            auto codes = sim::numbered_barcodes(count, "R" + std::to_string(rate) + "-");
            lib_sim.send_barcodes(codes, true, 1000.0 / rate);
            // The time the burst takes at this rate plus 500 ms: 2500 ms at 50 a second, 510 ms at
            // 10000.
            g_delivery.wait_count(size_t(count), count * 1000 / rate + 500);
            // Lets surplus deliveries arrive, so that a barcode delivered twice makes the count
            // differ.
            sleep_ms(50);
            // The count is compared first, which also keeps the index below within the list. Order
            // and content must match as well as the number.
            bool whole = g_delivery.count() == size_t(count);
            for (size_t i = 0; whole && i < size_t(count); i++)
                whole = g_delivery.codes[i] == std::string(codes[i].begin(), codes[i].end());
            // The rates rise, and the first that fails ends the search. best keeps the last good
            // one, or 0 when even the lowest lost something.
            if (!whole)
                break;
            best = rate;
        }
        PLXM_Close();
        Floor floor(floor_sim.device_path());
        floor.start_reader();
        for (int rate : rates) {
            auto codes = sim::numbered_barcodes(count, "R" + std::to_string(rate) + "-");
            // The floor does not decode, so it is judged by bytes: it must receive as many as the
            // framed barcodes have together.
            size_t bytes = 0;
            for (auto &c : codes)
                bytes += sim::decode_frame(c).size();
            size_t before = floor.received();
            floor_sim.send_barcodes(codes, true, 1000.0 / rate);
            double end = now_ms() + count * 1000.0 / rate + 500;
            // Looking every 5 ms is enough, as this asks whether the bytes arrive and not when.
            while (floor.received() < before + bytes && now_ms() < end)
                sleep_ms(5);
            if (floor.received() < before + bytes)
                break;
            floor_best = rate;
        }
        floor.stop_reader();
        row("largest barcode rate delivered without loss, hand-off mode (tried up to 10000/s)", fmt("%d /s", best),
            fmt("%d /s", floor_best), floor_best > 0 ? fmt("%.2f", double(best) / floor_best) : "—");
    }

    // PLXM_ReadDecode waiting while a barcode comes: in direct mode (raw
    // data, which a read takes once the line has been quiet for 10 ms) and
    // in hand-off mode (decode frames, complete by their own length).
    void read_decode()
    {
        read_decode_run(false);
        read_decode_run(true);
    }

    void read_decode_run(bool handoff)
    {
        std::fprintf(stderr, "PLXM_ReadDecode latency, %s mode\n", handoff ? "hand-off" : "direct");
        const int n = 30;
        if (!open_library(handoff ? "decodep1=1\n" : "", nullptr))
            return;
        sleep_ms(300);
        auto codes = sim::numbered_barcodes(n, "D");
        std::vector<double> lat;
        int missed = 0;
        for (int i = 0; i < n; i++) {
            std::atomic<double> t_ret{0};
            std::atomic<int> got{0};
            // The read starts before the barcode is sent, so it is already waiting when the bytes
            // come. A new thread for each barcode, joined before the loop goes on, as it refers to
            // variables of this round.
            std::thread reader([&] {
                own_thread(self_tid());
                unsigned char buf[256];
                unsigned len = 0;
                got.store(PLXM_ReadDecode(30, buf, sizeof buf, &len));
                // Stamped by the reading thread itself. A stamp after the join would add the time
                // of ending the thread and waking the main one.
                t_ret.store(now_ms());
            });
            // Varies the moment within the wait: 20, 57, 94, 31 ms for the first four, between 20
            // and 119 ms in all. With a fixed delay the barcode could always meet the same phase
            // of a polling loop, and the figure would look better or worse than it is.
            sleep_ms(20 + (i * 37) % 100); // the barcode comes at some point of the wait
            double t0 = now_ms();
            if (handoff)
                lib_sim.send_frame(codes[i]);
            else
                lib_sim.send_raw(codes[i]);
            reader.join();
            // A return value of 1 is taken as one barcode read. Any other counts as missed and
            // adds no sample, and in direct mode a single miss fails the goal.
            if (got.load() == 1)
                lat.push_back(t_ret.load() - t0);
            else
                missed++;
        }
        PLXM_Close();
        double p50 = percentile(lat, 50), p99 = percentile(lat, 99);
        // The floor's figures come from decode(), which has to run before this section. Framed
        // bytes are compared with framed and raw with raw.
        const DecodeFigures &f = handoff ? framed_floor : raw_floor;
        row(handoff ? "PLXM_ReadDecode, hand-off mode (decode frames): barcode → return, p50 / p99"
                    : "PLXM_ReadDecode: barcode → return, p50 / p99",
            fmt("%.2f / %.2f ms%s", p50, p99, missed ? fmt(", %d missed", missed).c_str() : ""),
            fmt("%.2f / %.2f ms", f.p50, f.p99), ratio(p50, f.p50));
        if (!handoff)
            goal("PLXM_ReadDecode returns within 2 ms of a barcode's arrival (p99)", p99 >= 0 && p99 <= 2 && !missed,
                 fmt("%.2f ms", p99));
    }

    // Level 4 to a file against level 0, per LED exchange; the floor appends
    // the same lines to a file it keeps open, one write each.
    void logging()
    {
        std::fprintf(stderr, "level-4 logging to a file\n");
        std::string dir = log_dir + "/l4";
        std::string cmd = "mkdir -p '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            return;
        if (!open_library("", nullptr, "level=4\nout=2\npath=" + dir + "\n"))
            return;
        // The same LED call and the same count as the level-0 run in exchanges(), so the two can
        // be subtracted.
        ExchangeFigures f = lib_exchanges([] { return PLXM_Led(1); }, exchange_n);
        // The log is read after the close, so lines written during the close are in it too.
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
        // getline() strips the newline, and it is put back so that the floor writes lines of the
        // same length.
        while (std::getline(in, line))
            lines.push_back(line + "\n");
        // An average over everything in the directory. The few lines of the open and the close are
        // spread over the calls too.
        double per_call_lines = double(lines.size()) / exchange_n;
        // The floor: as many lines per call, each one write() to an open file.
        std::string fpath = log_dir + "/floor.log";
        int fd = open(fpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        Usage use;
        use.begin({self_tid()});
        for (const std::string &l : lines) {
            if (write(fd, l.data(), l.size()) < 0)
                break;
        }
        // All the lines were written in one go, and dividing by the number of calls gives the cost
        // per LED exchange, the same unit as the library's figure.
        double floor_cpu = use.end().cpu_ms / exchange_n;
        close(fd);
        // What logging adds, not the whole cost of the call. ratio() then compares that addition
        // with the plain writes.
        double extra = f.cpu - level0_led_cpu;
        row("level-4 logging to a file, per LED exchange",
            fmt("+%.3f ms of CPU, +%.2f ms of time (%.0f lines a call)", extra, f.p50 - level0_led_p50, per_call_lines),
            fmt("%.3f ms of CPU for the same lines", floor_cpu), ratio(extra, floor_cpu));
    }

    void print_table()
    {
        char host[256] = "?";
        gethostname(host, sizeof host);
        std::string cpu = "?";
        std::ifstream ci("/proc/cpuinfo");
        std::string line;
        while (std::getline(ci, line)) {
            if (line.rfind("model name", 0) == 0) {
                // Skips the colon and the space after it. The first processor's entry stands for
                // the machine, and "?" remains where cpuinfo has no such line.
                cpu = line.substr(line.find(':') + 2);
                break;
            }
        }
        std::string kernel = "?";
        std::ifstream ki("/proc/sys/kernel/osrelease");
        std::getline(ki, kernel);
        char version[16] = "";
        PLXM_GetApiVersion(version);
        std::printf("\nplxm %s; %s, %ld processors, Linux %s\n\n", version, cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                    kernel.c_str());
        std::printf("| figure | plxm | floor | ratio |\n|---|---|---|---|\n");
        for (const Row &r : g_rows)
            std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.lib.c_str(), r.floor.c_str(), r.ratio.c_str());
        std::printf("\n| goal | measured | |\n|---|---|---|\n");
        int failed = 0;
        // Covers the goals that were recorded. A section that returned early because its open
        // failed has added none, so the total below can be smaller than on a full run.
        for (const Goal &g : g_goals) {
            std::printf("| %s | %s | %s |\n", g.text.c_str(), g.value.c_str(), g.pass ? "PASS" : "FAIL");
            failed += g.pass ? 0 : 1;
        }
        std::printf("\n%d of %zu goals met\n", int(g_goals.size()) - failed, g_goals.size());
    }
};

} // namespace

int main(int argc, char **argv)
{
    own_thread(self_tid());
    // The simulators' threads are there before the library starts any.
    Bench *b = new Bench;
    // Creating the Bench has constructed both simulators. This must stay ahead of the first open,
    // or the library's threads would be taken for the benchmark's and vanish from the figures.
    for (pid_t t : all_tasks())
        own_thread(t);
    if (!b->lib_sim.ok() || !b->floor_sim.ok()) {
        std::fprintf(stderr, "plxm-bench: no pseudo-terminal for the simulator\n");
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        // A shorter run with coarser figures: with 50 or 30 samples the p99 is simply the largest
        // value, so a single outlier decides the goal.
        if (!std::strcmp(argv[i], "--quick")) {
            b->idle_s = 3;
            b->decode_n = 50;
            b->exchange_n = 30;
        }
    }
    // An instantly answering scanner.
    b->lib_sim.set_request_gap_ms(0);
    b->floor_sim.set_request_gap_ms(0);
    // Both this and library_dir() stand before the first PLXM_ call, so the environment and the
    // library's directory are set up by the time the library is used.
    b->lib_sim.set_env();
    plxm_test::library_dir();

    // The order is part of the design. decode() leaves the floor's figures for read_decode(),
    // exchanges() leaves the level-0 figures for logging(), and print_table() comes last because
    // it prints what the others have collected.
    b->idle();
    b->decode();
    b->exchanges();
    b->images();
    b->download();
    b->api_lock();
    b->max_rate();
    b->read_decode();
    b->logging();
    b->print_table();
    delete b;
    return 0;
}
