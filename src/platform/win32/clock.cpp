// Clock, sleep and local time on Windows.
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace {

// Ticks of the performance counter per second (fixed at boot). Read once
// and kept in a plain word (no guarded static, which would go through the
// runtime's threads library); two first readers store the same value.
int64_t counter_rate()
{
    static std::atomic<int64_t> rate{0};
    int64_t r = rate.load(std::memory_order_relaxed);
    if (r == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        r = static_cast<int64_t>(f.QuadPart);
        rate.store(r, std::memory_order_relaxed);
    }
    return r;
}

} // namespace

int64_t plat_monotonic_us()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t rate = counter_rate();
    const int64_t ticks = now.QuadPart;
    return ticks / rate * 1000000 + ticks % rate * 1000000 / rate;
}

// The same clock, so that the two readings always agree.
int64_t plat_monotonic_ms() { return plat_monotonic_us() / 1000; }

// A wait on the calling thread's own handle: it is signalled only when the
// thread has ended, so the wait always runs its full time, and without the
// alertable flag no queued asynchronous call cuts it short. Its resolution
// is the system timer's (about 15.6 ms by default on Windows).
void plat_sleep_ms(int ms)
{
    if (ms <= 0) {
        Sleep(0);
        return;
    }
    WaitForSingleObjectEx(GetCurrentThread(), static_cast<DWORD>(ms), FALSE);
}

// A zero-length alertable sleep: the rest of the time slice goes to another
// thread, and asynchronous calls queued for this one run.
void plat_yield() { SleepEx(0, TRUE); }

void plat_local_time(PlatLocalTime *out)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    out->year = t.wYear;
    out->month = t.wMonth;
    out->day = t.wDay;
    out->hour = t.wHour;
    out->minute = t.wMinute;
    out->second = t.wSecond;
    out->millisecond = t.wMilliseconds;
}
