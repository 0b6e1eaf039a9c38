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
// caller holds the ExchangeMutex when it exists (before BSPInit creates it,
// only ApiLock), and open, close and write never run at the same time.
struct LinkOps {
    TransportKind kind;

    // Is a device of this kind attached? Enumerates the system's devices;
    // touches no link state and sends nothing, so it may run beside the other
    // members. Called by OpenDev before it opens a kind that is opened only
    // when one is attached (HID; the serial link finds out by opening), and
    // by IsDevicePresent with ApiLock alone. Blocks on the enumeration only.
    // 1 attached, 0 not (the HID link then logs "No HID Scanner port").
    int (*present)();

    // Connects to target at baud: empties the receive ring, opens the
    // device, starts the link's reader thread (the only producer of the ring
    // from then on) and, where the kind does, proves that a scanner answers.
    // Called by OpenDev, from BSPInit (before the ExchangeMutex exists) or
    // from the state monitor's reconnect (with it held); the receive
    // callback is already set. Blocks for the open, the probe and the search
    // (up to the probe time-out per candidate). *port holds the port number
    // the link is reached by; a search writes the COM number it found there.
    // On success the link's short name goes into name (32 bytes: "com5",
    // "0525&A402"). Results: 1 connected; otherwise 0 or a negative code of
    // the link (serial: 0 no scanner answered, -1 the port did not open; HID:
    // -1 none could be opened), with nothing left open (a serial port that
    // was open before stays open: -1).
    int (*open)(PortTarget target, int baud, int *port, char *name);

    // Closes the device and stops the link's reader thread, waiting for it
    // (serial: until its cancelled read or its presence check returns; HID:
    // up to one report wait, 75 ms), and logs the link's close line. Called
    // by CloseDev, from BSPRelease or the state monitor. Safe when nothing
    // is open.
    void (*close)();

    // Writes count bytes (the caller frames them). Called by WriteDev from
    // the exchanges and bulk transfers. Blocks until the device took them:
    // serial at most kWriteWaitMs (2 s); HID one report write at a time, as
    // long as the device takes to accept each. Results: count written; 0 when
    // the write failed or there was nothing to write (the serial link then
    // raises its offline signal within a second; the HID link leaves that to
    // its reads); -1 when the link is not open.
    int (*write)(const unsigned char *bytes, int count);
};

extern const LinkOps serial_link_ops;
extern const LinkOps hid_link_ops;

// ---- The table everything above the transport uses --------------------------

struct TransportOps {
    // Connects by the port number's rule (OpenDev below). Called by BSPInit
    // (ApiLock held, before the ExchangeMutex exists) and by the state
    // monitor's reconnect (ExchangeMutex held). Blocks for the open, probe
    // and search. 1 connected (*port the link's port number); else 0 or the
    // failing link's result.
    int (*OpenDev)(int *port, const char *name, int baud, ReceiveCallback callback);
    // Closes the open link (CloseDev below). Called by BSPRelease and the
    // state monitor, with the ExchangeMutex held when it exists. Blocks until
    // the link's reader has ended. 1.
    int (*CloseDev)();
    // Writes a request or a block. Called by the exchanges and bulk
    // transfers with the ExchangeMutex held (when it exists). Blocks until
    // the link took the bytes (LinkOps::write). Bytes written; 0 the write
    // failed; -1 no link is open.
    int (*WriteDev)(const unsigned char *bytes, int count);
    // Reads a reply (the receive ring's ReadDev). Called by the exchanges and
    // the decode reader's direct read with the ExchangeMutex held, and by
    // the serial probe during a connect. Blocks up to timeout_ms for the
    // first byte, then until count bytes are in, the posted reply is
    // complete, or 10 ms pass without a byte (100 ms more while a posted
    // reply has not begun). Bytes read (1..count); 0 nothing came in time;
    // -3 the link is offline.
    int (*ReadDev)(unsigned char *buffer, int count, int timeout_ms);
    // Reads the long reply of a bulk transfer (the receive ring's
    // ReadDevRaw). Called by the image fetch with the ExchangeMutex held and
    // bulk_active raised. Blocks about 4.5 s for the first byte, then until
    // count bytes or the posted head's size are in, 0.6 s pass without a
    // byte, or the reply's floor-rate deadline. Results as ReadDev.
    int (*ReadDevRaw)(unsigned char *buffer, int count);
    // Is the link lost? Called from any thread without a lock (the state
    // monitor polls it). Never blocks. 1 offline, 0 not.
    int (*IsOffline)();
    // What the reads of an exchange expect of its reply (the receive ring's
    // ExpectReply): posted before the request goes out, taken back (null)
    // after the read, by the exchange that holds the ExchangeMutex. Never
    // blocks beyond the ring's take lock. 1. A table without it reads every
    // reply until quiet.
    int (*ExpectReply)(const ReplyShape *shape);
    // Waiting for received bytes between reads (the receive ring's
    // ReceiveTicket, WaitReceived and WakeReaders): the decode reader takes
    // a ticket, looks, and sleeps without holding the ExchangeMutex until
    // something happened since the ticket or ms pass (below 0: no limit);
    // WaitReceived gives 1 when unread bytes are there afterwards, else 0.
    // ReceiveTicket and WakeReaders never block and may be called from any
    // thread (a release of the ExchangeMutex and a stop request wake the
    // reader through WakeReaders). A table without them has nothing to sleep
    // on; the forwarding calls then say so.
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
