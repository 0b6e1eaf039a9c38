// Stopwatch slots, the stopwatch stack and the sleep.
#include "support/timers.h"

#include "platform/platform.h"

namespace {
// Set once at load and never changed: the clock's zero.
const int64_t g_origin = plat_monotonic_ms();

int64_t reading() { return plat_monotonic_ms() - g_origin; }

int elapsed_since(int64_t start) { return static_cast<int>(reading() - start); }

// A reading of ms milliseconds after start begins at this microsecond.
int64_t due_us(int64_t start, int ms) { return (g_origin + start + ms) * 1000; }
} // namespace

int64_t clock_slot_start(Clocks *c, int slot)
{
    int64_t now = reading();
    c->slots[slot].store(now, std::memory_order_relaxed);
    return now;
}

int clock_slot_ms(const Clocks *c, int slot) { return elapsed_since(c->slots[slot].load(std::memory_order_relaxed)); }

void clock_push(Clocks *c)
{
    int depth = c->depth.load(std::memory_order_relaxed);
    if (depth < kClockStackDepth) {
        if (depth < 0)
            depth = 0;
        c->stack[depth].store(reading(), std::memory_order_relaxed);
    }
    c->depth.store(depth + 1, std::memory_order_relaxed);
}

int clock_pop_ms(Clocks *c)
{
    int depth = c->depth.load(std::memory_order_relaxed);
    if (depth < 1 || depth > kClockStackDepth)
        return 0;
    c->depth.store(depth - 1, std::memory_order_relaxed);
    return elapsed_since(c->stack[depth - 1].load(std::memory_order_relaxed));
}

int clock_stack_depth(const Clocks *c) { return c->depth.load(std::memory_order_relaxed); }

int64_t stopwatch_start(Stopwatch *sw)
{
    *sw = reading();
    return *sw;
}

int stopwatch_ms(Stopwatch sw) { return elapsed_since(sw); }

int64_t stopwatch_due_us(Stopwatch sw, int ms) { return due_us(sw, ms); }

void sleep_ms(int ms) { plat_sleep_ms(ms); }
