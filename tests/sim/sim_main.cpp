// plxm-sim: a simulated scanner on a COM port of the port directory.
//
//   plxm-sim --com-dir DIR --com N [--barcode TEXT] [--every MS] [--count N]
//            [--framed] [--version TEXT] [--wait-open MS] [--quiet]
//
// Offers a scanner as DIR/COM<N> (a pseudo-terminal), answers the library as
// the scanner does and, with --barcode, sends that barcode every MS
// milliseconds (default 1000), --count times (default: until killed).
// The first "%d" of the text becomes a running number.
#include "sim/scanner_sim.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

std::atomic<int> g_stop{0};

void on_signal(int) { g_stop.store(1); }

void usage()
{
    std::fprintf(stderr,
                 "usage: plxm-sim --com-dir DIR --com N [--barcode TEXT] [--every MS] [--count N]\n"
                 "                [--framed] [--version TEXT] [--first MS] [--quiet]\n"
                 "  Offers a simulated scanner as DIR/COM<N>. With --barcode it sends TEXT\n"
                 "  (its first \"%%d\" becomes a running number) every MS ms (default 1000),\n"
                 "  COUNT times (default: until killed), raw or as decode frames (--framed).\n"
                 "  --first MS: wait this long before the first barcode (default: until the\n"
                 "  scanner's version has been asked, i.e. the library has opened it).\n");
}

bool sleep_or_stop(int ms)
{
    for (int waited = 0; waited < ms && !g_stop.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms - waited < 10 ? ms - waited : 10));
    return !g_stop.load();
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir, barcode, version;
    int com = 0, every = 1000, count = -1, first = -1;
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
        if (a == "--com-dir") dir = value("--com-dir");
        else if (a == "--com") com = std::atoi(value("--com"));
        else if (a == "--barcode") barcode = value("--barcode");
        else if (a == "--every") every = std::atoi(value("--every"));
        else if (a == "--count") count = std::atoi(value("--count"));
        else if (a == "--first") first = std::atoi(value("--first"));
        else if (a == "--version") version = value("--version");
        else if (a == "--framed") framed = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "plxm-sim: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (dir.empty() || com <= 0) {
        usage();
        return 2;
    }
    mkdir(dir.c_str(), 0755); // may exist already

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    sim::ScannerSim s(com, dir);
    if (!s.ok()) {
        std::fprintf(stderr, "plxm-sim: cannot offer COM%d in %s\n", com, dir.c_str());
        return 1;
    }
    if (!version.empty()) s.set_version(version);
    std::printf("plxm-sim: scanner on COM%d (%s -> %s)\n", com, s.com_entry().c_str(), s.device_path().c_str());
    std::fflush(stdout);

    if (!barcode.empty() && count != 0) {
        if (first >= 0) {
            sleep_or_stop(first);
        } else { // wait until the library has opened the scanner and asked its version
            const sim::Bytes ask{'C', 0x02, 0xC2};
            while (!g_stop.load()) {
                bool asked = false;
                for (const sim::Request &r : s.requests())
                    if (r.bytes == ask) asked = true;
                if (asked) break;
                sleep_or_stop(20);
            }
            sleep_or_stop(200); // let the open routine finish
        }
        for (int n = 1; !g_stop.load() && (count < 0 || n <= count); n++) {
            std::string code = barcode;
            size_t at = code.find("%d");
            if (at != std::string::npos) code.replace(at, 2, std::to_string(n));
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
            if (count >= 0 && n >= count) break;
            if (!sleep_or_stop(every)) break;
        }
        if (count >= 0) {
            sleep_or_stop(200); // let the last one be read before the port goes
            return 0;
        }
    }
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
