// What a reader knows of the reply it waits for: the bytes it begins with and
// what fixes its length. The exchange that sent the request posts the shape
// (ExpectReply) for the time of its read; the reads then end as soon as the
// reply is complete and leave what is not the reply to the decode path, and
// the receive path never cuts a decode frame out of the reply.
//
// reply_length() is the one place where a reply's length is decided from its
// bytes; the exchanges judge the replies they got by it, too.
#pragma once

#include <cstdint>

#include "transport/ring_storage.h"

enum class ReplyLength : uint8_t {
    kUntilQuiet, // nothing fixes it: the reply ends when the line goes quiet
    kFixed,      // exactly `fixed` bytes
    kItemWidth,  // by the width class of the item at reply byte 2 (bits 7-6):
                 // 0 and 1 four bytes, 2 five, 3 five and the 16-bit value
                 // length at bytes 3 and 4 (most significant first)
    kSizedHead,  // an 11-byte head whose bytes 7-10 give the size S of what
                 // follows (most significant first): S + 11
    kCounted,    // a head of `fixed` bytes whose 16-bit count n at `count_at`
                 // (most significant first) gives the bytes that follow it,
                 // and `tail` more: fixed + n + tail (the user store read:
                 // 5 + n and its 2-byte CRC)
    kTerminated, // up to and with the first `end` bytes (decoded data that
                 // ends with a suffix)
};

struct ReplyShape {
    ReplyLength length = ReplyLength::kUntilQuiet;
    // The reply begins with these bytes (kind and echo). With `anywhere`, bytes
    // in front of them are not the reply and the reply is looked for behind
    // them; without, the reply begins with the first byte, and when that does
    // not begin with the lead nothing fixes the reply's length.
    uint8_t lead_count = 0;
    uint8_t lead[5] = {0, 0, 0, 0, 0};
    bool anywhere = false;
    uint16_t fixed = 0;    // kFixed: the length; kCounted: the head
    uint8_t count_at = 0;  // kCounted
    uint8_t tail = 0;      // kCounted
    uint8_t end_count = 0; // kTerminated: 1 or 2
    uint8_t end[2] = {0, 0};
};

// A reply that begins with the lead bytes (at most 5), found among other
// bytes (anywhere), with the length rule and, for kFixed and kCounted, its
// `fixed` count.
ReplyShape reply_led_by(const unsigned char *lead, int lead_count, ReplyLength length, int fixed = 0);

// Bytes of a reply's beginning that decide its length, at most.
constexpr int kReplyHeadMax = 11;
constexpr int kSizedHead = 11;

// The length of a reply of this shape whose first `have` bytes are head:
// above 0 the whole reply's length; -1 more of its bytes must come first to
// tell; 0 nothing fixes it (the reply ends when the line goes quiet).
int reply_length(const ReplyShape &shape, const unsigned char *head, int have);

// True when the shape says more than "until the line goes quiet": what fixes
// the length, or a lead that tells where the reply begins among other bytes.
bool reply_shape_known(const ReplyShape &shape);

// Where the expected reply lies among the bytes: the offset of its first
// byte (-1: not there yet) and its length (above 0 known, -1 not yet, 0
// nothing fixes it). A lead cut short by the end of the bytes may be the
// reply's beginning. A terminated reply's length is known once its end
// bytes are there.
struct ReplyPlace {
    int start = -1;
    int length = 0;
};
ReplyPlace locate_reply(const ReplyShape &shape, const RingView &bytes);
