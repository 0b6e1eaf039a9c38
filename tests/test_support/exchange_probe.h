// Whether the ExchangeMutex is held, seen from another thread.
#pragma once

#include <thread>

#include "protocol/exchange_lock.h"

namespace test_support {

// bsp_try_lock() on a thread of its own (released again at once): 1 when
// that thread could take the mutex (or there is none), 0 when it is held.
inline int exchange_free_elsewhere()
{
    int seen = -1;
    std::thread t([&] {
        seen = bsp_try_lock();
        if (seen == 1)
            bsp_unlock();
    });
    t.join();
    return seen;
}

} // namespace test_support
