// The exports that need no scanner.
#include <cstdio>

#include "api/api_frame.h"
#include "api/app_path.h"
#include "log/log.h"
#include "plxm.h"
#include "workers/decode_reader.h"

extern "C" {

PLXM_API int PLXM_GetApiVersion(char *text)
{
    if (!text)
        return 0;
    snprintf(text, 9, "%d.%d.%d.%d", PLXM_VERSION_MAJOR, PLXM_VERSION_MINOR, PLXM_VERSION_PATCH, PLXM_VERSION_BUILD);
    return 1;
}

PLXM_API int PLXM_OutDataMode(int mode)
{
    g_output_mode.store(mode >= 1 && mode <= 5 ? mode : 0);
    return 1;
}

PLXM_API ResultCode PLXM_InitLog(const char *directory, int flags)
{
    return api_frame("PLXM_InitLog", 0, [&] { return LogOpen(AppPath(directory).get(), flags, nullptr); });
}

PLXM_API ResultCode PLXM_CloseLog(void)
{
    if (!api_enter("PLXM_CloseLog"))
        return 1;
    LogClose();
    api_exit_line("PLXM_CloseLog", PLXM_SUCCESS);
    api_leave();
    return 1;
}

// PLXM_InitScan is this same function under a second name: the Windows
// module definition file exports it so, and the Linux link defines the symbol
// (--defsym), so that no compiler-specific alias is needed here.
PLXM_API ResultCode PLXM_Open3(int, int, int, int) { return 0; }

PLXM_API void PLXM_UninitScan(void) {}

} // extern "C"
