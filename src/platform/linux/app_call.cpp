// Calls into the application: on this system every function pointer has the
// one calling convention its type names, so the call needs no guard.
#include "platform/platform.h"

intptr_t plat_call_app(void (*fn)(), const intptr_t *args, int count, PlatAppTrampoline typed_call)
{
    (void)count;
    return typed_call(fn, args);
}
