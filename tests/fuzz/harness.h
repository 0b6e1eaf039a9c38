// Shared by the fuzz targets: a check that stops the run with the failed
// condition, and a link that answers every request with the bytes the
// target gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                              \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

struct BspSession;

namespace fuzz {

// Connects the default link (the one the legacy exports drive) over the
// reply kind of link, once, and makes the log silent; then empties the
// link's receive ring (cheap enough to call for every input). Every write
// is taken whole; the first write after set_reply puts the reply's bytes
// into the ring, where the exchanges read them as they read a scanner's.
// The link never goes offline. A read that finds nothing waits one
// first-byte step (15 ms) instead of its full time-out.
void use_reply_transport();

// The bytes the next write is answered with, replacing any not yet sent.
void set_reply(const uint8_t *data, size_t n);

// The frame the last write sent; empty when nothing was written since
// forget_writes.
const std::vector<uint8_t> &last_write();
void forget_writes();

// The protocol session of the default link (after use_reply_transport).
BspSession *session();

// Reads a value from the front of the fuzz input, 0 when it is used up.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte()
    {
        if (size == 0)
            return 0;
        size--;
        return *data++;
    }
    uint16_t u16()
    {
        uint16_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
};

} // namespace fuzz
