// The ExchangeMutex of one link: the system mutex that serialises every use
// of the link's transport between the exchanges and bulk transfers, the
// decode reader, the state monitor's close and reconnect, and the release of
// the link. Its rule: it is used only while it exists (from the open's
// connect to the release); before and after, every user goes on without it.
//
// Taking it: exchange_lock() waits without limit (the exchanges, the state
// monitor, the release); bsp_try_lock() never waits (the decode reader, and
// the receive path, which must never block on it). bsp_unlock() releases
// what either took. Locks are taken in the order: the link's ApiLock ->
// ExchangeMutex -> the receive ring's take lock -> a piece queue's lock or
// LogLock -> the settings lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/locks.h"
#include "support/status.h"
#include "support/wake_word.h"

struct ExchangeLock {
    MutexRef mutex;
    std::atomic<uint8_t> created{0};
    // 1 while a bulk transfer holds the mutex: set just after it is taken and
    // cleared just before it is released, so that the receive path leaves
    // every byte in the ring for the transfer.
    std::atomic<int32_t> bulk_active{0};
    // Moved at every release (and when bytes are handed aside for the
    // decode path): the decode reader, which found the link held, sleeps on
    // it rather than on every byte the holder receives.
    WakeWord released;
    // Posted when a thread begins to wait in exchange_lock: the receive
    // ring's wake word, on which a holder reading for itself sleeps.
    WakeWord *wanted = nullptr;
    // Threads waiting in exchange_lock.
    std::atomic<int32_t> waiting{0};
};

// Creates the mutex (unowned). kOk, or kNoMemory when it cannot be had; even
// then it counts as created: every user then fails to take it and reports the
// link busy, rather than going on without it beside the others.
Status exchange_mutex_create(ExchangeLock *lock);
// Destroys it; from then on the users go on without it.
void exchange_mutex_destroy(ExchangeLock *lock);
// 1 while the mutex exists.
int exchange_mutex_exists(const ExchangeLock *lock);
// Tests: what exchange_mutex_create leaves when no mutex could be had.
void exchange_mutex_create_unusable(ExchangeLock *lock);

// Waits without limit. kOk taken (or there is no mutex), else the lock error.
Status exchange_lock(ExchangeLock *lock);
// Never waits. 1 taken (or there is no mutex), 0 another thread holds it.
int bsp_try_lock(ExchangeLock *lock);
// Releases what exchange_lock or bsp_try_lock took, and wakes the readers
// that wait for received bytes. The mutex's result, or kOk when there is none.
Status bsp_unlock(ExchangeLock *lock);
// 1 while a thread waits in exchange_lock (it woke the released word when
// it began to wait): a holder that reads only for itself gives the link up.
int exchange_wanted(const ExchangeLock *lock);
// bulk_active.
int bsp_bulk_active(const ExchangeLock *lock);
