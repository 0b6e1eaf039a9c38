// The backend's per-thread state, and what the DLL gives back when a thread
// ends or when the DLL is unloaded while the process goes on.
//
// Both run from a TLS callback of this module: the loader calls it with
// DLL_THREAD_DETACH as each thread of the process ends and with
// DLL_PROCESS_DETACH at the unload (FreeLibrary, reserved null) or at the
// end of the process (reserved set, when nothing needs to be given back).
// The callback sits in ".CRT$XLE", before the one of the runtime's threads
// library (winpthreads, ".CRT$XLF"): the loader calls them in that order.
#include <windows.h>

#include <new>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

DWORD g_index = TLS_OUT_OF_INDEXES; // set at the attach, freed at the unload
SRWLOCK g_states_lock = SRWLOCK_INIT;
Win32ThreadState *g_states = nullptr; // every state of every thread

void unlink_and_free(Win32ThreadState *s)
{
    win32_ports_release(s);
    AcquireSRWLockExclusive(&g_states_lock);
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        g_states = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    ReleaseSRWLockExclusive(&g_states_lock);
    delete s;
}

} // namespace

Win32ThreadState *win32_thread_state(bool make)
{
    if (g_index == TLS_OUT_OF_INDEXES)
        return nullptr;
    const DWORD error = GetLastError(); // TlsGetValue sets it; callers read it after us
    auto *s = static_cast<Win32ThreadState *>(TlsGetValue(g_index));
    SetLastError(error);
    if (s != nullptr || !make)
        return s;
    s = new (std::nothrow) Win32ThreadState{};
    if (s == nullptr)
        return nullptr;
    s->ports = INVALID_HANDLE_VALUE;
    if (!TlsSetValue(g_index, s)) {
        delete s;
        return nullptr;
    }
    AcquireSRWLockExclusive(&g_states_lock);
    s->next = g_states;
    if (g_states != nullptr)
        g_states->prev = s;
    g_states = s;
    ReleaseSRWLockExclusive(&g_states_lock);
    SetLastError(error);
    return s;
}

void win32_thread_end()
{
    Win32ThreadState *s = win32_thread_state(false);
    if (s == nullptr)
        return;
    TlsSetValue(g_index, nullptr);
    unlink_and_free(s);
}

// The runtime's threads library (winpthreads, linked in statically) gives
// each thread that is not one of its own a record the first time the thread
// calls certain of its functions (pthread_once among them, which the C++
// runtime calls while the DLL is loaded): memory, a duplicate of the thread's
// handle and an event. It frees a record when its thread ends, through its
// own TLS callback with DLL_THREAD_DETACH, but at the unload it only frees
// its TLS index: the record of the thread that unloads the DLL (which lives
// on) is lost, one thread handle and one event at every FreeLibrary. Its
// callback (the runtime's exported __xl_f) is therefore called here, before
// its own unload step, as if that thread ended: it frees exactly that record
// and nothing else (only records of threads it did not create).
extern "C" const PIMAGE_TLS_CALLBACK __xl_f;

// The C++ runtime takes its emergency pool for exceptions (tens of KB) from
// the heap when the DLL loads and never gives it back; its __freeres, meant
// for the end of a process, frees it. Nothing throws once the unload began.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

void NTAPI plxm_tls_callback(PVOID module, DWORD reason, PVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: g_index = TlsAlloc(); break;
    case DLL_THREAD_DETACH: win32_thread_end(); break;
    case DLL_PROCESS_DETACH:
        if (reserved != nullptr)
            break; // the process ends: the system takes everything back
        // Every state left, of this thread and of application threads that
        // outlive the DLL.
        while (g_states != nullptr) {
            Win32ThreadState *s = g_states;
            unlink_and_free(s);
        }
        if (g_index != TLS_OUT_OF_INDEXES) {
            TlsFree(g_index);
            g_index = TLS_OUT_OF_INDEXES;
        }
        __xl_f(module, DLL_THREAD_DETACH, nullptr);
        __gnu_cxx::__freeres();
        break;
    default: break;
    }
}

} // namespace

// The loader calls every callback between the runtime's markers .CRT$XLA and
// .CRT$XLZ, in the order of their section names.
extern "C" __attribute__((section(".CRT$XLE"), used)) const PIMAGE_TLS_CALLBACK plxm_tls_callback_entry =
    plxm_tls_callback;
