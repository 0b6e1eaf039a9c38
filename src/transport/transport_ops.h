// The transport: the kinds of link behind which the scanner sits (serial
// port, USB HID), what a port number asks for, and the one table of
// operations through which everything above the transport reaches it.
//
// Adding a kind of link: give it a LinkOps table (link_ops below, each member
// as documented there), add a PortKind if it has port numbers of its own and
// decide in port_target() what they are, and let OpenDev try it where the
// port kinds ask for it. Nothing above the transport changes.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/receive_ring.h"

// ---- What a port number asks for --------------------------------------------

// Decided once, where the number enters (OpenDev, and the open for its log
// file name), and kept in that form in the link state.
enum class PortKind : int8_t {
    kNone,          // no port (no link)
    kCom,           // 0..1099: COM<n> at the given baud rate, probed
    kHid,           // 1100: the USB HID scanner only
    kKnownSearch,   // -10: the known USB serial scanners; no HID
    kHidThenKnown,  // -1: a HID scanner, else the known USB serial scanners
    kHidThenListed, // other negative: a HID scanner, else every listed serial port
    kBeyond,        // above 1100: nothing
};

struct PortTarget {
    PortKind kind;
    int16_t number; // the number as the application gave it
};

constexpr int16_t kNoLinkPort = -1000;
constexpr PortTarget kNoPortTarget = {PortKind::kNone, kNoLinkPort};

// What the port number asks for (kNone is never the answer: it stands for
// no link in the link state).
PortTarget port_target(int number);
// True when the target tries a HID scanner (first).
bool port_tries_hid(PortTarget target);
// True when the target searches serial ports (after HID where it tries that).
bool port_searches(PortTarget target);
// The number that asks for a HID scanner alone: the port a HID link reports,
// and what a list of ports gives for a HID scanner.
int port_number_hid();

// The port of the open link, as the link state keeps it and the state
// monitor reconnects it.
struct LinkPort {
    std::atomic<PortTarget> asked{kNoPortTarget}; // what the open asked for
    std::atomic<int16_t> number{kNoLinkPort};     // the link port the connect reported
    std::atomic<int32_t> baud{kNoLinkPort};
    char name[128] = {0}; // no export supplies a device name: stays empty
};

// ---- One kind of link -------------------------------------------------------

enum TransportKind { kTransportNone = -1, kTransportSerial = 0, kTransportHid = 1 };

// The operations one kind of link provides. OpenDev, CloseDev and WriteDev
// reach the link through these; the reads and the offline flag are the
// receive ring's, the same for every kind. Unless a member says otherwise the
// caller holds the ExchangeMutex when it exists, and one member runs at a
// time.
struct LinkOps {
    TransportKind kind;

    // Is a device of this kind attached? Enumerates the system's devices;
    // touches no link state and sends nothing. Called by OpenDev before an
    // open, and by IsDevicePresent without any lock but ApiLock. May block on
    // the enumeration only. 1 attached, 0 not.
    int (*present)();

    // Connects to target at baud: opens the device, starts the link's reader
    // thread (the only producer of the receive ring from then on) and, where
    // the kind does, proves that a scanner answers. Blocks for the probe and
    // search (up to the probe time-out per candidate). *port holds the port
    // number the link is reached by; a search writes the COM number it found
    // there. On success the link's short name goes into name (32 bytes:
    // "com5", "0525&A402"). Results: 1 connected; 0 or a negative code of the
    // link when not, with nothing left open.
    int (*open)(PortTarget target, int baud, int *port, char *name);

    // Closes the device and stops the link's reader thread, waiting for it.
    // Safe when nothing is open. Blocks until the reader has ended.
    void (*close)();

    // Writes count bytes (the caller frames them), bounded by the link's own
    // write time-out. Results: bytes written; 0 when the write failed (the
    // link raises its offline signal for it); -1 when the link is not open.
    int (*write)(const unsigned char *bytes, int count);
};

extern const LinkOps serial_link_ops;
extern const LinkOps hid_link_ops;

// ---- The table everything above the transport uses --------------------------

struct TransportOps {
    int (*OpenDev)(int *port, const char *name, int baud, ReceiveCallback callback);
    int (*CloseDev)();
    int (*WriteDev)(const unsigned char *bytes, int count);
    int (*ReadDev)(unsigned char *buffer, int count, int timeout_ms);
    int (*ReadDevRaw)(unsigned char *buffer, int count);
    int (*IsOffline)();
    // What the reads of an exchange expect of its reply (the receive ring's
    // ExpectReply): posted before the request goes out, taken back (null)
    // after the read. A table without it reads every reply until quiet.
    int (*ExpectReply)(const ReplyShape *shape);
    // Waiting for received bytes between reads (the receive ring's
    // ReceiveTicket, WaitReceived and WakeReaders): the decode reader sleeps
    // until bytes come instead of reading on the clock. A table without them
    // has nothing to sleep on; the forwarding calls then say so.
    int32_t (*ReceiveTicket)();
    int (*WaitReceived)(int32_t ticket, int ms);
    void (*WakeReaders)();
};

// The kind of the open link (kTransportNone when none) and its short name.
int transport_kind();
const char *transport_port_name();

TransportOps *GetTransportOps();
void InstallTransportOps();
// Tests: make another table current (null: none).
void transport_set_current(const TransportOps *ops);

// Slot 0: connects by the port number's rule (hidonly makes every number
// 1100): a HID scanner where the target tries it, then the serial link. 1
// connected (the port number of the link is written back), else 0 or the
// failing link's result; the kind is then unchanged. Sets the receive
// callback first, even when the connect fails.
int OpenDev(int *port, const char *name, int baud, ReceiveCallback callback);
// Slot 1: closes the open link (with nothing open, the HID link's close
// runs), empties the ring and clears the receive callback. Returns 1.
int CloseDev();
// Slot 2: the open link's write; -1 when none is open.
int WriteDev(const unsigned char *bytes, int count);

// Forwarding calls, one per slot, through which everything above the
// transport reaches it: each answers 0 while no table is current.
int transport_open(int *port, const char *name, int baud, ReceiveCallback callback);
int transport_close();
int transport_write(const unsigned char *bytes, int count);
int transport_read(unsigned char *buffer, int count, int timeout_ms);
int transport_read_raw(unsigned char *buffer, int count);
int transport_offline();
int transport_expect_reply(const ReplyShape *shape);
// A table without ReceiveTicket gives 0; without WaitReceived the wait
// sleeps ms (one ring step, kRingStepMs, when ms is below 0; none when 0) and
// answers 1 ("read to know"), so that its caller reads on the clock as
// before; without WakeReaders the wake does nothing.
int32_t transport_receive_ticket();
int transport_wait_received(int32_t ticket, int ms);
void transport_wake_readers();

// 1 when a known serial scanner or a HID scanner is attached.
int IsDevicePresent();
