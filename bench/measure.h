// What plxm-bench reads off the process: the clock, the threads (which are
// the library's and which the benchmark's own), their CPU time and wake-ups,
// the memory of the process, and percentiles.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// ---- The clock ------------------------------------------------------------------

inline double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

inline void sleep_ms(double ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(long(ms * 1000)));
}

inline void sleep_until_ms(double t) { sleep_ms(t - now_ms()); }

// ---- Threads --------------------------------------------------------------------

inline pid_t self_tid() { return pid_t(syscall(SYS_gettid)); }

// The threads of the benchmark and the simulators, left out of the library's
// figures.
inline std::mutex g_own_mu;
inline std::set<pid_t> g_own;

inline void own_thread(pid_t tid)
{
    std::lock_guard<std::mutex> lk(g_own_mu);
    g_own.insert(tid);
}

inline std::vector<pid_t> all_tasks()
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            out.push_back(pid_t(atoi(e->d_name)));
    }
    closedir(d);
    return out;
}

// The library's threads: every task that is not ours.
inline std::vector<pid_t> library_tasks()
{
    std::vector<pid_t> out;
    std::lock_guard<std::mutex> lk(g_own_mu);
    for (pid_t t : all_tasks()) {
        if (!g_own.count(t))
            out.push_back(t);
    }
    return out;
}

// A thread of the benchmark: counted as its own before fn runs.
inline std::thread own_thread_running(std::function<void()> fn)
{
    std::mutex mu;
    std::condition_variable cv;
    bool counted = false;
    std::thread t([&, fn] {
        own_thread(self_tid());
        {
            std::lock_guard<std::mutex> lk(mu);
            counted = true;
        }
        cv.notify_all();
        fn();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return counted; });
    return t;
}

// ---- CPU time and wake-ups ---------------------------------------------------------

struct TaskUse {
    double cpu_ms = 0;
    long switches = 0; // voluntary and involuntary context switches: wake-ups
};

// CPU time of one thread of this process (its scheduler clock), or the
// utime + stime of /proc when that clock cannot be read.
inline double task_cpu_ms(pid_t tid)
{
    clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6); // the thread's scheduler clock
    timespec ts;
    if (clock_gettime(clock, &ts) == 0)
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::istringstream rest(all.substr(p + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14)
            utime = atol(f.c_str());
        if (i == 15)
            stime = atol(f.c_str());
    }
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

inline long task_switches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += atol(line.c_str() + line.find(':') + 1);
    }
    return n;
}

// Sums over a set of threads; threads that ended in between count what they
// had at the first reading.
struct Usage {
    std::vector<pid_t> tids;
    std::vector<TaskUse> start;
    // Each thread's wake-ups and CPU milliseconds, most wake-ups first.
    mutable std::vector<std::pair<double, double>> each;

    void begin(std::vector<pid_t> t)
    {
        tids = std::move(t);
        start.clear();
        for (pid_t id : tids)
            start.push_back(TaskUse{task_cpu_ms(id), task_switches(id)});
    }
    TaskUse end() const
    {
        TaskUse sum;
        each.clear();
        for (size_t i = 0; i < tids.size(); i++) {
            double cpu = task_cpu_ms(tids[i]);
            long sw = task_switches(tids[i]);
            double used = cpu >= start[i].cpu_ms ? cpu - start[i].cpu_ms : 0;
            sum.cpu_ms += used;
            if (sw >= start[i].switches) {
                sum.switches += sw - start[i].switches;
                each.push_back({double(sw - start[i].switches), used});
            }
        }
        std::sort(each.rbegin(), each.rend());
        return sum;
    }
};

// ---- Memory of the process -----------------------------------------------------------

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
inline long status_kib(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + key.size());
    }
    return -1;
}

// Starts the peak (VmHWM) again from the present VmRSS; false when the
// kernel does not allow it.
inline bool reset_peak_memory()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// ---- Figures ---------------------------------------------------------------------------

// The p-th percentile (nearest rank); -1 of nothing.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Latencies of a run, how many never came, and how many pieces came that
// were none of those sent (or one a second time).
struct Latency {
    std::vector<double> ms;
    int lost = 0;
    int stray = 0;
    double p50() const { return percentile(ms, 50); }
    double p99() const { return percentile(ms, 99); }
    bool ok() const { return !ms.empty() && lost == 0 && stray == 0; }
};

} // namespace bench
