// One serial device opened with the scanner's line settings, a monitor
// thread that raises a data-ready event while bytes wait in the driver, reads
// of what has arrived and bounded writes under a write mutex.
#pragma once

#include <atomic>
#include <cstdint>

struct PlatEvent;
struct PlatMutex;
struct PlatThread;

class CPSerialPort {
public:
    // Every link with a serial port has its own. The threads it starts enter
    // tag (null: none) as their first step.
    explicit CPSerialPort(const struct LinkTag *tag = nullptr);
    virtual ~CPSerialPort();
    CPSerialPort(const CPSerialPort &) = delete;
    CPSerialPort &operator=(const CPSerialPort &) = delete;

    // 1 opened; 0 already open or failed.
    int OpenPort(const char *name, uint32_t baud, uint8_t data_bits, uint8_t stop_bits, uint8_t parity);
    // 1 closed or already closed; 0 closing failed.
    int ClosePort();
    void SetReadEvent(PlatEvent *event);
    // Bytes read; 0 nothing came within count ms, or the port is closed (a
    // read in progress ends when ClosePort runs). Sleeps until bytes come.
    int ReadPort(unsigned char *buffer, int count);
    // Bytes written; 0 failure; -1 the port is not open.
    int WritePort(const unsigned char *bytes, int count);

    bool IsOpen() const { return handle_.load() >= 0; }
    // 1 while the device is still there (for the presence check of a port
    // that belongs to no known USB device).
    int DeviceAlive() const;
    // 1 after a read or the monitor found the device gone (hang-up, I/O
    // error, end of file) since the port was opened; 0 otherwise.
    int DeviceLost() const { return lost_.load(); }

    std::atomic<int32_t> write_error{0};

private:
    static int ComMonitor(void *self);
    void leave() const; // a call that used the handle is done with it

    std::atomic<int> handle_{-1};
    std::atomic<PlatEvent *> data_ready_{nullptr};
    PlatThread *monitor_ = nullptr;
    PlatMutex *write_mutex_ = nullptr;
    PlatEvent *monitor_wake_ = nullptr; // set by ClosePort: the monitor ends its pause
    std::atomic<int32_t> monitor_ended_{0};
    std::atomic<int32_t> monitor_stop_{0};
    // Calls using the handle right now; ClosePort waits for them to leave
    // before it closes the handle, so no call ever sees a reused one.
    mutable std::atomic<int32_t> users_{0};
    std::atomic<int32_t> lost_{0};
    const struct LinkTag *tag_;
};
