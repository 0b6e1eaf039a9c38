// Wrappers around the system mutex and the spin lock.
#include "support/locks.h"

#include "platform/platform.h"

Status mutex_init(MutexRef *ref)
{
    if (!ref)
        return Status::kInvalid;
    PlatMutex *m = plat_mutex_create();
    ref->handle.store(m);
    return m ? Status::kOk : Status::kNoMemory;
}

Status mutex_destroy(MutexRef *ref)
{
    if (!ref)
        return Status::kInvalid;
    PlatMutex *m = ref->handle.load();
    if (!m || plat_mutex_destroy(m) != 0)
        return Status::kInvalid;
    ref->handle.store(nullptr);
    return Status::kOk;
}

Status mutex_lock(MutexRef *ref)
{
    if (!ref)
        return Status::kInvalid;
    return plat_mutex_lock(ref->handle.load()) == 0 ? Status::kOk : Status::kInvalid;
}

Status mutex_trylock(MutexRef *ref)
{
    if (!ref)
        return Status::kInvalid;
    switch (plat_mutex_trylock(ref->handle.load())) {
    case 0: return Status::kOk;
    case 1: return Status::kBusy;
    default: return Status::kInvalid;
    }
}

Status mutex_unlock(MutexRef *ref)
{
    if (!ref)
        return Status::kInvalid;
    return plat_mutex_unlock(ref->handle.load()) == 0 ? Status::kOk : Status::kFail;
}

Status spin_lock(SpinLock *lock)
{
    if (!lock)
        return Status::kInvalid;
    if (lock->word.exchange(1) != 1)
        return Status::kOk;
    // Held: sleep on the word until a release changes it. The count goes up
    // before the next try, so a release that finds no waiter counted was
    // made before that try, which then takes the lock.
    lock->waiters.fetch_add(1);
    while (lock->word.exchange(1) == 1)
        plat_word_wait(&lock->word, 1, -1);
    lock->waiters.fetch_sub(1);
    return Status::kOk;
}

Status spin_lock_unless(SpinLock *lock, const std::atomic<int32_t> *stop)
{
    if (!lock)
        return Status::kInvalid;
    if (lock->word.exchange(1) != 1)
        return Status::kOk;
    lock->waiters.fetch_add(1);
    Status result = Status::kOk;
    while (lock->word.exchange(1) == 1) {
        if (stop->load() != 0) {
            result = Status::kBusy;
            break;
        }
        plat_word_wait(&lock->word, 1, -1);
    }
    lock->waiters.fetch_sub(1);
    return result;
}

Status spin_try_lock(SpinLock *lock)
{
    if (!lock)
        return Status::kInvalid;
    return lock->word.exchange(1) != 1 ? Status::kOk : Status::kBusy;
}

Status spin_unlock(SpinLock *lock)
{
    if (!lock)
        return Status::kInvalid;
    lock->word.exchange(0);
    if (lock->waiters.load() != 0)
        plat_word_wake(&lock->word);
    return Status::kOk;
}
