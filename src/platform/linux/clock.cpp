// Clock, sleep and local time on POSIX.
#include <errno.h>
#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include "platform/platform.h"

int64_t plat_monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The same clock, so that the two readings always agree.
int64_t plat_monotonic_ms() { return plat_monotonic_us() / 1000; }

void plat_sleep_ms(int ms)
{
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep leaves the remaining time in left when a signal cuts it short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void plat_yield() { sched_yield(); }

void plat_local_time(PlatLocalTime *out)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm local;
    localtime_r(&secs, &local);
    out->year = local.tm_year + 1900;
    out->month = local.tm_mon + 1;
    out->day = local.tm_mday;
    out->hour = local.tm_hour;
    out->minute = local.tm_min;
    out->second = local.tm_sec;
    out->millisecond = static_cast<int>(tv.tv_usec / 1000);
}
