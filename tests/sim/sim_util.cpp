// Helpers of the scanner simulator: byte helpers, the checksum, decode frames
// and the 64-byte HID report layer.
#include "sim/scanner_sim.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes &b)
{
    std::string out;
    // Room for a space, two digits and the terminator.
    char tmp[4];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(tmp, sizeof tmp, i ? " %02X" : "%02X", b[i]);
        out += tmp;
    }
    return out;
}

// High byte first: 0x1234 is appended as 12 34. Bits above the low 16 are dropped.
void put16(Bytes &b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(Bytes &b, unsigned long v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// CRC with polynomial 0x8005, start value 0, highest bit first and no final inversion. No data
// gives 0; the single byte 0x01 gives 0x8005, as only its last bit feeds back. The register
// restarts on each call, so data cannot be summed in pieces.
uint16_t crc16(const uint8_t *data, size_t n)
{
    unsigned reg = 0;
    for (size_t i = 0; i < n; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            unsigned fb = ((reg >> 15) ^ (data[i] >> bit)) & 1u;
            reg = (reg << 1) & 0xFFFFu;
            if (fb)
                reg ^= 0x8005u;
        }
    }
    return uint16_t(reg);
}

// "AB" becomes 03 00 02 41 42: the marker, the length in two bytes, then the data.
Bytes decode_frame(const Bytes &data)
{
    Bytes f;
    f.reserve(data.size() + 3);
    f.push_back(0x03);
    put16(f, unsigned(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

std::vector<Bytes> numbered_barcodes(int n, const std::string &prefix)
{
    std::vector<Bytes> out;
    // A negative n would turn into a huge size_t and make reserve throw; with the guard it just
    // gives an empty list.
    out.reserve(size_t(n > 0 ? n : 0));
    char num[16];
    for (int i = 1; i <= n; i++) {
        std::snprintf(num, sizeof num, "%05d", i);
        out.push_back(text(prefix + num));
    }
    return out;
}

// Counts from the steady clock's own start, so only differences between two calls mean something.
double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

namespace hid {

std::vector<Report> input_reports(const uint8_t *data, size_t n)
{
    std::vector<Report> out;
    size_t sent = 0;
    // The body runs at least once, so n = 0 still gives one report with length 0. HidDevice::write
    // relies on this when it takes reps[0].
    do {
        Report r{};
        size_t k = n - sent < size_t(kInPayload) ? n - sent : size_t(kInPayload);
        r[0] = 0x02;
        r[1] = uint8_t(k);
        if (k)
            std::memcpy(&r[2], data + sent, k);
        sent += k;
        // The last byte is 1 while more reports of the same message follow.
        r[63] = sent < n ? 1 : 0;
        out.push_back(r);
    } while (sent < n);
    return out;
}

// Unlike input_reports, an empty message gives no report at all, which fits feed() refusing a
// length of 0.
std::vector<Report> output_reports(const Bytes &message)
{
    std::vector<Report> out;
    size_t sent = 0;
    while (sent < message.size()) {
        Report r{};
        size_t rest = message.size() - sent;
        size_t k = rest <= size_t(kOutPayload) ? rest : size_t(kOutPayload);
        r[0] = 0x04;
        r[1] = uint8_t(k);
        std::memcpy(&r[2], message.data() + sent, k);
        r[63] = rest > size_t(kOutPayload) ? 1 : 0;
        sent += k;
        out.push_back(r);
    }
    return out;
}

// Returns 1 when the report ends a message, 0 when more must follow and -1 when it is malformed,
// which also drops the pieces gathered so far.
int OutputAssembler::feed(const uint8_t *report, size_t len)
{
    // A finished message that was not taken is discarded here, so the new report starts a fresh
    // one.
    if (done_) {
        msg_.clear();
        done_ = false;
    }
    Report r{};
    if (len == size_t(kReport) + 1 && report[0] == 0x00) { // report id 0 in front
        std::memcpy(r.data(), report + 1, size_t(kReport));
    } else if (len == size_t(kReport)) {
        std::memcpy(r.data(), report, size_t(kReport));
    } else if (len == size_t(kReport) - 1) {
        // A gadget whose output report is numbered 4 receives it without
        // that first byte.
        r[0] = 0x04;
        std::memcpy(r.data() + 1, report, size_t(kReport) - 1);
    } else {
        msg_.clear();
        return -1;
    }
    if (r[0] != 0x04 || r[1] == 0 || r[1] > kOutPayload) {
        msg_.clear();
        return -1;
    }
    msg_.insert(msg_.end(), r.begin() + 2, r.begin() + 2 + r[1]);
    if (r[63] == 1)
        return 0;
    done_ = true;
    return 1;
}

// May also be called in mid-message, as HidDevice::read does after each report; it then hands out
// just the pieces since the last call.
Bytes OutputAssembler::take()
{
    Bytes m;
    m.swap(msg_);
    done_ = false;
    return m;
}

} // namespace hid
} // namespace sim
