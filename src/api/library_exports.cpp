// The exports that need no scanner, and the settings of a handle that need
// no traffic.
#include <cstdio>

#include "api/app_path.h"
#include "api/exports.h"
#include "api/log_callback.h"
#include "config/config_record.h"
#include "log/log.h"

extern "C" {

PLXM_API int PLXM_CALL PLXM_GetApiVersion(char *text)
{
    if (!text)
        return 0;
    snprintf(text, 9, "%d.%d.%d.%d", PLXM_VERSION_MAJOR, PLXM_VERSION_MINOR, PLXM_VERSION_PATCH, PLXM_VERSION_BUILD);
    return 1;
}

PLXM_API int PLXM_CALL PLXM_OutDataMode(int mode)
{
    default_link()->delivery.output_mode.store(mode >= 1 && mode <= 5 ? mode : 0);
    return 1;
}

PLXM_API ResultCode PLXM_CALL PLXM_InitLog(const char *directory, int flags)
{
    // The file naming options are those the last open or close left.
    return legacy_call("PLXM_InitLog", 0, [&](Link *) {
        return LogOpen(AppPath(directory).get(), flags, nullptr, config_log_naming(config_current()));
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_CloseLog(void)
{
    ApiCall call(default_link(), "PLXM_CloseLog");
    if (!call.ok())
        return 1;
    LogClose();
    api_exit_line("PLXM_CloseLog", PLXM_SUCCESS);
    return 1;
}

PLXM_API ResultCode PLXM_CALL PLXM_SetLogCallback(LogCallback callback, void *user, int flags)
{
    if (flags != 0 && flags != PLXM_LOG_CALLBACK_ONLY)
        return PLXM_PARAM_INVALID;
    log_callback_set(callback, user, flags);
    return PLXM_SUCCESS;
}

// PLXM_InitScan is this same function under a second name: the Windows
// module definition file exports it so, and the Linux link defines the symbol
// (--defsym), so that no compiler-specific alias is needed here.
PLXM_API ResultCode PLXM_CALL PLXM_Open3(int, int, int, int) { return 0; }

PLXM_API void PLXM_CALL PLXM_UninitScan(void) {}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerOutDataMode(PlxmScanner *scanner, int mode)
{
    return scanner_call(scanner, "PLXM_ScannerOutDataMode", [&](Link *link) {
        link->delivery.output_mode.store(mode >= 1 && mode <= 5 ? mode : 0);
        return Status::kOk;
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetLogCallback(PlxmScanner *scanner, ScannerLogCallback callback, void *user,
                                                         int flags)
{
    if (flags != 0 && flags != PLXM_LOG_CALLBACK_ONLY)
        return PLXM_PARAM_INVALID;
    return scanner_call(scanner, "PLXM_ScannerSetLogCallback", [&](Link *link) {
        log_callback_set_scanner(&link->tag.sink, &link->log_callback, link->handle, callback, user, flags);
        return Status::kOk;
    });
}

} // extern "C"
