// plxm-sim: a simulated scanner on a COM port of the port directory.
//
//   plxm-sim --com-dir DIR --com N [--barcode TEXT] [--every MS] [--count N]
//            [--framed] [--scanner-version TEXT] [--first MS] [--quiet]
//            [--control PORT]
//   plxm-sim --serial-device /dev/ttyGS0 ...   (USB serial gadget side)
//   plxm-sim --hid-device /dev/hidg0 ...       (USB HID gadget side)
//   plxm-sim --help | --version
//
// Offers a scanner as DIR/COM<N> (a pseudo-terminal), or serves an existing
// device node, answers the library as the scanner does and, with --barcode,
// sends that barcode every MS milliseconds (default 1000), --count times
// (default: until killed). The first "%d" of the text becomes a running number.
// With --control it also takes commands over TCP on 127.0.0.1:PORT (0: a free
// port, printed): unplug, replug, send HEX, frame HEX, ... (sim/sim_control.h).
// plxm-sim(1) is its manual.
#include "sim/scanner_sim.h"
#include "sim/sim_control.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#ifndef PLXM_SIM_VERSION
#define PLXM_SIM_VERSION "0"
#endif

namespace {

std::atomic<int> g_stop{0};

void on_signal(int) { g_stop.store(1); }

const char kUsage[] = "usage: plxm-sim --com-dir DIR --com N [OPTIONS]\n"
                      "       plxm-sim --serial-device PATH | --hid-device PATH [OPTIONS]\n"
                      "       plxm-sim --help | --version\n"
                      "\n"
                      "Offers a simulated scanner as DIR/COM<N> (a link to a pseudo-terminal) for\n"
                      "the library to open as COM<N> with PLXM_COM_DIR=DIR, or serves a USB gadget's\n"
                      "device node (a serial one such as /dev/ttyGS0, a HID one such as /dev/hidg0,\n"
                      "reopened whenever it goes away). Runs until Ctrl-C or SIGTERM.\n"
                      "\n"
                      "Options:\n"
                      "  --com-dir DIR            the port directory (made when missing)\n"
                      "  --com N                  the COM number, 1 to 1099\n"
                      "  --scanner-version TEXT   the version text the scanner reports\n"
                      "                           (default \"SIM-SCANNER 1.0\")\n"
                      "  --barcode TEXT           send TEXT as a barcode; its first \"%d\" becomes\n"
                      "                           a running number from 1\n"
                      "  --every MS               one barcode every MS milliseconds (default 1000)\n"
                      "  --count N                N barcodes, then exit (default: until stopped)\n"
                      "  --framed                 send barcodes as decode frames (0x03, length, data)\n"
                      "  --first MS               send the first barcode MS ms after the start and\n"
                      "                           the rest on schedule (default: once the library has\n"
                      "                           opened the scanner, and never while it talks)\n"
                      "  --control PORT           take commands (unplug, replug, send HEX, ...) over\n"
                      "                           TCP on 127.0.0.1:PORT, one a line; 0 picks a port\n"
                      "  --quiet                  no line for every barcode sent\n"
                      "  --help                   this text\n"
                      "  --version                the simulator's own version\n"
                      "\n"
                      "A barcode that the line cannot take (nobody has read it for long) is dropped,\n"
                      "as on a real serial line. A COM entry that another live plxm-sim offers is\n"
                      "refused. plxm-sim(1) has the details.\n";

[[noreturn]] void usage_error(const std::string &what)
{
    std::fprintf(stderr, "plxm-sim: %s\n(plxm-sim --help shows how it is used)\n", what.c_str());
    std::exit(2);
}

int parse_number(const char *name, const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < low || v > high)
        usage_error(std::string(name) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                    ", not \"" + text + "\"");
    return int(v);
}

bool sleep_or_stop(int ms)
{
    for (int waited = 0; waited < ms && !g_stop.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms - waited < 10 ? ms - waited : 10));
    return !g_stop.load();
}

std::unique_ptr<sim::Device> open_serial_node(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return sim::fd_device(fd, true);
}

std::unique_ptr<sim::Device> open_hid_node(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return sim::hid_gadget_device(fd, true);
}

// The claim of one COM entry: the lock file DIR/.COM<n>.lock, locked with
// flock() while this simulator runs and holding its pid. A simulator that
// ends, however it ends, lets go of the lock, so only a live one refuses the
// next; its entry is then taken over as before.
class EntryClaim {
public:
    EntryClaim(const std::string &dir, int com) : path_(dir + "/.COM" + std::to_string(com) + ".lock") {}
    ~EntryClaim()
    {
        if (fd_ >= 0) {
            ::unlink(path_.c_str()); // while the lock is still held
            ::close(fd_);
        }
    }
    EntryClaim(const EntryClaim &) = delete;
    EntryClaim &operator=(const EntryClaim &) = delete;

    // 1 claimed; 0 another live simulator holds it (*holder: its pid, or 0
    // when it has not written it yet); -1 the lock file cannot be made
    // (errno says why).
    int take(long *holder)
    {
        for (int attempt = 0; attempt < 10; attempt++) {
            int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                return -1;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                int e = errno;
                char text[32] = "";
                ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
                ::close(fd);
                if (e != EWOULDBLOCK)
                    return errno = e, -1;
                *holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
                return 0;
            }
            // The file may have been removed by the simulator that held it
            // between our open and our lock: the lock counts only on the file
            // that the name still leads to.
            struct stat mine, named;
            if (::fstat(fd, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
                mine.st_dev == named.st_dev) {
                std::string pid = std::to_string(long(::getpid())) + "\n";
                if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
                    // the pid is only for the message of the next simulator
                }
                fd_ = fd;
                return 1;
            }
            ::close(fd);
        }
        errno = EAGAIN;
        return -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// True while a barcode would get in the library's way or be lost: while
// nobody has the port open, while the library opens it (a barcode then would
// be taken for the answer to its probe) and while it talks to the scanner (a
// byte came in the last 300 ms). Without a watch on the device node (a
// gadget's node) the first barcode waits until the library has opened the
// scanner once (it asks for the version last).
bool library_busy(sim::ScannerSim &s)
{
    static const sim::Bytes version_ask{'C', 0x02, 0xC2};
    double opened = -1, now = sim::now_ms();
    int users = s.port_users(&opened);
    if (users == 0)
        return true;
    if (users < 0 && s.last_request_ms(version_ask) < 0)
        return true;
    return now - opened < 300 || now - s.last_byte_ms() < 300;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir, barcode, version, serial_node, hid_node;
    int com = 0, every = 1000, count = -1, first = -1, control = -1;
    bool framed = false, quiet = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc)
                usage_error(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (a == "--com-dir")
            dir = value("--com-dir");
        else if (a == "--com")
            com = parse_number("--com", value("--com"), 1, 1099);
        else if (a == "--barcode")
            barcode = value("--barcode");
        else if (a == "--every")
            every = parse_number("--every", value("--every"), 1, INT_MAX);
        else if (a == "--count")
            count = parse_number("--count", value("--count"), 0, INT_MAX);
        else if (a == "--first")
            first = parse_number("--first", value("--first"), 0, INT_MAX);
        else if (a == "--control")
            control = parse_number("--control", value("--control"), 0, 65535);
        else if (a == "--scanner-version")
            version = value("--scanner-version");
        else if (a == "--serial-device")
            serial_node = value("--serial-device");
        else if (a == "--hid-device")
            hid_node = value("--hid-device");
        else if (a == "--framed")
            framed = true;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("plxm-sim %s\n", PLXM_SIM_VERSION);
            return 0;
        } else {
            usage_error("unknown argument " + a);
        }
    }
    bool node = !serial_node.empty() || !hid_node.empty();
    if (!serial_node.empty() && !hid_node.empty())
        usage_error("--serial-device and --hid-device exclude each other");
    if (!node && dir.empty())
        usage_error("needs --com-dir DIR and --com N (or a gadget's --serial-device or --hid-device)");
    if (!node && com <= 0)
        usage_error("needs --com N, the COM number to offer in --com-dir");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    std::unique_ptr<EntryClaim> claim;
    if (!node) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "plxm-sim: cannot make the port directory %s: %s\n", dir.c_str(),
                         std::strerror(errno));
            return 1;
        }
        claim.reset(new EntryClaim(dir, com));
        long holder = 0;
        int r = claim->take(&holder);
        if (r == 0) {
            std::fprintf(stderr, "plxm-sim: COM%d in %s is offered by another plxm-sim", com, dir.c_str());
            if (holder > 0)
                std::fprintf(stderr, " (pid %ld)", holder);
            std::fprintf(stderr, "; stop that one first or choose another --com\n");
            return 1;
        }
        if (r < 0) {
            std::fprintf(stderr, "plxm-sim: cannot claim COM%d in %s: %s\n", com, dir.c_str(), std::strerror(errno));
            return 1;
        }
    }

    std::unique_ptr<sim::ScannerSim> owner;
    if (!serial_node.empty())
        owner.reset(new sim::ScannerSim([serial_node] { return open_serial_node(serial_node); }, 0));
    else if (!hid_node.empty())
        owner.reset(new sim::ScannerSim([hid_node] { return open_hid_node(hid_node); }, 0));
    else
        owner.reset(new sim::ScannerSim(com, dir));
    sim::ScannerSim &s = *owner;
    if (!s.ok()) {
        if (node)
            std::fprintf(stderr, "plxm-sim: cannot open %s: %s\n", (serial_node + hid_node).c_str(),
                         std::strerror(errno));
        else
            std::fprintf(stderr, "plxm-sim: cannot offer COM%d in %s\n", com, dir.c_str());
        return 1;
    }
    if (!version.empty())
        s.set_version(version);
    if (node)
        std::printf("plxm-sim: scanner on %s\n", (serial_node + hid_node).c_str());
    else
        std::printf("plxm-sim: scanner on COM%d (%s -> %s)\n", com, s.com_entry().c_str(), s.device_path().c_str());
    std::unique_ptr<sim::SimControl> commands;
    if (control >= 0) {
        commands.reset(new sim::SimControl(s, control));
        if (!commands->ok()) {
            std::fprintf(stderr, "plxm-sim: cannot take commands on port %d\n", control);
            return 1;
        }
        std::printf("plxm-sim: control on 127.0.0.1:%d\n", commands->port());
    }
    std::fflush(stdout);
    // A gadget node goes away while the host is gone: open it again.
    std::thread keeper;
    if (node) {
        keeper = std::thread([&s] {
            while (!g_stop.load()) {
                if (!s.is_plugged())
                    s.replug();
                sleep_or_stop(200);
            }
        });
    }
    struct Join {
        std::thread &t;
        ~Join()
        {
            g_stop.store(1);
            if (t.joinable())
                t.join();
        }
    } join{keeper};

    if (!barcode.empty() && count != 0) {
        if (first >= 0)
            sleep_or_stop(first);
        for (int n = 1; !g_stop.load() && (count < 0 || n <= count); n++) {
            // Without --first, barcodes wait while the library is busy.
            while (first < 0 && !g_stop.load() && library_busy(s))
                sleep_or_stop(20);
            if (g_stop.load())
                break;
            std::string code = barcode;
            size_t at = code.find("%d");
            if (at != std::string::npos)
                code.replace(at, 2, std::to_string(n));
            sim::Bytes data = sim::text(code);
            s.send_raw_or_drop(framed ? sim::decode_frame(data) : data);
            s.wait_sent(2000);
            if (!quiet) {
                std::printf("plxm-sim: sent barcode %d: %s\n", n, code.c_str());
                std::fflush(stdout);
            }
            if (count >= 0 && n >= count)
                break;
            if (!sleep_or_stop(every))
                break;
        }
        if (count >= 0) {
            sleep_or_stop(200); // let the last one be read before the port goes
            return 0;
        }
    }
    while (!g_stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
