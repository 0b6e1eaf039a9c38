// The stop protocol of the worker threads.
#include "support/worker.h"

bool worker_start(Worker *w, PlatThreadFn fn, void *arg)
{
    // A thread an earlier stop gave up on ends at its next look (the stop is
    // still asked): it is waited for before the record is used again.
    if (w->thread != nullptr) {
        while (w->state.load() == kWorkerStopAsked)
            plat_word_wait(&w->state, kWorkerStopAsked, -1);
        plat_thread_join(w->thread);
        w->thread = nullptr;
    }
    w->state.store(kWorkerRunning);
    w->thread = plat_thread_start(fn, arg);
    if (w->thread == nullptr) {
        w->state.store(kWorkerNotStarted);
        return false;
    }
    return true;
}

void worker_ask_stop(Worker *w)
{
    w->state.store(kWorkerStopAsked);
    plat_word_wake(&w->state); // a worker pausing in worker_sleep
    void (*wake)(void *) = w->wake.load();
    if (wake != nullptr)
        wake(w->wake_arg.load());
}

bool worker_stop(Worker *w, int poll_ms, int polls)
{
    int32_t state = w->state.load();
    if (state == kWorkerRunning) {
        worker_ask_stop(w);
        const int64_t limit = static_cast<int64_t>(poll_ms) * polls;
        const int64_t start = plat_monotonic_ms();
        for (;;) {
            state = w->state.load();
            if (state != kWorkerStopAsked)
                break;
            int64_t left = limit - (plat_monotonic_ms() - start);
            if (polls >= 1 && left <= 0)
                break;
            int wait = polls < 1 || left > 0x7fffffff ? -1 : static_cast<int>(left);
            plat_word_wait(&w->state, kWorkerStopAsked, wait);
        }
    }
    bool ended = state != kWorkerStopAsked && state != kWorkerRunning;
    if (!ended)
        return false;
    plat_thread_join(w->thread);
    w->thread = nullptr;
    w->state.store(kWorkerNotStarted);
    return true;
}

void worker_enter(Worker *w)
{
    int32_t expected = kWorkerNotStarted;
    w->state.compare_exchange_strong(expected, kWorkerRunning);
}

bool worker_stop_asked(const Worker *w) { return w->state.load() == kWorkerStopAsked; }

bool worker_sleep(const Worker *w, int ms)
{
    const int64_t end = plat_monotonic_ms() + (ms > 0 ? ms : 0);
    // Each return from a sleep checks the word and the remaining time again, so an early wake does
    // not shorten the pause.
    for (;;) {
        if (worker_stop_asked(w))
            return true;
        int64_t left = end - plat_monotonic_ms();
        if (left <= 0)
            return false;
        // A worker that its owner forgot (state 0) just sleeps.
        if (w->state.load() == kWorkerRunning)
            plat_word_wait(&w->state, kWorkerRunning, static_cast<int>(left));
        else
            plat_sleep_ms(static_cast<int>(left));
    }
}

void worker_exit(Worker *w)
{
    // Written before the wake, so the owner reads 3 when it looks again.
    w->state.store(kWorkerEnded);
    plat_word_wake(&w->state);
}
