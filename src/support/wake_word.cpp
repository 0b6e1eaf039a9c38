// The event count that threads sleep on.
#include "support/wake_word.h"

#include "platform/platform.h"

bool wake_wait_until(WakeWord *w, int32_t ticket, int64_t due_us)
{
    // Counted asleep before the last look at the count: a poster that counts
    // its event after that look then sees the sleeper and wakes it.
    w->sleepers.fetch_add(1);
    bool came = false;
    for (;;) {
        if (w->count.load() != ticket) {
            came = true;
            break;
        }
        if (due_us < 0) {
            plat_word_wait(&w->count, ticket, -1);
            continue;
        }
        if (plat_monotonic_us() >= due_us)
            break;
        plat_word_wait_until(&w->count, ticket, due_us);
    }
    w->sleepers.fetch_sub(1);
    return came;
}

bool wake_wait(WakeWord *w, int32_t ticket, int ms)
{
    return wake_wait_until(w, ticket, ms < 0 ? -1 : plat_monotonic_us() + static_cast<int64_t>(ms) * 1000);
}

void wake_post(WakeWord *w)
{
    w->count.fetch_add(1);
    if (w->sleepers.load() != 0)
        plat_word_wake(&w->count);
}
