// Shared by the fuzz targets: a check that stops the run with the failed
// condition, and a transport that answers every exchange at once with the
// bytes the target gives it.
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

namespace fuzz {

// Makes the scripted transport current and the log silent (cheap enough to
// call for every input). Every write is
// taken whole; the reads hand out the bytes of set_reply at once, as many as
// each read asks for, then nothing (a read that finds nothing gives 0, as
// one that timed out). The link never goes offline.
void use_reply_transport();

// The bytes the next reads hand out, replacing any left.
void set_reply(const uint8_t *data, size_t n);

// The frame the last write sent; empty when nothing was written since
// forget_writes.
const std::vector<uint8_t> &last_write();
void forget_writes();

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
