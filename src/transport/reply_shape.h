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
};

struct ReplyShape {
    ReplyLength length = ReplyLength::kUntilQuiet;
    // The reply begins with these bytes (kind and echo). With `anywhere`, bytes
    // in front of them are not the reply and the reply is looked for behind
    // them; without, the reply begins with the first byte, and when that does
    // not begin with the lead nothing fixes the reply's length.
    uint8_t lead_count = 0;
    uint8_t lead[3] = {0, 0, 0};
    bool anywhere = false;
    uint16_t fixed = 0; // kFixed
};

// Bytes of a reply's beginning that decide its length, at most.
constexpr int kReplyHeadMax = 11;
constexpr int kSizedHead = 11;

// The length of a reply of this shape whose first `have` bytes are head:
// above 0 the whole reply's length; -1 more of its bytes must come first to
// tell; 0 nothing fixes it (the reply ends when the line goes quiet).
int reply_length(const ReplyShape &shape, const unsigned char *head, int have);

// True when the shape says more than "until the line goes quiet".
bool reply_shape_known(const ReplyShape &shape);

// Where the expected reply lies among the bytes: the offset of its first
// byte (-1: not there yet) and its length (above 0 known, -1 not yet, 0
// nothing fixes it). A lead cut short by the end of the bytes may be the
// reply's beginning.
struct ReplyPlace {
    int start = -1;
    int length = 0;
};
ReplyPlace locate_reply(const ReplyShape &shape, const RingView &bytes);

// The shape packed into one word (0: none), for posting it atomically.
uint64_t pack_shape(const ReplyShape &shape);
// The shape of a packed word; false when it is 0.
bool unpack_shape(uint64_t word, ReplyShape *shape);
