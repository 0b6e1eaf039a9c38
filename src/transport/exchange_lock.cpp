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
    if (mutex_trylock(&lock->mutex) == Status::kOk)
        return Status::kOk;
    // Held: the holder may be the decode reader, which gives the link up
    // for a waiting exchange at once.
    lock->waiting.fetch_add(1);
    if (lock->wanted != nullptr)
        wake_post(lock->wanted);
    Status r = mutex_lock(&lock->mutex);
    lock->waiting.fetch_sub(1);
    return r;
}

int exchange_wanted(const ExchangeLock *lock) { return lock->waiting.load() > 0 ? 1 : 0; }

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
    wake_post(&lock->released);
    return r;
}

int bsp_bulk_active(const ExchangeLock *lock) { return lock->bulk_active.load(); }
