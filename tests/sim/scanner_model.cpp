// The scanner model: one request in, the scanner's reply out.
#include "sim/scanner_sim.h"

#include <algorithm>

namespace sim {

namespace {

// Keeps the state of a simulated scanner and turns each request into its reply bytes. In command
// mode the first byte of a request picks a branch of command; an accepted prepare command switches
// mode_, and from then on handle passes incoming bytes to image_piece or firmware_piece as
// download data until the download completes. Setup and status values sit in maps keyed by group
// and item, where bits 7-6 of the item fix the width of the value. segment_limit tells how many
// bytes the current download stage still takes.
constexpr int kBlock = 2048; // the library sends downloads in blocks of this size

// High byte first, so 12 34 gives 0x1234. There is no range check: callers test the size before
// they read.
unsigned get16(const Bytes &b, size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }

bool starts_with(const Bytes &b, std::initializer_list<uint8_t> p)
{
    return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

} // namespace

ScannerModel::ScannerModel()
{
    // One item of every width class in each table (bits 7-6 of the item).
    set_setup('b', 'A', {0x00});                 // LED, class 1
    set_setup('b', 'B', {0x00});                 // location LED, class 1
    set_setup('a', 'A', {0x00});                 // scan mode, class 1
    set_setup('Q', 'C', {0x00});                 // class 1
    set_setup(0x01, 0x05, {0x05});               // class 0
    set_setup(0x01, 0x45, {0x45});               // class 1
    set_setup(0x01, 0x85, {0x12, 0x34});         // class 2
    set_setup(0x01, 0xC5, text("SETUP-TEXT"));   // class 3
    set_status(0x02, 0x05, {0x07});              // class 0
    set_status(0x02, 0x41, {0x01});              // class 1
    set_status(0x02, 0x81, {0x01, 0x02});        // class 2
    set_status(0x02, 0xC1, text("STATUS-TEXT")); // class 3

    // The two prepare replies double as switches: command starts a download only while they hold
    // exactly these bytes.
    image_prepare_reply = {'3', 'w', 0x09, 0x00, 0x00};
    image_final_reply = {'3', 'w', 0x09, 0x09, 0x00};
    firmware_prepare_reply = {'3', 'w', 0x03, 0x00, 0x00};
    firmware_final_reply = {'8'};
    mode3_bytes = text("MODE3-PICTURE-BYTES");
    set_image(image_width, image_height, Bytes());
}

void ScannerModel::set_image(int w, int h, Bytes pixels)
{
    image_width = w;
    image_height = h;
    // Without pixels a repeatable pattern is made, wrapping at 256: x = 2, y = 1 gives 27. Pixels
    // passed in are kept as they are, even if their count differs from w * h.
    if (pixels.empty() && w > 0 && h > 0) {
        pixels.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pixels[size_t(y) * size_t(w) + size_t(x)] = uint8_t(x * 7 + y * 13);
    }
    image_pixels = std::move(pixels);
}

Bytes ScannerModel::value_of(const std::map<uint16_t, Bytes> &table, uint8_t g, uint8_t i) const
{
    auto it = table.find(key(g, i));
    if (it != table.end())
        return it->second;
    // An item missing from the table still gets a zero or empty value of its class, so reading it
    // yields a well-formed reply.
    switch (i >> 6) {
    case 2: return Bytes{0, 0};
    case 3: return Bytes();
    default: return Bytes{0};
    }
}

// Builds kind, group, item and value. Status 02 82 holding 12 34 gives 44 02 82 12 34; only class
// 3 puts a 16-bit length in front of its value.
Bytes ScannerModel::typed_reply(uint8_t kind, const std::map<uint16_t, Bytes> &table, uint8_t g, uint8_t i) const
{
    Bytes v = value_of(table, g, i);
    Bytes r{kind, g, i};
    switch (i >> 6) {
    case 2:
        // Class 2 carries no length, so the value is padded or cut to exactly two bytes.
        v.resize(2, 0);
        r.insert(r.end(), v.begin(), v.end());
        break;
    case 3:
        put16(r, unsigned(v.size()));
        r.insert(r.end(), v.begin(), v.end());
        break;
    default: r.push_back(v.empty() ? 0 : v[0]); break;
    }
    return r;
}

Bytes ScannerModel::status_reply(uint8_t g, uint8_t i) const
{
    // These items are answered from the model's fields, so entries for them in the status table
    // have no effect.
    if (g == 0x02 && i == 0xC2) {
        Bytes r{'D', g, i};
        put16(r, unsigned(version.size()));
        r.insert(r.end(), version.begin(), version.end());
        return r;
    }
    if (g == 0x02 && (i == 0xC3 || i == 0xCB)) {
        Bytes r{'D', g, i, 0x00, 0x04};
        if (i == 0xC3) {
            put16(r, unsigned(image_width));
            put16(r, unsigned(image_height));
        } else {
            put16(r, limits_known ? unsigned(max_width) : 0u);
            put16(r, limits_known ? unsigned(max_height) : 0u);
        }
        return r;
    }
    return typed_reply('D', status, g, i);
}

Bytes ScannerModel::handle(const Bytes &request, double t_ms)
{
    switch (mode_) {
    case Mode::ImageHeader:
    case Mode::ImagePixels: return image_piece(request, t_ms);
    case Mode::Firmware: return firmware_piece(request, t_ms);
    case Mode::Command: break;
    }
    return command(request);
}

Bytes ScannerModel::reply_for(const Bytes &request) const
{
    // Handling a request can change the mode, the tables and the logs; working on a copy keeps
    // this object as it was.
    ScannerModel copy(*this);
    return copy.handle(request);
}

Bytes ScannerModel::command(const Bytes &q)
{
    const Bytes none;
    if (q.empty())
        return none;
    const uint8_t kind = q[0];

    if (kind == '#' && q.size() >= 3) { // setup read; 23 10 40 is the probe
        if (q[1] == 0x10 && q[2] == 0x40)
            return Bytes{'$', 0x10, 0x40, probe_byte};
        return typed_reply('$', setup, q[1], q[2]);
    }
    if (kind == 'C' && q.size() >= 3)
        return status_reply(q[1], q[2]);
    if (kind == '!' && q.size() >= 3) { // setup write
        uint8_t g = q[1], i = q[2];
        Bytes rest(q.begin() + 3, q.end());
        int cls = i >> 6;
        // The prefix is dropped only when it matches the bytes behind it: 00 01 05 stores 05, and
        // 00 00 stores an empty value. Anything else is stored whole.
        if ((cls == 0 || cls == 3) && rest.size() >= 2 && get16(rest, 0) == rest.size() - 2)
            rest.erase(rest.begin(), rest.begin() + 2); // 16-bit length form
        // Logged with its length prefix and before the status is looked at, so refused writes are
        // recorded too.
        setup_writes.push_back(Bytes(q.begin() + 1, q.end()));
        if (write_status == 0)
            setup[key(g, i)] = rest;
        return Bytes{0x22, g, i, 0x00, write_status};
    }
    if (kind == '2' && q.size() >= 2) { // control
        Bytes body(q.begin() + 1, q.end());
        control_commands.push_back(body);
        // A scripted reply wins over everything below, so scripting a prepare command also keeps
        // its download from starting.
        auto it = control_replies.find(body);
        if (it != control_replies.end())
            return it->second;
        if (starts_with(body, {'w', 0x09})) {
            // With any other prepare reply the mode stays Command, and the bytes that follow are
            // read as requests. A fresh record drops the data and blocks of the previous image
            // download.
            if (image_prepare_reply == Bytes{'3', 'w', 0x09, 0x00, 0x00}) {
                image_download = ImageDownload();
                image_download.started = true;
                mode_ = Mode::ImageHeader;
                last_was_firmware_ = false;
            }
            return image_prepare_reply;
        }
        if (starts_with(body, {'w', 0x03})) {
            if (firmware_prepare_reply == Bytes{'3', 'w', 0x03, 0x00, 0x00}) {
                firmware = FirmwareDownload();
                firmware.started = true;
                mode_ = Mode::Firmware;
                last_was_firmware_ = true;
            }
            return firmware_prepare_reply;
        }
        if (body[0] == 'u' && body.size() >= 2 && (body[1] == 0x01 || body[1] == 0x03 || body[1] == 0x04))
            return none; // send-only commands
        // The default acknowledgement echoes at most two body bytes: a body of 77 07 05 gives 33
        // 77 07 00.
        Bytes r{'3'};
        for (size_t k = 0; k < body.size() && k < 2; k++)
            r.push_back(body[k]);
        r.push_back(0x00);
        return r;
    }
    if (kind == 'U' && q.size() >= 3 && (q[1] == 'R' || q[1] == 'W')) { // user store
        uint8_t area = q[2];
        if (q[1] == 'R') {
            if (area > 2)
                return unknown_reply.value_or(none);
            const Bytes &d = user_area[area];
            Bytes r{'V', 'R', area};
            put16(r, unsigned(d.size()));
            r.insert(r.end(), d.begin(), d.end());
            // The CRC covers the data alone, not the area or length. Corrupting it by XOR with a
            // nonzero value guarantees a mismatch while the frame length stays right.
            uint16_t c = crc16(d);
            if (corrupt_user_crc)
                c = uint16_t(c ^ 0x5A5A);
            put16(r, c);
            return r;
        }
        bool good = false;
        if (area <= 2 && q.size() >= 5) {
            size_t n = get16(q, 3);
            // Clearing an area takes five bytes and no CRC. Otherwise the request is 5 bytes of
            // head, n of data and 2 of CRC, so n = 3 needs exactly 10. A request that fails a
            // check leaves the area untouched and is answered with 01.
            if (n == 0 && q.size() == 5) {
                user_area[area].clear();
                good = true;
            } else if (n > 0 && q.size() == n + 7) {
                Bytes d(q.begin() + 5, q.begin() + 5 + long(n));
                if (crc16(d) == get16(q, 5 + n)) {
                    user_area[area] = d;
                    good = true;
                }
            }
        }
        return Bytes{'V', 'W', area, 0x00, uint8_t(good ? 0x00 : 0x01)};
    }
    if (kind == 0x16 && q.size() >= 5) { // device information
        size_t n = get16(q, 3);
        if (device_info_status == 0 && q.size() == n + 5)
            device_info[q[2]] = Bytes(q.begin() + 5, q.end());
        return Bytes{0x17, q[1], q[2], 0x00, device_info_status};
    }
    if (kind == 0x60 && q.size() >= 6) { // last image
        bool m3 = q[5] == 0x93;
        const Bytes &img = m3 ? mode3_bytes : image_pixels;
        Bytes r{'a'};
        put16(r, unsigned(image_width));
        put16(r, unsigned(image_height));
        r.push_back(m3 ? uint8_t(3) : image_type);
        r.push_back(0x00);
        // The delta changes only the announced size: 1000 pixels with a delta of 2000 announce
        // 3000, yet 1000 follow.
        put32(r, (unsigned long)(long(img.size()) + image_size_delta));
        r.insert(r.end(), img.begin(), img.end());
        // Cuts from the end of the whole reply, so a cut larger than the image eats into the
        // 11-byte head, and a larger one still leaves nothing.
        if (image_cut > 0)
            r.resize(r.size() > size_t(image_cut) ? r.size() - size_t(image_cut) : 0);
        return r;
    }
    return unknown_reply.value_or(none);
}

int ScannerModel::segment_limit() const
{
    switch (mode_) {
    case Mode::ImageHeader: return 8 - int(image_download.header.size());
    case Mode::ImagePixels: {
        long left = long(image_download.width) * image_download.height - long(image_download.pixels.size());
        return int(std::min<long>(kBlock, left));
    }
    case Mode::Firmware:
        if (firmware_size > 0)
            return int(std::min<long>(kBlock, long(firmware_size) - long(firmware.size)));
        return kBlock;
    case Mode::Command: break;
    }
    return 0;
}

Bytes ScannerModel::image_piece(const Bytes &piece, double t_ms)
{
    ImageDownload &d = image_download;
    size_t at = 0;
    if (mode_ == Mode::ImageHeader) {
        // The 8-byte header may arrive over several pieces; at marks how much of this piece is
        // used up.
        while (at < piece.size() && d.header.size() < 8)
            d.header.push_back(piece[at++]);
        if (d.header.size() < 8)
            return Bytes();
        d.width = int(get16(d.header, 0));
        d.height = int(get16(d.header, 2));
        mode_ = Mode::ImagePixels;
    }
    size_t total = size_t(d.width) * size_t(d.height);
    if (at < piece.size()) {
        // Never takes more than the image still lacks, so pixels cannot outgrow total and the
        // surplus stays for command.
        size_t take = std::min(piece.size() - at, total - d.pixels.size());
        d.blocks.push_back(Block{int(take), t_ms});
        d.pixels.insert(d.pixels.end(), piece.begin() + long(at), piece.begin() + long(at + take));
        at += take;
    }
    if (d.pixels.size() < total)
        return Bytes();
    d.complete = true;
    // Must come before the call to command below, which may start another download and set mode_
    // itself.
    mode_ = Mode::Command;
    Bytes reply = image_final_reply;
    if (at < piece.size()) { // more than the image: the next command followed at once
        Bytes more = command(Bytes(piece.begin() + long(at), piece.end()));
        reply.insert(reply.end(), more.begin(), more.end());
    }
    return reply;
}

Bytes ScannerModel::firmware_piece(const Bytes &piece, double t_ms)
{
    FirmwareDownload &f = firmware;
    f.blocks.push_back(Block{int(piece.size()), t_ms});
    if (keep_firmware)
        f.data.insert(f.data.end(), piece.begin(), piece.end());
    f.size += piece.size();
    bool last = firmware_size > 0 ? f.size >= size_t(firmware_size) : piece.size() < size_t(kBlock);
    if (!last)
        return Bytes();
    return finish_firmware();
}

bool ScannerModel::firmware_waits_for_quiet() const
{
    return mode_ == Mode::Firmware && firmware_size == 0 && firmware.size > 0;
}

Bytes ScannerModel::finish_firmware()
{
    firmware.complete = true;
    mode_ = Mode::Command;
    return firmware_final_reply;
}

int ScannerModel::blocks_received() const
{
    return int(last_was_firmware_ ? firmware.blocks.size() : image_download.blocks.size());
}

// Only the mode is reset; tables, logs and partly received downloads survive.
void ScannerModel::power_cycle() { mode_ = Mode::Command; }

bool ScannerModel::download_can_be_abandoned() const
{
    return mode_ == Mode::ImageHeader || mode_ == Mode::ImagePixels || (mode_ == Mode::Firmware && firmware_size > 0);
}

void ScannerModel::abandon_download() { mode_ = Mode::Command; }

} // namespace sim
