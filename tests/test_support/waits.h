// Time in the suites: how long something took, and waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Milliseconds since t0 on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Looks at pred every millisecond until it holds or timeout_ms have passed;
// returns what it says last.
inline bool wait_for(const std::function<bool()> &pred, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

} // namespace test_support
