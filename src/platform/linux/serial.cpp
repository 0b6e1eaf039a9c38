// Serial devices on POSIX terminals: exclusive, raw, non-blocking.
//
// Terminal requests that libc has no wrapper for (TIOCEXCL, FIONREAD, the
// modem lines) go to the kernel as plain system calls, so that a preloaded
// interposer of ioctl() cannot change what they mean.
//
// The line is put in non-canonical mode with VMIN 1 and VTIME 0. With
// O_NONBLOCK that makes a read without data fail with EAGAIN, so a read that
// returns 0 means end of file: the device hung up (an unplugged USB serial
// device reads as end of file, writes fail with EIO and polls report POLLHUP).
#include "platform/platform.h"

#include "platform/com_name.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

thread_local int t_open_error = 0;
thread_local PlatSerialOpenFailure t_failure = {};

// Open handles, the paths they were opened by (for the presence test) and
// their cancel descriptors: an eventfd that plat_serial_cancel makes readable
// for good, which every wait on the handle polls beside it.
constexpr int kSlots = 16;
struct Slot {
    int fd = -1;
    int cancel = -1;
    char path[512] = {0};
};
Slot g_slots[kSlots];
std::mutex g_slots_mutex;

bool slot_add(int fd, const char *path)
{
    int cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancel < 0)
        return false;
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (Slot &s : g_slots) {
        if (s.fd < 0) {
            s.fd = fd;
            s.cancel = cancel;
            snprintf(s.path, sizeof s.path, "%s", path);
            return true;
        }
    }
    close(cancel);
    return false;
}

void slot_remove(int fd)
{
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (Slot &s : g_slots) {
        if (s.fd == fd) {
            s.fd = -1;
            if (s.cancel >= 0)
                close(s.cancel);
            s.cancel = -1;
            s.path[0] = 0;
        }
    }
}

// The cancel descriptor of fd, -1 when fd is not one of ours. It stays open
// until the handle is closed, which its users outlive by contract.
int slot_cancel(int fd)
{
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (const Slot &s : g_slots) {
        if (s.fd == fd)
            return s.cancel;
    }
    return -1;
}

// Copies the path of fd; false when fd is not one of ours.
bool slot_path(int fd, char *out, size_t cap)
{
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (const Slot &s : g_slots) {
        if (s.fd == fd) {
            snprintf(out, cap, "%s", s.path);
            return true;
        }
    }
    return false;
}

int term_ioctl(int fd, unsigned long request, void *arg)
{
    long r;
    do {
        r = syscall(SYS_ioctl, fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int>(r);
}

// Waits up to us microseconds for events on fd or for the handle's cancel.
// 1 an event on fd (revents in *revents), 0 time-out, -2 cancelled, -1 the
// poll failed.
int wait_fd(int fd, short events, int64_t us, short *revents)
{
    const int cancel = slot_cancel(fd);
    pollfd p[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    timespec span;
    if (us < 0)
        us = 0;
    span.tv_sec = static_cast<time_t>(us / 1000000);
    span.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
    int r = ppoll(p, cancel >= 0 ? 2 : 1, &span, nullptr);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (cancel >= 0 && (p[1].revents & POLLIN))
        return -2;
    if (r == 0)
        return 0;
    *revents = p[0].revents;
    return 1;
}

bool cancelled(int fd)
{
    const int cancel = slot_cancel(fd);
    if (cancel < 0)
        return false;
    pollfd p{cancel, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

speed_t speed_of(uint32_t baud)
{
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
    }
}

// Raw line, data_bits, parity (0 none, 1 odd, 2 even), stop bits (0 one,
// 2 two), no flow control, no hang-up on close, reads that never wait.
bool configure(int fd, uint32_t baud, int data_bits, int stop_code, int parity_code)
{
    speed_t speed = speed_of(baud);
    if (speed == B0)
        return false;
    tcflag_t size;
    switch (data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    if (stop_code != 0 && stop_code != 2)
        return false;
    if (parity_code < 0 || parity_code > 2)
        return false;

    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= size | CLOCAL | CREAD;
    if (parity_code != 0) {
        tio.c_cflag |= PARENB;
        if (parity_code == 1)
            tio.c_cflag |= PARODD;
        tio.c_iflag |= INPCK;
    }
    if (stop_code == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool hung_up(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

} // namespace

int plat_serial_open_error() { return t_open_error; }

void plat_serial_open_failure(PlatSerialOpenFailure *out)
{
    if (out != nullptr)
        *out = t_failure;
}

namespace {

// The process that holds a flock() on the device node at path, from
// /proc/locks (whose lines name the node as major:minor:inode of the file
// system that holds it). 0 when none is found.
int flock_holder(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    char node[64];
    snprintf(node, sizeof node, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
    FILE *f = fopen("/proc/locks", "re");
    if (f == nullptr)
        return 0;
    char line[256];
    int pid = 0;
    while (pid == 0 && fgets(line, sizeof line, f) != nullptr) {
        char kind[16], where[64];
        int holder = 0;
        // "1: FLOCK  ADVISORY  WRITE 4711 00:19:5 0 EOF"
        if (sscanf(line, "%*s %15s %*s %*s %d %63s", kind, &holder, where) == 3 && strcmp(kind, "FLOCK") == 0 &&
            strcmp(where, node) == 0 && holder != getpid())
            pid = holder;
    }
    fclose(f);
    return pid;
}

// The failure of this open, for plat_serial_open_error (a device that cannot
// be opened; the caller says when it is another kind) and
// plat_serial_open_failure. Only a failure changes them.
void fail_with(const char *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail_with(const char *path, const char *format, ...)
{
    t_open_error = 1;
    t_failure.held = 0;
    snprintf(t_failure.path, sizeof t_failure.path, "%s", path);
    va_list args;
    va_start(args, format);
    vsnprintf(t_failure.reason, sizeof t_failure.reason, format, args);
    va_end(args);
}

// Another process holds the device: by its lock, or by the exclusive mark
// (which keeps every other opener out).
void fail_held(const char *path)
{
    int pid = flock_holder(path);
    if (pid <= 0) {
        fail_with(path, "held by another process");
        t_failure.held = 1;
        return;
    }
    char comm_path[64], comm[64] = "";
    snprintf(comm_path, sizeof comm_path, "/proc/%d/comm", pid);
    FILE *f = fopen(comm_path, "re");
    if (f != nullptr) {
        if (fgets(comm, sizeof comm, f) == nullptr)
            comm[0] = 0;
        fclose(f);
    }
    // The name is the other program's own choice: it ends at its line end,
    // and no other control character of it reaches a log line.
    comm[strcspn(comm, "\n")] = 0;
    for (char *c = comm; *c != 0; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            *c = '?';
    }
    if (comm[0] != 0)
        fail_with(path, "held by another process (pid %d, %s)", pid, comm);
    else
        fail_with(path, "held by another process (pid %d)", pid);
    t_failure.held = 1;
}

} // namespace

int plat_serial_open(const char *name, uint32_t baud, int data_bits, int stop_code, int parity_code)
{
    if (name == nullptr || name[0] == 0) {
        fail_with("", "no device name");
        return -1;
    }
    // A COM device name opens what the port directory or the fixed rule maps
    // it to; anything else is a path.
    char mapped[512];
    const char *path = name;
    int com = com_device_number(name);
    if (com >= 0) {
        if (plat_com_path(com, mapped, sizeof mapped) != 1) {
            fail_with("", "no device is named COM%d (no port directory entry, outside COM1-96)", com);
            return -1;
        }
        path = mapped;
    }
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EBUSY)
            fail_held(path); // the exclusive mark of another process
        else
            fail_with(path, "%s", strerror(errno));
        return -1;
    }

    // The lock first: a terminal that somebody else holds is left without
    // the exclusive mark, which would lock out its own later openers.
    termios probe;
    if (tcgetattr(fd, &probe) != 0) { // a terminal
        fail_with(path, "not a serial device (%s)", strerror(errno));
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) { // nobody else holds it
        int err = errno;
        if (err == EWOULDBLOCK)
            fail_held(path);
        else
            fail_with(path, "cannot be locked (%s)", strerror(err));
        close(fd);
        return -1;
    }
    if (term_ioctl(fd, TIOCEXCL, nullptr) != 0) { // no further opens
        fail_with(path, "cannot be opened for this process alone (%s)", strerror(errno));
        close(fd);
        return -1;
    }
    if (!configure(fd, baud, data_bits, stop_code, parity_code)) {
        fail_with(path, "the line settings are not supported (%u baud, %d data bits)", (unsigned)baud, data_bits);
        t_open_error = 2;
        term_ioctl(fd, TIOCNXCL, nullptr);
        close(fd);
        return -1;
    }
    // DTR and RTS off; a pseudo-terminal has no modem lines and refuses.
    int lines = TIOCM_DTR | TIOCM_RTS;
    term_ioctl(fd, TIOCMBIC, &lines);
    tcflush(fd, TCIOFLUSH);

    if (!slot_add(fd, path)) {
        fail_with(path, "too many serial devices open in this process");
        term_ioctl(fd, TIOCNXCL, nullptr);
        close(fd);
        return -1;
    }
    return fd;
}

int plat_serial_queued(int h)
{
    if (h < 0)
        return -1;
    pollfd p{h, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || hung_up(p.revents))
        return -1;
    int n = 0;
    if (term_ioctl(h, FIONREAD, &n) != 0)
        return -1;
    return n < 0 ? 0 : n;
}

int plat_serial_read(int h, void *buf, int count, int total_ms, int interval_ms)
{
    if (h < 0)
        return -1;
    if (count <= 0)
        return 0;
    unsigned char *out = static_cast<unsigned char *>(buf);
    const int64_t start = plat_monotonic_us();
    const int64_t end = start + static_cast<int64_t>(total_ms < 0 ? 0 : total_ms) * 1000;
    const int64_t gap = static_cast<int64_t>(interval_ms < 0 ? 0 : interval_ms) * 1000;
    int got = 0;
    int64_t last = start;
    // The reader has just taken all there was: a wait comes first, and one
    // read takes what the line then has.
    short revents = 0;
    int first = wait_fd(h, POLLIN, end - start, &revents);
    if (first == -2)
        return 0; // cancelled
    if (first < 0 || (first > 0 && (revents & POLLNVAL)))
        return -1;
    for (;;) {
        const size_t asked = static_cast<size_t>(count - got);
        ssize_t r = read(h, out + got, asked);
        if (r > 0) {
            got += static_cast<int>(r);
            last = plat_monotonic_us();
            // A read given less than it asked for has emptied the line.
            if (got >= count || (gap == 0 && static_cast<size_t>(r) < asked))
                return got;
            continue;
        }
        if (r == 0)
            return got > 0 ? got : -1; // end of file: hung up
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return got > 0 ? got : -1;

        // Nothing now: wait for the first byte until the end of the total
        // time, for a further byte until the interval has passed.
        int64_t now = plat_monotonic_us();
        int64_t until = got > 0 ? last + gap : end;
        if (until > end)
            until = end;
        if (now >= until)
            return got;
        int wr = wait_fd(h, POLLIN, until - now, &revents);
        if (wr == -2)
            return got; // cancelled: what came so far
        if (wr < 0 || (wr > 0 && (revents & POLLNVAL)))
            return got > 0 ? got : -1;
        // Readable, hung up, failed or timed out: the next read tells which.
    }
}

int plat_serial_write_now(int h, const void *buf, int count)
{
    if (h < 0)
        return -1;
    if (count <= 0)
        return 0;
    ssize_t r;
    do {
        r = write(h, buf, static_cast<size_t>(count));
    } while (r < 0 && errno == EINTR);
    if (r >= 0)
        return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

int plat_serial_wait_writable(int h, int ms)
{
    if (h < 0)
        return -1;
    const int64_t end = plat_monotonic_us() + static_cast<int64_t>(ms < 0 ? 0 : ms) * 1000;
    for (;;) {
        short revents = 0;
        int r = wait_fd(h, POLLOUT, end - plat_monotonic_us(), &revents);
        if (r > 0)
            return (revents & POLLNVAL) ? -1 : 1;
        if (r < 0)
            return -1; // failed or cancelled
        if (plat_monotonic_us() >= end)
            return 0;
    }
}

int plat_serial_write(int h, const void *buf, int count, int timeout_ms)
{
    if (h < 0)
        return -1;
    const unsigned char *in = static_cast<const unsigned char *>(buf);
    const int64_t end = plat_monotonic_us() + static_cast<int64_t>(timeout_ms < 0 ? 0 : timeout_ms) * 1000;
    int done = 0;
    while (done < count) {
        int r = plat_serial_write_now(h, in + done, count - done);
        if (r < 0)
            return -1;
        done += r;
        if (done >= count)
            break;
        int64_t left = end - plat_monotonic_us();
        if (left <= 0)
            return 0;
        int w = plat_serial_wait_writable(h, static_cast<int>((left + 999) / 1000));
        if (w < 0)
            return cancelled(h) ? 0 : -1;
        if (w == 0)
            return 0;
    }
    return count;
}

void plat_serial_cancel(int h)
{
    const int cancel = slot_cancel(h);
    if (cancel < 0)
        return;
    uint64_t one = 1;
    // The counter only grows: the descriptor stays readable until the close.
    if (write(cancel, &one, sizeof one) < 0) {
    }
}

void plat_serial_purge(int h)
{
    if (h >= 0)
        tcflush(h, TCIOFLUSH);
}

int plat_serial_alive(int h)
{
    if (h < 0)
        return 0;
    pollfd p{h, 0, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || hung_up(p.revents))
        return 0;
    termios tio;
    if (tcgetattr(h, &tio) != 0)
        return 0;
    char path[512];
    if (slot_path(h, path, sizeof path) && access(path, F_OK) != 0)
        return 0;
    return 1;
}

int plat_serial_close(int h)
{
    if (h < 0)
        return -1;
    slot_remove(h);
    // The exclusive mark stays on a terminal that someone else keeps open
    // (a pseudo-terminal's far side); clear it so that the next open works.
    term_ioctl(h, TIOCNXCL, nullptr);
    return close(h) == 0 ? 0 : -1;
}
