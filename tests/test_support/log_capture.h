// The library's log written into a file of a scratch directory, for the
// white-box suites that look at the lines a step wrote.
#pragma once

#include <string>

#include "config/config_record.h"
#include "log/log.h"
#include "test_support/scratch.h"

namespace test_support {

class LogCapture {
public:
    // File output only, at the given filter level.
    explicit LogCapture(int level = 4) { LogOpen(dir_.path().c_str(), 0x20 | level, nullptr); }
    ~LogCapture()
    {
        LogOpen(nullptr, 0, nullptr);
        LogClose();
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return logtest::read_file(log_state_view().file_path); }
    // True when the log holds a line (time stamp and tag cut off) with this message.
    bool has(const std::string &message) const { return contains("] " + message); }
    // True when the log holds the text anywhere.
    bool contains(const std::string &part) const { return text().find(part) != std::string::npos; }
    // Where the log ends now, and whether such a line came after that point.
    size_t mark() const { return text().size(); }
    bool has_since(size_t at, const std::string &message) const
    {
        std::string t = text();
        return at <= t.size() && t.find("] " + message, at) != std::string::npos;
    }
    // The log works at all (it is another part's and may not be built yet).
    bool live() const
    {
        LogTrace("log probe\n");
        return has("log probe\n");
    }

private:
    logtest::ScratchDir dir_;
};

} // namespace test_support
