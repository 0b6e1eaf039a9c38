// The floor of plxm-bench: a minimal poll()-driven termios client on a
// pseudo-terminal of the simulator, doing the work the library does with
// nothing between the line and the caller.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"

namespace bench {

class Floor {
public:
    using Bytes = std::vector<uint8_t>;

    explicit Floor(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            termios t;
            tcgetattr(fd_, &t);
            cfmakeraw(&t);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(fd_, TCSANOW, &t);
            tcflush(fd_, TCIOFLUSH);
        }
        if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
            wake_[0] = wake_[1] = -1;
    }
    ~Floor()
    {
        stop_reader();
        if (fd_ >= 0)
            close(fd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;
    bool ok() const { return fd_ >= 0; }

    void write_all(const Bytes &b) { write_all(b.data(), b.size()); }
    void write_all(const uint8_t *p, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t r = write(fd_, p + done, n - done);
            if (r > 0) {
                done += size_t(r);
                continue;
            }
            pollfd w{fd_, POLLOUT, 0};
            poll(&w, 1, 100);
        }
    }

    // One request and its whole reply of n bytes, on the calling thread.
    bool exchange(const Bytes &req, size_t n, int timeout_ms = 2000)
    {
        write_all(req);
        return read_n(n, timeout_ms);
    }

    // One request and a reply of no known length: it has ended when no byte
    // has come for quiet_ms after the last one. The bytes it had.
    size_t exchange_until_quiet(const Bytes &req, int quiet_ms, int first_ms = 2000)
    {
        write_all(req);
        uint8_t buf[4096];
        size_t got = 0;
        int wait = first_ms;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0)
                return got;
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r > 0)
                got += size_t(r);
            wait = quiet_ms;
        }
    }

    bool read_n(size_t n, int timeout_ms)
    {
        std::vector<uint8_t> buf(n + 64);
        size_t got = 0;
        double end = now_ms() + timeout_ms;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            int left = int(end - now_ms());
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            ssize_t r = read(fd_, buf.data() + got, buf.size() - got);
            if (r > 0)
                got += size_t(r);
        }
        return true;
    }

    // The reader thread: waits in poll() for bytes (or the stop), reads them
    // and stamps the time at which the byte count reached each mark. With
    // quiet_ms the pieces have no length of their own: a piece has ended
    // when no byte has come for quiet_ms after its last one, and that time
    // is stamped instead (the marks do not count).
    void start_reader(int quiet_ms = 0)
    {
        received_ = 0;
        marks_.clear();
        done_.clear();
        reader_ = own_thread_running([this, quiet_ms] {
            tid_.store(self_tid());
            uint8_t buf[8192];
            bool in_piece = false;
            for (;;) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                if (poll(p, 2, in_piece ? quiet_ms : -1) == 0) {
                    in_piece = false;
                    std::lock_guard<std::mutex> lk(mu_);
                    done_.push_back(now_ms());
                    cv_.notify_all();
                    continue;
                }
                if (p[1].revents & POLLIN)
                    break;
                ssize_t r = read(fd_, buf, sizeof buf);
                if (r <= 0)
                    continue;
                double t = now_ms();
                in_piece = quiet_ms > 0;
                std::lock_guard<std::mutex> lk(mu_);
                received_ += size_t(r);
                while (!in_piece && !marks_.empty() && marks_.front() <= received_) {
                    done_.push_back(t);
                    marks_.pop_front();
                }
                cv_.notify_all();
            }
        });
        while (tid_.load() == 0)
            sleep_ms(1);
    }
    void stop_reader()
    {
        if (!reader_.joinable())
            return;
        char c = 1;
        if (write(wake_[1], &c, 1) != 1) {
        }
        reader_.join();
        char junk[16];
        while (read(wake_[0], junk, sizeof junk) > 0) {
        }
        tid_.store(0);
    }
    pid_t reader_tid() const { return tid_.load(); }

    // Marks the point `more` bytes beyond the last mark (or beyond what came
    // so far); wait_mark() gives the time the reader reached it.
    void expect(size_t more)
    {
        std::lock_guard<std::mutex> lk(mu_);
        size_t base = marks_.empty() ? received_ : marks_.back();
        marks_.push_back(base + more);
    }
    // The time of the oldest mark reached and not yet taken; -1 when none was
    // reached within timeout_ms.
    double wait_mark(int timeout_ms)
    {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !done_.empty(); }))
            return -1;
        double t = done_.front();
        done_.pop_front();
        return t;
    }

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::atomic<pid_t> tid_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    size_t received_ = 0;
    std::deque<size_t> marks_;
    std::deque<double> done_;
};

} // namespace bench
