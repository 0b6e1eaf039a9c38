// The stop protocol of the worker threads.
#include "support/worker.h"

#include "support/timers.h"

bool worker_start(Worker *w, PlatThreadFn fn, void *arg)
{
    w->state.store(kWorkerRunning);
    w->thread = plat_thread_start(fn, arg);
    if (w->thread == nullptr) {
        w->state.store(kWorkerNotStarted);
        return false;
    }
    return true;
}

bool worker_stop(Worker *w, int poll_ms, int polls)
{
    int32_t state = w->state.load();
    if (state == kWorkerRunning) {
        w->state.store(kWorkerStopAsked);
        for (int i = 0; (polls < 1 || i < polls) && w->state.load() != kWorkerEnded; ++i)
            sleep_ms(poll_ms);
        state = w->state.load();
    }
    bool ended = state != kWorkerStopAsked && state != kWorkerRunning;
    if (ended)
        plat_thread_join(w->thread);
    w->thread = nullptr;
    w->state.store(kWorkerNotStarted);
    return ended;
}

void worker_enter(Worker *w)
{
    int32_t expected = kWorkerNotStarted;
    w->state.compare_exchange_strong(expected, kWorkerRunning);
}

bool worker_stop_asked(const Worker *w) { return w->state.load() == kWorkerStopAsked; }

void worker_exit(Worker *w) { w->state.store(kWorkerEnded); }
