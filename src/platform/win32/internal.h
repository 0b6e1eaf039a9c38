// What the files of the Win32 backend share among themselves.
#pragma once

#include <windows.h>

#include "platform/platform.h"

// ---- Per-thread state --------------------------------------------------------
//
// What the backend keeps for each thread, in the system's own thread-local
// storage (TlsAlloc) instead of the compiler's emulated thread_local, which
// goes through the threads library of the runtime and leaves a record, a
// thread handle and an event behind on every application thread at each
// unload of the DLL. A thread's state is made on its first use, kept on one
// list with every other, and freed when the thread ends (a thread of the
// library as its last act, an application thread through the DLL's thread
// detach) or, for every thread still alive, when the DLL is unloaded.
struct Win32ThreadState {
    int open_error;                // plat_serial_open_error
    PlatSerialOpenFailure failure; // plat_serial_open_failure
    void *ports;                   // the port walk's device set (HDEVINFO), or INVALID_HANDLE_VALUE
    Win32ThreadState *prev, *next; // the list of every state
};

// The calling thread's state; made (zeroed, no device set) when it has none
// and make is true. Null when it has none and make is false, or when no
// memory is left.
Win32ThreadState *win32_thread_state(bool make);

// Frees the calling thread's state (its device set destroyed); nothing when
// it has none. Called by every thread of the library as it ends.
void win32_thread_end();

// Frees what the port walk keeps in a state (its device set); defined by the
// port listing.
void win32_ports_release(Win32ThreadState *state);
