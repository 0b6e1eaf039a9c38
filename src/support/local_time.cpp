// The local-time text of log lines and log file names.
#include <atomic>
#include <cstdio>

#include "platform/platform.h"
#include "support/locks.h"

namespace {
std::atomic<void (*)(PlatLocalTime *)> g_source{nullptr};
}

void local_time_set_source(void (*source)(PlatLocalTime *out)) { g_source.store(source); }

void local_time_now(PlatLocalTime *out)
{
    if (auto source = g_source.load())
        source(out);
    else
        plat_local_time(out);
}

char *local_time_text(char *buf, int form)
{
    PlatLocalTime t;
    local_time_now(&t);
    // Each field is reduced to its width so the text is always 17 or 6 long.
    unsigned yy = static_cast<unsigned>(t.year) % 100, mo = static_cast<unsigned>(t.month) % 100,
             dd = static_cast<unsigned>(t.day) % 100;
    if (form == 3)
        snprintf(buf, 18, "%02u%02u%02u-%02u%02u%02u.%03u", yy, mo, dd, static_cast<unsigned>(t.hour) % 100,
                 static_cast<unsigned>(t.minute) % 100, static_cast<unsigned>(t.second) % 100,
                 static_cast<unsigned>(t.millisecond) % 1000);
    else
        snprintf(buf, 18, "%02u%02u%02u", yy, mo, dd);
    return buf;
}
