// Threads, the system mutex, the manual-reset event and the word wait on
// POSIX threads (the word wait on the Linux futex).
#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/platform.h"

struct PlatThread {
    pthread_t id;
    PlatThreadFn fn;
    void *arg;
    void *library; // the reference this thread holds, or null
};

static void *thread_entry(void *p)
{
    PlatThread *t = static_cast<PlatThread *>(p);
    // The library's timed waits end on the protocol's own times (the 10 ms
    // quiet): a wait wakes within a microsecond of its end, not the 50 us
    // of slack a thread has by default.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    t->fn(t->arg);
    return nullptr;
}

// A new reference to the shared object that holds this code, so that a
// dlclose() while the thread runs does not unmap it; null when the code is
// linked into the program itself.
static void *library_reference()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&thread_entry), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

PlatThread *plat_thread_start(PlatThreadFn fn, void *arg)
{
    PlatThread *t = new (std::nothrow) PlatThread{};
    if (!t)
        return nullptr;
    t->fn = fn;
    t->arg = arg;
    t->library = library_reference();
    if (pthread_create(&t->id, nullptr, thread_entry, t) != 0) {
        if (t->library)
            dlclose(t->library);
        delete t;
        return nullptr;
    }
    return t;
}

// The joining thread drops the reference: a thread cannot drop the last one
// itself and then return into code that is gone.
void plat_thread_join(PlatThread *thread)
{
    if (!thread)
        return;
    pthread_join(thread->id, nullptr);
    if (thread->library)
        dlclose(thread->library);
    delete thread;
}

// A thread that has done its work ends without anything the unload holds.
void plat_thread_release_at_unload(PlatThread *thread) { plat_thread_join(thread); }

// A robust mutex with re-entry counted here: the owner may take it again, a
// release by any other thread is refused without touching the mutex, and a
// mutex whose owner thread ended while holding it is handed to the next taker.
struct PlatMutex {
    pthread_mutex_t m;
    std::atomic<uint64_t> owner{0}; // the owning thread's token, 0 when free
    int depth = 0;                  // touched by the owner only
};

namespace {
// A number no other thread of the process ever had. Not an address or a
// thread id: a thread started after the owner ended may get the owner's
// stack, thread-local storage or id, and would then take a mutex abandoned
// by the dead owner for its own re-entry.
uint64_t self_token()
{
    static std::atomic<uint64_t> s_last{0};
    static thread_local uint64_t token = 0;
    if (token == 0)
        token = s_last.fetch_add(1) + 1;
    return token;
}

int acquired(int rc, PlatMutex *m)
{
    if (rc == EOWNERDEAD) { // abandoned: it is ours now
        pthread_mutex_consistent(&m->m);
        rc = 0;
    }
    if (rc == 0) {
        m->owner.store(self_token());
        m->depth = 1;
    }
    return rc;
}
} // namespace

uint64_t plat_thread_id() { return self_token(); }

PlatMutex *plat_mutex_create()
{
    PlatMutex *m = new (std::nothrow) PlatMutex;
    if (!m)
        return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&m->m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

int plat_mutex_destroy(PlatMutex *m)
{
    if (!m || m->owner.load() != 0)
        return -1;
    if (pthread_mutex_destroy(&m->m) != 0)
        return -1;
    delete m;
    return 0;
}

int plat_mutex_lock(PlatMutex *m)
{
    if (!m)
        return -1;
    if (m->owner.load() == self_token()) {
        ++m->depth;
        return 0;
    }
    return acquired(pthread_mutex_lock(&m->m), m) == 0 ? 0 : -1;
}

int plat_mutex_trylock(PlatMutex *m)
{
    if (!m)
        return -1;
    if (m->owner.load() == self_token()) {
        ++m->depth;
        return 0;
    }
    int rc = acquired(pthread_mutex_trylock(&m->m), m);
    if (rc == 0)
        return 0;
    return rc == EBUSY ? 1 : -1;
}

int plat_mutex_unlock(PlatMutex *m)
{
    if (!m || m->owner.load() != self_token())
        return -1;
    if (--m->depth > 0)
        return 0;
    m->owner.store(0);
    return pthread_mutex_unlock(&m->m) == 0 ? 0 : -1;
}

struct PlatEvent {
    pthread_mutex_t m;
    pthread_cond_t c;
    bool set;
};

PlatEvent *plat_event_create(bool signalled)
{
    PlatEvent *e = new (std::nothrow) PlatEvent;
    if (!e)
        return nullptr;
    pthread_mutex_init(&e->m, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->c, &attr);
    pthread_condattr_destroy(&attr);
    e->set = signalled;
    return e;
}

void plat_event_destroy(PlatEvent *e)
{
    if (!e)
        return;
    pthread_cond_destroy(&e->c);
    pthread_mutex_destroy(&e->m);
    delete e;
}

void plat_event_set(PlatEvent *e)
{
    pthread_mutex_lock(&e->m);
    e->set = true;
    pthread_cond_broadcast(&e->c);
    pthread_mutex_unlock(&e->m);
}

void plat_event_reset(PlatEvent *e)
{
    pthread_mutex_lock(&e->m);
    e->set = false;
    pthread_mutex_unlock(&e->m);
}

int plat_event_wait(PlatEvent *e, int ms)
{
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&e->m);
    while (!e->set) {
        if (pthread_cond_timedwait(&e->c, &e->m, &until) == ETIMEDOUT)
            break;
    }
    int result = e->set ? 1 : 0;
    pthread_mutex_unlock(&e->m);
    return result;
}

// The futex compares the word with value and begins the sleep as one step, so
// a store followed by a wake is never missed. std::atomic<int32_t> is the
// plain aligned 32-bit word the futex expects.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "a word is 32 bits");

void plat_word_wait(const std::atomic<int32_t> *word, int32_t value, int ms)
{
    timespec span;
    timespec *limit = nullptr;
    if (ms >= 0) {
        span.tv_sec = ms / 1000;
        span.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        limit = &span;
    }
    // Interrupted, woken, timed out or the word changed: the caller looks.
    syscall(SYS_futex, reinterpret_cast<const int32_t *>(word), FUTEX_WAIT_PRIVATE, value, limit, nullptr, 0);
}

// FUTEX_WAIT_BITSET takes an absolute time of CLOCK_MONOTONIC, the clock of
// plat_monotonic_us, so the sleep ends at the deadline itself.
void plat_word_wait_until(const std::atomic<int32_t> *word, int32_t value, int64_t deadline_us)
{
    if (deadline_us <= plat_monotonic_us())
        return;
    timespec until;
    until.tv_sec = static_cast<time_t>(deadline_us / 1000000);
    until.tv_nsec = static_cast<long>(deadline_us % 1000000) * 1000L;
    syscall(SYS_futex, reinterpret_cast<const int32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE, value, &until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void plat_word_wake(const std::atomic<int32_t> *word)
{
    syscall(SYS_futex, reinterpret_cast<const int32_t *>(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

namespace {
thread_local uintptr_t t_value = 0;
} // namespace

uintptr_t plat_thread_value() { return t_value; }

void plat_set_thread_value(uintptr_t value) { t_value = value; }
