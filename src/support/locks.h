// Locks and the local-time text. The mutex and spin-lock operations answer
// with a Status: kOk done, kInvalid a missing record or a failed wait, kBusy
// held by another thread, kNoMemory no mutex could be created, kFail a
// release by a thread that does not own it.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/status.h"

struct PlatMutex;

// A system mutex: re-entrant for its owner; an abandoned mutex counts as
// taken by the next waiter. Null handle when there is none.
struct MutexRef {
    std::atomic<PlatMutex *> handle{nullptr};
};

// One 32-bit word, 0 free and 1 held. Not re-entrant. A taker that finds it
// held sleeps until the holder releases it; waiters counts those asleep, so
// that a release wakes only when someone waits.
struct SpinLock {
    std::atomic<int32_t> word{0};
    std::atomic<int32_t> waiters{0};
};

Status mutex_init(MutexRef *ref);
Status mutex_destroy(MutexRef *ref);
Status mutex_lock(MutexRef *ref);
Status mutex_trylock(MutexRef *ref);
Status mutex_unlock(MutexRef *ref);

// Atomic exchange with 1, repeated until the old value was not 1; between
// tries the taker sleeps until the word changes (no processor time while it
// waits, however long the holder keeps it).
Status spin_lock(SpinLock *lock);
// As spin_lock, but gives up with kBusy as soon as *stop is not 0: whoever
// sets it wakes the lock's word (plat_word_wake on lock->word) afterwards.
Status spin_lock_unless(SpinLock *lock, const std::atomic<int32_t> *stop);
// Never waits: kOk taken, kBusy held by another thread.
Status spin_try_lock(SpinLock *lock);
// Atomic exchange with 0; releasing a free lock leaves it free.
Status spin_unlock(SpinLock *lock);

// Form 3: "yymmdd-hhmmss.mmm" (17 characters); form 1: "yymmdd" (6).
// buf must hold at least 18 bytes. Returns buf.
char *local_time_text(char *buf, int form);

struct PlatLocalTime;
// Replaces the source of the local time (null: the system's). For tests that
// need to cross midnight; the library itself never sets it.
void local_time_set_source(void (*source)(PlatLocalTime *out));
// The local time from the current source.
void local_time_now(PlatLocalTime *out);
