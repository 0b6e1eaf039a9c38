// The application's log callbacks as log sinks: PLXM_SetLogCallback (every
// line) and PLXM_ScannerSetLogCallback (the lines of one scanner).
#pragma once

#include "plxm.h"

struct LogSink;

// Replaces the callback of every line (null: none).
void log_callback_set(LogCallback callback, void *user, int flags);
// Replaces the callback of a handle's lines in its sink (null: none); *record
// holds what the sink was given, replaced and freed here.
void log_callback_set_scanner(LogSink *sink, void **record, PlxmScanner *handle, ScannerLogCallback callback,
                              void *user, int flags);
// Frees what a handle's sink held (the sink is already gone).
void log_callback_free(void *record);
