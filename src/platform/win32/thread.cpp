// Threads, the system mutex and the manual-reset event on Win32.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/win32/internal.h"

// ---- Threads ------------------------------------------------------------------
//
// Every thread started here holds a reference to the module that holds the
// library's code and drops it as its last act (FreeLibraryAndExitThread).
// An application that unloads the DLL while a link is still open (FreeLibrary
// without PLXM_Close) therefore does not unmap code that its threads still
// run: the DLL stays loaded, and its threads are left to the process exit.
// Nothing ever waits for a thread at unload, where the loader lock is held
// and a thread could never finish.

struct PlatThread {
    HANDLE handle;
};

namespace {

struct ThreadStart {
    PlatThreadFn fn;
    void *arg;
    HMODULE module; // the reference this thread holds, or null
};

DWORD WINAPI thread_entry(LPVOID p)
{
    ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    start.fn(start.arg);
    win32_thread_end();
    if (start.module != nullptr)
        FreeLibraryAndExitThread(start.module, 0);
    return 0;
}

} // namespace

PlatThread *plat_thread_start(PlatThreadFn fn, void *arg)
{
    PlatThread *t = new (std::nothrow) PlatThread{nullptr};
    ThreadStart *start = new (std::nothrow) ThreadStart{fn, arg, nullptr};
    if (t == nullptr || start == nullptr) {
        delete t;
        delete start;
        return nullptr;
    }
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&thread_entry),
                            &start->module))
        start->module = nullptr;
    t->handle = CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
    if (t->handle == nullptr) {
        if (start->module != nullptr)
            FreeLibrary(start->module);
        delete start;
        delete t;
        return nullptr;
    }
    return t;
}

void plat_thread_join(PlatThread *thread)
{
    if (thread == nullptr)
        return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

void plat_thread_release_at_unload(PlatThread *thread)
{
    if (thread == nullptr)
        return;
    CloseHandle(thread->handle);
    delete thread;
}

// ---- System mutex -------------------------------------------------------------
//
// A kernel mutex (CreateMutexA, unnamed, not owned): re-entrant for its owner,
// and a mutex whose owner ended without releasing it is handed to the next
// taker as abandoned, which counts as taken. The owner and its depth are kept
// beside the handle so that a mutex still held is not destroyed.

struct PlatMutex {
    HANDLE handle;
    std::atomic<DWORD> owner{0}; // thread id of the owner, 0 when free
    int depth = 0;               // touched by the owner only
};

namespace {

// The result of a wait that may take the mutex: 0 taken, 1 held elsewhere,
// -1 the wait failed.
int taken(PlatMutex *m, DWORD wait)
{
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        // An abandoned mutex starts afresh even when the thread id of its dead
        // owner has been given to this thread.
        const DWORD self = GetCurrentThreadId();
        if (wait == WAIT_OBJECT_0 && m->owner.load() == self) {
            ++m->depth;
        } else {
            m->owner.store(self);
            m->depth = 1;
        }
        return 0;
    }
    return wait == WAIT_TIMEOUT ? 1 : -1;
}

} // namespace

PlatMutex *plat_mutex_create()
{
    HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
    if (h == nullptr)
        return nullptr;
    PlatMutex *m = new (std::nothrow) PlatMutex;
    if (m == nullptr) {
        CloseHandle(h);
        return nullptr;
    }
    m->handle = h;
    return m;
}

int plat_mutex_destroy(PlatMutex *m)
{
    if (m == nullptr || m->owner.load() != 0)
        return -1;
    if (!CloseHandle(m->handle))
        return -1;
    delete m;
    return 0;
}

int plat_mutex_lock(PlatMutex *m)
{
    if (m == nullptr)
        return -1;
    return taken(m, WaitForSingleObject(m->handle, INFINITE)) == 0 ? 0 : -1;
}

int plat_mutex_trylock(PlatMutex *m)
{
    if (m == nullptr)
        return -1;
    return taken(m, WaitForSingleObject(m->handle, 0));
}

int plat_mutex_unlock(PlatMutex *m)
{
    if (m == nullptr || m->owner.load() != GetCurrentThreadId())
        return -1;
    const bool last = --m->depth == 0;
    if (last)
        m->owner.store(0);
    if (!ReleaseMutex(m->handle)) {
        if (last) { // still ours: the system refused the release
            m->depth = 1;
            m->owner.store(GetCurrentThreadId());
        } else {
            ++m->depth;
        }
        return -1;
    }
    return 0;
}

// ---- Waiting on a word ----------------------------------------------------------
//
// Each word hashes to one of a fixed set of buckets, a slim lock with a
// condition variable: the waiter compares the word and goes to sleep under
// the bucket's lock, the waker passes through that lock before it wakes the
// bucket, so a change followed by a wake is never missed. Words that share a
// bucket only wake each other spuriously, which every caller allows.
// (WaitOnAddress does the same from Windows 8 on; this keeps Windows 7.)

namespace {

struct WordBucket {
    SRWLOCK lock;               // all zero: SRWLOCK_INIT
    CONDITION_VARIABLE changed; // all zero: CONDITION_VARIABLE_INIT
};
WordBucket g_word_buckets[64];

WordBucket &bucket_of(const void *word)
{
    return g_word_buckets[(reinterpret_cast<uintptr_t>(word) >> 2) %
                          (sizeof g_word_buckets / sizeof g_word_buckets[0])];
}

} // namespace

void plat_word_wait(const std::atomic<int32_t> *word, int32_t value, int ms)
{
    WordBucket &b = bucket_of(word);
    AcquireSRWLockExclusive(&b.lock);
    if (word->load() == value)
        SleepConditionVariableSRW(&b.changed, &b.lock, ms < 0 ? INFINITE : static_cast<DWORD>(ms), 0);
    ReleaseSRWLockExclusive(&b.lock);
}

// The condition variable sleeps whole milliseconds: the rest of the time,
// rounded up, so that the wait never ends before the deadline (unless woken).
void plat_word_wait_until(const std::atomic<int32_t> *word, int32_t value, int64_t deadline_us)
{
    const int64_t left_us = deadline_us - plat_monotonic_us();
    if (left_us <= 0)
        return;
    const int64_t ms = (left_us + 999) / 1000;
    plat_word_wait(word, value, ms > 0x7ffffffe ? 0x7ffffffe : static_cast<int>(ms));
}

void plat_word_wake(const std::atomic<int32_t> *word)
{
    WordBucket &b = bucket_of(word);
    AcquireSRWLockExclusive(&b.lock);
    ReleaseSRWLockExclusive(&b.lock);
    WakeAllConditionVariable(&b.changed);
}

// ---- Manual-reset event -------------------------------------------------------

struct PlatEvent {
    HANDLE handle;
};

PlatEvent *plat_event_create(bool signalled)
{
    HANDLE h = CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
    if (h == nullptr)
        return nullptr;
    PlatEvent *e = new (std::nothrow) PlatEvent{h};
    if (e == nullptr)
        CloseHandle(h);
    return e;
}

void plat_event_destroy(PlatEvent *e)
{
    if (e == nullptr)
        return;
    CloseHandle(e->handle);
    delete e;
}

void plat_event_set(PlatEvent *e) { SetEvent(e->handle); }

void plat_event_reset(PlatEvent *e) { ResetEvent(e->handle); }

int plat_event_wait(PlatEvent *e, int ms)
{
    return WaitForSingleObject(e->handle, ms > 0 ? static_cast<DWORD>(ms) : 0) == WAIT_OBJECT_0 ? 1 : 0;
}

namespace {
// The module's TLS index, taken at load and given back at unload.
struct ThreadValueIndex {
    DWORD index = TlsAlloc();
    ~ThreadValueIndex()
    {
        if (index != TLS_OUT_OF_INDEXES)
            TlsFree(index);
    }
} g_thread_value;
} // namespace

uint64_t plat_thread_id() { return GetCurrentThreadId(); }

uintptr_t plat_thread_value()
{
    if (g_thread_value.index == TLS_OUT_OF_INDEXES)
        return 0;
    return reinterpret_cast<uintptr_t>(TlsGetValue(g_thread_value.index));
}

void plat_set_thread_value(uintptr_t value)
{
    if (g_thread_value.index != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_thread_value.index, reinterpret_cast<void *>(value));
}
