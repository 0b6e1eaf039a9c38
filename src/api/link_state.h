// The state of the open link, shared by the exports, the worker threads and
// the receive path.
#pragma once

#include <atomic>
#include <cstdint>

#include "plxm.h"
#include "support/locks.h"

struct PlatThread;

// Worker thread states.
enum WorkerState { kWorkerNotStarted = 0, kWorkerRunning = 1, kWorkerStopAsked = 2, kWorkerEnded = 3 };

constexpr int kNoLinkPort = -1000;

struct BspLink {
    std::atomic<int16_t> port{kNoLinkPort};
    // The port number the open asked for (a negative one is a search).
    std::atomic<int16_t> requested_port{kNoLinkPort};
    std::atomic<int32_t> baud{kNoLinkPort};
    char port_name[128] = {0};
    std::atomic<DecodeCallback> callback{nullptr};
    std::atomic<void *> user{nullptr};
    MutexRef exchange_mutex; // the ExchangeMutex
    std::atomic<uint8_t> mutex_created{0};
    PlatThread *reader_thread = nullptr;
    std::atomic<int32_t> reader_state{kWorkerNotStarted};
    PlatThread *monitor_thread = nullptr;
    std::atomic<int32_t> monitor_state{kWorkerNotStarted};
};

extern BspLink g_link;

// 1 while a bulk transfer holds the ExchangeMutex.
extern std::atomic<int32_t> bulk_active;
// 1: control commands are sent without reading a reply.
extern std::atomic<int32_t> no_reply_control;

// Take the ExchangeMutex (when it exists) following its rule: these wait
// without limit. 0 taken (or no mutex), otherwise the lock's error.
int exchange_lock();
int exchange_unlock();

// Receive-path queries. bsp_try_lock: 1 taken or no mutex, 0 held elsewhere.
int bsp_try_lock();
// Releases what bsp_try_lock took; 0 when there is no mutex.
int bsp_unlock();
int bsp_bulk_active();
void set_no_reply_control(int value);
