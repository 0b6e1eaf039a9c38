// The scripted HID device behind the hidb_* calls of the tests.
#include "test_support/hid_standin.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "transport/hid_backend.h"

// The handle hidb_open_path gives out. Closing only sets the flag, so a read through a closed
// handle still finds valid memory and can be counted; the object itself goes at the next
// standin_reset.
struct HidBackendDevice {
    std::string path;
    bool closed = false;
    // Reads now inside hidb_read_timeout, so that hidb_close can tell when it overlaps one.
    int reading = 0;
};

namespace {

struct Present {
    uint16_t vendor, product;
    std::string path;
};

struct Input {
    std::vector<unsigned char> bytes; // empty: a read error
};

// Guards all the state below and the fields of each device. A waiting read gives it up, which lets
// another thread play input, unplug or close meanwhile.
std::mutex s_mu;
std::condition_variable s_cv;
std::vector<Present> s_present;
std::vector<std::string> s_fail_open;
std::deque<Input> s_inputs;
bool s_unplugged = false;
std::vector<int> s_fail_writes;
std::vector<std::vector<unsigned char>> s_writes;
std::vector<std::string> s_enumerations;
std::vector<std::string> s_opens;
std::vector<std::unique_ptr<HidBackendDevice>> s_devices; // kept until reset
int s_closes = 0;
int s_nonblocking = -1;
int s_reads = 0;
int s_read_length = 0;
// Reads on a null or closed handle, plus closes made while a read was still running.
int s_misuse = 0;

} // namespace

void standin_reset()
{
    std::lock_guard<std::mutex> g(s_mu);
    s_present.clear();
    s_fail_open.clear();
    s_inputs.clear();
    s_unplugged = false;
    s_fail_writes.clear();
    s_writes.clear();
    s_enumerations.clear();
    s_opens.clear();
    // Handles of devices still open stay valid until they are closed.
    for (auto it = s_devices.begin(); it != s_devices.end();)
        it = (*it)->closed ? s_devices.erase(it) : it + 1;
    s_closes = 0;
    s_nonblocking = -1;
    s_reads = 0;
    s_read_length = 0;
    s_misuse = 0;
}

void standin_add_device(uint16_t vendor, uint16_t product, const char *path)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_present.push_back({vendor, product, path});
}

void standin_fail_open(const char *path)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_fail_open.push_back(path);
}

// Inputs already queued stay and are still read before the failures begin. Only standin_reset
// clears the unplugged flag; adding a device later does not.
void standin_unplug()
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_present.clear();
        s_unplugged = true;
    }
    s_cv.notify_all();
}

// A length of 0 queues an empty input, which the read reports as an error, just as
// standin_play_error does.
void standin_play_report(const unsigned char *bytes, int length)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_inputs.push_back({std::vector<unsigned char>(bytes, bytes + length)});
    }
    s_cv.notify_all();
}

void standin_play_input(const unsigned char *payload, int n, int more)
{
    unsigned char report[64] = {0};
    report[0] = 0x02;
    report[1] = static_cast<unsigned char>(n);
    // Bytes 2 to 62 hold at most 61 payload bytes, since byte 63 is the more flag. Byte 1 keeps n
    // as given: with n = 70, 61 bytes are copied and byte 1 says 70.
    if (n > 0)
        std::memcpy(report + 2, payload, n > 61 ? 61 : n);
    report[63] = static_cast<unsigned char>(more);
    standin_play_report(report, 64);
}

void standin_play_error()
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_inputs.push_back({});
    }
    s_cv.notify_all();
}

// An input leaves the queue as a read takes it, so 0 means all were handed over, not that the
// caller has finished with them.
int standin_pending()
{
    std::lock_guard<std::mutex> g(s_mu);
    return static_cast<int>(s_inputs.size());
}

void standin_fail_write(int index)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_fail_writes.push_back(index);
}

std::vector<std::vector<unsigned char>> standin_writes()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_writes;
}

std::vector<std::string> standin_enumerations()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_enumerations;
}

std::vector<std::string> standin_opens()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_opens;
}

int standin_closes()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_closes;
}

int standin_nonblocking()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_nonblocking;
}

int standin_reads()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_reads;
}

int standin_read_length()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_read_length;
}

int standin_misuse()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_misuse;
}

// ---- The device calls ----

int hidb_enumerate(uint16_t vendor, uint16_t product, HidBackendInfo *out, int room)
{
    std::lock_guard<std::mutex> g(s_mu);
    char id[16];
    std::snprintf(id, sizeof id, "%04X:%04X", vendor, product);
    // Four upper-case hex digits each, zero-filled: 0x1a2b and 0x3c are recorded as "1A2B:003C".
    s_enumerations.push_back(id);
    int n = 0;
    for (const Present &p : s_present) {
        if (p.vendor != vendor || p.product != product)
            continue;
        if (n < room && out) {
            std::memset(&out[n], 0, sizeof out[n]);
            std::snprintf(out[n].path, sizeof out[n].path, "%s", p.path.c_str());
            out[n].vendor = vendor;
            out[n].product = product;
        }
        // Matches beyond room are counted but not stored, and the return value is cut to room:
        // three matches with room for 2 fill two entries and return 2.
        ++n;
    }
    return n < room ? n : room;
}

void hidb_open_error(char *out, size_t cap)
{
    if (out != nullptr && cap > 0)
        snprintf(out, cap, "scripted to fail");
}

HidBackendDevice *hidb_open_path(const char *path)
{
    std::lock_guard<std::mutex> g(s_mu);
    // Recorded before any check, so refused opens show up in standin_opens() too; a null path is
    // recorded as an empty string.
    s_opens.push_back(path ? path : "");
    if (!path)
        return nullptr;
    // A path scripted to fail is refused even when its device is present.
    for (const std::string &f : s_fail_open)
        if (f == path)
            return nullptr;
    bool present = false;
    for (const Present &p : s_present)
        present = present || p.path == path;
    if (!present)
        return nullptr;
    s_devices.push_back(std::make_unique<HidBackendDevice>());
    s_devices.back()->path = path;
    return s_devices.back().get();
}

int hidb_set_nonblocking(HidBackendDevice *dev, int nonblock)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!dev)
        return -1;
    // Only recorded: hidb_read_timeout waits by its ms argument whatever mode is set here.
    s_nonblocking = nonblock;
    return 0;
}

int hidb_read_timeout(HidBackendDevice *dev, unsigned char *buf, size_t len, int ms)
{
    std::unique_lock<std::mutex> lk(s_mu);
    ++s_reads;
    s_read_length = static_cast<int>(len);
    if (!dev || dev->closed) {
        ++s_misuse;
        return -1;
    }
    // Raised before the wait, because the wait releases the mutex and a close can run then. That
    // close counts as misuse, but it does not wake the read, which goes on until input, an unplug
    // or the time-out.
    ++dev->reading;
    auto ready = [] { return !s_inputs.empty() || s_unplugged; };
    if (!ready())
        s_cv.wait_for(lk, std::chrono::milliseconds(ms), ready);
    int r = 0;
    // Input is looked at before the unplug, so two reports followed by an unplug give two good
    // reads and then -1. With neither, the time-out has passed and r stays 0.
    if (!s_inputs.empty()) {
        Input in = std::move(s_inputs.front());
        s_inputs.pop_front();
        if (in.bytes.empty()) {
            r = -1;
        } else {
            // A report longer than len is cut, and its rest is lost rather than kept for the next
            // read: 64 bytes read with len 16 return 16.
            size_t n = in.bytes.size() < len ? in.bytes.size() : len;
            std::memcpy(buf, in.bytes.data(), n);
            r = static_cast<int>(n);
        }
    } else if (s_unplugged) {
        r = -1;
    }
    --dev->reading;
    return r;
}

int hidb_write(HidBackendDevice *dev, const unsigned char *data, size_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!dev || dev->closed || !data)
        return -1;
    // The index is the number of writes recorded so far. A failing write is recorded as well and
    // uses up its index: with standin_fail_write(1) the second write returns -1 and the third has
    // index 2. Writes refused above for a null or closed handle take no index.
    int index = static_cast<int>(s_writes.size());
    s_writes.emplace_back(data, data + len);
    if (s_unplugged)
        return -1;
    for (int f : s_fail_writes)
        if (f == index)
            return -1;
    return static_cast<int>(len);
}

void hidb_close(HidBackendDevice *dev)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!dev)
        return;
    // Each close of a non-null handle counts, so closing the same device twice shows as 2.
    ++s_closes;
    if (dev->reading > 0)
        ++s_misuse;
    dev->closed = true;
}
