// What the library handed to a decode callback, piece by piece, for the
// public suites: the callback to give to an open, and ways to look at and
// wait for what came.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "test_support/waits.h"

namespace test_support {

struct Received {
    std::mutex mu;
    std::vector<std::string> pieces;

    // The DecodeCallback: user is the Received.
    static int callback(const char *data, int length, void *user)
    {
        auto *self = static_cast<Received *>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->pieces.emplace_back(data, static_cast<size_t>(length));
        return 0;
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mu);
        return pieces;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mu);
        return pieces.size();
    }
    // How many pieces were exactly what.
    size_t count(const std::string &what)
    {
        size_t n = 0;
        for (auto &p : snapshot())
            n += p == what;
        return n;
    }
    std::string joined()
    {
        std::string all;
        for (auto &p : snapshot())
            all += p;
        return all;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu);
        pieces.clear();
    }
    // Waits up to ms for n pieces in all, or for a piece that is exactly what.
    bool wait_for(size_t n, int ms)
    {
        return test_support::wait_for([&] { return size() >= n; }, ms);
    }
    bool wait_for(const std::string &what, int ms)
    {
        return test_support::wait_for([&] { return count(what) > 0; }, ms);
    }
};

} // namespace test_support
