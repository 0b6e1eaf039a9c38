// The frame every locked export runs in, and the result code names.
#include "api/api_frame.h"

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "plxm.h"

// Puts locked exports one behind another and brackets each call with log lines. A caller that gets
// true from api_enter must reach api_leave on every path, because nothing else here releases
// ApiLock. The exit line is written in between, while the lock is still held, so that calls do not
// mix their lines.
SpinLock ApiLock;

const char *ResultCodeName(int code)
{
    switch (code) {
    case PLXM_SUCCESS: return "SUCCESS";
    case PLXM_FAIL: return "FAIL";
    case PLXM_WRITE_ERROR: return "WRITE_ERROR";
    case PLXM_READ_TIMEOUT: return "READ_TIMEOUT";
    case PLXM_READ_ERROR: return "READ_ERROR";
    case PLXM_INIT_FAIL: return "INIT_FAIL";
    case PLXM_DEVICE_NOT_FOUND: return "DEVICE_NOT_FOUND";
    case PLXM_DEVICE_BUSY: return "DEVICE_BUSY";
    case PLXM_ILLEGAL_REPLY: return "ILLEGAL_REPLY";
    case PLXM_DEVICE_IO_FAILED: return "DEVICE_IO_FAILED";
    case PLXM_OUT_OF_SIZE: return "OUT_OF_SIZE";
    case PLXM_PARAM_POINT_NULL: return "PARAM_POINT_NULL";
    case PLXM_PARAM_INVALID: return "PARAM_INVALID";
    case PLXM_IMAGE_SIZE_WRONG: return "IMAGE_SIZE_WRONG";
    case PLXM_FILE_NOT_FOUND: return "FILE_NOT_FOUND";
    case PLXM_CRC_ERROR: return "CRC_ERROR";
    case PLXM_BSP_ILLEGAL: return "BSP_ILLEGAL";
    case PLXM_OPEN_PER_DENIED: return "OPEN_PER_DENIED";
    default: return "UNKNOWN";
    }
}

bool api_enter(const char *name)
{
    if (spin_lock(&ApiLock) != 0) {
        // Copied first, because strerror and the logging may themselves change errno.
        int err = errno;
        LogPrint(2, "API %s lock error %s(%d)\n", name, strerror(err), err);
        return false;
    }
    LogPrint(3, "%s {{{\n", name);
    return true;
}

void api_exit_line(const char *name, int result)
{
    // Only PLXM_SUCCESS gets the quiet level 3 form; a plain 0 from a yes-or-no export is logged
    // at level 1.
    if (result == PLXM_SUCCESS)
        LogPrint(3, " %s %d(%s)\n", " }}}", result, ResultCodeName(result));
    else
        LogPrint(1, " %s %d(%s)\n", name, result, ResultCodeName(result));
}

void api_leave() { spin_unlock(&ApiLock); }
