// The stop protocol every worker thread of the library shares: the decode
// reader, the state monitor and the HID reader.
//
// A worker's state word is 0 not started, 1 running, 2 asked to stop, 3
// ended. The owner starts the thread (the word is 1 from the thread's
// creation, so a stop asked at once is waited for too), asks it to stop by
// writing 2 and waits for 3; the thread itself only moves 0 to 1, looks for 2
// and writes 3 as its last step. Neither side polls: every change of the word
// wakes whoever sleeps on it (the owner waiting for 3, a worker pausing in
// worker_sleep), and a worker that sleeps on something else names what
// wakes it there (its wake hook).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

enum WorkerState { kWorkerNotStarted = 0, kWorkerRunning = 1, kWorkerStopAsked = 2, kWorkerEnded = 3 };

struct Worker {
    PlatThread *thread = nullptr; // touched by the owner only
    std::atomic<int32_t> state{kWorkerNotStarted};
    // Called with wake_arg by the stop request after it wrote 2, for a
    // worker that sleeps on a word of its own (the decode reader on the
    // received bytes or on its queue). The thread sets it before it first
    // looks for a stop; null: the state word is all there is to wake.
    std::atomic<void (*)(void *)> wake{nullptr};
    std::atomic<void *> wake_arg{nullptr};
};

// ---- The owner's side ----

// Starts fn(arg) on a new thread. true started (state 1); false the thread
// could not be created (state 0).
bool worker_start(Worker *w, PlatThreadFn fn, void *arg);

// Asks a running worker to stop (state 2) and wakes it wherever it sleeps:
// on its state word, and through its wake hook. Does not wait.
void worker_ask_stop(Worker *w);

// Asks a running worker to stop and waits for it, poll_ms x polls
// milliseconds at most (polls below 1: without limit); the worker's end wakes
// the wait. Returns
// true when the worker has ended (or was never started): its thread is
// joined and the worker is forgotten (no thread, state 0). false when it did
// not end in time: its thread is left running, unjoined, since joining it
// could wait for ever, and the stop stays asked (state 2), so that the thread
// ends as soon as it looks again; the next worker_start of the record first
// waits for that end.
bool worker_stop(Worker *w, int poll_ms, int polls);

// ---- The thread's side ----

// The first step of the thread: 0 -> 1 only, so a stop asked before the
// thread got here (2) stands.
void worker_enter(Worker *w);
// True once the owner asked the worker to stop.
bool worker_stop_asked(const Worker *w);
// The worker's pause: sleeps ms milliseconds, or less when a stop is asked
// (at once when it was asked before). Returns worker_stop_asked.
bool worker_sleep(const Worker *w, int ms);
// The last step of the thread: the state says "ended".
void worker_exit(Worker *w);
