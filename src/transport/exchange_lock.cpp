// The ExchangeMutex and the bulk-transfer flag of one link.
#include "transport/exchange_lock.h"

Status exchange_mutex_create(ExchangeLock *lock)
{
    Status r = mutex_init(&lock->mutex);
    lock->created.store(1);
    return r;
}

void exchange_mutex_destroy(ExchangeLock *lock)
{
    if (lock->created.exchange(0) == 1 && lock->mutex.handle.load() != nullptr)
        mutex_destroy(&lock->mutex);
}

int exchange_mutex_exists(const ExchangeLock *lock) { return lock->created.load(); }

void exchange_mutex_create_unusable(ExchangeLock *lock)
{
    exchange_mutex_destroy(lock);
    lock->created.store(1);
}

Status exchange_lock(ExchangeLock *lock)
{
    if (lock->created.load() != 1)
        return Status::kOk;
    return mutex_lock(&lock->mutex);
}

int bsp_try_lock(ExchangeLock *lock)
{
    if (lock->created.load() != 1)
        return 1;
    return mutex_trylock(&lock->mutex) == Status::kOk ? 1 : 0;
}

Status bsp_unlock(ExchangeLock *lock)
{
    if (lock->created.load() != 1)
        return Status::kOk;
    Status r = mutex_unlock(&lock->mutex);
    // The decode reader, which found the link held, reads what is left.
    if (lock->released != nullptr)
        wake_post(lock->released);
    return r;
}

int bsp_bulk_active(const ExchangeLock *lock) { return lock->bulk_active.load(); }
