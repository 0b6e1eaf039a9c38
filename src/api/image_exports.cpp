// Placeholder until this part is written.
#include "plxm.h"

extern "C" {

PLXM_API int PLXM_GetLastImageSize(void) { return -1; }
PLXM_API ResultCode PLXM_GetLastImage(unsigned char *, int *, int *, int *) { return 0; }
PLXM_API ResultCode PLXM_GetLastPic(int, const char *) { return 0; }

} // extern "C"
