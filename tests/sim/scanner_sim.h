// Scanner simulator for the tests and for plxm-sim.
//
// The simulator plays the scanner on the far side of a link. It is test code
// and deliberately knows nothing of the library's internals: it sees only the
// bytes the library writes and answers with the bytes a scanner would send.
//
// Pieces, from the bottom:
//   Device        a byte link to the library: a pseudo-terminal master (the
//                 usual case), an already-open fd such as /dev/ttyGS0, or a
//                 HID gadget fd such as /dev/hidg0 (with the report layer).
//   ScannerModel  the scanner itself: takes one request, produces the reply
//                 bytes. Transport-independent and not thread-safe.
//   ScannerSim    a thread that reads the device, cuts the byte stream into
//                 requests, records them, runs the script or the model and
//                 writes replies and unasked data back. Thread-safe.
//
// Typical use in a test:
//
//   sim::ScannerSim s(7);              // COM7 in a fresh port directory
//   s.set_env();                       // PLXM_COM_DIR=<that directory>
//   ... library opens COM7, probes, exchanges ...
//   ASSERT_TRUE(s.wait_for_requests(2, 1000));
//   EXPECT_EQ(s.requests()[1].bytes, (sim::Bytes{'C', 0x02, 0xC2}));
//   s.script_next(sim::Action::silent());      // next request gets no answer
//   s.send_frame(sim::text("HELLO"));          // unasked decode frame
//   s.unplug(); ... s.replug();
//
// How the byte stream becomes requests:
// - A request ends when the line has been quiet for 3 ms after its last byte
//   (set_request_gap_ms). The library writes each frame at once and waits
//   for the reply, so each write is one request.
// - A scan-control command ('2' 'u' x, sent without waiting for a reply for
//   x = 01/03/04 or with no_reply_control) followed at once by more bytes is
//   cut after its 3 bytes. Other frames sent without waiting for a reply may
//   merge with the next frame when less than the gap lies between them.
// - During a download the model names the exact piece sizes: the 8-byte
//   image header, then pixel blocks of up to 2048 bytes; firmware blocks of
//   2048 bytes, a shorter block (or firmware_size bytes, or a quiet of
//   firmware_quiet_ms after a full block) ending the firmware. Scripts apply
//   to commands only; the pieces of a download always go to the model.
// - On a HID link a request ends with the last report of a message.
//
// Replies are written as soon as the request has ended (about 3 ms after its
// last byte) unless a script says otherwise; on a paced line
// (set_line_rate) every byte then takes the line's time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// ---- Small helpers ----------------------------------------------------------

// The bytes of a text, without a terminating zero.
Bytes text(const std::string &s);
// Hex dump "23 10 40" for messages of failed checks.
std::string hex(const Bytes &b);
// 16-bit number, most significant byte first, appended to b.
void put16(Bytes &b, unsigned v);
void put32(Bytes &b, unsigned long v);
// CRC-16 of the user store: polynomial 0x8005, initial 0, no reflection, no
// final xor ("123456789" gives 0xFEE8).
uint16_t crc16(const uint8_t *data, size_t n);
inline uint16_t crc16(const Bytes &b) { return crc16(b.data(), b.size()); }
// Unasked decode frame: 0x03, 16-bit length, the data.
Bytes decode_frame(const Bytes &data);
// n distinct barcodes "<prefix>00001", "<prefix>00002", ... for order checks.
std::vector<Bytes> numbered_barcodes(int n, const std::string &prefix = "CODE");
// Milliseconds on a steady clock (the time base of every record).
double now_ms();

// ---- What the scanner does with one request --------------------------------

struct Action {
    enum class Kind {
        Model,  // let the scanner model answer (the default)
        Reply,  // answer with `bytes` instead; the model does not see the request
        Silent, // no answer; the model does not see the request
    };
    Kind kind = Kind::Model;
    Bytes bytes;               // Kind::Reply
    int delay_ms = 0;          // wait this long before the first reply byte
    std::vector<int> pieces;   // send the reply in pieces of these sizes (the rest last)
    int gap_ms = 0;            // pause between pieces
    bool unplug_after = false; // vanish right after the reply went out (or at once)
    Bytes lead;                // unasked bytes sent just before the reply
    struct Unasked {
        int offset_ms; // after the reply's first byte went out
        Bytes bytes;
    };
    std::vector<Unasked> behind; // unasked bytes at given times after the reply

    static Action model() { return Action(); }
    static Action reply(Bytes b)
    {
        Action a;
        a.kind = Kind::Reply;
        a.bytes = std::move(b);
        return a;
    }
    static Action silent()
    {
        Action a;
        a.kind = Kind::Silent;
        return a;
    }
    static Action late(int ms)
    {
        Action a;
        a.delay_ms = ms;
        return a;
    }
    static Action unplug()
    {
        Action a;
        a.kind = Kind::Silent;
        a.unplug_after = true;
        return a;
    }
    // Modifiers: Action::reply(x).after(50).split({2, 3}, 20)
    Action &after(int ms)
    {
        delay_ms = ms;
        return *this;
    }
    Action &split(std::vector<int> sizes, int gap)
    {
        pieces = std::move(sizes);
        gap_ms = gap;
        return *this;
    }
    // Action::model().before(barcode).then(decode_frame(x), 12): unasked data
    // just in front of the reply, and offset_ms after it went out.
    Action &before(Bytes b)
    {
        lead = std::move(b);
        return *this;
    }
    Action &then(Bytes b, int offset_ms = 0)
    {
        behind.push_back(Unasked{offset_ms, std::move(b)});
        return *this;
    }
};

// ---- Records -----------------------------------------------------------------

struct Request {
    Bytes bytes;
    double t_ms = 0; // arrival of the first byte (now_ms() clock)
};

struct Block { // one piece of a download as it arrived
    int size = 0;
    double t_ms = 0; // arrival of its first byte
};

struct ImageDownload {
    bool started = false;  // the prepare command was answered
    bool complete = false; // header and every pixel arrived
    int width = 0, height = 0;
    Bytes header;              // the 8 header bytes
    Bytes pixels;              // the pixels so far (width * height once complete)
    std::vector<Block> blocks; // pixel blocks (the header not included)
};

struct FirmwareDownload {
    bool started = false;
    bool complete = false;
    Bytes data;      // the bytes so far (none without ScannerModel::keep_firmware)
    size_t size = 0; // how many bytes came so far, kept or not
    std::vector<Block> blocks;
};

// ---- The scanner model -------------------------------------------------------
//
// Answers as the scanner does:
//   23 10 40                      -> 24 10 40 probe_byte (it is setup item 10 40)
//   '#' g i                       -> '$' g i value        (setup table)
//   '!' g i value                 -> 22 g i 00 write_status (stored in the setup table)
//   'C' g i                       -> 'D' g i value        (status table; 02 C2 version,
//                                                          02 C3 image size, 02 CB limits)
//   '2' 'u' 01/03/04              -> nothing; '2' other -> control_replies or '3' b0 b1 00
//   '2' 'w' 09 / '2' 'w' 03       -> prepare replies, then the download is received
//   'U' 'R' a                     -> 'V' 'R' a L16 data CRC16
//   'U' 'W' a L16 [data CRC16]    -> 'V' 'W' a 00 00   (bad CRC: 'V' 'W' a 00 01)
//   16 f item L16 data            -> 17 f item 00 device_info_status
//   60 W16 H16 mode 00            -> 'a' W16 H16 type 00 S32 + S bytes (mode 93: mode3_bytes)
//   anything else                 -> unknown_reply (nothing by default)
// Values are "value bytes" as on the wire: width class 0/1 one byte, class 2
// two bytes, class 3 the bytes without their length (the reply adds L16).
// Items missing from a table read as zeros of their class (class 3: empty).
class ScannerModel {
public:
    ScannerModel();

    // -- configuration (plain fields; change them through ScannerSim::with_model
    //    while a simulator runs) --
    uint8_t probe_byte = 0x00;
    std::string version = "SIM-SCANNER 1.0";
    uint8_t write_status = 0;        // status byte of setup-write replies
    std::map<uint16_t, Bytes> setup; // key: group << 8 | item
    std::map<uint16_t, Bytes> status;
    // Control bodies ('2' stripped) with their own reply; an empty reply means none.
    std::map<Bytes, Bytes> control_replies;
    std::optional<Bytes> unknown_reply; // reply to frames the model does not know

    // Last captured image.
    int image_width = 8, image_height = 4;
    Bytes image_pixels; // width * height; filled with a pattern
    Bytes mode3_bytes;  // the mode-3 form, any bytes
    uint8_t image_type = 0;
    long image_size_delta = 0;             // fault: size field = S + delta
    int image_cut = 0;                     // fault: leave this many bytes off the end
    int max_width = 640, max_height = 480; // download limits (02 CB)
    bool limits_known = true;              // false: 02 CB answered with 0 x 0

    // Downloads.
    Bytes image_prepare_reply;    // default 33 77 09 00 00
    Bytes image_final_reply;      // default 33 77 09 09 00
    Bytes firmware_prepare_reply; // default 33 77 03 00 00
    Bytes firmware_final_reply;   // default '8'
    int firmware_size = 0;        // expected firmware size; 0 unknown
    int firmware_quiet_ms = 250;  // unknown size: a full block then this quiet ends it
    int abandon_ms = 1000;        // a download of known size with no piece for this long is given up
    bool keep_firmware = true;    // false: firmware.data stays empty (firmware.size counts)

    // User store and device information.
    std::array<Bytes, 3> user_area;
    bool corrupt_user_crc = false; // read replies carry a wrong checksum
    uint8_t device_info_status = 0;
    std::map<uint8_t, Bytes> device_info; // item -> last data written

    // Convenience setters for the tables.
    void set_setup(uint8_t group, uint8_t item, Bytes value) { setup[key(group, item)] = std::move(value); }
    void set_status(uint8_t group, uint8_t item, Bytes value) { status[key(group, item)] = std::move(value); }
    void set_image(int w, int h, Bytes pixels); // empty pixels: a pattern
    static uint16_t key(uint8_t g, uint8_t i) { return uint16_t(g << 8 | i); }

    // -- what was received --
    ImageDownload image_download;        // the last (or current) image download
    FirmwareDownload firmware;           // the last (or current) firmware download
    std::vector<Bytes> setup_writes;     // every setup-write body ('!' stripped)
    std::vector<Bytes> control_commands; // every control body ('2' stripped)

    // -- processing --
    // One request in, the reply bytes out (empty: no reply). During a download
    // each call carries the next piece of the payload. t_ms stamps blocks.
    Bytes handle(const Bytes &request, double t_ms = 0);
    // Where the stream must be cut during a download: the exact size of the
    // next piece (image header, pixel block, firmware block), 0 outside one.
    int segment_limit() const;
    // True while a download is being received.
    bool in_download() const { return mode_ != Mode::Command; }
    // Firmware of unknown size whose last block was a full one: a quiet of
    // firmware_quiet_ms ends it (the simulator then calls finish_firmware).
    bool firmware_waits_for_quiet() const;
    // Ends a firmware download after the quiet; returns the final reply.
    Bytes finish_firmware();
    // True while a download of known size waits for pieces (an image, or
    // firmware of known size): after abandon_ms without one the simulator
    // gives it up (abandon_download), answering nothing.
    bool download_can_be_abandoned() const;
    void abandon_download();
    // Blocks of the latest download so far (image: pixel blocks; firmware: blocks).
    int blocks_received() const;
    // The scanner lost power (unplugged): a download in progress is abandoned.
    // Configuration, tables and records stay.
    void power_cycle();

    // The reply the model gives to a request, without changing any state
    // (handy for tests that compare bytes).
    Bytes reply_for(const Bytes &request) const;

private:
    enum class Mode { Command, ImageHeader, ImagePixels, Firmware };
    Mode mode_ = Mode::Command;
    bool last_was_firmware_ = false; // kind of the latest download
    Bytes value_of(const std::map<uint16_t, Bytes> &table, uint8_t g, uint8_t i) const;
    Bytes typed_reply(uint8_t kind, const std::map<uint16_t, Bytes> &table, uint8_t g, uint8_t i) const;
    Bytes status_reply(uint8_t g, uint8_t i) const;
    Bytes command(const Bytes &req);
    Bytes image_piece(const Bytes &piece, double t_ms);
    Bytes firmware_piece(const Bytes &piece, double t_ms);
};

// ---- HID report layer (64-byte reports) -------------------------------------
namespace hid {
constexpr int kReport = 64;
constexpr int kOutPayload = 60; // library -> scanner: 04 n payload[60] 00 more
constexpr int kInPayload = 56;  // scanner -> library: x n payload[56] ... more at 63
using Report = std::array<uint8_t, kReport>;

// Input reports (scanner to library) carrying one message: byte 1 = n,
// payload from byte 2, byte 63 = 1 when more reports follow.
std::vector<Report> input_reports(const uint8_t *data, size_t n);
inline std::vector<Report> input_reports(const Bytes &b) { return input_reports(b.data(), b.size()); }
// Output reports as the library packs them (for tests of the layer).
std::vector<Report> output_reports(const Bytes &message);

// Reassembles output reports (library to scanner) into messages.
class OutputAssembler {
public:
    // One report: 64 bytes starting 04, 65 starting 00 04 (report id 0), or
    // 63 without the leading 04 (a gadget that takes 04 as the report id).
    // Returns 1 when a message is complete (take() it), 0 when more follow,
    // -1 when the report is malformed (the partial message is dropped).
    int feed(const uint8_t *report, size_t len);
    Bytes take();

private:
    Bytes msg_;
    bool done_ = false;
};
} // namespace hid

// ---- Devices -------------------------------------------------------------------

class Device {
public:
    virtual ~Device() = default;
    // fd to poll for input (POLLIN) and output room (POLLOUT); -1 when closed.
    virtual int poll_fd() const = 0;
    // Reads what is there without waiting: bytes (> 0), 0 nothing now, -1 gone.
    // *message_end is set when the transport itself marks the end of a request
    // (HID: the last report of a message).
    virtual int read(uint8_t *buf, int cap, bool *message_end) = 0;
    // Writes the start of the rest of one message without waiting: the count
    // taken (0 when there is no room now), -1 gone. n is everything of the
    // message still to go (HID: one report per call, more flag = n > 56).
    virtual int write(const uint8_t *data, int n) = 0;
    // Device node for a COM entry ("" when there is none).
    virtual std::string path() const { return std::string(); }
    // True when requests end at message ends (no quiet-gap splitting needed).
    virtual bool framed() const { return false; }
    // How many opens of the device node besides the simulator's own are open
    // now, with the time of the latest (now_ms() clock, -1 none) in
    // *last_open_ms; -1 when the device cannot tell (only a pseudo-terminal
    // can).
    virtual int opened_by_others(double *last_open_ms)
    {
        *last_open_ms = -1;
        return -1;
    }
};

// (a) A new pseudo-terminal; the master is the scanner, path() the slave.
// The simulator keeps the slave open itself (raw), so the slave can be opened
// and closed by the library at will. nullptr when no pty can be had.
std::unique_ptr<Device> open_pty_device();
// (b) An already-open byte stream, such as a USB serial gadget /dev/ttyGS0.
std::unique_ptr<Device> fd_device(int fd, bool take_ownership);
// (c) An already-open HID gadget fd such as /dev/hidg0: every read is one
// output report, every write one input report.
std::unique_ptr<Device> hid_gadget_device(int fd, bool take_ownership);
// (c') The HID report layer over a SOCK_SEQPACKET socket pair, for in-process
// use: *library_end receives the other end, where each send() is one output
// report of the library and each recv() one input report of the scanner.
std::unique_ptr<Device> hid_socketpair_device(int *library_end);

using DeviceFactory = std::function<std::unique_ptr<Device>()>;

// ---- The simulator ---------------------------------------------------------------

class ScannerSim {
public:
    // A scanner on a new pseudo-terminal, offered as "COM<com>" in com_dir
    // (created as a fresh temporary directory when empty, removed again at the
    // end). ok() tells whether it is up.
    explicit ScannerSim(int com = 7, const std::string &com_dir = std::string());
    // A scanner on devices made by factory (called again at replug); a COM
    // entry is made when com > 0 and the device has a path.
    ScannerSim(DeviceFactory factory, int com, const std::string &com_dir = std::string());
    ~ScannerSim();
    ScannerSim(const ScannerSim &) = delete;
    ScannerSim &operator=(const ScannerSim &) = delete;

    bool ok() const;
    int com() const { return com_; }
    const std::string &com_dir() const { return com_dir_; }
    std::string com_entry() const;   // com_dir + "/COM<n>"
    std::string device_path() const; // the current slave path ("" unplugged)
    void set_env() const;            // setenv PLXM_COM_DIR = com_dir()

    // -- the model --
    // Runs f on the model under the simulator's lock.
    void with_model(const std::function<void(ScannerModel &)> &f);
    void set_probe_byte(uint8_t b);
    void set_version(const std::string &v);
    void set_write_status(uint8_t s);
    void set_setup(uint8_t g, uint8_t i, Bytes v);
    void set_status(uint8_t g, uint8_t i, Bytes v);
    void set_image(int w, int h, Bytes pixels = Bytes());
    void set_user_area(int area, Bytes data);
    Bytes user_area(int area);
    ImageDownload image_download();
    FirmwareDownload firmware();

    // -- scripting --
    // The next requests, in order, get these actions (one each).
    void script_next(Action a);
    // Every request starting with prefix (empty: every request) gets the
    // action, `times` times (-1: for ever). Later rules are tried first.
    void script_match(Bytes prefix, Action a, int times = -1);
    void clear_script();
    // Unplug after the n-th block of the next download arrived (0: off).
    void unplug_after_blocks(int n);
    // Quiet gap that ends a request on a byte stream (default 3 ms). 0: a
    // request ends as soon as the line has nothing more for now (a scanner
    // that answers at once; a frame the line splits is then cut in two),
    // while a download piece still ends at its size.
    void set_request_gap_ms(int ms);

    // A serial line of `baud` bits per second and 10 bits a byte (start bit,
    // eight data bits, stop bit) on a byte stream: every byte to the library
    // (replies and unasked data alike) goes out once the line has carried the
    // byte before it, so that a byte arrives 10 / baud seconds after the one
    // before at the soonest. 0 (the default): bytes go out as fast as the
    // device takes them.
    void set_line_rate(int baud);
    // false: the pieces of a download are left out of the records (received(),
    // requests()) and the firmware's bytes out of firmware().data (its size
    // still counts them), so that a long download keeps no copy of itself.
    // true (the default) keeps everything.
    void keep_download_bytes(bool keep);

    // -- unasked data --
    void send_raw(Bytes b, int delay_ms = 0);
    // Unasked bytes as a scanner sends them down a line that nobody may be
    // reading: dropped when they are due and the device takes none of them
    // (its buffer is full), instead of waiting in the queue for room.
    void send_raw_or_drop(Bytes b);
    void send_frame(const Bytes &data, int delay_ms = 0) { send_raw(decode_frame(data), delay_ms); }
    // Barcodes in order, one every interval_ms (0: back to back), raw or framed.
    void send_barcodes(const std::vector<Bytes> &codes, bool framed, double interval_ms = 0);
    // A trickle: the bytes one at a time, interval_ms apart, from delay_ms on.
    void send_trickle(const Bytes &b, double interval_ms, int delay_ms = 0);
    // Waits until every queued output (replies and unasked data) is written.
    bool wait_sent(int timeout_ms);

    // -- records --
    Bytes received();                // every byte received, in order
    std::vector<Request> requests(); // every request
    size_t request_count();
    // Arrival (now_ms() clock) of the latest request that begins with prefix;
    // -1 when there is none.
    double last_request_ms(const Bytes &prefix);
    // Arrival of the latest byte received (now_ms() clock); -1 before the first.
    double last_byte_ms();
    Bytes last_request();
    Bytes sent(); // every byte written to the library
    void clear_records();
    bool wait_for_requests(size_t n, int timeout_ms);
    bool wait_for_bytes(size_t n, int timeout_ms);
    // Waits until pred() is true; pred runs under the simulator's lock and may
    // look at the model. Re-checked whenever something arrives or goes out.
    bool wait_until(const std::function<bool(const ScannerModel &)> &pred, int timeout_ms);

    // -- presence --
    void unplug(); // the device vanishes: master closed, COM entry removed
    bool replug(); // a new device and the COM entry again (same COM number)
    bool is_plugged();
    // Device::opened_by_others of the current device (0 while unplugged).
    int port_users(double *last_open_ms);

private:
    struct Out { // one queued output
        Bytes bytes;
        double due_ms = 0; // not before
        bool unplug_after = false;
        bool drop_when_full = false; // send_raw_or_drop
    };
    struct Rule {
        Bytes prefix;
        Action action;
        int times = -1;
    };

    void start();
    bool plug_locked(); // make a device and the COM entry
    void unplug_locked();
    void loop();
    void wake();
    void on_bytes(const uint8_t *p, int n, bool message_end, double t);
    void end_request(double t);
    void dispatch(const Bytes &req, double t);
    Action choose(const Bytes &req);
    void queue_reply(const Bytes &reply, const Action &a, double t);
    void enqueue_locked(Out o); // in due order, behind outputs due no later
    // Writes what is due; returns ms to the next due output (or byte of a
    // paced line), -1 none, -2 when the device has no room.
    double flush_out(double t);
    int line_bytes_due(const Out &o, double t, double *wait_ms) const;

    DeviceFactory factory_;
    int com_ = 0;
    std::string com_dir_;
    bool own_dir_ = false;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unique_ptr<Device> dev_;
    bool plugged_ = false;
    unsigned gen_ = 0; // changes at every plug and unplug
    ScannerModel model_;
    std::deque<Action> next_;
    std::vector<Rule> rules_;
    int unplug_after_blocks_ = 0;
    int gap_ms_ = 3;
    double byte_ms_ = 0;       // paced line: the time one byte takes; 0 not paced
    double line_free_ms_ = 0;  // paced line: when the last byte written had arrived
    double line_start_ms_ = 0; // paced line: when out_.front() began to go out
    bool keep_download_bytes_ = true;

    Bytes pending_; // bytes of the request being received
    double pending_t_ = 0;
    double last_byte_t_ = 0;
    std::deque<Out> out_;
    size_t out_offset_ = 0; // bytes of out_.front() already written

    Bytes received_;
    Bytes sent_;
    std::vector<Request> requests_;

    bool stop_ = false;
    bool unplug_request_ = false;
    int wake_fd_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace sim
