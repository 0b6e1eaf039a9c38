// Placeholder until this part is written.
#include "plxm.h"

extern "C" {

PLXM_API int PLXM_GetDevice(void) { return 0; }
PLXM_API ResultCode PLXM_SetupRead(const unsigned char *, int, unsigned char *, unsigned int, int *) { return 0; }
PLXM_API ResultCode PLXM_SetupWrite(const unsigned char *, int, unsigned char *, unsigned int, int *) { return 0; }
PLXM_API ResultCode PLXM_StatusRead(const unsigned char *, int, unsigned char *, unsigned int, int *) { return 0; }
PLXM_API ResultCode PLXM_ControlCmd(const unsigned char *, int, unsigned char *, unsigned int, int *) { return 0; }
PLXM_API ResultCode PLXM_Led(int) { return 0; }
PLXM_API ResultCode PLXM_LocationLed(int) { return 0; }
PLXM_API ResultCode PLXM_ScanMode(int) { return 0; }
PLXM_API int PLXM_StartScan(void) { return 0; }
PLXM_API int PLXM_StopScan(void) { return 0; }
PLXM_API int PLXM_ReadDecode(int, unsigned char *, unsigned int, unsigned int *) { return 0; }
PLXM_API ResultCode PLXM_WriteDeviceInfo(int, int, const unsigned char *, unsigned int) { return 0; }
PLXM_API ResultCode PLXM_ReadUserStore(unsigned int, unsigned char *, int, int *) { return 0; }
PLXM_API ResultCode PLXM_WriteUserStore(unsigned int, const unsigned char *, int) { return 0; }

} // extern "C"
