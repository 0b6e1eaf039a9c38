// Links between the simulated scanner and the library: a pseudo-terminal, an
// open byte-stream fd (USB serial gadget) and a HID report fd (HID gadget).
#include "sim/scanner_sim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The master side of a pseudo-terminal. The slave stays open here as well, so
// that the master never sees a hang-up while the library has the slave closed
// (between its close and its next open); unplugging closes both. The opens
// and closes of the slave's node after that are watched (inotify).
class PtyDevice : public Device {
public:
    PtyDevice(int master, int slave, std::string path) : master_(master), slave_(slave), path_(std::move(path))
    {
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(watch_);
            watch_ = -1;
        }
    }
    ~PtyDevice() override
    {
        if (watch_ >= 0)
            ::close(watch_);
        ::close(master_);
        ::close(slave_);
    }
    int opened_by_others(double *last_open_ms) override
    {
        if (watch_ < 0) {
            *last_open_ms = -1;
            return -1;
        }
        alignas(struct inotify_event) char events[4096];
        ssize_t n;
        while ((n = ::read(watch_, events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(events + at);
                if (e->mask & IN_OPEN) {
                    opens_++;
                    last_open_ms_ = now_ms();
                }
                if (e->mask & IN_CLOSE)
                    opens_ = opens_ > 0 ? opens_ - 1 : 0;
                at += ssize_t(sizeof *e + e->len);
            }
        }
        *last_open_ms = last_open_ms_;
        return opens_;
    }
    int poll_fd() const override { return master_; }
    int read(uint8_t *buf, int cap, bool *message_end) override
    {
        *message_end = false;
        ssize_t n = ::read(master_, buf, size_t(cap));
        if (n > 0)
            return int(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO))
            return 0;
        return n == 0 ? 0 : -1;
    }
    int write(const uint8_t *data, int n) override
    {
        ssize_t w = ::write(master_, data, size_t(n));
        if (w >= 0)
            return int(w);
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    std::string path() const override { return path_; }

private:
    int master_;
    int slave_;
    std::string path_;
    int watch_ = -1;
    int opens_ = 0;
    double last_open_ms_ = -1;
};

// A byte stream that is already open, e.g. /dev/ttyGS0 of a USB serial gadget.
class FdDevice : public Device {
public:
    FdDevice(int fd, bool own) : fd_(fd), own_(own) { set_nonblocking(fd_); }
    ~FdDevice() override
    {
        if (own_)
            ::close(fd_);
    }
    int poll_fd() const override { return fd_; }
    int read(uint8_t *buf, int cap, bool *message_end) override
    {
        *message_end = false;
        ssize_t n = ::read(fd_, buf, size_t(cap));
        if (n > 0)
            return int(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1; // end of file or an error: the link is gone
    }
    int write(const uint8_t *data, int n) override
    {
        ssize_t w = ::write(fd_, data, size_t(n));
        if (w >= 0)
            return int(w);
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }

private:
    int fd_;
    bool own_;
};

// A HID report link: each read is one output report of the library, each
// write one input report to it.
class HidDevice : public Device {
public:
    HidDevice(int fd, bool own) : fd_(fd), own_(own) { set_nonblocking(fd_); }
    ~HidDevice() override
    {
        if (own_)
            ::close(fd_);
    }
    int poll_fd() const override { return fd_; }
    bool framed() const override { return true; }
    int read(uint8_t *buf, int cap, bool *message_end) override
    {
        *message_end = false;
        uint8_t rep[hid::kReport + 8];
        for (;;) {
            ssize_t n = ::read(fd_, rep, sizeof rep);
            if (n < 0)
                return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
            if (n == 0)
                return -1;
            int r = asm_.feed(rep, size_t(n));
            if (r < 0)
                continue; // malformed report: dropped with its message
            // This report's payload is the next piece of the request; the
            // last report of a message ends the request.
            Bytes part = asm_.take();
            int k = int(part.size()) < cap ? int(part.size()) : cap;
            std::memcpy(buf, part.data(), size_t(k));
            *message_end = r == 1;
            return k;
        }
    }
    int write(const uint8_t *data, int n) override
    {
        std::vector<hid::Report> reps = hid::input_reports(data, size_t(n));
        ssize_t w = ::write(fd_, reps[0].data(), reps[0].size());
        if (w == ssize_t(hid::kReport))
            return n < hid::kInPayload ? n : hid::kInPayload;
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1;
    }

private:
    int fd_;
    bool own_;
    hid::OutputAssembler asm_;
};

} // namespace

std::unique_ptr<Device> open_pty_device()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0)
        return nullptr;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return nullptr;
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) {
        ::close(m);
        return nullptr;
    }
    struct termios t;
    if (tcgetattr(s, &t) == 0) { // bytes pass unchanged: no echo, no line editing
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(s, TCSANOW, &t);
    }
    return std::unique_ptr<Device>(new PtyDevice(m, s, name));
}

std::unique_ptr<Device> fd_device(int fd, bool take_ownership)
{
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Device>(new FdDevice(fd, take_ownership));
}

std::unique_ptr<Device> hid_gadget_device(int fd, bool take_ownership)
{
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Device>(new HidDevice(fd, take_ownership));
}

std::unique_ptr<Device> hid_socketpair_device(int *library_end)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    if (library_end)
        *library_end = sv[1];
    return std::unique_ptr<Device>(new HidDevice(sv[0], true));
}

} // namespace sim
