// The BSP request/reply exchange. A request is one kind byte and a body; a
// reply is what one timed read returns. Reply kinds are request kind + 1.
#pragma once

#include "protocol/session.h"
#include "support/status.h"
#include "transport/reply_shape.h"

constexpr int kMaxRequestBody = 104;

// Writes n request bytes and, when capacity is above 0 and buffer and length
// are given, reads the reply (kReplyTimeoutMs for its first byte). kOk,
// kWriteError, kTimeout, kReadError, kBusy or kIoFailed; kInvalid, before
// anything is sent, for a negative count or room or a count without request
// bytes. *length is written only on success with a reply.
Status write_and_reply(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                       int *length);
// The same, with the reads knowing the shape of the reply (none: as above):
// the read ends when the reply is complete, and bytes that came in front of
// or behind it are not taken as part of it.
Status write_and_reply_expecting(BspSession *s, const unsigned char *request, int n, unsigned char *buffer,
                                 int capacity, int *length, const ReplyShape *shape);

// Shared by the exchange and the bulk transfers. io_failed logs the loss of
// the link and gives kIoFailed. reply_outcome judges a finished read of got
// bytes: kIoFailed when the link is now offline (even when bytes came), the
// read's own failure (kReadError, kTimeout), else it traces the count (and
// dumps the reply when dump is set), stores it through length and gives kOk.
Status io_failed();
Status reply_outcome(BspSession *s, Status read, int got, const unsigned char *reply, bool dump, int *length);

// Typed exchanges: '#' setup read, '!' setup write, 'C' status read. The body
// starts with group and item; the output receives the reply less its kind
// byte, up to capacity bytes.
Status BSPSetupRead(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
Status BSPSetupWrite(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
Status BSPStatusRead(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
