// Single commands to the scanner: pass-through requests, LEDs and scan mode,
// start and stop of scanning, device information and the user store; and the
// presence test and the decode slot, which need no traffic.
#include <climits>
#include <cstring>

#include "api/exports.h"
#include "platform/platform.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "support/timing.h"

namespace {

// Builds short requests for the scanner, passes them to the exchange functions and turns the
// replies into result codes. The helpers check their arguments before any traffic, so a bad call
// costs no exchange. Except for scan_command they take no lock themselves: the exports run them
// inside api_frame, which holds ApiLock from the first check to the last look at the reply.
constexpr int kUserAreas = 3;
constexpr int kUserWriteMax = 2048;
constexpr int kUserReadMax = 4096;
constexpr int kUserHead = 5;                                 // 'U'/'V', 'R'/'W', area, L16
constexpr int kUserReadReply = kUserReadMax + kUserHead + 2; // 4103: head, data, CRC16
constexpr int kUserWriteReply = 10;
constexpr unsigned kDeviceInfoMax = 20;
constexpr int kDeviceInfoReply = 30;

using Exchange = Status (*)(BspSession *, const unsigned char *, int, unsigned char *, int, int *);

// The caller's command goes behind one kind byte: it must fit the frame.
Status pass_through(Link *link, Exchange exchange, const unsigned char *cmd, int n, unsigned char *reply,
                    unsigned capacity, int *length)
{
    if (n < 0 || n > kMaxRequestBody)
        return Status::kInvalid;
    if (!cmd && n > 0)
        return Status::kNullPointer;
    int room = capacity > (unsigned)INT_MAX ? INT_MAX : (int)capacity;
    return exchange(&link->bsp, cmd, n, reply, room, length);
}

Status setup_write3(Link *link, unsigned char a, unsigned char b, int value)
{
    const unsigned char body[3] = {a, b, (unsigned char)value};
    return BSPSetupWrite(&link->bsp, body, 3, nullptr, 0, nullptr);
}

// Frame numbers are big-endian.
void put16_be(unsigned char *p, unsigned v)
{
    // High byte first: a length of 300 (0x012C) becomes 01 2C.
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

Status write_device_info(Link *link, int flag, int item, const unsigned char *data, unsigned length)
{
    unsigned char it = (unsigned char)item;
    if (it < 0xC4 || it > 0xC8 || length > kDeviceInfoMax || (!data && length > 0))
        return Status::kInvalid;
    unsigned char frame[kUserHead + kDeviceInfoMax];
    frame[0] = 0x16;
    frame[1] = (unsigned char)flag == 1 ? 0x12 : 0x10;
    frame[2] = it;
    put16_be(frame + 3, length);
    if (length > 0)
        memcpy(frame + kUserHead, data, length);
    unsigned char reply[kDeviceInfoReply];
    int got = 0;
    // Its kind (the request's + 1) begins the reply, exactly 5 bytes.
    const unsigned char kind = 0x17;
    const ReplyShape shape = reply_led_by(&kind, 1, ReplyLength::kFixed, 5);
    Status result =
        raw_exchange_expecting(&link->bsp, frame, (int)length + kUserHead, 1, reply, kDeviceInfoReply, &got, &shape);
    if (result != Status::kOk)
        return result;
    if (got != 5)
        return Status::kIllegalReply;
    return reply[4] == 0 ? Status::kOk : Status::kRefused;
}

Status read_user_store(Link *link, unsigned area, unsigned char *data, int capacity, int *length)
{
    if (!data || !length)
        return Status::kNullPointer;
    if (area >= kUserAreas)
        return Status::kInvalid;
    *length = 0;
    const unsigned char request[3] = {'U', 'R', (unsigned char)area};
    unsigned char reply[kUserReadReply];
    int got = 0;
    // 'V' 'R' area, the count n, n bytes and their CRC.
    const unsigned char lead[3] = {'V', 'R', (unsigned char)area};
    ReplyShape shape = reply_led_by(lead, 3, ReplyLength::kCounted, kUserHead);
    shape.count_at = 3;
    shape.tail = 2;
    Status result = raw_exchange_expecting(&link->bsp, request, 3, 1, reply, kUserReadReply, &got, &shape);
    if (result != Status::kOk)
        return result;
    if (got < kUserHead)
        return Status::kFail;
    if (reply[0] != 'V' || reply[1] != 'R' || reply[2] != area)
        return Status::kFail;
    int n = reply[3] << 8 | reply[4];
    if (n == 0)
        return Status::kOk;
    if (got != n + kUserHead + 2)
        return Status::kIllegalReply;
    const unsigned char *stored = reply + kUserHead;
    int crc = stored[n] << 8 | stored[n + 1];
    if (crc != bsp_crc16(stored, n))
        return Status::kCrcError;
    if (n > capacity)
        return Status::kOutOfSize;
    memcpy(data, stored, (size_t)n);
    *length = n;
    return Status::kOk;
}

Status write_user_store(Link *link, unsigned area, const unsigned char *data, int n)
{
    if (n < 0 || n > kUserWriteMax || area >= kUserAreas || (!data && n > 0))
        return Status::kInvalid;
    unsigned char frame[kUserHead + kUserWriteMax + 2];
    frame[0] = 'U';
    frame[1] = 'W';
    frame[2] = (unsigned char)area;
    put16_be(frame + 3, (unsigned)n);
    int size = kUserHead;
    if (n > 0) {
        memcpy(frame + kUserHead, data, (size_t)n);
        put16_be(frame + kUserHead + n, (unsigned)bsp_crc16(data, n));
        size += n + 2;
    }
    unsigned char reply[kUserWriteReply];
    int got = 0;
    const unsigned char lead[3] = {'V', 'W', (unsigned char)area};
    const ReplyShape shape = reply_led_by(lead, 3, ReplyLength::kFixed, 5);
    Status result = raw_exchange_expecting(&link->bsp, frame, size, 1, reply, kUserWriteReply, &got, &shape);
    if (result != Status::kOk)
        return result;
    bool accepted =
        got == 5 && reply[0] == 'V' && reply[1] == 'W' && reply[2] == area && reply[3] == 0 && reply[4] == 0;
    return accepted ? Status::kOk : Status::kFail;
}

// Start ('u' 1, never answered) and stop ('u' 2) of scanning.
Status scan_command(Link *link, unsigned char sub)
{
    const unsigned char body[2] = {'u', sub};
    unsigned char reply[4];
    int got = 0;
    return sub == 0x01 ? BSPControlCmd(&link->bsp, body, 2, nullptr, 0, nullptr)
                       : BSPControlCmd(&link->bsp, body, 2, reply, 4, &got);
}

// The legacy start and stop report 1 or 0, while their exit line keeps the
// command's own result.
int legacy_scan_command(const char *name, unsigned char sub)
{
    Link *link = default_link();
    ApiCall call(link, name);
    if (!call.ok())
        return 0;
    int result = status_code(scan_command(link, sub));
    api_exit_line(name, result);
    return result == PLXM_SUCCESS ? 1 : 0;
}

} // namespace

extern "C" {

PLXM_API int PLXM_CALL PLXM_GetDevice(void)
{
    ApiCall call(default_link(), "PLXM_GetDevice");
    if (!call.ok())
        return 0;
    int result = IsDevicePresent() == 1 ? 1 : 0;
    api_exit_line("PLXM_GetDevice", result);
    return result;
}

PLXM_API ResultCode PLXM_CALL PLXM_SetupRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                             unsigned int capacity, int *reply_length)
{
    return legacy_call("PLXM_SetupRead", 0, [&](Link *link) {
        return pass_through(link, BSPSetupRead, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_SetupWrite(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                              unsigned int capacity, int *reply_length)
{
    return legacy_call("PLXM_SetupWrite", 0, [&](Link *link) {
        return pass_through(link, BSPSetupWrite, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_StatusRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                              unsigned int capacity, int *reply_length)
{
    return legacy_call("PLXM_StatusRead", 0, [&](Link *link) {
        return pass_through(link, BSPStatusRead, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ControlCmd(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                              unsigned int capacity, int *reply_length)
{
    return legacy_call("PLXM_ControlCmd", 0, [&](Link *link) {
        return pass_through(link, BSPControlCmd, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_Led(int value)
{
    return legacy_call("PLXM_Led", 0, [&](Link *link) { return setup_write3(link, 'b', 'A', value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_LocationLed(int value)
{
    return legacy_call("PLXM_LocationLed", 0, [&](Link *link) { return setup_write3(link, 'b', 'B', value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScanMode(int mode)
{
    return legacy_call("PLXM_ScanMode", 0, [&](Link *link) { return setup_write3(link, 'a', 'A', mode); });
}

PLXM_API int PLXM_CALL PLXM_StartScan(void) { return legacy_scan_command("PLXM_StartScan", 0x01); }

PLXM_API int PLXM_CALL PLXM_StopScan(void) { return legacy_scan_command("PLXM_StopScan", 0x02); }

PLXM_API int PLXM_CALL PLXM_ReadDecode(int wait, unsigned char *buffer, unsigned int capacity, unsigned int *length)
{
    return legacy_call("PLXM_ReadDecode", 0, [&](Link *link) {
        int taken = read_decode_slot(&link->delivery, wait, &link->closing, buffer, capacity, length);
        return taken == 1 ? Status::kOk : Status::kFail;
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_WriteDeviceInfo(int flag, int item, const unsigned char *data, unsigned int length)
{
    return legacy_call("PLXM_WriteDeviceInfo", 0,
                       [&](Link *link) { return write_device_info(link, flag, item, data, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ReadUserStore(unsigned int area, unsigned char *data, int capacity, int *length)
{
    return legacy_call("PLXM_ReadUserStore", 0,
                       [&](Link *link) { return read_user_store(link, area, data, capacity, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_WriteUserStore(unsigned int area, const unsigned char *data, int length)
{
    return legacy_call("PLXM_WriteUserStore", 0,
                       [&](Link *link) { return write_user_store(link, area, data, length); });
}

// ---- The handle API ----------------------------------------------------------

PLXM_API int PLXM_CALL PLXM_ScannerOnline(PlxmScanner *scanner)
{
    // A lost scanner is an answer, not a failed call: it is logged as none.
    int online = 0;
    const int code = scanner_call(scanner, "PLXM_ScannerOnline", [&](Link *link) {
        online = IsOffline(&link->transport.ring) == 0 && transport_kind(&link->transport) != kTransportNone ? 1 : 0;
        return Status::kOk;
    });
    return code == PLXM_SUCCESS ? online : code;
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetupRead(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                    unsigned char *reply, unsigned int capacity, int *reply_length)
{
    return scanner_call(scanner, "PLXM_ScannerSetupRead", [&](Link *link) {
        return pass_through(link, BSPSetupRead, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetupWrite(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                     unsigned char *reply, unsigned int capacity, int *reply_length)
{
    return scanner_call(scanner, "PLXM_ScannerSetupWrite", [&](Link *link) {
        return pass_through(link, BSPSetupWrite, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerStatusRead(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                     unsigned char *reply, unsigned int capacity, int *reply_length)
{
    return scanner_call(scanner, "PLXM_ScannerStatusRead", [&](Link *link) {
        return pass_through(link, BSPStatusRead, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerControlCmd(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                     unsigned char *reply, unsigned int capacity, int *reply_length)
{
    return scanner_call(scanner, "PLXM_ScannerControlCmd", [&](Link *link) {
        return pass_through(link, BSPControlCmd, cmd, cmd_length, reply, capacity, reply_length);
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerLed(PlxmScanner *scanner, int value)
{
    return scanner_call(scanner, "PLXM_ScannerLed", [&](Link *link) { return setup_write3(link, 'b', 'A', value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerLocationLed(PlxmScanner *scanner, int value)
{
    return scanner_call(scanner, "PLXM_ScannerLocationLed",
                        [&](Link *link) { return setup_write3(link, 'b', 'B', value); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerScanMode(PlxmScanner *scanner, int mode)
{
    return scanner_call(scanner, "PLXM_ScannerScanMode",
                        [&](Link *link) { return setup_write3(link, 'a', 'A', mode); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerStartScan(PlxmScanner *scanner)
{
    return scanner_call(scanner, "PLXM_ScannerStartScan", [&](Link *link) { return scan_command(link, 0x01); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerStopScan(PlxmScanner *scanner)
{
    return scanner_call(scanner, "PLXM_ScannerStopScan", [&](Link *link) { return scan_command(link, 0x02); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerReadDecode(PlxmScanner *scanner, int timeout_ms, unsigned char *buffer,
                                                     unsigned int capacity, unsigned int *length)
{
    return scanner_call(scanner, "PLXM_ScannerReadDecode", [&](Link *link) {
        if (timeout_ms < 0)
            return Status::kInvalid;
        const int64_t due = plat_monotonic_us() + static_cast<int64_t>(timeout_ms) * 1000;
        int taken = read_decode_slot_until(&link->delivery, due, &link->closing, buffer, capacity, length);
        return taken == 1 ? Status::kOk : Status::kTimeout;
    });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerWriteDeviceInfo(PlxmScanner *scanner, int flag, int item,
                                                          const unsigned char *data, unsigned int length)
{
    return scanner_call(scanner, "PLXM_ScannerWriteDeviceInfo",
                        [&](Link *link) { return write_device_info(link, flag, item, data, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerReadUserStore(PlxmScanner *scanner, unsigned int area, unsigned char *data,
                                                        int capacity, int *length)
{
    return scanner_call(scanner, "PLXM_ScannerReadUserStore",
                        [&](Link *link) { return read_user_store(link, area, data, capacity, length); });
}

PLXM_API ResultCode PLXM_CALL PLXM_ScannerWriteUserStore(PlxmScanner *scanner, unsigned int area,
                                                         const unsigned char *data, int length)
{
    return scanner_call(scanner, "PLXM_ScannerWriteUserStore",
                        [&](Link *link) { return write_user_store(link, area, data, length); });
}

} // extern "C"
