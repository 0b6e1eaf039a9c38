// The application's log callbacks. Each set makes a small record of the
// callback and its argument that the sink hands to the log; the record the
// set replaces goes once no call of it runs (log_sink_set waits for that).
#include "api/log_callback.h"

#include <new>

#include "api/link.h"
#include "log/log.h"
#include "support/app_call.h"

namespace {

struct GlobalRecord {
    LogCallback callback;
    void *user;
};

struct LinkRecord {
    ScannerLogCallback callback;
    PlxmScanner *handle;
    void *user;
};

void global_sink(void *arg, int level, const char *line, int length)
{
    GlobalRecord *r = static_cast<GlobalRecord *>(arg);
    app_call(r->callback, level, line, length, r->user);
}

void link_sink(void *arg, int level, const char *line, int length)
{
    LinkRecord *r = static_cast<LinkRecord *>(arg);
    app_call(r->callback, r->handle, level, line, length, r->user);
}

// The record of the process-wide callback (replaced under the log's own
// rules: one set at a time is the application's business).
std::atomic<GlobalRecord *> g_record{nullptr};

} // namespace

void log_callback_set(LogCallback callback, void *user, int flags)
{
    GlobalRecord *record = callback ? new (std::nothrow) GlobalRecord{callback, user} : nullptr;
    if (record)
        log_sink_set(log_global_sink(), global_sink, record, flags);
    else
        log_sink_set(log_global_sink(), nullptr, nullptr, 0);
    delete g_record.exchange(record);
}

void log_callback_set_link(Link *link, ScannerLogCallback callback, void *user, int flags)
{
    LinkRecord *record = callback ? new (std::nothrow) LinkRecord{callback, link->handle, user} : nullptr;
    if (record)
        log_sink_set(&link->tag.sink, link_sink, record, flags);
    else
        log_sink_set(&link->tag.sink, nullptr, nullptr, 0);
    log_callback_free(link->log_callback);
    link->log_callback = record;
}

void log_callback_free(void *record) { delete static_cast<LinkRecord *>(record); }
