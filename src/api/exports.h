// The two forms of every export: the legacy one on the default link, and the
// handle API's on the link a handle names. Each runs the same operation on
// its link inside the call frame (api_frame.h).
#pragma once

#include "api/api_frame.h"
#include "api/link.h"
#include "api/link_table.h"
#include "plxm.h"

// A legacy export: the body on the default link, its result code. A refused
// call gives refused (the export's lock-failure value).
template <class Body>
int legacy_call(const char *name, int refused, Body body)
{
    Link *link = default_link();
    ApiCall call(link, name);
    if (!call.ok())
        return refused;
    int code = status_code(body(link));
    api_exit_line(name, code);
    return code;
}

// An export of the handle API: the body on the handle's link, its result
// code; a null handle gives PLXM_PARAM_POINT_NULL, one that names no open
// scanner PLXM_PARAM_INVALID, a call from inside a call on the same scanner
// PLXM_DEVICE_BUSY.
template <class Body>
int scanner_call(PlxmScanner *scanner, const char *name, Body body)
{
    Status why = Status::kOk;
    Link *link = link_table_enter(scanner, &why);
    if (link == nullptr)
        return status_code(why);
    int code;
    {
        ApiCall call(link, name);
        if (!call.ok()) {
            code = status_code(call.refusal());
        } else {
            code = status_code(body(link));
            api_exit_line(name, code);
        }
    }
    link_table_leave(link);
    return code;
}
