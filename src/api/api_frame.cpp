// The frame every call on a link runs in, and the result code names.
#include "api/api_frame.h"

#include "api/link.h"
#include "log/log.h"
#include "plxm.h"

void api_exit_line(const char *name, int result)
{
    // Only PLXM_SUCCESS gets the quiet level 3 form; a plain 0 from a yes-or-no export is logged
    // at level 1.
    if (result == PLXM_SUCCESS)
        LogPrint(3, " %s %d(%s)\n", " }}}", result, ResultCodeName(result));
    else
        LogPrint(1, " %s %d(%s)\n", name, result, ResultCodeName(result));
}

bool api_inside_link(const Link *link)
{
    return link_tag_current() == &link->tag && (link_tag_own_thread(&link->tag) || link_tag_in_export());
}

bool api_defer_close() { return link_tag_library_thread() || link_tag_in_export(); }

ApiCall::ApiCall(Link *link, const char *name) : link_(link), scope_(&link->tag)
{
    // The scope above marks this thread as inside a call on the link: what
    // it was before decides.
    const bool nested = scope_.was_inside(&link->tag);
    if (nested) {
        LogPrint(2, "API %s refused: called inside a call on the same scanner\n", name);
        refusal_ = Status::kBusy;
        return;
    }
    if (link_tag_own_thread(&link->tag)) {
        // A callback of the link: it must not wait for a close, which waits
        // for this thread.
        if (spin_lock_unless(&link->api_lock, &link->closing) != Status::kOk) {
            LogPrint(2, "API %s refused: the scanner is being closed\n", name);
            refusal_ = Status::kInvalid;
            return;
        }
    } else {
        spin_lock(&link->api_lock);
    }
    locked_ = true;
    if (link->closed.load() != 0) {
        refusal_ = Status::kInvalid;
        return;
    }
    LogPrint(3, "%s {{{\n", name);
}

ApiCall::~ApiCall()
{
    if (locked_)
        spin_unlock(&link_->api_lock);
}
