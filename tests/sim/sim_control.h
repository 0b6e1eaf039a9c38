// A control channel for a running simulator: one line per command over TCP
// on 127.0.0.1, so that a program that cannot call the simulator directly
// (a Windows program under Wine, a script) can drive it the way the suites
// do. Each command is answered with one line, "ok" and its values or
// "error" and the reason:
//
//   unplug                 the device vanishes             -> ok
//   replug                 and comes back                  -> ok
//   send HEX               unasked raw bytes, e.g. 41420D  -> ok (once written)
//   frame HEX              the same as a decode frame      -> ok (once written)
//   version TEXT           the version the scanner reports -> ok
//   image W H              the last image: W x H pixels of the pattern
//                          x * 7 + y * 13                  -> ok
//   requests               -> ok COUNT
//   received               -> ok HEX   (every byte received, in order)
//   received-count         -> ok COUNT (of those bytes)
//   request N              -> ok HEX   (the N-th request, from 0)
//   firmware               -> ok COMPLETE BYTES BLOCKS CRC  (CRC: sim::crc16 of the bytes)
//   image-download         -> ok COMPLETE WIDTH HEIGHT CRC  (CRC of the pixels)
//   clear                  forgets the records            -> ok
//
// One client at a time; a client that goes away makes room for the next.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sim {

class ScannerSim;

class SimControl {
public:
    // Listens on 127.0.0.1:port (0: a free port). ok() tells whether it does.
    SimControl(ScannerSim &sim, int port);
    ~SimControl();
    SimControl(const SimControl &) = delete;
    SimControl &operator=(const SimControl &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }

    // The answer to one command line (without its line end); exposed for tests.
    std::string answer(const std::string &line);

private:
    void serve();

    ScannerSim &sim_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_fd_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace sim
