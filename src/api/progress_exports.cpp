// The application's view of a running download.
#include "api/api_frame.h"
#include "plxm.h"
#include "protocol/bulk.h"

extern "C" {

PLXM_API ResultCode PLXM_SetProgressCallback(ProgressCallback callback, void *user)
{
    // Under ApiLock: a download, which holds it, never sees the pair change.
    return api_frame("PLXM_SetProgressCallback", 0, [&] {
        bulk_set_progress(callback, user);
        return PLXM_SUCCESS;
    });
}

} // extern "C"
