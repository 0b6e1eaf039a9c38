// Placeholder until this part is written.
#include "plxm.h"

extern "C" {

PLXM_API ResultCode PLXM_DownloadImage(const char *) { return 0; }
PLXM_API ResultCode PLXM_UpdateBarcode(const char *) { return 0; }

} // extern "C"
