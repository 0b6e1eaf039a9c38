// The state of the open link, kept by the API layer: the port it was opened
// on, where decoded data goes, and the two worker threads. BSPInit fills it
// and hands each worker the parts it uses; BSPRelease empties it. The
// ExchangeMutex that serialises the use of the transport belongs to the
// protocol layer (protocol/exchange_lock.h).
#pragma once

#include "support/worker.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"

struct BspLink {
    LinkPort port;       // the port asked for and opened, the baud rate, the name
    DecodeTarget target; // the application's callback and its argument
    Worker reader;       // s_read_decode_thread
    Worker monitor;      // state_monitor_thread
};

extern BspLink g_link;
