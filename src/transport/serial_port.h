// One serial device opened with the scanner's line settings, reads that
// sleep until bytes come and hand them on as soon as the line has no more,
// and bounded writes under a write mutex.
#pragma once

#include <atomic>
#include <cstdint>

struct PlatMutex;

class CPSerialPort {
public:
    // Every link with a serial port has its own.
    CPSerialPort();
    virtual ~CPSerialPort();
    CPSerialPort(const CPSerialPort &) = delete;
    CPSerialPort &operator=(const CPSerialPort &) = delete;

    // 1 opened; 0 already open or failed.
    int OpenPort(const char *name, uint32_t baud, uint8_t data_bits, uint8_t stop_bits, uint8_t parity);
    // 1 closed or already closed; 0 closing failed.
    int ClosePort();
    // Bytes read; 0 nothing came within count ms, or the port is closed (a
    // read in progress ends when ClosePort runs). Sleeps until bytes come,
    // then takes what the line has and returns (on Windows, 1 ms after the
    // last byte: the shortest interval its drivers keep).
    int ReadPort(unsigned char *buffer, int count);
    // Bytes written; 0 failure; -1 the port is not open.
    int WritePort(const unsigned char *bytes, int count);

    bool IsOpen() const { return handle_.load() >= 0; }
    // 1 while the device is still there (for the presence check of a port
    // that belongs to no known USB device).
    int DeviceAlive() const;
    // 1 after a read found the device gone (hang-up, I/O error, end of
    // file) since the port was opened; 0 otherwise.
    int DeviceLost() const { return lost_.load(); }

    std::atomic<int32_t> write_error{0};

private:
    void leave() const; // a call that used the handle is done with it

    std::atomic<int> handle_{-1};
    PlatMutex *write_mutex_ = nullptr;
    // Calls using the handle right now; ClosePort waits for them to leave
    // before it closes the handle, so no call ever sees a reused one.
    mutable std::atomic<int32_t> users_{0};
    std::atomic<int32_t> lost_{0};
};
