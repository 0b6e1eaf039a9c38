// Bulk transfers: the last image fetch and the image and firmware downloads.
#pragma once

constexpr int kImageBufferSize = 480000;
constexpr int kBulkBlock = 2048;

extern unsigned char ImageBuffer[kImageBufferSize];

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

// Told how far a download is: the payload bytes sent of the total, once
// before the first block (0) and after every block. It runs on the caller's
// thread with the ExchangeMutex held, so it must not wait for the link.
typedef void (*BulkProgressFn)(int sent, int total, void *user);
// Installs fn (null: none) for the downloads that follow; not during one.
void bulk_set_progress(BulkProgressFn fn, void *user);

int write_and_replay_bigdata(const unsigned char *request, int n, unsigned char *buffer, int capacity, int *count);
int write_bigdata_and_reply(BulkDescriptor *d);
int BSPGetLastImage(int mode, int width, int height, unsigned char *output, int *size, int *width_out, int *height_out);
int BSPDownloadImage(const unsigned char *pixels, int width, int height);
int BSPUpdateBarcode(const unsigned char *data, int size);
