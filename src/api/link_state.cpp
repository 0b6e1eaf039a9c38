// The open link's record and the queries the receive path uses.
#include "api/link_state.h"

BspLink g_link;
std::atomic<int32_t> bulk_active{0};
std::atomic<int32_t> no_reply_control{0};

int exchange_lock()
{
    if (g_link.mutex_created.load() != 1)
        return 0;
    return mutex_lock(&g_link.exchange_mutex);
}

int exchange_unlock()
{
    if (g_link.mutex_created.load() != 1)
        return 0;
    return mutex_unlock(&g_link.exchange_mutex);
}

int bsp_try_lock()
{
    if (g_link.mutex_created.load() != 1)
        return 1;
    return mutex_trylock(&g_link.exchange_mutex) == 0 ? 1 : 0;
}

int bsp_unlock()
{
    if (g_link.mutex_created.load() != 1)
        return 0;
    return mutex_unlock(&g_link.exchange_mutex);
}

int bsp_bulk_active() { return bulk_active.load(); }

void set_no_reply_control(int value) { no_reply_control.store(value == 1 ? 1 : 0); }
