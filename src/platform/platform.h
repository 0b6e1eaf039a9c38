// The operating-system layer. Everything the library needs from the OS comes
// through the functions below; the rest of the library is portable C++17 and
// includes no OS header. Each function states what it may block on and what
// each of its results means.
//
// One backend per folder: linux/ (POSIX threads and terminals, the futex,
// the port lists from /sys and /proc, key output through X11 XTest or
// uinput) and win32/ (Windows). com_name.* is shared by the backends (the
// one reading of COM port names), and composed.cpp holds what the layer
// builds from its own calls, the same on every system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Clock and sleep ------------------------------------------------------

// Milliseconds of a monotonic clock (elapsed time, never processor time).
// Never blocks; never goes backwards.
int64_t plat_monotonic_ms();

// Microseconds of the same clock: at any moment plat_monotonic_ms() is
// plat_monotonic_us() / 1000 (rounded down). Never blocks; never goes
// backwards.
int64_t plat_monotonic_us();

// Sleeps the calling thread for ms milliseconds (0: returns at once after
// yielding). Resumes after signals, so the whole time always passes.
void plat_sleep_ms(int ms);

// Gives up the rest of the time slice. Never blocks.
void plat_yield();

struct PlatLocalTime {
    int year;  // e.g. 2026
    int month; // 1..12
    int day;   // 1..31
    int hour, minute, second, millisecond;
};

// Local calendar time with milliseconds. Never blocks.
void plat_local_time(PlatLocalTime *out);

// ---- Threads ----------------------------------------------------------------

struct PlatThread;
typedef int (*PlatThreadFn)(void *arg);

// Starts fn(arg) on a new thread with the default stack (its timed waits
// end as close to their time as the system allows). Returns null when
// the thread cannot be created. The thread holds a reference to the shared
// library that holds this code, so that an application that unloads the
// library while one of its threads runs (FreeLibrary or dlclose without
// PLXM_Close) does not unmap the code under it: the library then stays
// loaded, and its threads are left to the end of the process. The reference
// is dropped when the thread ends (Windows) or is joined (POSIX).
PlatThread *plat_thread_start(PlatThreadFn fn, void *arg);

// Waits without limit until the thread has ended, then frees the handle.
// A null handle is ignored. Never called at unload or from a static
// destructor, where the thread might never be able to finish.
void plat_thread_join(PlatThread *thread);

// At the library's unload (from a static destructor): lets go of a thread
// that has done its work (its function has returned). Where its end cannot
// need what the unload holds, waits for that end and frees the handle
// (POSIX: joined, and its reference to the library dropped); otherwise only
// frees the handle (Win32: the loader lock is held, which a thread's end
// needs; the thread itself holds the module loaded until it has ended, and
// may be the thread that unloads it). A null handle is ignored.
void plat_thread_release_at_unload(PlatThread *thread);

// ---- System mutex -----------------------------------------------------------
// Re-entrant for its owner (taken n times, released n times). A mutex whose
// owner thread ended while holding it counts as taken by the next waiter.

struct PlatMutex;

// Creates an unowned mutex. Null when it cannot be had.
PlatMutex *plat_mutex_create();
// Frees the mutex. 0 done, -1 failed (null, or held by a thread).
int plat_mutex_destroy(PlatMutex *m);
// Blocks without limit until the caller owns the mutex. 0 taken, -1 failed.
int plat_mutex_lock(PlatMutex *m);
// Never blocks. 0 taken, 1 held by another thread, -1 failed.
int plat_mutex_trylock(PlatMutex *m);
// 0 released, -1 the caller does not own it.
int plat_mutex_unlock(PlatMutex *m);

// ---- Manual-reset event -----------------------------------------------------

struct PlatEvent;

// Creates an event in the given state. Null when it cannot be had.
PlatEvent *plat_event_create(bool signalled);
void plat_event_destroy(PlatEvent *e);
// Never blocks. Set stays set until reset.
void plat_event_set(PlatEvent *e);
void plat_event_reset(PlatEvent *e);
// Blocks up to ms milliseconds. 1 when the event is set, 0 on time-out.
int plat_event_wait(PlatEvent *e, int ms);

// ---- Waiting on a word -------------------------------------------------------
// A thread sleeps until another one changes a 32-bit atomic word and wakes it:
// what a lock waiter, a close waiting for its users and an owner waiting for
// a worker to end use instead of looking again and again. (Win32: a slim lock
// and condition variable per bucket of words, which WaitOnAddress would give
// from Windows 8 on.)

// Blocks while *word holds value, at most ms milliseconds (ms < 0: without
// limit). Returns at once when the word holds another value on entry; else
// when plat_word_wake is called for the word, at the time-out, or spuriously.
// The caller looks at the word again in every case. A change of the word
// followed by plat_word_wake is never missed: the word is compared and the
// sleep begun as one step with respect to plat_word_wake.
void plat_word_wait(const std::atomic<int32_t> *word, int32_t value, int ms);

// As plat_word_wait, but until the monotonic clock reaches deadline_us (a
// plat_monotonic_us reading) instead of for a number of milliseconds; a
// deadline that has passed returns at once. (Win32: the sleep is rounded up
// to whole milliseconds, at the system timer's resolution.)
void plat_word_wait_until(const std::atomic<int32_t> *word, int32_t value, int64_t deadline_us);

// Wakes every thread blocked in plat_word_wait or plat_word_wait_until on
// this word. Never blocks; a wake with no waiter does nothing.
void plat_word_wake(const std::atomic<int32_t> *word);

// ---- Files --------------------------------------------------------------------
// Every path that these functions take or give is the library's own path
// text: UTF-8 on every system (on POSIX the bytes of the name as they are,
// which are UTF-8 under any UTF-8 locale). The Win32 backend converts it to
// the system's UTF-16 where it enters a system call, so that any name the
// file system holds can be used whatever the ANSI code page, and gives a full
// path of MAX_PATH characters or more the "\\?\" form, which lifts that
// limit. Text of a path that comes from outside enters through
// plat_path_import, once.

// Where the text of a path comes from.
enum PlatPathSource {
    kPathFromCaller = 0, // an argument of an export: the application's narrow text, which on
                         // Windows is in the ANSI code page
    kPathFromFile = 1,   // a value read from plxm.ini: UTF-8 when it is valid UTF-8, else (on
                         // Windows) the ANSI code page, which older editors write
};

// Converts the text of a path from source into the library's path text
// (POSIX: copies it). Writes at most cap-1 bytes and a 0 into out and
// returns the length of the whole converted text, so that a result of cap or
// more means it was cut short; -1 (out "") when text is null or cannot be
// converted. Never blocks.
int plat_path_import(const char *text, PlatPathSource source, char *out, int cap);

// The full path of the shared object that holds the library's code (found
// from an address inside it, not the program's), or of the running program
// when that cannot be had. Writes at most cap-1 characters and a 0; returns
// the length, or 0 when no path can be had.
int plat_module_path(char *buf, int cap);

// 1 when a file or directory of that name exists, else 0. Never blocks on
// anything but the file system.
int plat_path_exists(const char *path);

// Calls fn(name, ctx) for every entry of dir whose name starts with prefix and
// ends with suffix, in the order the system lists them, until fn returns 0.
// Returns the number of names passed, or -1 when dir cannot be listed.
int plat_list_dir(const char *dir, const char *prefix, const char *suffix, int (*fn)(const char *name, void *ctx),
                  void *ctx);

// Opens a regular file as a stream. mode is one of fopen's binary modes,
// "rb", "r+b", "wb", "w+b", "ab", "a+b" ("rb+" and the like spelled either
// way): bytes are read and written as they are, never with line ends
// translated. The "w" and "a" modes create a missing file with read and
// write permission; "w" empties it, but only once it is known to be a
// regular file.
// Never waits on what is at path and never opens anything but a regular
// file: a FIFO, a device, a socket or a directory is refused (and is not
// opened at all when it is already there before the call). With follow_link
// 0, a symlink at path (its last component) is refused too, whatever it
// points to; with 1 it is followed.
// Returns the stream (the caller closes it with fclose), or null when the
// file does not exist (for "r") or cannot be created or opened, is no
// regular file, is a refused link, or the mode is none of the above.
FILE *plat_open_regular(const char *path, const char *mode, int follow_link);

// Appends n bytes at the end of the file, creating it (read and write
// permission) when missing; bytes are written as they are (no line-end
// translation). Never follows a symlink at path and never waits on or writes
// into anything but a regular file: a link, FIFO, device or directory there
// gives -1. Retries interrupted and short writes.
// 0 written, -1 the file cannot be opened or written, or is refused.
int plat_append_file(const char *path, const void *data, size_t n);

// An append-only file kept open between writes (the log file): opened by name
// with the same rules as plat_append_file, written through its handle, and
// asked before each write whether its name still leads to it.
struct PlatAppendFile;

// Opens path for appending, creating it (read and write permission) when
// missing. Never follows a symlink at path and never opens anything but a
// regular file (refused as plat_append_file refuses). Null when it cannot be
// opened or is refused.
PlatAppendFile *plat_append_open(const char *path);

// Whether path still names the open file: 1 when it does, with its size in
// bytes in *size; 0 when the name is gone, names another file (moved or
// replaced), a link, or anything but a regular file: the caller closes this
// handle and opens the name again. One look at the name, no open. (Win32:
// the name's attributes, size and creation time against the handle's, and
// the handle's file must still have a name.)
int plat_append_same(PlatAppendFile *f, const char *path, int64_t *size);

// Appends n bytes at the end of the file, as they are. Retries interrupted
// and short writes. 0 written, -1 failed.
int plat_append_write(PlatAppendFile *f, const void *data, size_t n);

// Closes the handle (null: nothing).
void plat_append_close(PlatAppendFile *f);

// The line end of the system's text files: "\r\n" on Windows, "\n" on
// POSIX. The log writes it at the end of each line of its files (which are
// opened in binary mode, so that their sizes are the bytes written). A
// constant string; never null, never blocks.
const char *plat_line_end();

// Deletes a file. A symlink is removed itself; what it points to is never
// touched. 0 done, -1 failed.
int plat_remove_file(const char *path);

// Reads an environment variable; null when it is not set, and also when the
// process runs with rights it was not started with (set-user-ID or
// set-group-ID), whose environment belongs to someone else. The value is
// UTF-8 text (Win32: read wide and converted; the text stays valid until the
// variable is read again).
const char *plat_getenv(const char *name);

// ---- Serial devices -----------------------------------------------------------
// A serial handle is an int: -1 is no handle.

// Opens a serial device for exclusive use: raw, at baud with data_bits, no
// parity (parity_code 0), one stop bit (stop_code 0), no flow control, DTR and
// RTS off, input and output queues emptied. Never blocks on carrier.
// name is a COM device name, "\\.\COM<n>" (what plat_com_path gives for COM
// <n> is opened), or a device path. Returns the handle, or -1 (no such
// device, not a serial device, already in use, settings not supported;
// plat_serial_open_error tells which).
int plat_serial_open(const char *name, uint32_t baud, int data_bits, int stop_code, int parity_code);

// Bytes waiting in the driver's input queue (0 none). -1 when the device is
// gone (hang-up, I/O error, node removed). Never blocks.
int plat_serial_queued(int h);

// Reads up to count bytes, blocking until they come. Ends when count bytes
// are in, when more than interval_ms pass after a byte without the next one
// (0: as soon as the line has no more after the first byte), after total_ms
// in all, or when plat_serial_cancel is called for h. Returns the bytes read
// (0: nothing came, or cancelled before anything came), -1 when the device
// failed or hung up (end of file). (Win32: one overlapped ReadFile under
// COMMTIMEOUTS ReadIntervalTimeout interval_ms, at least 1 (the shortest
// interval its drivers, and Wine, keep), and ReadTotalTimeoutConstant
// total_ms; a cancel ends the pending read.)
int plat_serial_read(int h, void *buf, int count, int total_ms, int interval_ms);

// Ends at once every plat_serial_read, plat_serial_wait_writable and
// plat_serial_write that waits on h in another thread, and makes every later
// one on h return at once (a read with the bytes it has, 0 when none; a
// writable wait with -1, as a failed wait; a write that has not written
// everything with 0, as a time-out). For a close: the handle stays valid, and must still be closed with
// plat_serial_close, which the caller does only once those calls have
// returned. Never blocks. (Win32: CancelIoEx on the handle, and a flag that
// makes later calls give up.)
void plat_serial_cancel(int h);

// Writes count bytes, waiting up to timeout_ms for the driver to take them.
// Returns count, 0 when the time ran out (or plat_serial_cancel came) before
// all went, -1 on an error.
int plat_serial_write(int h, const void *buf, int count, int timeout_ms);

// Empties the driver's input and output queues.
void plat_serial_purge(int h);

// 1 while the device behind the handle is still there (no hang-up, no error,
// its node exists), else 0. Never blocks.
int plat_serial_alive(int h);

// Closes the handle. 0 done, -1 failed.
int plat_serial_close(int h);

// Why the calling thread's last failed plat_serial_open failed: 1 the device
// could not be opened (missing, not a terminal, in use), 2 it opened but its
// line settings could not be applied (baud rate, data bits, parity or stop
// bits not supported), 3 its time-outs could not be applied (Windows only).
// 0 before any failure.
int plat_serial_open_error();

// Why the calling thread's last failed plat_serial_open failed, in words for
// a person. Filled by every failed open, left as it was by a successful one.
struct PlatSerialOpenFailure {
    char path[256];   // the device it tried: "/dev/ttyACM0" ("" when the name maps to none)
    char reason[192]; // the system's reason: "No such file or directory", "Permission denied",
                      // "held by another process (pid 4711, minicom)", ...
    int held;         // 1 when another process holds the device for itself
};
void plat_serial_open_failure(PlatSerialOpenFailure *out);

// Writes what the driver takes now, without waiting. Returns the bytes taken
// (0 when there is no room now), -1 on an error (device failed or hung up).
int plat_serial_write_now(int h, const void *buf, int count);

// Waits up to ms milliseconds for room in the driver's output queue.
// 1 room (or an error condition the next write will report), 0 time-out,
// -1 the wait itself failed or plat_serial_cancel came.
int plat_serial_wait_writable(int h, int ms);

// ---- Serial port names and lists ------------------------------------------
// Applications name serial ports by COM number. On Linux COM<n> is the entry
// "COM<n>" of the port directory ($PLXM_COM_DIR, default /dev/plxm) when it
// exists, else COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96
// /dev/ttyACM0-31. On Windows COM<n> is the device "\\.\COM<n>".

// Writes the device path of COM<com> into buf. 1 done, 0 no path for it (or
// it does not fit cap).
int plat_com_path(int com, char *buf, int cap);

// The COM number of a device node by the fixed rule (/dev/ttyACM0 gives 65,
// "\\.\COM5" gives 5), -1 when it has none.
int plat_com_number_of(const char *dev_path);

// Calls fn(com, ctx) with the COM number of each serial port the system
// lists, in the order the system lists them, until fn returns 0; entries that
// carry no COM number are left out. Linux: every port directory entry whose
// target exists, then every tty with hardware behind it (8250 placeholders
// left out) not already listed through an entry. Windows: the values under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Returns how many were passed, or -1
// when no list can be read.
int plat_list_serial_ports(int (*fn)(int com, void *ctx), void *ctx);

// A present device of the Ports class: a serial port with a USB device behind
// it. The numbers are what the system knows of the device; the texts come from
// the device itself and serve only to show it.
struct PlatPortDevice {
    uint16_t vendor_id;  // USB vendor id
    uint16_t product_id; // USB product id
    int com;             // the port's own COM number, -1 when it has none
    int has_name;        // 1 when the system names the port (its friendly name can be read)
    char serial[128];    // serial number, or the device's place on the bus
    char product[128];   // product name ("USB Serial Device" when it has none)
    char device[256];    // what opens it: "/dev/ttyACM0", "\\.\COM5"
};

// Fills out with the index-th present Ports device (in a stable order of one
// enumeration). 1 filled, 0 no such device (the enumeration ended), -1 the
// enumeration cannot run. Linux: every tty with a USB device among its sysfs
// ancestors; its COM number is that of the port directory entry leading to it,
// else the fixed rule. Windows: the SetupAPI Ports class; the ids are read from
// the VID_xxxx&PID_xxxx fields of the instance id, the COM number from the
// friendly name "<name> (COM<n>)".
int plat_port_device(int index, PlatPortDevice *out);

// ---- Key output ---------------------------------------------------------------
// Synthetic key strokes into the focused window. Virtual-key codes and flags
// are those of the keyboard emulation: flags bit 0 extended key, bit 1 key up.

// 1 when some backend can type now, else 0 (Linux: an X display with XTest,
// or uinput; Windows: an interactive desktop that takes input).
int plat_keys_available();
// Sends one key event. Never blocks beyond the backend's own queue.
void plat_key_event(uint8_t vk, uint8_t scan, uint32_t flags);
// The scan code of a virtual key (0 when unknown).
unsigned plat_map_virtual_key(unsigned vk);

// ---- Calls into the application ----------------------------------------------
// Every function of the application that the library calls (decode, state,
// progress and log callbacks) is called through plat_call_app, so that a
// backend can guard the call where the application may have written the
// function with another calling convention than the one its type names.

// Calls fn with the typed arguments that typed_call knows how to pass.
typedef intptr_t (*PlatAppTrampoline)(void (*fn)(), const intptr_t *args);

// Calls fn, a function of the application, with count (0..6) arguments, each
// of them a pointer or an int widened to pointer size, and returns what fn
// returned (0 for a function without a result). typed_call calls fn with its
// real type: a backend where the call needs no guard just hands fn and args
// to it. (Win32: fn is called from a small thunk that keeps the stack pointer
// in a saved register and puts it back after the call, so that a __stdcall
// function, which removes its own arguments, works as a __cdecl one.) Blocks
// for as long as fn runs.
intptr_t plat_call_app(void (*fn)(), const intptr_t *args, int count, PlatAppTrampoline typed_call);

// A number that names the calling thread: no two threads that live at the
// same time have the same one, and it is never 0. Never blocks. (Win32:
// GetCurrentThreadId.)
uint64_t plat_thread_id();

// ---- One value per thread ------------------------------------------------------

// A pointer-sized value of the calling thread for the library's own use: null
// on every thread until the thread sets it. Never blocks. (Win32: one TLS
// index of the module, given back when the module is unloaded.)
uintptr_t plat_thread_value();
void plat_set_thread_value(uintptr_t value);
