// Parameter reads and writes by code: group << 8 | item, with the width of
// the value in bits 7-6 of the item.
#include "api/exports.h"
#include "log/log.h"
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

Status get_num(Link *link, int code, int *value)
{
    Code c = split(code);
    if (control_group(c.group) || !value || c.width_class == 3)
        return Status::kInvalid;
    unsigned char buffer[kValueRoom];
    int n = 0;
    BspSession *s = &link->bsp;
    Status result = c.group >= 2 && c.group <= 5 ? BSPStatusParam(s, c.group, c.item, buffer, kValueRoom, &n)
                                                 : BSPSetupParam(s, '#', c.group, c.item, buffer, kValueRoom, &n);
    if (result != Status::kOk)
        return result;
    // Classes 0 and 1 both carry one byte.
    *value = c.width_class == 2 ? buffer[0] << 8 | buffer[1] : buffer[0];
    return Status::kOk;
}

Status set_num(Link *link, int code, int value)
{
    Code c = split(code);
    if (c.group == kLibraryGroup) {
        if (c.item != kNoReplyItem)
            return Status::kInvalid;
        set_no_reply_control(&link->bsp, value);
        return Status::kOk;
    }
    if (control_group(c.group))
        return Status::kInvalid;
    unsigned char bytes[2];
    int n;
    if (c.width_class == 2) {
        bytes[0] = (unsigned char)(value >> 8);
        bytes[1] = (unsigned char)value;
        n = 2;
    } else if (c.width_class == 1) {
        bytes[0] = (unsigned char)value;
        n = 1;
    } else {
        return Status::kInvalid;
    }
    int unused = 0;
    return BSPSetupParam(&link->bsp, '!', c.group, c.item, bytes, n, &unused);
}

Status get_str(Link *link, int code, char *text, int *length)
{
    Code c = split(code);
    if (control_group(c.group) || !text || !length || c.width_class != 3)
        return Status::kInvalid;
    unsigned char buffer[kValueRoom];
    int n = 0;
    BspSession *s = &link->bsp;
    Status result = c.group == 2 || c.group == 4 ? BSPStatusParam(s, c.group, c.item, buffer, kValueRoom, &n)
                                                 : BSPSetupParam(s, '#', c.group, c.item, buffer, kValueRoom, &n);
    if (result != Status::kOk)
        return result;
    if (n < 0 || n > kValueRoom)
        return Status::kOutOfSize;
    // The caller's buffer holds 101 bytes: the value and a terminating zero.
    for (int i = 0; i < n; i++)
        text[i] = (char)buffer[i];
    text[n] = 0;
    char shown[kValueRoom + 1];
    LogPrint(2, "GetStrParam %s\n", log_printable(text, shown, sizeof shown));
    *length = n;
    return Status::kOk;
}

Status set_str(Link *link, int code, const unsigned char *data, int length)
{
    Code c = split(code);
    if (control_group(c.group) || c.group == 0x02 || c.width_class != 3)
        return Status::kInvalid;
    if (length < 0)
        return Status::kInvalid;
    int unused = 0;
    // A write only reads the value bytes.
    return BSPSetupParam(&link->bsp, '!', c.group, c.item, const_cast<unsigned char *>(data), length, &unused);
}

} // namespace

extern "C" {

PLXM_API ResultCode PLXM_CALL PLXM_GetNumParam(int code, int *value)
{
    return legacy_call("PLXM_GetNumParam", 0, [&](Link *link) { return get_num(link, code, value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_SetNumParam(int code, int value)
{
    return legacy_call("PLXM_SetNumParam", 0, [&](Link *link) { return set_num(link, code, value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_GetStrParam(int code, char *text, int *length)
{
    return legacy_call("PLXM_GetStrParam", 0, [&](Link *link) { return get_str(link, code, text, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_SetStrParam(int code, const unsigned char *data, int length)
{
    return legacy_call("PLXM_SetStrParam", 0, [&](Link *link) { return set_str(link, code, data, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetNumParam(PlxmScanner *scanner, int code, int *value)
{
    return scanner_call(scanner, "PLXM_ScannerGetNumParam", [&](Link *link) { return get_num(link, code, value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetNumParam(PlxmScanner *scanner, int code, int value)
{
    return scanner_call(scanner, "PLXM_ScannerSetNumParam", [&](Link *link) { return set_num(link, code, value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetStrParam(PlxmScanner *scanner, int code, char *text, int *length)
{
    return scanner_call(scanner, "PLXM_ScannerGetStrParam",
                        [&](Link *link) { return get_str(link, code, text, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetStrParam(PlxmScanner *scanner, int code, const unsigned char *data,
                                                      int length)
{
    return scanner_call(scanner, "PLXM_ScannerSetStrParam",
                        [&](Link *link) { return set_str(link, code, data, length); });
}

} // extern "C"
