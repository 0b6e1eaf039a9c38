// Bulk transfers: the last image fetch and the image and firmware downloads.
#pragma once

#include "protocol/session.h"
#include "support/status.h"

constexpr int kBulkBlock = 2048;

enum { kBulkImage = 100, kBulkFirmware = 101 };

struct BulkDescriptor {
    int kind; // kBulkImage: an 8-byte header goes first
    const unsigned char *data;
    int size;
    unsigned char *reply;
    int reply_capacity; // 0: no final reply is read
    int reply_length;   // out
    int width;
    int height;
    int reply_timeout_ms;
};

Status write_and_replay_bigdata(BspSession *s, const unsigned char *request, int n, unsigned char *buffer, int capacity,
                                int *count);
Status write_bigdata_and_reply(BspSession *s, BulkDescriptor *d);
Status BSPGetLastImage(BspSession *s, int mode, int width, int height, unsigned char *output, int *size, int *width_out,
                       int *height_out);
Status BSPDownloadImage(BspSession *s, const unsigned char *pixels, int width, int height);
Status BSPUpdateBarcode(BspSession *s, const unsigned char *data, int size);
