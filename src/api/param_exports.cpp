// Parameter reads and writes by code: group << 8 | item, with the width of
// the value in bits 7-6 of the item.
#include "api/api_frame.h"
#include "log/log.h"
#include "plxm.h"
#include "protocol/commands.h"

namespace {

constexpr int kValueRoom = 100;
constexpr unsigned char kLibraryGroup = 0xFF;
constexpr unsigned char kNoReplyItem = 0x02;

// The width class is 0 or 1 for a one-byte number, 2 for a two-byte number and 3 for a string.
struct Code {
    unsigned char group;
    unsigned char item;
    int width_class;
};

// 0x1285 gives group 0x12, item 0x85 and class 2. The item keeps its width bits, and bits of the
// code above the low 16 are dropped.
Code split(int code)
{
    Code c;
    c.group = (unsigned char)(code >> 8);
    c.item = (unsigned char)code;
    c.width_class = c.item >> 6;
    return c;
}

// 'u', 'v' and 'w' lead control commands, not parameters.
bool control_group(unsigned char group) { return group >= 0x75 && group <= 0x77; }

// Writes *value only on success. String codes (class 3) are refused here and belong to get_str.
int get_num(int code, int *value)
{
    Code c = split(code);
    if (control_group(c.group) || !value || c.width_class == 3)
        return PLXM_PARAM_INVALID;
    unsigned char buffer[kValueRoom];
    int n = 0;
    // Groups 2 to 5 are read through the status command, the others through the setup command with
    // '#'.
    int result = c.group >= 2 && c.group <= 5 ? BSPStatusParam(c.group, c.item, buffer, kValueRoom, &n)
                                              : BSPSetupParam('#', c.group, c.item, buffer, kValueRoom, &n);
    if (result != PLXM_SUCCESS)
        return result;
    // Classes 0 and 1 both carry one byte.
    *value = c.width_class == 2 ? buffer[0] << 8 | buffer[1] : buffer[0];
    return PLXM_SUCCESS;
}

// Accepts classes 1 and 2 only, so a class 0 code that get_num reads is refused here. Bits beyond
// the width are cut: 300 written to a one-byte item goes out as 44.
int set_num(int code, int value)
{
    Code c = split(code);
    // This group is handled inside the library and nothing is sent. It has to come before the
    // width test, because item 0x02 is class 0 and would be refused there.
    if (c.group == kLibraryGroup) {
        if (c.item != kNoReplyItem)
            return PLXM_PARAM_INVALID;
        set_no_reply_control(value);
        return PLXM_SUCCESS;
    }
    if (control_group(c.group))
        return PLXM_PARAM_INVALID;
    unsigned char bytes[2];
    int n;
    // High byte first, the order in which get_num puts the value together: 0x1234 goes out as
    // 0x12, 0x34.
    if (c.width_class == 2) {
        bytes[0] = (unsigned char)(value >> 8);
        bytes[1] = (unsigned char)value;
        n = 2;
    } else if (c.width_class == 1) {
        bytes[0] = (unsigned char)value;
        n = 1;
    } else {
        return PLXM_PARAM_INVALID;
    }
    int unused = 0;
    return BSPSetupParam('!', c.group, c.item, bytes, n, &unused);
}

// Only groups 2 and 4 use the status command here, unlike the 2 to 5 of get_num. Text and length
// stay untouched on failure.
int get_str(int code, char *text, int *length)
{
    Code c = split(code);
    if (control_group(c.group) || !text || !length || c.width_class != 3)
        return PLXM_PARAM_INVALID;
    unsigned char buffer[kValueRoom];
    int n = 0;
    int result = c.group == 2 || c.group == 4 ? BSPStatusParam(c.group, c.item, buffer, kValueRoom, &n)
                                              : BSPSetupParam('#', c.group, c.item, buffer, kValueRoom, &n);
    if (result != PLXM_SUCCESS)
        return result;
    // Checked before the copy: with n at most 100, the terminating zero lands at index 100 at the
    // latest.
    if (n < 0 || n > kValueRoom)
        return PLXM_OUT_OF_SIZE;
    // The caller's buffer holds 101 bytes: the value and a terminating zero.
    for (int i = 0; i < n; i++)
        text[i] = (char)buffer[i];
    text[n] = 0;
    // The value comes from the device, so control characters are replaced for the log line only;
    // the caller gets the bytes as received.
    char shown[kValueRoom + 1];
    LogPrint(2, "GetStrParam %s\n", log_printable(text, shown, sizeof shown));
    *length = n;
    return PLXM_SUCCESS;
}

// Takes string codes only and refuses group 2, which get_str can read. A length of 0 is passed on.
int set_str(int code, const unsigned char *data, int length)
{
    Code c = split(code);
    if (control_group(c.group) || c.group == 0x02 || c.width_class != 3)
        return PLXM_PARAM_INVALID;
    if (length < 0)
        return PLXM_PARAM_INVALID;
    int unused = 0;
    // A write only reads the value bytes.
    return BSPSetupParam('!', c.group, c.item, const_cast<unsigned char *>(data), length, &unused);
}

} // namespace

extern "C" {

PLXM_API ResultCode PLXM_GetNumParam(int code, int *value)
{
    return api_frame("PLXM_GetNumParam", 0, [&] { return get_num(code, value); });
}

PLXM_API ResultCode PLXM_SetNumParam(int code, int value)
{
    return api_frame("PLXM_SetNumParam", 0, [&] { return set_num(code, value); });
}

PLXM_API ResultCode PLXM_GetStrParam(int code, char *text, int *length)
{
    return api_frame("PLXM_GetStrParam", 0, [&] { return get_str(code, text, length); });
}

PLXM_API ResultCode PLXM_SetStrParam(int code, const unsigned char *data, int length)
{
    return api_frame("PLXM_SetStrParam", 0, [&] { return set_str(code, data, length); });
}

} // extern "C"
