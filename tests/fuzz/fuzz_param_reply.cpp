// The parameter exports' replies. Input: the export (byte 0 mod 4: read a
// number, read a text, write a number, write a text), the group and item of
// the code, a 16-bit value (the number to write, or the length of a text to
// write mod 102); the rest is the reply. Codes the exports refuse go nowhere;
// a value handed back is read from a reply that begins with the kind, group
// and item of the request, in the layout of the item's width class, and a
// text is handed back whole, within the caller's 101 bytes, with its zero.
#include <cstring>
#include <memory>

#include "fuzz/harness.h"
#include "plxm.h"

namespace {

// True when somewhere in reply a reply of this kind to group and item
// begins whose rest satisfies fits.
template <typename Fits>
bool reply_with(const std::vector<uint8_t> &reply, uint8_t kind, uint8_t group, uint8_t item, Fits fits)
{
    for (size_t at = 0; at + 4 <= reply.size(); at++) {
        if (reply[at] == kind && reply[at + 1] == group && reply[at + 2] == item && fits(at))
            return true;
    }
    return false;
}

bool control_group(uint8_t group) { return group >= 0x75 && group <= 0x77; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::use_reply_transport();
    fuzz::Input in{data, size};
    int op = in.byte() % 4;
    uint8_t group = in.byte();
    uint8_t item = in.byte();
    int value = in.u16();
    int code = group << 8 | item;
    int width = item >> 6;
    std::vector<uint8_t> reply(in.data, in.data + in.size);
    fuzz::set_reply(reply.data(), reply.size());
    fuzz::forget_writes();

    switch (op) {
    case 0: {
        int got = -12345;
        int result = PLXM_GetNumParam(code, &got);
        bool status = group >= 2 && group <= 5;
        if (control_group(group) || width == 3) {
            FUZZ_CHECK(result == PLXM_PARAM_INVALID && fuzz::last_write().empty());
            break;
        }
        if (result != PLXM_SUCCESS) {
            FUZZ_CHECK(got == -12345);
            break;
        }
        FUZZ_CHECK(reply_with(reply, status ? 'D' : '$', group, item, [&](size_t at) {
            if (width == 2)
                return at + 5 <= reply.size() && got == (reply[at + 3] << 8 | reply[at + 4]);
            return got == reply[at + 3];
        }));
        break;
    }
    case 1: {
        std::unique_ptr<char[]> text(new char[101]);
        std::memset(text.get(), 'Z', 101);
        int length = -1;
        int result = PLXM_GetStrParam(code, text.get(), &length);
        bool status = group == 2 || group == 4;
        if (control_group(group) || width != 3) {
            FUZZ_CHECK(result == PLXM_PARAM_INVALID && fuzz::last_write().empty());
            break;
        }
        if (result != PLXM_SUCCESS)
            break;
        FUZZ_CHECK(length >= 0 && length <= 100 && text[length] == 0);
        FUZZ_CHECK(reply_with(reply, status ? 'D' : '$', group, item, [&](size_t at) {
            return at + 5 + size_t(length) <= reply.size() && (reply[at + 3] << 8 | reply[at + 4]) == length &&
                   std::memcmp(text.get(), &reply[at + 5], length) == 0;
        }));
        break;
    }
    case 2: {
        int result = PLXM_SetNumParam(code, value);
        if (group == 0xFF) {
            FUZZ_CHECK(fuzz::last_write().empty());
            PLXM_SetNumParam(0xFF02, 0); // control commands wait for replies again
            break;
        }
        if (control_group(group) || (width != 1 && width != 2)) {
            FUZZ_CHECK(result == PLXM_PARAM_INVALID && fuzz::last_write().empty());
            break;
        }
        // Accepted only on a setup-write reply to the code with status 0.
        if (result == PLXM_SUCCESS) {
            FUZZ_CHECK(reply_with(reply, '"', group, item,
                                  [&](size_t at) { return at + 5 <= reply.size() && reply[at + 4] == 0; }));
        }
        break;
    }
    default: {
        int n = value % 102;
        std::vector<uint8_t> bytes(size_t(n) + 1, 'x');
        int result = PLXM_SetStrParam(code, bytes.data(), n);
        if (result == PLXM_SUCCESS) {
            FUZZ_CHECK(n <= 100 && !control_group(group) && width == 3);
            FUZZ_CHECK(reply_with(reply, '"', group, item,
                                  [&](size_t at) { return at + 5 <= reply.size() && reply[at + 4] == 0; }));
        }
        if (n > 100) {
            FUZZ_CHECK(result != PLXM_SUCCESS);
            FUZZ_CHECK(fuzz::last_write().empty());
        }
        break;
    }
    }
    return 0;
}
