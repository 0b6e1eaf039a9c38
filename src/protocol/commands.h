// Commands built on the exchange: control commands, frames without a kind
// byte, the user-store checksum and the parameter routines.
#pragma once

#include "protocol/session.h"
#include "support/status.h"
#include "transport/reply_shape.h"

// no_reply_control = 1 when value is 1, else 0.
void set_no_reply_control(BspSession *s, int value);

// '2' and the body; 'u' 1/3/4 and no-reply control are sent without a reply.
// The reply is looked for by its kind '3' and the echo of the body's first
// two bytes, and ends when the line goes quiet.
Status BSPControlCmd(BspSession *s, const unsigned char *body, int n, unsigned char *output, int capacity, int *length);
// The frame as it is; with want set the reply lands in buffer.
Status BSPRawExchange(BspSession *s, const unsigned char *frame, int n, int want, unsigned char *buffer, int capacity,
                      int *length);
// The same, with the reads knowing the shape of the reply (none: as above).
Status raw_exchange_expecting(BspSession *s, const unsigned char *frame, int n, int want, unsigned char *buffer,
                              int capacity, int *length, const ReplyShape *shape);
// CRC-16/UMTS: polynomial 0x8005, initial 0, no reflection, no final xor.
int bsp_crc16(const unsigned char *data, int length);
// kind '#' reads into buffer (length = capacity), '!' writes buffer[0..length).
Status BSPSetupParam(BspSession *s, unsigned char kind, unsigned char group, unsigned char item, unsigned char *buffer,
                     int length, int *value_length);
Status BSPStatusParam(BspSession *s, unsigned char group, unsigned char item, unsigned char *buffer, int capacity,
                      int *value_length);
