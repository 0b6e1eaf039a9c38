// The table of which transport holds which port, as the owner of the links
// keeps it, for suites that open several transports against each other.
#pragma once

#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace test_support {

class ClaimTable {
public:
    // The claims of a transport that shares this table.
    PortClaims claims()
    {
        PortClaims c;
        c.claim = claim;
        c.release = release;
        c.held = held;
        c.arg = this;
        return c;
    }
    // The keys ("com5", "hid:<path>") the holder holds, in key order.
    std::vector<std::string> keys_of(const void *holder)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        for (const auto &kv : held_)
            if (kv.second == holder)
                out.push_back(kv.first);
        return out;
    }

private:
    static bool claim(void *arg, const void *holder, const char *key)
    {
        ClaimTable *c = static_cast<ClaimTable *>(arg);
        std::lock_guard<std::mutex> g(c->mu_);
        auto it = c->held_.find(key);
        if (it != c->held_.end())
            return it->second == holder;
        c->held_[key] = holder;
        return true;
    }
    static void release(void *arg, const void *holder)
    {
        ClaimTable *c = static_cast<ClaimTable *>(arg);
        std::lock_guard<std::mutex> g(c->mu_);
        for (auto it = c->held_.begin(); it != c->held_.end();)
            it = it->second == holder ? c->held_.erase(it) : std::next(it);
    }
    static bool held(void *arg, const void *holder, const char *key)
    {
        ClaimTable *c = static_cast<ClaimTable *>(arg);
        std::lock_guard<std::mutex> g(c->mu_);
        auto it = c->held_.find(key);
        return it != c->held_.end() && it->second != holder;
    }

    std::mutex mu_;
    std::map<std::string, const void *> held_;
};

} // namespace test_support
