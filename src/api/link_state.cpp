// The open link's record.
#include "api/link_state.h"

BspLink g_link;
