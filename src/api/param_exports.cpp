// Placeholder until this part is written.
#include "plxm.h"

extern "C" {

PLXM_API ResultCode PLXM_GetNumParam(int, int *) { return 0; }
PLXM_API ResultCode PLXM_SetNumParam(int, int) { return 0; }
PLXM_API ResultCode PLXM_GetStrParam(int, char *, int *) { return 0; }
PLXM_API ResultCode PLXM_SetStrParam(int, const unsigned char *, int) { return 0; }

} // extern "C"
