// What the threads of one link carry with them: every thread the library
// starts for a link (its decode reader, state monitor and the link's reader)
// enters the link's tag, and every export enters it for the time of the call.
// The log takes the link's mark and filter from it, and a call can tell that
// it runs on one of the link's own threads (a callback calling back in).
#pragma once

#include <atomic>
#include <cstdint>

// Where log lines go besides the log's own outputs: a function of the API
// layer (which hands the line to the application) and its argument. The log
// calls it outside its lock, and counts the calls in progress, so that a
// sink being replaced is waited for until no call of the old one runs.
struct LogSink {
    std::atomic<void (*)(void *arg, int level, const char *line, int length)> fn{nullptr};
    std::atomic<void *> arg{nullptr};
    std::atomic<int32_t> only{0};  // 1: the lines go to the sink alone
    std::atomic<int32_t> users{0}; // calls of the sink in progress
};

struct alignas(8) LinkTag {
    // The mark the link's log lines carry ("com5"); read and written under
    // the log's lock (log_set_mark), and only while marked is 1.
    char mark[24] = {0};
    std::atomic<int32_t> marked{0};
    // While 0 or more, the filter level for the link's lines in place of the
    // log's own (the reconnect's quiet attempts).
    std::atomic<int32_t> log_level{-1};
    // Where the link's log lines go besides the log.
    LogSink sink;
    // The start of a marked line not yet ended (log lock held): a marked
    // line is written whole, so that the lines of two links do not run into
    // each other.
    mutable char pending[512] = {0};
    mutable int32_t pending_length = 0;
    mutable uint64_t pending_thread = 0; // the thread whose line it begins
};

// The calling thread's tag (null: none) from now on. A thread of a link
// enters the tag as its first step.
void link_tag_enter(const LinkTag *tag);
const LinkTag *link_tag_current();
// True when the calling thread is one of the threads of the link with this
// tag (not an application thread inside an export).
bool link_tag_own_thread(const LinkTag *tag);
// Marks the calling thread as one of the library's own (done by the worker
// threads right after link_tag_enter).
void link_tag_own(bool own);
// True on the library's own threads, whatever link they are in now.
bool link_tag_library_thread();

// The calling thread is inside an export (of the link whose tag it entered)
// from now on, or no longer.
void link_tag_set_in_export(bool inside);
bool link_tag_in_export();

// The calling thread runs a log sink (inside is true) or no longer does:
// lines it logs meanwhile go to the log's outputs only, never back to a sink.
void log_sink_enter(bool inside);
bool log_in_sink();

// Enters a tag for the time of an export and puts what was before back at
// its end.
class LinkTagScope {
public:
    explicit LinkTagScope(const LinkTag *tag)
        : saved_(link_tag_current()), in_export_(link_tag_in_export()), own_(link_tag_library_thread())
    {
        link_tag_enter(tag);
        link_tag_set_in_export(true);
        // A thread of one link calling on another is no thread of that one.
        if (own_ && tag != saved_)
            link_tag_own(false);
    }
    ~LinkTagScope()
    {
        link_tag_enter(saved_);
        link_tag_set_in_export(in_export_);
        link_tag_own(own_);
    }
    // True when the thread was inside a call on the link of tag before the
    // scope began.
    bool was_inside(const LinkTag *tag) const { return saved_ == tag && in_export_; }
    LinkTagScope(const LinkTagScope &) = delete;
    LinkTagScope &operator=(const LinkTagScope &) = delete;

private:
    const LinkTag *saved_;
    bool in_export_;
    bool own_;
};
