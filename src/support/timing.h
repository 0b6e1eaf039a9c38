// Every wait of the library, named once. The readers of the receive ring,
// the exchanges, the bulk transfers, the serial port and link, the HID link
// and the workers take their times from here; what a derived wait comes to is
// written beside it (and checked where it is arithmetic).
#pragma once

// ---- Replies: the reads of the receive ring ---------------------------------

// One attempt at a first byte: a reader waits this long on an empty ring,
// asleep until bytes come (looking again and again instead with
// nodelayread).
constexpr int kRingStepMs = 15;
// A reply has ended when no byte came for this long after the last one.
constexpr int kReplyQuietMs = 10;
// A read with no wait looks this many times more at an empty ring before it
// gives up (about a millisecond).
constexpr int kQuickPolls = 20;
// A reply whose kind and echo are known may begin this long after other
// bytes (raw decoded data that came first) have gone quiet; only then is what
// came taken as the reply, and judged. While other bytes keep coming it must
// begin within the read's first-byte wait.
constexpr int kReplyLeadWaitMs = 100;

// Bytes of one burst (a barcode, a reply) come closer together than this, or
// than four byte times of a serial line, whichever is longer: a byte with
// that much quiet on both sides came alone.
constexpr int kLoneGapMinUs = 500;
constexpr int kLoneGapByteTimes = 4;

// A decode frame whose bytes stop coming for this long before it is complete
// was none: a scanner sends a frame in one go.
constexpr int kFrameStaleMs = 250;

// The wait for the first byte of a request's reply, in kRingStepMs attempts.
constexpr int kReplyTimeoutMs = 6000;
static_assert(kReplyTimeoutMs / kRingStepMs == 400, "a reply gets 400 first-byte attempts");

// The long reply of a bulk transfer (the last image): its first byte gets
// kRawAttempts attempts of kRingStepMs (about 4.5 s); it has ended when
// kRawMisses + 1 chunk reads in a row found nothing (about 0.6 s of silence).
constexpr int kRawAttempts = 300;
constexpr int kRawMisses = 40;
constexpr int kRawChunk = 1024;
static_assert(kRawAttempts * kRingStepMs == 4500, "4.5 s for the first byte of a long reply");
static_assert((kRawMisses + 1) * kRingStepMs == 615, "about 0.6 s of silence ends a long reply");
// A long reply whose head gives its size ends when that many bytes are in;
// all of it must come at no less than kRawFloorBytesPerSec (a 9600-baud
// line), with kRawSlackMs to spare, counted from its first byte, or the read
// ends with what it has. A long reply without such a head gets that time for
// the whole buffer. A 640 x 480 image (307211 bytes) gets 322 s.
constexpr int kRawFloorBytesPerSec = 960;
constexpr int kRawSlackMs = 2000;
static_assert(kRawSlackMs + 307211LL * 1000 / kRawFloorBytesPerSec == 322011, "322 s for a 640 x 480 image");

// ---- The serial probe -------------------------------------------------------

// The probe's answer gets checkovt x 100 ms, checkovt at least 5: 500 ms, that
// is 33 first-byte attempts, by default.
constexpr int kProbeUnitMs = 100;
constexpr int kProbeMinUnits = 5;
static_assert(kProbeMinUnits * kProbeUnitMs / kRingStepMs == 33, "33 attempts by default");

// The candidates of a search are listed up to kListings times, kListingPauseMs
// apart, until a listing can be read.
constexpr int kListings = 5;
constexpr int kListingPauseMs = 5;

// ---- Downloads --------------------------------------------------------------

// After each 2048-byte block of a download.
constexpr int kBlockPauseMs = 10;
// Between the firmware prepare command's answer and the first block.
constexpr int kFirmwarePauseMs = 300;
// The final reply of an image download, and of a firmware download.
constexpr int kImageReplyTimeoutMs = 3000;
constexpr int kFirmwareReplyTimeoutMs = 7000;
// After a cancelled download the line must be quiet this long (what the
// scanner sends meanwhile is dropped) before the call returns, and that wait
// ends after kCancelSettleMaxMs in any case.
constexpr int kCancelQuietMs = 1500;
constexpr int kCancelSettleMaxMs = 10000;

// ---- The decode reader and PLXM_ReadDecode ----------------------------------

// Direct mode: one read of decoded data waits this long for its first byte,
// which is one attempt of kRingStepMs.
constexpr int kDecodeReadMs = 20;
static_assert(kDecodeReadMs / kRingStepMs == 1, "one first-byte attempt per decode read");
// Direct mode: after a read that brought nothing although bytes were there
// (the link offline), the reader waits this long, or until the ring changes.
constexpr int kDecodeIdleMs = 15;
// PLXM_ReadDecode waits wait+1 steps of this for a piece (returning as soon
// as one is queued).
constexpr int kReadDecodeStepMs = 100;

// ---- The serial port and its link -------------------------------------------

// A close waits for the reads and writes in progress to leave (the close
// cancels them, and the last one out wakes it); it looks again at least this
// often.
constexpr int kCloseWaitStepMs = 100;
// A write waits this long in all for the driver (with kWriteWaitRetries
// retries of a failed wait).
constexpr int kWriteWaitMs = 2000;
constexpr int kWriteWaitRetries = 10;
// The link's reader checks once in kPresenceMs that the device is still there.
constexpr int kPresenceMs = 1000;

// ---- The HID link -----------------------------------------------------------

// Within a message one input report is waited for this long; kEmptyReadsEnd
// empty waits in a row end a message. Between messages the reader waits for
// the next report in one wait of the same kEmptyReadsEnd x kHidReadWaitMs
// (the time a stop may take, as before).
constexpr int kHidReadWaitMs = 15;
constexpr int kEmptyReadsEnd = 5;
constexpr int kHidIdleWaitMs = kEmptyReadsEnd * kHidReadWaitMs;
static_assert(kHidIdleWaitMs == 75, "75 ms without a report between messages");
// After a failed read (the device is gone) the reader pauses this long.
constexpr int kHidErrorPauseMs = 15;

// ---- Workers, the state monitor ---------------------------------------------

// A worker asked to stop is waited for (its end wakes the owner) for
// kWorkerStopPolls x kWorkerStopPollMs at most (200 s) before it is left
// running.
constexpr int kWorkerStopPollMs = 20;
constexpr int kWorkerStopPolls = 10000;
static_assert(kWorkerStopPollMs * kWorkerStopPolls == 200000, "200 s for a worker to stop");
// When a worker of an open cannot be started, the open pauses this long
// before it releases what it began.
constexpr int kStartFailPauseMs = 100;
// The state monitor's pause between reconnect attempts (while connected it
// waits for the loss signal); at most one reconnect attempt is logged in
// kReconnectLogQuietMs.
constexpr int kReconnectPauseMs = 350;
constexpr int kReconnectLogQuietMs = 5000;
