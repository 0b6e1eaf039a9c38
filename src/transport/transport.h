// The transport of one link: the kinds of link behind which the scanner sits
// (serial port, USB HID), what a port number asks for, and the Transport
// object through which everything above reaches one scanner.
//
// Adding a kind of link: give it a LinkOps table (below, each member as
// documented there), add a PortKind if it has port numbers of its own and
// decide in port_target() what they are, and let OpenDev try it where the
// port kinds ask for it. Nothing above the transport changes.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/link_tag.h"
#include "support/status.h"
#include "support/timers.h"
#include "transport/exchange_lock.h"
#include "transport/receive_ring.h"
#include "transport/reply_reader.h"

// ---- What a port number asks for --------------------------------------------

// Decided once, where the number enters (the open, and the open's log file
// name), and kept in that form in the link's port record.
enum class PortKind : int8_t {
    kNone,          // no port (no link)
    kCom,           // 0..1099: COM<n> at the given baud rate, probed
    kHid,           // 1100: the USB HID scanner only
    kKnownSearch,   // -10: the known USB serial scanners; no HID
    kHidThenKnown,  // -1: a HID scanner, else the known USB serial scanners
    kHidThenListed, // other negative: a HID scanner, else every listed serial port
    kBeyond,        // above 1100: nothing
};

// Four-byte aligned, so that every compiler keeps a std::atomic<PortTarget>
// in one word without a lock (clang otherwise calls libatomic for it).
struct alignas(4) PortTarget {
    PortKind kind;
    int16_t number; // the number as the application gave it
};

constexpr int16_t kNoLinkPort = -1000;
constexpr PortTarget kNoPortTarget = {PortKind::kNone, kNoLinkPort};

// What the port number asks for (kNone is never the answer: it stands for
// no link in the port record).
PortTarget port_target(int number);
// True when the target tries a HID scanner (first).
bool port_tries_hid(PortTarget target);
// True when the target searches serial ports (after HID where it tries that).
bool port_searches(PortTarget target);
// The number that asks for a HID scanner alone: the port a HID link reports,
// and what a list of ports gives for a HID scanner.
int port_number_hid();
// True when the number is one the open takes at all (0..1100 and below 0).
bool port_number_valid(int number);

// The port of an open link, as its owner keeps it and the state monitor
// reconnects it.
struct LinkPort {
    std::atomic<PortTarget> asked{kNoPortTarget}; // what the open asked for
    std::atomic<int16_t> number{kNoLinkPort};     // the link port the connect reported
    std::atomic<int32_t> baud{kNoLinkPort};
    char name[128] = {0}; // no export supplies a device name: stays empty
};

// ---- Ports another link holds ------------------------------------------------

// A port is named by a key: "com<n>" for a serial port, "hid:<path>" for a
// HID device. The owner of the links (the API layer) keeps who holds what;
// a transport claims the port it connected on and gives it back at its close,
// and a search skips the ports other links hold.
struct PortClaims {
    // true: the port was free (or already this transport's) and is now the
    // transport's; false: another link holds it. Never blocks beyond the
    // owner's table lock.
    bool (*claim)(void *arg, const void *holder, const char *key) = nullptr;
    // Gives back every port the holder claimed.
    void (*release)(void *arg, const void *holder) = nullptr;
    // true: another link than holder holds the port.
    bool (*held)(void *arg, const void *holder, const char *key) = nullptr;
    void *arg = nullptr;
};

// ---- One kind of link -------------------------------------------------------

enum TransportKind { kTransportNone = -1, kTransportSerial = 0, kTransportHid = 1 };

struct Transport;

// The operations one kind of link provides, on its own state (self, made by
// create for one Transport). OpenDev, CloseDev and WriteDev reach the link
// through these; the reads and the offline flag are the receive ring's, the
// same for every kind. Unless a member says otherwise the caller holds the
// Transport's ExchangeMutex when it exists (before the open creates it, the
// link's ApiLock), and open, close and write never run at the same time.
struct LinkOps {
    TransportKind kind;

    // Is a device of this kind attached? Enumerates the system's devices;
    // touches no link state and sends nothing, so it may run at any time, on
    // any thread. Called by OpenDev before it opens a kind that is opened
    // only when one is attached (HID; the serial link finds out by opening),
    // and by IsDevicePresent. Blocks on the enumeration only. 1 attached, 0
    // not (the HID link then logs "No HID Scanner port").
    int (*present)();

    // Makes the kind's state for the transport host; null when memory ran
    // out. Called once, when the Transport is made; never blocks.
    void *(*create)(Transport *host);
    // Frees it; the link is closed. Called once, when the Transport goes.
    void (*destroy)(void *self);

    // Connects to target at baud: empties the receive ring, opens the
    // device, starts the link's reader thread (the only producer of the ring
    // from then on) and, where the kind does, proves that a scanner answers.
    // Called by OpenDev, from the open (before the ExchangeMutex exists) or
    // from the state monitor's reconnect (with it held); the frame sink is
    // already set. Blocks for the open, the probe and the search (up to the
    // probe time-out per candidate). *port holds the port number the link is
    // reached by; a search writes the COM number it found there. On success
    // the link's short name goes into name (32 bytes: "com5", "0525&A402").
    // Results: kOk connected; kFail no scanner answered (serial) or no device
    // to open; kNotOpen the port did not open (serial) or none of the
    // devices could be opened (HID); nothing is left open.
    Status (*open)(void *self, PortTarget target, int baud, int *port, char *name);

    // Closes the device and stops the link's reader thread, waiting for it
    // (serial: until its cancelled read or its presence check returns; HID:
    // up to one report wait, 75 ms), and logs the link's close line. Called
    // by CloseDev. Safe when nothing is open.
    void (*close)(void *self);

    // Writes count bytes (the caller frames them). Called by WriteDev from
    // the exchanges and bulk transfers. Blocks until the device took them:
    // serial at most kWriteWaitMs (2 s); HID one report write at a time, as
    // long as the device takes to accept each. kOk all written; kWriteError
    // the write failed or there was nothing to write (the serial link then
    // raises its offline signal within a second; the HID link leaves that to
    // its reads); kNotOpen the link is not open.
    Status (*write)(void *self, const unsigned char *bytes, int count);
};

extern const LinkOps serial_link_ops;
extern const LinkOps hid_link_ops;

// The kinds of link a Transport tries, in the order a target that tries
// both tries them.
struct LinkKinds {
    const LinkOps *ops[2];
    int count;
};
// HID, then serial.
extern const LinkKinds kSystemLinkKinds;

// How the link was opened (the settings it was opened with): written by the
// owner while no thread of the link runs.
struct TransportSettings {
    int hidonly = 0;     // every port number is 1100
    int commonport = 0;  // take any opening port without a probe
    int checkovt = 5;    // probe time-out in 100 ms
    int decodep1 = 0;    // the receive path hands decode frames over
    int nodelayread = 0; // the reads look again and again instead of sleeping
};
void transport_apply_settings(Transport *t, const TransportSettings &settings);

// ---- The transport of one link ----------------------------------------------

struct Transport {
    // A transport over these kinds of link, its threads entering tag, its
    // ports claimed in claims (none: no other link to share them with).
    Transport(const LinkKinds &kinds, const LinkTag *tag, PortClaims claims);
    ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    Clocks clocks;
    ReceiveRing ring;
    ExchangeLock lock;
    const LinkTag *tag;
    PortClaims claims;
    TransportSettings settings;

    LinkKinds kinds;
    void *state[2] = {nullptr, nullptr};
    // The kind that is open (null: none), and its short name.
    std::atomic<const LinkOps *> open_link{nullptr};
    char port_name[32] = {0};
};

// Connects by the port number's rule (hidonly makes every number 1100): a
// HID scanner where the target tries it, then the serial link. Sets the
// frame sink first, even when the connect fails. kOk connected (the port
// number of the link is written back, the port claimed); else kFail or the
// failing link's result, the open kind unchanged.
Status OpenDev(Transport *t, int *port, const char *name, int baud, FrameSink sink);
// Closes the open link (with nothing open, the HID link's close runs),
// gives its port back, empties the ring and clears the frame sink.
void CloseDev(Transport *t);
// The open link's write; kNotOpen when none is open.
Status WriteDev(Transport *t, const unsigned char *bytes, int count);

// The kind of the open link (kTransportNone when none) and its short name.
int transport_kind(const Transport *t);
const char *transport_port_name(const Transport *t);
// The state of one kind of link (tests, and the kind's own threads).
void *transport_state(const Transport *t, TransportKind kind);

// 1 when a known serial scanner or a HID scanner is attached.
int IsDevicePresent();
