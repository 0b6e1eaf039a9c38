// The reassembly of HID input reports into messages, as the reader thread
// does it, against a model of the rules. Input: a sequence of reads, each
// led by a tag byte: tag % 8 == 0 an empty read; == 7 a report of another
// length than 64 (tag >> 3 bytes); otherwise a 64-byte report whose payload
// length, more flag (byte 63) and payload bytes come next. Every message the
// reassembly hands on is the model's, byte for byte, in order, and nothing
// is written outside the message buffer.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/harness.h"
#include "transport/hid_link.h"

namespace {

// The rules: a message ends after the fifth empty read in a row, with a
// report whose byte 63 is not 1, or when fewer than 56 bytes of the 4096 are
// left; a report of another length or with a payload length above 56 drops
// the message.
struct Model {
    std::vector<uint8_t> bytes;
    int empty = 0;
    HidReport take(const uint8_t *report, int r)
    {
        if (r == 0)
            return ++empty < 5 ? HidReport::kMore : HidReport::kDeliver;
        if (r != 64 || report[1] > 56)
            return HidReport::kDrop;
        bytes.insert(bytes.end(), report + 2, report + 2 + report[1]);
        empty = 0;
        if (4096 - int(bytes.size()) < 56 || report[63] != 1)
            return HidReport::kDeliver;
        return HidReport::kMore;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in{data, size};
    std::unique_ptr<HidMessage> message(new HidMessage);
    hid_message_start(message.get());
    Model model;
    while (in.size > 0) {
        uint8_t tag = in.byte();
        uint8_t report[100] = {0};
        int r = 0;
        if (tag % 8 == 7) {
            r = tag >> 3;
            for (int i = 0; i < r; i++)
                report[i] = in.byte();
        } else if (tag % 8 != 0) {
            r = 64;
            report[0] = tag;
            report[1] = in.byte() % 64;
            uint8_t more = in.byte();
            report[63] = more % 4 == 3 ? more : more % 2; // mostly 0 or 1
            for (int i = 0; i < report[1] && i < 61; i++)
                report[2 + i] = in.byte();
        }
        HidReport step = hid_take_report(message.get(), report, r);
        HidReport expected = model.take(report, r);
        FUZZ_CHECK(step == expected);
        FUZZ_CHECK(message->total == int(model.bytes.size()) && message->room == 4096 - message->total);
        if (step == HidReport::kMore)
            continue;
        if (step == HidReport::kDeliver)
            FUZZ_CHECK(model.bytes.empty() || std::memcmp(message->bytes, model.bytes.data(), model.bytes.size()) == 0);
        hid_message_start(message.get());
        model = Model();
    }
    return 0;
}
