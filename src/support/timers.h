// Millisecond timing: numbered stopwatch slots, a stack of nested stopwatches,
// caller-held stopwatches and a sleep. Readings come from a monotonic clock.
#pragma once

#include <cstdint>

// 20 process-wide stopwatches, of which these are in use.
constexpr int kClockSlots = 20;
enum ClockSlot {
    kSlotReplyGap = 1,     // the gap after the last byte of a reply
    kSlotRingWait = 6,     // a reader's wait for data in the receive ring
    kSlotLastBlock = 7,    // time since the last request or received block
    kSlotReconnectLog = 8, // quiet period between logged reconnect attempts
};
int64_t clock_slot_start(int slot);
// Milliseconds since the slot was started (since process start when never).
int clock_slot_ms(int slot);
// The moment (a plat_monotonic_us reading) at which clock_slot_ms(slot)
// first reads ms: what a wait that ends on that reading sleeps until.
int64_t clock_slot_due_us(int slot, int ms);

// Nested stopwatches, at most 50 readings deep.
constexpr int kClockStackDepth = 50;
void clock_push();
// Milliseconds since the newest pushed reading, or 0 without one.
int clock_pop_ms();
// Depth of the stack (for tests).
int clock_stack_depth();

typedef int64_t Stopwatch;
int64_t stopwatch_start(Stopwatch *sw);
int stopwatch_ms(Stopwatch sw);
// The moment (a plat_monotonic_us reading) at which stopwatch_ms(sw) first
// reads ms.
int64_t stopwatch_due_us(Stopwatch sw, int ms);

// Sleeps the whole time; signals do not cut it short. Returns 0.
int sleep_ms(int ms);
