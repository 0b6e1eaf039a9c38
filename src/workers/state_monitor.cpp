// Placeholder until this part is written.
#include "workers/state_monitor.h"

int state_monitor_thread(void *) { return 0; }
