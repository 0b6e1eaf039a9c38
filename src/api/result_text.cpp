// The names of the result codes, for applications.
#include "api/api_frame.h"
#include "plxm.h"

extern "C" {

PLXM_API const char *PLXM_ResultText(int code) { return ResultCodeName(code); }

} // extern "C"
