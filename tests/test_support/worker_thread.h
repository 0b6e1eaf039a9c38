// Runs one worker thread of the library the way BSPInit and BSPRelease do:
// the state word is 0 before the start, the owner asks 2 (waking a worker
// that pauses) and waits for 3.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "support/worker.h"
#include "test_support/waits.h"

namespace test_support {

class WorkerThread {
public:
    ~WorkerThread() { stop(); }

    // Starts fn(arg) with the worker's state at 0 and waits until the thread
    // has said it runs.
    void start(Worker *worker, PlatThreadFn fn, void *arg)
    {
        worker_ = worker;
        worker_->state = kWorkerNotStarted;
        thread_ = plat_thread_start(fn, arg);
        ASSERT_NE(thread_, nullptr);
        ASSERT_TRUE(wait_for([&] { return worker_->state.load() == kWorkerRunning; }, 1000));
    }

    // The stop protocol: 2, then wait for 3. Returns the milliseconds it took.
    double stop()
    {
        if (!thread_)
            return 0;
        auto t0 = std::chrono::steady_clock::now();
        worker_ask_stop(worker_); // wakes a worker wherever it sleeps
        while (worker_->state.load() != kWorkerEnded)
            plat_word_wait(&worker_->state, kWorkerStopAsked, 100);
        double took = ms_since(t0);
        plat_thread_join(thread_);
        thread_ = nullptr;
        return took;
    }

    bool running() const { return thread_ != nullptr; }

private:
    Worker *worker_ = nullptr;
    PlatThread *thread_ = nullptr;
};

} // namespace test_support
