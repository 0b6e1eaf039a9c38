// Single commands to the scanner: pass-through requests, LEDs and scan mode,
// start and stop of scanning, device information and the user store; and the
// presence test and the decode slot, which need no traffic.
#include <climits>
#include <cstring>

#include "api/api_frame.h"
#include "plxm.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "transport/transport_ops.h"
#include "workers/decode_reader.h"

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

using Exchange = int (*)(const unsigned char *, int, unsigned char *, int, int *);

// The caller's command goes behind one kind byte: it must fit the frame.
int pass_through(Exchange exchange, const unsigned char *cmd, int n, unsigned char *reply, unsigned capacity,
                 int *length)
{
    // An empty command is allowed, and only then may cmd be null.
    if (n < 0 || n > kMaxRequestBody)
        return PLXM_PARAM_INVALID;
    if (!cmd && n > 0)
        return PLXM_PARAM_POINT_NULL;
    // The exchange counts in int, where a large unsigned capacity would turn negative: 3000000000
    // is passed on as 2147483647.
    int room = capacity > (unsigned)INT_MAX ? INT_MAX : (int)capacity;
    return exchange(cmd, n, reply, room, length);
}

// Sends two fixed bytes and the low byte of value, so 256 goes out as 0. No reply is asked for;
// the result is that of the exchange alone.
int setup_write3(unsigned char a, unsigned char b, int value)
{
    const unsigned char body[3] = {a, b, (unsigned char)value};
    return BSPSetupWrite(body, 3, nullptr, 0, nullptr);
}

// Frame numbers are big-endian.
void put16_be(unsigned char *p, unsigned v)
{
    // High byte first: a length of 300 (0x012C) becomes 01 2C.
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

int write_device_info(int flag, int item, const unsigned char *data, unsigned length)
{
    // The range test and the frame both use this one byte, so the item that was tested is the item
    // that is sent.
    unsigned char it = (unsigned char)item;
    // Items run from 0xC4 to 0xC8. The length limit also keeps the copy below inside frame, and
    // null data passes only with length 0.
    if (it < 0xC4 || it > 0xC8 || length > kDeviceInfoMax || (!data && length > 0))
        return PLXM_PARAM_INVALID;
    unsigned char frame[kUserHead + kDeviceInfoMax];
    frame[0] = 0x16;
    frame[1] = (unsigned char)flag == 1 ? 0x12 : 0x10;
    frame[2] = it;
    put16_be(frame + 3, length);
    if (length > 0)
        memcpy(frame + kUserHead, data, length);
    unsigned char reply[kDeviceInfoReply];
    int got = 0;
    int result = BSPRawExchange(frame, (int)length + kUserHead, 1, reply, kDeviceInfoReply, &got);
    if (result != PLXM_SUCCESS)
        return result;
    // The answer must be exactly 5 bytes long; its last byte is the scanner's verdict, with 0 for
    // accepted.
    if (got != 5)
        return PLXM_ILLEGAL_REPLY;
    return reply[4] == 0 ? PLXM_SUCCESS : PLXM_BSP_ILLEGAL;
}

// Fetches one area and copies it out only after head, length and CRC have been checked. A null
// pointer or a bad area leaves *length untouched; any later failure leaves it at 0 and data
// unwritten.
int read_user_store(unsigned area, unsigned char *data, int capacity, int *length)
{
    if (!data || !length)
        return PLXM_PARAM_POINT_NULL;
    if (area >= kUserAreas)
        return PLXM_PARAM_INVALID;
    *length = 0;
    const unsigned char request[3] = {'U', 'R', (unsigned char)area};
    unsigned char reply[kUserReadReply];
    int got = 0;
    int result = BSPRawExchange(request, 3, 1, reply, kUserReadReply, &got);
    if (result != PLXM_SUCCESS)
        return result;
    // The head must be there in full before its fields are read.
    if (got < kUserHead)
        return PLXM_FAIL;
    if (reply[0] != 'V' || reply[1] != 'R' || reply[2] != area)
        return PLXM_FAIL;
    // Big-endian length: 01 00 means 256 bytes.
    int n = reply[3] << 8 | reply[4];
    // An empty area is a success with *length 0; no CRC is looked for.
    if (n == 0)
        return PLXM_SUCCESS;
    // For n = 256 the reply must hold 263 bytes. This ties n to what was really received before
    // the CRC is read from behind the data.
    if (got != n + kUserHead + 2)
        return PLXM_ILLEGAL_REPLY;
    const unsigned char *stored = reply + kUserHead;
    int crc = stored[n] << 8 | stored[n + 1];
    // The CRC covers the stored bytes only, not the head.
    if (crc != bsp_crc16(stored, n))
        return PLXM_CRC_ERROR;
    // Data that does not fit is refused whole, never cut short. A negative capacity ends here too.
    if (n > capacity)
        return PLXM_OUT_OF_SIZE;
    memcpy(data, stored, (size_t)n);
    *length = n;
    return PLXM_SUCCESS;
}

int write_user_store(unsigned area, const unsigned char *data, int n)
{
    // Bounds n before frame is filled: at 2048 bytes, head, data and CRC use it up exactly.
    if (n < 0 || n > kUserWriteMax || area >= kUserAreas || (!data && n > 0))
        return PLXM_PARAM_INVALID;
    unsigned char frame[kUserHead + kUserWriteMax + 2];
    frame[0] = 'U';
    frame[1] = 'W';
    frame[2] = (unsigned char)area;
    put16_be(frame + 3, (unsigned)n);
    // With n = 0 the head goes out alone, without a CRC. With n = 100 the CRC sits at offset 105
    // and size becomes 107.
    int size = kUserHead;
    if (n > 0) {
        memcpy(frame + kUserHead, data, (size_t)n);
        put16_be(frame + kUserHead + n, (unsigned)bsp_crc16(data, n));
        size += n + 2;
    }
    unsigned char reply[kUserWriteReply];
    int got = 0;
    int result = BSPRawExchange(frame, size, 1, reply, kUserWriteReply, &got);
    if (result != PLXM_SUCCESS)
        return result;
    // The reply has to echo the command and the area and end in two zero bytes; any other answer
    // counts as a failure.
    bool accepted =
        got == 5 && reply[0] == 'V' && reply[1] == 'W' && reply[2] == area && reply[3] == 0 && reply[4] == 0;
    return accepted ? PLXM_SUCCESS : PLXM_FAIL;
}

// Start and stop report 1 or 0, while their exit line keeps the command's
// own result.
int scan_command(const char *name, unsigned char sub)
{
    // Without the lock no command is sent, and 0 reads the same to the caller as a failed command.
    if (!api_enter(name))
        return 0;
    const unsigned char body[2] = {'u', sub};
    unsigned char reply[4];
    int got = 0;
    // Start is sent without a reply buffer. Stop takes up to 4 reply bytes, but their content is
    // not examined, so only the exchange's result counts.
    int result = sub == 0x01 ? BSPControlCmd(body, 2, nullptr, 0, nullptr) : BSPControlCmd(body, 2, reply, 4, &got);
    api_exit_line(name, result);
    api_leave();
    return result == PLXM_SUCCESS ? 1 : 0;
}

} // namespace

extern "C" {

PLXM_API int PLXM_GetDevice(void)
{
    if (!api_enter("PLXM_GetDevice"))
        return 0;
    // Any answer other than 1 counts as no device.
    int result = IsDevicePresent() == 1 ? 1 : 0;
    api_exit_line("PLXM_GetDevice", result);
    api_leave();
    return result;
}

PLXM_API ResultCode PLXM_SetupRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                   unsigned int capacity, int *reply_length)
{
    // The four pass-through exports differ only in the exchange function they name. Capturing by
    // reference works because api_frame runs the body before it returns.
    return api_frame("PLXM_SetupRead", 0,
                     [&] { return pass_through(BSPSetupRead, cmd, cmd_length, reply, capacity, reply_length); });
}

PLXM_API ResultCode PLXM_SetupWrite(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                    unsigned int capacity, int *reply_length)
{
    return api_frame("PLXM_SetupWrite", 0,
                     [&] { return pass_through(BSPSetupWrite, cmd, cmd_length, reply, capacity, reply_length); });
}

PLXM_API ResultCode PLXM_StatusRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                    unsigned int capacity, int *reply_length)
{
    return api_frame("PLXM_StatusRead", 0,
                     [&] { return pass_through(BSPStatusRead, cmd, cmd_length, reply, capacity, reply_length); });
}

PLXM_API ResultCode PLXM_ControlCmd(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                    unsigned int capacity, int *reply_length)
{
    return api_frame("PLXM_ControlCmd", 0,
                     [&] { return pass_through(BSPControlCmd, cmd, cmd_length, reply, capacity, reply_length); });
}

PLXM_API ResultCode PLXM_Led(int value)
{
    return api_frame("PLXM_Led", 0, [&] { return setup_write3('b', 'A', value); });
}

PLXM_API ResultCode PLXM_LocationLed(int value)
{
    return api_frame("PLXM_LocationLed", 0, [&] { return setup_write3('b', 'B', value); });
}

PLXM_API ResultCode PLXM_ScanMode(int mode)
{
    return api_frame("PLXM_ScanMode", 0, [&] { return setup_write3('a', 'A', mode); });
}

PLXM_API int PLXM_StartScan(void) { return scan_command("PLXM_StartScan", 0x01); }

PLXM_API int PLXM_StopScan(void) { return scan_command("PLXM_StopScan", 0x02); }

PLXM_API int PLXM_ReadDecode(int wait, unsigned char *buffer, unsigned int capacity, unsigned int *length)
{
    // ApiLock stays held for as long as read_decode_slot runs, so no other locked export can enter
    // meanwhile.
    return api_frame("PLXM_ReadDecode", 0, [&] { return read_decode_slot(wait, buffer, capacity, length); });
}

PLXM_API ResultCode PLXM_WriteDeviceInfo(int flag, int item, const unsigned char *data, unsigned int length)
{
    return api_frame("PLXM_WriteDeviceInfo", 0, [&] { return write_device_info(flag, item, data, length); });
}

PLXM_API ResultCode PLXM_ReadUserStore(unsigned int area, unsigned char *data, int capacity, int *length)
{
    return api_frame("PLXM_ReadUserStore", 0, [&] { return read_user_store(area, data, capacity, length); });
}

PLXM_API ResultCode PLXM_WriteUserStore(unsigned int area, const unsigned char *data, int length)
{
    return api_frame("PLXM_WriteUserStore", 0, [&] { return write_user_store(area, data, length); });
}

} // extern "C"
