// The protocol state of one link: the transport it talks through, the flag
// of no-reply control, the reply and image buffers of its exchanges, and
// where the progress of its downloads goes. One exchange at a time uses the
// buffers (the link's exports are serialised).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct Transport;

constexpr int kReplyBufferSize = 4096;
constexpr int kImageBufferSize = 480000;

// Told how far a download is: the payload bytes sent of the total, once
// before the first block (0) and after every block. It runs on the caller's
// thread with the ExchangeMutex held, so it must not wait for the link. A
// result other than 0 cancels the download after that block.
struct ProgressSink {
    int (*fn)(void *arg, int sent, int total) = nullptr;
    void *arg = nullptr;
};

struct BspSession {
    explicit BspSession(Transport *link_transport)
        : transport(link_transport), image(new unsigned char[kImageBufferSize])
    {}
    BspSession(const BspSession &) = delete;
    BspSession &operator=(const BspSession &) = delete;

    Transport *transport;
    // 1: control commands are sent without reading a reply. Set through
    // PLXM_SetNumParam(0xFF02, ...); cleared by the open and the release.
    std::atomic<int32_t> no_reply_control{0};
    // The reply of every typed exchange and of the control command.
    unsigned char reply[kReplyBufferSize] = {0};
    // The reply of the last image fetch.
    std::unique_ptr<unsigned char[]> image;
    // Set and read under the link's ApiLock only.
    ProgressSink progress;
};
