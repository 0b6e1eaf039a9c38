// Calls that must not wait on a FIFO, run so that the suite survives one that
// does: a helper thread stands by, and when the call has not returned in
// time it becomes the FIFO's other end for a moment (opening it for reading
// and writing, draining what was written) until the call returns. The call's
// result and whether the helper had to step in are handed back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

inline bool make_fifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }

struct FifoCall {
    int result;
    bool stuck; // the call waited on the FIFO until the helper opened it
};

inline FifoCall call_beside_fifo(const std::string &fifo, const std::function<int()> &call, int patience_ms = 2000)
{
    // A writer whose reader goes away must see an error, not a signal.
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool stuck = false;
    std::thread helper([&] {
        std::unique_lock<std::mutex> lk(m);
        while (!cv.wait_for(lk, std::chrono::milliseconds(patience_ms), [&] { return done; })) {
            stuck = true;
            lk.unlock();
            int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            char sink[4096];
            for (int i = 0; i < 20 && fd >= 0; i++) {
                while (read(fd, sink, sizeof sink) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fd >= 0)
                close(fd);
            lk.lock();
        }
    });
    int result = call();
    {
        std::lock_guard<std::mutex> lk(m);
        done = true;
    }
    cv.notify_all();
    helper.join();
    std::signal(SIGPIPE, old_pipe);
    return FifoCall{result, stuck};
}

} // namespace test_support
