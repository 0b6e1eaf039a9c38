// Millisecond timing: numbered stopwatch slots and a stack of nested
// stopwatches (each link has its own set, a Clocks), caller-held stopwatches
// and a sleep. Readings come from a monotonic clock counted from library
// load, so a slot that was never started measures from then.
#pragma once

#include <atomic>
#include <cstdint>

// 20 stopwatches per link, of which these are in use.
constexpr int kClockSlots = 20;
enum ClockSlot {
    kSlotRingWait = 6,     // a reader's wait for data in the receive ring
    kSlotLastBlock = 7,    // time since the last request or received block
    kSlotReconnectLog = 8, // quiet period between logged reconnect attempts
};
// Nested stopwatches, at most 50 readings deep.
constexpr int kClockStackDepth = 50;

// One link's stopwatches. Zero-initialised: every slot reads from library
// load. A slot is shared by the threads of its link without a lock (a late
// restart only shifts a logged time).
struct Clocks {
    std::atomic<int64_t> slots[kClockSlots] = {};
    std::atomic<int64_t> stack[kClockStackDepth] = {};
    std::atomic<int32_t> depth{0};
};

int64_t clock_slot_start(Clocks *clocks, int slot);
// Milliseconds since the slot was started (since library load when never).
int clock_slot_ms(const Clocks *clocks, int slot);

void clock_push(Clocks *clocks);
// Milliseconds since the newest pushed reading, or 0 without one.
int clock_pop_ms(Clocks *clocks);
// Depth of the stack (for tests).
int clock_stack_depth(const Clocks *clocks);

typedef int64_t Stopwatch;
int64_t stopwatch_start(Stopwatch *sw);
int stopwatch_ms(Stopwatch sw);
// The moment (a plat_monotonic_us reading) at which stopwatch_ms(sw) first
// reads ms.
int64_t stopwatch_due_us(Stopwatch sw, int ms);

// Sleeps the whole time; signals do not cut it short.
void sleep_ms(int ms);
