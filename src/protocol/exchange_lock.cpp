// The ExchangeMutex and the bulk-transfer flag.
#include "protocol/exchange_lock.h"

#include "support/locks.h"
#include "transport/transport_ops.h"

std::atomic<int32_t> bulk_active{0};

namespace {
MutexRef s_exchange_mutex;
std::atomic<uint8_t> s_created{0};
} // namespace

int exchange_mutex_create()
{
    // Even a mutex that could not be had counts as created: every user then
    // fails to take it and reports the link busy, rather than going on
    // without it beside the others.
    int r = mutex_init(&s_exchange_mutex);
    s_created.store(1);
    return r;
}

void exchange_mutex_destroy()
{
    if (s_created.exchange(0) == 1 && s_exchange_mutex.handle.load() != nullptr)
        mutex_destroy(&s_exchange_mutex);
}

int exchange_mutex_exists() { return s_created.load(); }

void exchange_mutex_create_unusable()
{
    exchange_mutex_destroy();
    s_created.store(1);
}

int exchange_lock()
{
    if (s_created.load() != 1)
        return 0;
    return mutex_lock(&s_exchange_mutex);
}

int bsp_try_lock()
{
    if (s_created.load() != 1)
        return 1;
    return mutex_trylock(&s_exchange_mutex) == 0 ? 1 : 0;
}

int bsp_unlock()
{
    if (s_created.load() != 1)
        return 0;
    int r = mutex_unlock(&s_exchange_mutex);
    // The decode reader, which found the link held, reads what is left.
    transport_wake_readers();
    return r;
}

int bsp_bulk_active() { return bulk_active.load(); }
