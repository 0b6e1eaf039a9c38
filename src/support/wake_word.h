// A count of events that threads sleep on: the received bytes of the ring,
// the pieces of a queue. A waiter takes a ticket (the count) before it looks
// at what it waits for, and sleeps only while no event has come since; a
// poster makes its change first, then counts the event and wakes the
// sleepers. An event between the look and the sleep is therefore never
// missed, and a post with nobody asleep costs no system call.
#pragma once

#include <atomic>
#include <cstdint>

struct WakeWord {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> sleepers{0};
};

// The ticket: the events so far. Never blocks.
inline int32_t wake_ticket(const WakeWord *w) { return w->count.load(); }

// Sleeps until an event comes after ticket, or until the monotonic clock
// reaches due_us (a plat_monotonic_us reading; below 0: no limit). true when
// an event came (at once when one came before the call), false at the
// deadline.
bool wake_wait_until(WakeWord *w, int32_t ticket, int64_t due_us);

// As wake_wait_until, for at most ms milliseconds (below 0: no limit).
bool wake_wait(WakeWord *w, int32_t ticket, int ms);

// Counts an event and wakes every sleeper. Never blocks.
void wake_post(WakeWord *w);
