// plxm-sim: a simulated scanner on a COM port of the port directory.
//
//   plxm-sim --com-dir DIR --com N [--barcode TEXT] [--every MS] [--count N]
//            [--framed] [--version TEXT] [--first MS] [--quiet] [--control PORT]
//   plxm-sim --serial-device /dev/ttyGS0 ...   (USB serial gadget side)
//   plxm-sim --hid-device /dev/hidg0 ...       (USB HID gadget side)
//
// Offers a scanner as DIR/COM<N> (a pseudo-terminal), or serves an existing
// device node, answers the library as the scanner does and, with --barcode,
// sends that barcode every MS milliseconds (default 1000), --count times
// (default: until killed). The first "%d" of the text becomes a running number.
// With --control it also takes commands over TCP on 127.0.0.1:PORT (0: a free
// port, printed): unplug, replug, send HEX, frame HEX, ... (sim/sim_control.h).
#include "sim/scanner_sim.h"
#include "sim/sim_control.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_stop{0};

void on_signal(int) { g_stop.store(1); }

void usage()
{
    std::fprintf(stderr, "usage: plxm-sim --com-dir DIR --com N [--barcode TEXT] [--every MS] [--count N]\n"
                         "                [--framed] [--version TEXT] [--first MS] [--quiet] [--control PORT]\n"
                         "       plxm-sim --serial-device PATH | --hid-device PATH  [same options]\n"
                         "  Offers a simulated scanner as DIR/COM<N> (or on the given gadget device\n"
                         "  node: a serial one such as /dev/ttyGS0, a HID one such as /dev/hidg0,\n"
                         "  reopened whenever it goes away). With --barcode it sends TEXT\n"
                         "  (its first \"%%d\" becomes a running number) every MS ms (default 1000),\n"
                         "  COUNT times (default: until killed), raw or as decode frames (--framed).\n"
                         "  --first MS: wait this long before the first barcode (default: until the\n"
                         "  scanner's version has been asked, i.e. the library has opened it).\n"
                         "  --control PORT: take commands (unplug, replug, send HEX, frame HEX, ...)\n"
                         "  over TCP on 127.0.0.1:PORT, one per line; 0 picks a free port.\n");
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

} // namespace

int main(int argc, char **argv)
{
    std::string dir, barcode, version, serial_node, hid_node;
    int com = 0, every = 1000, count = -1, first = -1, control = -1;
    bool framed = false, quiet = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "plxm-sim: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--com-dir")
            dir = value("--com-dir");
        else if (a == "--com")
            com = std::atoi(value("--com"));
        else if (a == "--barcode")
            barcode = value("--barcode");
        else if (a == "--every")
            every = std::atoi(value("--every"));
        else if (a == "--count")
            count = std::atoi(value("--count"));
        else if (a == "--first")
            first = std::atoi(value("--first"));
        else if (a == "--control")
            control = std::atoi(value("--control"));
        else if (a == "--version")
            version = value("--version");
        else if (a == "--serial-device")
            serial_node = value("--serial-device");
        else if (a == "--hid-device")
            hid_node = value("--hid-device");
        else if (a == "--framed")
            framed = true;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "plxm-sim: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    bool node = !serial_node.empty() || !hid_node.empty();
    if (!node && (dir.empty() || com <= 0)) {
        usage();
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    std::unique_ptr<sim::ScannerSim> owner;
    if (!serial_node.empty()) {
        owner.reset(new sim::ScannerSim([serial_node] { return open_serial_node(serial_node); }, 0));
    } else if (!hid_node.empty()) {
        owner.reset(new sim::ScannerSim([hid_node] { return open_hid_node(hid_node); }, 0));
    } else {
        mkdir(dir.c_str(), 0755); // may exist already
        owner.reset(new sim::ScannerSim(com, dir));
    }
    sim::ScannerSim &s = *owner;
    if (!s.ok()) {
        if (node)
            std::fprintf(stderr, "plxm-sim: cannot open %s\n", (serial_node + hid_node).c_str());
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
        if (first >= 0) {
            sleep_or_stop(first);
        } else { // wait until the library has opened the scanner and asked its version
            const sim::Bytes ask{'C', 0x02, 0xC2};
            while (!g_stop.load()) {
                bool asked = false;
                for (const sim::Request &r : s.requests())
                    if (r.bytes == ask)
                        asked = true;
                if (asked)
                    break;
                sleep_or_stop(20);
            }
            sleep_or_stop(200); // let the open routine finish
        }
        for (int n = 1; !g_stop.load() && (count < 0 || n <= count); n++) {
            std::string code = barcode;
            size_t at = code.find("%d");
            if (at != std::string::npos)
                code.replace(at, 2, std::to_string(n));
            sim::Bytes data = sim::text(code);
            if (framed)
                s.send_frame(data);
            else
                s.send_raw(data);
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
