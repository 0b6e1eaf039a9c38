// Serial devices on Win32: a COM device opened for overlapped I/O.
//
// Opening follows the scanner's line settings: CreateFileA on "\\.\COM<n>"
// (no sharing, FILE_FLAG_OVERLAPPED), the driver's DCB with the baud rate,
// 8N1, binary, no parity check, DTR and RTS off and no XON/XOFF (every other
// field as the driver reported it), the event mask EV_RXCHAR | EV_TXEMPTY,
// queues of 16384 bytes, the time-outs 1/1/0/0/0 and both queues purged.
//
// A read is one overlapped ReadFile bounded by COMMTIMEOUTS: the driver ends
// it when count bytes are in, when the interval passes after a byte, or when
// the total time is up. The time-outs are set again only when a read asks for
// others than the last one. The driver decides how exact these times are;
// the wait for the read is bounded here as well, so that a driver that does
// not keep its time-outs cannot hold a read for ever.
//
// A write is copied into the handle's own write request and handed to the
// driver; a write the driver has not finished yet is its output queue. The
// next write waits for it (plat_serial_wait_writable), and closing cancels it.
//
// plat_serial_cancel ends the requests under way (CancelIoEx) and marks the
// handle, so that every later read, wait and write on it gives up at once.
//
// Handles are small numbers into a table of open devices, each with its own
// read and write request (OVERLAPPED with a manual-reset event, created
// signalled). One thread reads, one writes at a time (the port object's write
// mutex), and between its reads the reading thread asks whether the device is
// still there (plat_serial_alive, ClearCommError); a handle stays valid until
// it is closed, which the port object does only when no call uses it.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/com_name.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

constexpr DWORD kQueueBytes = 16384;
constexpr int kSlots = 8;
// A read waits this much longer than its total time-out for the driver to
// end it, then cancels it.
constexpr DWORD kReadGraceMs = 1000;

// Where a failed open leaves its kind and reason: the calling thread's state
// (internal.h), or, when no memory is left for one, nowhere.
PlatSerialOpenFailure g_no_failure;

// The failure of this thread's open: for plat_serial_open_error a device
// that cannot be opened (the caller says when it is another kind), and for a
// person the device tried (when it is not the name given) and the system's
// message for err. Only a failure changes them.
void fail_with(const char *name, const char *device, DWORD err, const char *what)
{
    Win32ThreadState *state = win32_thread_state(true);
    if (state == nullptr)
        return;
    state->open_error = 1;
    PlatSerialOpenFailure &failure = state->failure;
    snprintf(failure.path, sizeof failure.path, "%s", strcmp(name, device) == 0 ? "" : device);
    failure.held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    char message[160] = "";
    if (err != 0 && FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, sizeof message, nullptr) == 0)
        snprintf(message, sizeof message, "error %lu", static_cast<unsigned long>(err));
    size_t n = strlen(message); // without the line end and the full stop
    while (n > 0 &&
           (message[n - 1] == '\n' || message[n - 1] == '\r' || message[n - 1] == ' ' || message[n - 1] == '.'))
        message[--n] = 0;
    if (failure.held)
        snprintf(failure.reason, sizeof failure.reason, "held by another process (%s)", message);
    else if (what != nullptr && message[0] != 0)
        snprintf(failure.reason, sizeof failure.reason, "%s (%s)", what, message);
    else
        snprintf(failure.reason, sizeof failure.reason, "%s", what != nullptr ? what : message);
}

// The kind of the last failure, after fail_with.
void fail_kind(int kind)
{
    if (Win32ThreadState *state = win32_thread_state(false))
        state->open_error = kind;
}

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED read{};
    OVERLAPPED write{};
    bool write_pending = false;
    bool write_failed = false;  // a write request ended in an error not yet reported
    DWORD timeouts[2] = {0, 0}; // total and interval of the read time-outs in force
    bool timeouts_known = false;
    std::atomic<bool> cancelled{false}; // plat_serial_cancel came: every wait gives up
    unsigned char write_buffer[kQueueBytes];
};

Device g_devices[kSlots];
// Guards the handle fields while slots are taken and given back: a slim lock
// of the system, which needs no clean-up at the unload.
SRWLOCK g_devices_lock = SRWLOCK_INIT;

struct DevicesHold {
    DevicesHold() { AcquireSRWLockExclusive(&g_devices_lock); }
    ~DevicesHold() { ReleaseSRWLockExclusive(&g_devices_lock); }
    DevicesHold(const DevicesHold &) = delete;
    DevicesHold &operator=(const DevicesHold &) = delete;
};

Device *device(int h)
{
    if (h < 0 || h >= kSlots || g_devices[h].handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return &g_devices[h];
}

// The device name CreateFileA opens: "\\.\COM<n>" for a COM name (the "\\.\"
// form opens COM10 and above too), anything else as it is.
void device_name(const char *name, char *out, size_t cap)
{
    int com = com_device_number(name);
    if (com >= 0)
        snprintf(out, cap, "\\\\.\\COM%d", com);
    else
        snprintf(out, cap, "%s", name);
}

// dcb: the driver's, as GetCommState reported it.
bool apply_line_settings(HANDLE h, DCB dcb, uint32_t baud, int data_bits, int stop_code, int parity_code)
{
    dcb.BaudRate = baud;
    dcb.ByteSize = static_cast<BYTE>(data_bits);
    dcb.Parity = static_cast<BYTE>(parity_code);
    dcb.StopBits = static_cast<BYTE>(stop_code);
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    SetCommMask(h, EV_RXCHAR | EV_TXEMPTY);
    SetupComm(h, kQueueBytes, kQueueBytes); // a driver that keeps its own sizes is fine
    return SetCommState(h, &dcb) != 0;
}

bool apply_open_timeouts(HANDLE h)
{
    COMMTIMEOUTS t;
    if (!GetCommTimeouts(h, &t))
        return false;
    t.ReadIntervalTimeout = 1;
    t.ReadTotalTimeoutMultiplier = 1;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(h, &t) != 0;
}

// The read time-outs for one read of plat_serial_read's contract.
bool apply_read_timeouts(Device *d, DWORD total_ms, DWORD interval_ms)
{
    if (d->timeouts_known && d->timeouts[0] == total_ms && d->timeouts[1] == interval_ms)
        return true;
    COMMTIMEOUTS t;
    memset(&t, 0, sizeof t);
    if (total_ms == 0) {
        // The bytes asked for are there already (plat_serial_read asks for
        // no more): no time-out is needed.
    } else {
        // An interval of 0 in COMMTIMEOUTS means none at all: the shortest one
        // the driver keeps is 1 ms. (Windows also knows a form that ends at
        // once after the first bytes; Wine does not keep it.)
        t.ReadIntervalTimeout = interval_ms > 0 ? interval_ms : 1;
        t.ReadTotalTimeoutConstant = total_ms;
    }
    if (!SetCommTimeouts(d->handle, &t)) {
        d->timeouts_known = false;
        return false;
    }
    d->timeouts[0] = total_ms;
    d->timeouts[1] = interval_ms;
    d->timeouts_known = true;
    return true;
}

// The outcome of a finished read request: its bytes, or -1 when the device
// failed. A read that timed out is no failure: Windows ends it with success
// and the bytes that came, Wine often with ERROR_TIMEOUT; either way what
// came (nothing, with 0 bytes) is the answer. So is a read cancelled here.
int read_result(Device *d)
{
    DWORD n = 0;
    if (GetOverlappedResult(d->handle, &d->read, &n, FALSE))
        return static_cast<int>(n);
    DWORD err = GetLastError();
    if (err == ERROR_TIMEOUT || err == ERROR_OPERATION_ABORTED || n > 0)
        return static_cast<int>(n);
    return -1;
}

// Collects a write request the driver has finished; false while it runs.
bool finish_write(Device *d, bool wait)
{
    if (!d->write_pending)
        return true;
    DWORD n = 0;
    if (!GetOverlappedResult(d->handle, &d->write, &n, wait ? TRUE : FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE)
            return false;
        d->write_failed = true;
    }
    d->write_pending = false;
    return true;
}

void release(Device *d)
{
    DevicesHold hold;
    if (d->read.hEvent)
        CloseHandle(d->read.hEvent);
    if (d->write.hEvent)
        CloseHandle(d->write.hEvent);
    d->read.hEvent = d->write.hEvent = nullptr;
    d->handle = INVALID_HANDLE_VALUE;
}

} // namespace

int plat_serial_open_error()
{
    Win32ThreadState *state = win32_thread_state(false);
    return state != nullptr ? state->open_error : 0;
}

void plat_serial_open_failure(PlatSerialOpenFailure *out)
{
    if (out == nullptr)
        return;
    Win32ThreadState *state = win32_thread_state(false);
    *out = state != nullptr ? state->failure : g_no_failure;
}

int plat_serial_open(const char *name, uint32_t baud, int data_bits, int stop_code, int parity_code)
{
    if (name == nullptr || name[0] == 0) {
        fail_with("", "", 0, "no device name");
        return -1;
    }
    char path[MAX_PATH];
    device_name(name, path, sizeof path);

    HANDLE h =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail_with(name, path, GetLastError(), nullptr);
        return -1;
    }
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        fail_with(name, path, GetLastError(), "not a serial device");
        CloseHandle(h);
        return -1;
    }
    if (!apply_line_settings(h, dcb, baud, data_bits, stop_code, parity_code)) {
        char what[96];
        snprintf(what, sizeof what, "the line settings are not supported (%u baud, %d data bits)",
                 static_cast<unsigned>(baud), data_bits);
        fail_with(name, path, GetLastError(), what);
        fail_kind(2);
        PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);
        CloseHandle(h);
        return -1;
    }
    if (!apply_open_timeouts(h)) {
        fail_with(name, path, GetLastError(), "the time-outs cannot be applied");
        fail_kind(3);
        PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);
        CloseHandle(h);
        return -1;
    }
    PurgeComm(h, PURGE_TXCLEAR | PURGE_RXCLEAR);

    DevicesHold hold;
    for (int i = 0; i < kSlots; i++) {
        Device &d = g_devices[i];
        if (d.handle != INVALID_HANDLE_VALUE)
            continue;
        d.read = OVERLAPPED{};
        d.write = OVERLAPPED{};
        d.read.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        d.write.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        if (d.read.hEvent == nullptr || d.write.hEvent == nullptr) {
            if (d.read.hEvent)
                CloseHandle(d.read.hEvent);
            if (d.write.hEvent)
                CloseHandle(d.write.hEvent);
            d.read.hEvent = d.write.hEvent = nullptr;
            break;
        }
        d.write_pending = false;
        d.write_failed = false;
        d.timeouts_known = false;
        d.cancelled.store(false);
        d.handle = h;
        return i;
    }
    fail_with(name, path, 0, "too many serial devices open in this process");
    CloseHandle(h);
    return -1;
}

void plat_serial_cancel(int h)
{
    Device *d = device(h);
    if (d == nullptr)
        return;
    d->cancelled.store(true);
    CancelIoEx(d->handle, nullptr); // ends the pending read and write requests
    SetEvent(d->write.hEvent);      // and a wait for room that is under way
}

int plat_serial_queued(int h)
{
    Device *d = device(h);
    if (d == nullptr)
        return -1;
    DWORD errors = 0;
    COMSTAT stat;
    // An unplugged device fails here: with ERROR_BAD_COMMAND on Windows,
    // ERROR_NOT_READY under Wine; no other failure leaves a usable device.
    if (!ClearCommError(d->handle, &errors, &stat))
        return -1;
    return static_cast<int>(stat.cbInQue);
}

int plat_serial_read(int h, void *buf, int count, int total_ms, int interval_ms)
{
    Device *d = device(h);
    if (d == nullptr)
        return -1;
    if (count <= 0 || d->cancelled.load())
        return 0;
    const DWORD total = total_ms > 0 ? static_cast<DWORD>(total_ms) : 0;
    const DWORD interval = interval_ms > 0 ? static_cast<DWORD>(interval_ms) : 0;
    if (total == 0) {
        // Only what is there: as many bytes as the driver holds, which a read
        // then takes at once.
        int queued = plat_serial_queued(h);
        if (queued <= 0)
            return queued;
        if (count > queued)
            count = queued;
    }
    if (!apply_read_timeouts(d, total, interval))
        return plat_serial_alive(h) ? 0 : -1;

    DWORD n = 0;
    if (ReadFile(d->handle, buf, static_cast<DWORD>(count), &n, &d->read))
        return static_cast<int>(n);
    DWORD err = GetLastError();
    if (err == ERROR_TIMEOUT)
        return 0;
    if (err != ERROR_IO_PENDING)
        return -1;
    if (d->cancelled.load())
        CancelIoEx(d->handle, &d->read); // the cancel came while the read started
    if (WaitForSingleObject(d->read.hEvent, total + kReadGraceMs) != WAIT_OBJECT_0) {
        CancelIoEx(d->handle, &d->read);
        GetOverlappedResult(d->handle, &d->read, &n, TRUE);
        return static_cast<int>(n);
    }
    int got = read_result(d);
    return got < 0 && d->cancelled.load() ? 0 : got;
}

int plat_serial_write_now(int h, const void *buf, int count)
{
    Device *d = device(h);
    if (d == nullptr)
        return -1;
    if (!finish_write(d, false))
        return 0; // the driver still has the last write: no room now
    if (d->write_failed) {
        d->write_failed = false;
        return -1;
    }
    if (count <= 0)
        return 0;
    DWORD n = count > static_cast<int>(kQueueBytes) ? kQueueBytes : static_cast<DWORD>(count);
    memcpy(d->write_buffer, buf, n);
    DWORD done = 0;
    if (WriteFile(d->handle, d->write_buffer, n, &done, &d->write))
        return static_cast<int>(done);
    if (GetLastError() != ERROR_IO_PENDING)
        return -1;
    d->write_pending = true; // taken: the request holds its own copy
    return static_cast<int>(n);
}

int plat_serial_wait_writable(int h, int ms)
{
    Device *d = device(h);
    if (d == nullptr)
        return -1;
    if (d->cancelled.load())
        return -1;
    if (!d->write_pending)
        return 1;
    DWORD w = WaitForSingleObject(d->write.hEvent, ms > 0 ? static_cast<DWORD>(ms) : 0);
    if (d->cancelled.load())
        return -1;
    if (w == WAIT_TIMEOUT)
        return 0;
    if (w != WAIT_OBJECT_0)
        return -1;
    finish_write(d, true); // a failure is kept for the next write
    return 1;
}

int plat_serial_write(int h, const void *buf, int count, int timeout_ms)
{
    if (device(h) == nullptr)
        return -1;
    const unsigned char *in = static_cast<const unsigned char *>(buf);
    const int64_t end = plat_monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int done = 0;
    while (done < count) {
        if (device(h)->cancelled.load())
            return 0;
        int r = plat_serial_write_now(h, in + done, count - done);
        if (r < 0)
            return -1;
        done += r;
        if (done >= count)
            break;
        int64_t left = end - plat_monotonic_ms();
        if (left <= 0)
            return 0;
        int w = plat_serial_wait_writable(h, static_cast<int>(left));
        if (w == 0 || (w < 0 && device(h)->cancelled.load()))
            return 0;
        if (w < 0)
            return -1;
    }
    return count;
}

void plat_serial_purge(int h)
{
    if (Device *d = device(h))
        PurgeComm(d->handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

int plat_serial_alive(int h)
{
    Device *d = device(h);
    if (d == nullptr)
        return 0;
    DWORD errors = 0;
    COMSTAT stat;
    return ClearCommError(d->handle, &errors, &stat) ? 1 : 0;
}

int plat_serial_close(int h)
{
    Device *d = device(h);
    if (d == nullptr)
        return -1;
    // A write the driver still holds is cancelled, and its end awaited, before
    // its request goes away with the handle.
    SetCommMask(d->handle, 0);
    if (d->write_pending) {
        CancelIoEx(d->handle, &d->write);
        finish_write(d, true);
    }
    PurgeComm(d->handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
    BOOL closed = CloseHandle(d->handle);
    release(d);
    return closed ? 0 : -1;
}
