// The BSP request/reply exchange. A request is one kind byte and a body; a
// reply is what one timed read returns. Reply kinds are request kind + 1.
#pragma once

#include "transport/reply_shape.h"

constexpr int kReplyBufferSize = 4096;
constexpr int kMaxRequestBody = 104;

// Receives the reply of every typed exchange and of the control command.
extern unsigned char ReplyBuffer[kReplyBufferSize];

// Writes n request bytes and, when capacity is above 0 and buffer and length
// are given, reads the reply (kReplyTimeoutMs for its first byte). 1, -1, -2,
// -3, -6 or -8; -11, before anything is sent, for a negative count or room
// or a count without request bytes. *length is written only on success with
// a reply.
int write_and_reply(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *length);
// The same, with the reads knowing the shape of the reply (none: as above):
// the read ends when the reply is complete, and bytes that came in front of
// or behind it are not taken as part of it.
int write_and_reply_expecting(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *length,
                              const ReplyShape *shape);

// Shared by the exchange and the bulk transfers. io_failed logs the loss of the
// link and gives -8. reply_outcome judges a finished read of got bytes: -8
// when the link is now offline (even when bytes came), -3 for a failed read,
// -2 for none, else it traces the count (and dumps the reply when dump is
// set), stores it through length and gives 1.
int io_failed();
int reply_outcome(int got, const unsigned char *reply, bool dump, int *length);

// Typed exchanges: '#' setup read, '!' setup write, 'C' status read. The body
// starts with group and item; the output receives the reply less its kind
// byte, up to capacity bytes.
int BSPSetupRead(const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
int BSPSetupWrite(const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
int BSPStatusRead(const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
