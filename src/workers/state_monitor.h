// Watches the link, reports a loss, and reconnects.
#pragma once

// Thread routine started by BSPInit.
int state_monitor_thread(void *unused);
