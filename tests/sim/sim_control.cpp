/*
 * Serves simulator commands over TCP on the loopback address, with one background thread for all
 * clients. The constructor sets up the listening socket and a wake pipe before it starts the
 * thread; serve() then takes one client at a time, cuts its bytes into lines and sends back what
 * answer() returns for each. The destructor sets the stop flag, writes to the pipe to end a
 * blocked poll, joins the thread and closes the descriptors last.
 */
#include "sim/sim_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/scanner_sim.h"

namespace sim {
namespace {

// "41420D" gives 0x41, 0x42, 0x0D. An empty string succeeds with no bytes, so a caller that needs
// data checks for that itself; after a failure *out may hold the pairs read so far.
bool from_hex(const std::string &s, Bytes *out)
{
    if (s.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(s.c_str() + i, "%2x", &v) != 1)
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string to_hex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return; without it SIGPIPE could end the whole process.
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// A failed step returns with listen_fd_ still -1, so ok() is false and no thread runs.
SimControl::SimControl(ScannerSim &sim, int port) : sim_(sim)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    // getsockname reads the address back because with port 0 the kernel picks the port, and port()
    // must report the real one.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    port_ = ntohs(addr.sin_port);
    // The thread starts last, since serve() reads listen_fd_ and wake_fd_ at once.
    thread_ = std::thread([this] { serve(); });
}

SimControl::~SimControl()
{
    stop_.store(true);
    // The byte is never read, so the pipe stays readable and wakes both the client poll and the
    // accept poll. The flag is set first so that the woken thread finds it.
    if (wake_fd_[1] >= 0 && ::write(wake_fd_[1], "x", 1) < 0) {
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string SimControl::answer(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    // Takes the whole remainder after the blanks, so "version A B" passes on "A B".
    std::getline(in >> std::ws, rest);
    std::ostringstream out;
    if (cmd == "unplug") {
        sim_.unplug();
        return "ok";
    }
    if (cmd == "replug")
        return sim_.replug() ? "ok" : "error the device cannot come back";
    if (cmd == "send" || cmd == "frame") {
        Bytes b;
        if (!from_hex(rest, &b) || b.empty())
            return "error bytes are given as hex digits";
        if (cmd == "send")
            sim_.send_raw(b);
        else
            sim_.send_frame(b);
        return sim_.wait_sent(2000) ? "ok" : "error not written";
    }
    if (cmd == "version") {
        sim_.set_version(rest);
        return "ok";
    }
    if (cmd == "image") {
        int w = 0, h = 0;
        if (sscanf(rest.c_str(), "%d %d", &w, &h) != 2 || w <= 0 || h <= 0)
            return "error image W H";
        sim_.set_image(w, h);
        return "ok";
    }
    if (cmd == "requests") {
        out << "ok " << sim_.request_count();
        return out.str();
    }
    if (cmd == "received")
        return "ok " + to_hex(sim_.received());
    if (cmd == "received-count") {
        out << "ok " << sim_.received().size();
        return out.str();
    }
    if (cmd == "request") {
        size_t n = static_cast<size_t>(atol(rest.c_str()));
        // The range check and the access use this one copy, so they agree even if another request
        // arrives meanwhile. An N of -1 converts to the largest size_t and is refused.
        std::vector<Request> all = sim_.requests();
        if (n >= all.size())
            return "error no such request";
        return "ok " + to_hex(all[n].bytes);
    }
    if (cmd == "firmware") {
        FirmwareDownload f = sim_.firmware();
        out << "ok " << (f.complete ? 1 : 0) << ' ' << f.data.size() << ' ' << f.blocks.size() << ' ' << crc16(f.data);
        return out.str();
    }
    if (cmd == "image-download") {
        ImageDownload d = sim_.image_download();
        out << "ok " << (d.complete ? 1 : 0) << ' ' << d.width << ' ' << d.height << ' ' << crc16(d.pixels);
        return out.str();
    }
    if (cmd == "clear") {
        sim_.clear_records();
        return "ok";
    }
    return "error unknown command " + cmd;
}

void SimControl::serve()
{
    while (!stop_.load()) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
            continue;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Holds an unfinished line between reads. It is new for each client, so a fragment left by
        // one never joins the next one's command.
        std::string pending;
        char buf[512];
        while (!stop_.load()) {
            pollfd q[2] = {{client, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
            if (::poll(q, 2, -1) <= 0 || (q[1].revents & POLLIN))
                break;
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            bool gone = false;
            // One read may bring several commands or part of one: "unplug\nrep" answers unplug and
            // keeps "rep".
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!write_all(client, answer(line) + "\n")) {
                    // The break leaves only the line loop; the flag carries the failure out to the
                    // receive loop.
                    gone = true;
                    break;
                }
            }
            if (gone)
                break;
        }
        ::close(client);
    }
}

} // namespace sim
