// What every export shares: the frame of a call on a link (its ApiLock, the
// entry and exit lines), and the names of the result codes.
#pragma once

#include "api/result_codes.h"
#include "support/link_tag.h"
#include "support/status.h"

struct Link;

// The exit line of a locked export: the success form " }}} 1(SUCCESS)" at
// level 3, any other result at level 1 with the export's name.
void api_exit_line(const char *name, int result);

// True when the calling thread is inside a call on the link or runs one of
// the link's own threads: a callback of the link that calls back in.
bool api_inside_link(const Link *link);

// True when a close called here must not wait for a link's threads: the
// caller is one of the library's threads (a callback of that link, or of
// another scanner, whose threads that link's callbacks might be waiting on)
// or inside a call on a link (api_inside_link is one such case). The close
// is then done on a thread of its own.
bool api_defer_close();

// One call on a link: enters the link's tag (its log mark) and takes its
// ApiLock, writing the entry line "<name> {{{". A call is refused, without
// waiting, when it comes from inside a call on the same link (a download's
// progress callback: the lock is that call's), and when the link is being
// closed and the call comes from one of its own threads (the close waits
// for that thread); a call on a handle's link that was closed meanwhile is
// refused once it has the lock. The lock is released and the tag left when
// the call ends.
class ApiCall {
public:
    ApiCall(Link *link, const char *name);
    ~ApiCall();
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

    // True when the call has the link.
    bool ok() const { return refusal_ == Status::kOk; }
    // Why it was refused: kBusy inside a call on the link, kInvalid the link
    // is closing or closed.
    Status refusal() const { return refusal_; }

private:
    Link *link_;
    LinkTagScope scope_;
    Status refusal_ = Status::kOk;
    bool locked_ = false;
};

// Runs body inside the frame of a call on link: the entry line, the body,
// the exit line. refused is returned when the call is refused.
template <class Body>
Status api_frame(Link *link, const char *name, Status refused, Body body)
{
    ApiCall call(link, name);
    if (!call.ok())
        return refused;
    Status result = body();
    api_exit_line(name, status_code(result));
    return result;
}
