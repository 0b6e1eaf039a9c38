// The ExchangeMutex: the one system mutex that serialises every use of the
// transport between the exports' exchanges and bulk transfers, the decode
// reader, the state monitor's close and reconnect, and the release of the
// link. Its rule: it is used only while it exists (from BSPInit's connect to
// BSPRelease); before and after, every user goes on without it.
//
// Taking it: exchange_lock() waits without limit (the exchanges, the state
// monitor, the release); bsp_try_lock() never waits (the decode reader, and
// the receive path, which must never block on it). bsp_unlock() releases
// what either took. Locks are taken in the order ApiLock -> ExchangeMutex ->
// the receive ring's take lock -> HandoffLock or LogLock.
#pragma once

#include <atomic>
#include <cstdint>

// Creates the mutex (unowned). 0 done, 12 (ENOMEM) when it cannot be had.
int exchange_mutex_create();
// Destroys it; from then on the users go on without it.
void exchange_mutex_destroy();
// 1 while the mutex exists.
int exchange_mutex_exists();
// Tests: what exchange_mutex_create leaves when no mutex could be had: it
// counts as created, and every attempt to take it fails.
void exchange_mutex_create_unusable();

// Waits without limit. 0 taken (or there is no mutex), else the lock error.
int exchange_lock();
// Never waits. 1 taken (or there is no mutex), 0 another thread holds it.
int bsp_try_lock();
// Releases what exchange_lock or bsp_try_lock took, and wakes the readers
// that wait for received bytes (the decode reader waits for the link to be
// free). The mutex's result (0 released), or 0 when there is no mutex.
int bsp_unlock();

// 1 while a bulk transfer holds the mutex: set just after it is taken and
// cleared just before it is released, so that the receive path leaves every
// byte in the ring for the transfer.
extern std::atomic<int32_t> bulk_active;
int bsp_bulk_active();
