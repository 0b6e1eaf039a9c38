// Stopwatch slots, the stopwatch stack and the sleep. Readings are
// milliseconds of a monotonic clock counted from library load, so a slot that
// was never started measures from then.
#include "support/timers.h"

#include <atomic>

#include "platform/platform.h"

namespace {
const int64_t g_origin = plat_monotonic_ms();
std::atomic<int64_t> g_slots[kClockSlots];
std::atomic<int64_t> g_stack[kClockStackDepth];
std::atomic<int32_t> g_depth{0};

int64_t reading() { return plat_monotonic_ms() - g_origin; }

int elapsed_since(int64_t start) { return static_cast<int>(reading() - start); }

// A reading of ms milliseconds after start begins at this microsecond.
int64_t due_us(int64_t start, int ms) { return (g_origin + start + ms) * 1000; }
} // namespace

int64_t clock_slot_start(int slot)
{
    int64_t now = reading();
    g_slots[slot].store(now, std::memory_order_relaxed);
    return now;
}

int clock_slot_ms(int slot) { return elapsed_since(g_slots[slot].load(std::memory_order_relaxed)); }

int64_t clock_slot_due_us(int slot, int ms) { return due_us(g_slots[slot].load(std::memory_order_relaxed), ms); }

void clock_push()
{
    int depth = g_depth.load(std::memory_order_relaxed);
    if (depth < kClockStackDepth) {
        if (depth < 0)
            depth = 0;
        g_stack[depth].store(reading(), std::memory_order_relaxed);
    }
    g_depth.store(depth + 1, std::memory_order_relaxed);
}

int clock_pop_ms()
{
    int depth = g_depth.load(std::memory_order_relaxed);
    if (depth < 1 || depth > kClockStackDepth)
        return 0;
    g_depth.store(depth - 1, std::memory_order_relaxed);
    return elapsed_since(g_stack[depth - 1].load(std::memory_order_relaxed));
}

int clock_stack_depth() { return g_depth.load(std::memory_order_relaxed); }

int64_t stopwatch_start(Stopwatch *sw)
{
    *sw = reading();
    return *sw;
}

int stopwatch_ms(Stopwatch sw) { return elapsed_since(sw); }

int64_t stopwatch_due_us(Stopwatch sw, int ms) { return due_us(sw, ms); }

int sleep_ms(int ms)
{
    plat_sleep_ms(ms);
    return 0;
}
