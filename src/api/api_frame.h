// What every export shares: the ApiLock, the entry and exit lines, and the
// names of the result codes.
#pragma once

#include "support/locks.h"

extern SpinLock ApiLock;

// The name text of a result code ("SUCCESS", "ILLEGAL_REPLY", ...), or
// "UNKNOWN".
const char *ResultCodeName(int code);

// The exit line of a locked export: the success form " }}} 1(SUCCESS)" at
// level 3, any other result at level 1 with the export's name.
void api_exit_line(const char *name, int result);

// Runs body inside the common frame: ApiLock, the entry line "<name> {{{",
// the body, the exit line, release. lock_fail is returned when the lock
// cannot be taken.
template <class Body>
int api_frame(const char *name, int lock_fail, Body body);

// Takes ApiLock; on failure logs the lock-error line and returns false.
bool api_enter(const char *name);
void api_leave();

template <class Body>
int api_frame(const char *name, int lock_fail, Body body)
{
    if (!api_enter(name))
        return lock_fail;
    int result = body();
    api_exit_line(name, result);
    api_leave();
    return result;
}
