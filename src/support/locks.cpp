// Wrappers around the system mutex and the spin lock, answering with errno
// numbers.
#include "support/locks.h"

#include "platform/platform.h"

namespace {
constexpr int kEinval = 22, kEbusy = 16, kEnomem = 12, kEperm = 1;
}

int mutex_init(MutexRef *ref)
{
    if (!ref)
        return kEinval;
    PlatMutex *m = plat_mutex_create();
    ref->handle.store(m);
    return m ? 0 : kEnomem;
}

int mutex_destroy(MutexRef *ref)
{
    if (!ref)
        return kEinval;
    PlatMutex *m = ref->handle.load();
    if (!m || plat_mutex_destroy(m) != 0)
        return kEinval;
    ref->handle.store(nullptr);
    return 0;
}

int mutex_lock(MutexRef *ref)
{
    if (!ref)
        return kEinval;
    return plat_mutex_lock(ref->handle.load()) == 0 ? 0 : kEinval;
}

int mutex_trylock(MutexRef *ref)
{
    if (!ref)
        return kEinval;
    switch (plat_mutex_trylock(ref->handle.load())) {
    case 0: return 0;
    case 1: return kEbusy;
    default: return kEinval;
    }
}

int mutex_unlock(MutexRef *ref)
{
    if (!ref)
        return kEinval;
    return plat_mutex_unlock(ref->handle.load()) == 0 ? 0 : kEperm;
}

int spin_lock(SpinLock *lock)
{
    if (!lock)
        return kEinval;
    if (lock->word.exchange(1) != 1)
        return 0;
    // Held: sleep on the word until a release changes it. The count goes up
    // before the next try, so a release that finds no waiter counted was
    // made before that try, which then takes the lock.
    lock->waiters.fetch_add(1);
    while (lock->word.exchange(1) == 1)
        plat_word_wait(&lock->word, 1, -1);
    lock->waiters.fetch_sub(1);
    return 0;
}

int spin_try_lock(SpinLock *lock)
{
    if (!lock)
        return kEinval;
    return lock->word.exchange(1) != 1 ? 0 : kEbusy;
}

int spin_unlock(SpinLock *lock)
{
    if (!lock)
        return kEinval;
    lock->word.exchange(0);
    if (lock->waiters.load() != 0)
        plat_word_wake(&lock->word);
    return 0;
}
