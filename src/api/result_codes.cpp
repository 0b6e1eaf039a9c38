// The names of the result codes: the exit lines of the log, and
// PLXM_ResultText for applications.
#include "api/result_codes.h"

#include "plxm.h"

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

extern "C" {

PLXM_API const char *PLXM_CALL PLXM_ResultText(int code) { return ResultCodeName(code); }

} // extern "C"
