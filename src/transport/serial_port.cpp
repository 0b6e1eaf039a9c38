// The serial port object: one terminal device opened with the scanner's line
// settings, reads of what has arrived and writes bounded to 2000 ms under a
// write mutex. The reader sleeps in the read itself and sees a hang-up
// there; no thread polls the driver's queue.
#include "transport/serial_port.h"

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/platform.h"
#include "support/timing.h"

namespace {
constexpr unsigned kWaitTimeout = 0x102; // the value a timed-out wait reports
} // namespace

CPSerialPort::CPSerialPort() { write_mutex_ = plat_mutex_create(); }

CPSerialPort::~CPSerialPort()
{
    // Runs when the library is unloaded or the process ends, which can be
    // with the loader lock held and, at the end of a process, after the
    // system has stopped the other threads wherever they were: nothing here
    // may wait for a thread or for a call to leave. The link closes the port
    // before the library goes; a port still open here (an application that
    // never closed) is left with its write mutex to the end of the process,
    // which closes them.
    if (IsOpen())
        return;
    if (write_mutex_ != nullptr)
        plat_mutex_destroy(write_mutex_);
    write_mutex_ = nullptr;
}

int CPSerialPort::OpenPort(const char *name, uint32_t baud, uint8_t data_bits, uint8_t stop_bits, uint8_t parity)
{
    if (IsOpen())
        return 0;
    if (name == nullptr)
        name = "";
    // The OS layer knows what a device name opens (a COM name or a path).
    int h = plat_serial_open(name, baud, data_bits, stop_bits, parity);
    if (h < 0) {
        int kind = plat_serial_open_error();
        if (kind == 2) {
            LogPrint(1, "Unable to SetupComm\n");
        } else if (kind == 3) {
            LogPrint(1, "Unable to SetCommTimeouts\n");
        } else {
            LogPrint(1, "Unable to open serial port %s specified!\n", name);
        }
        // The same failure for a person: which device, and why.
        PlatSerialOpenFailure why;
        plat_serial_open_failure(&why);
        if (why.path[0] != 0)
            LogPrint(1, "Serial port %s is %s: %s\n", name, why.path, why.reason);
        else
            LogPrint(1, "Serial port %s: %s\n", name, why.reason);
        return 0;
    }

    lost_.store(0);
    handle_.store(h);
    return 1;
}

int CPSerialPort::ClosePort()
{
    write_error.store(0);
    int h = handle_.exchange(-1);
    if (h < 0)
        return 1;
    // Reads and writes in progress are ended by the cancel and leave; only
    // then does the handle go.
    plat_serial_cancel(h);
    for (int32_t n = users_.load(); n != 0; n = users_.load())
        plat_word_wait(&users_, n, kCloseWaitStepMs);
    write_error.store(0);
    plat_serial_purge(h);
    // A failed close still releases the descriptor on this system, so the
    // port counts as closed either way.
    return plat_serial_close(h) == 0 ? 1 : 0;
}

void CPSerialPort::leave() const
{
    // The last user out wakes a close that waits for the users to leave.
    if (users_.fetch_sub(1) == 1 && handle_.load() < 0)
        plat_word_wake(&users_);
}

int CPSerialPort::ReadPort(unsigned char *buffer, int count)
{
    users_.fetch_add(1);
    const int h = handle_.load();
    if (h < 0 || buffer == nullptr || count <= 0) {
        leave();
        return 0;
    }
    // One read that sleeps until bytes come: it ends when count bytes are
    // in, as soon as the line has no more after the first, after count
    // milliseconds in all, or when ClosePort cancels it.
    int got = plat_serial_read(h, buffer, count, count, 0);
    if (got < 0) {
        lost_.store(1); // end of file, hang-up or I/O error: the device is gone
        got = 0;
    }
    leave();
    return got;
}

int CPSerialPort::WritePort(const unsigned char *bytes, int count)
{
    users_.fetch_add(1);
    const int h = handle_.load();
    if (h < 0) {
        leave();
        return -1;
    }
    // The lock is made with the port; writes go unlocked only if that failed.
    bool locked = write_mutex_ != nullptr && plat_mutex_lock(write_mutex_) == 0;

    // Nothing to write, or nothing to write from, fails at once.
    int written = 0;
    int done = (bytes != nullptr && count > 0) ? plat_serial_write_now(h, bytes, count) : -1;
    if (done >= count) {
        written = count; // completed at once
    } else if (done >= 0) {
        // Pending: wait for the driver to take the rest, 2000 ms at most.
        const int64_t end = plat_monotonic_ms() + kWriteWaitMs;
        int failed_waits = 0;
        for (;;) {
            if (handle_.load() != h)
                break; // closing
            int64_t left = end - plat_monotonic_ms();
            if (left <= 0) {
                LogPrint(1, "WritePort err WAIT_TIMEOUT 0x%x\n", kWaitTimeout);
                break;
            }
            // Sleeps until there is room, the time is up or ClosePort cancels.
            int w = plat_serial_wait_writable(h, static_cast<int>(left));
            if (w < 0) {
                if (++failed_waits > kWriteWaitRetries) {
                    LogPrint(1, "WritePort err try_times out\n");
                    break;
                }
                continue;
            }
            if (w == 0)
                continue; // the next slice, until the 2000 ms are up
            int r = plat_serial_write_now(h, bytes + done, count - done);
            if (r < 0)
                break;
            done += r;
            if (done >= count) {
                written = count;
                break;
            }
        }
    }

    if (written > 0) {
        write_error.store(0);
    } else {
        LogPrint(1, "WritePort err WAIT_OBJECT_0\n");
        write_error.store(1);
    }
    if (locked)
        plat_mutex_unlock(write_mutex_);
    leave();
    return written;
}

int CPSerialPort::DeviceAlive() const
{
    users_.fetch_add(1);
    const int h = handle_.load();
    int alive = (h >= 0 && lost_.load() == 0) ? plat_serial_alive(h) : 0;
    leave();
    return alive;
}
