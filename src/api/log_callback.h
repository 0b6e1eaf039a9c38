// The application's log callbacks as log sinks: PLXM_SetLogCallback (every
// line) and PLXM_ScannerSetLogCallback (the lines of one scanner).
#pragma once

#include "plxm.h"

struct Link;

// Replaces the callback of every line (null: none).
void log_callback_set(LogCallback callback, void *user, int flags);
// Replaces the callback of the link's lines (null: none).
void log_callback_set_link(Link *link, ScannerLogCallback callback, void *user, int flags);
// Frees what a link's sink held (the sink is already gone).
void log_callback_free(void *record);
