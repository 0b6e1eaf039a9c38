/**
 * @file plxm.h
 * @brief plxm - drive a barcode scanner over a serial port or USB HID.
 *
 * @mainpage plxm
 *
 * The library finds the scanner, keeps the link alive (it reconnects by itself
 * after an unplug), delivers decoded barcodes, reads and writes the scanner's
 * settings, parameters and user store, fetches the last captured image and
 * downloads images and firmware.
 *
 * Basic use:
 *
 * @code
 *     static int on_barcode(const char *data, int length, void *user)
 *     {
 *         printf("%.*s\n", length, data);
 *         return 0;
 *     }
 *
 *     PLXM_Open(NULL, on_barcode, NULL);      // search: HID, then USB serial
 *     ...                                     // barcodes arrive on_barcode
 *     PLXM_Close();
 * @endcode
 *
 * @section threads Threads
 * The legacy functions drive one scanner, the default one; the handle API
 * (@ref scanners) opens any number of scanners beside it. Every function may
 * be called from any thread; the calls on one scanner are serialised inside
 * the library (a second caller waits until the first has returned, which for
 * a download can be many seconds), and calls on different scanners run in
 * parallel. Decoded data arrives on a thread of the library (see
 * ::DecodeCallback). A callback may call the library: a close from inside a
 * callback returns at once and is done as soon as the callback returns; a
 * call on the same scanner while it is being closed, or from inside another
 * call on it (a download's progress callback), returns at once with an
 * error instead of waiting.
 *
 * @section results Results
 * No function raises an error by any means other than its result: 1
 * (::PLXM_SUCCESS) means success, 0 (::PLXM_FAIL) an unspecified failure, and a
 * negative value names the failure (see ::PLXM_SUCCESS and the constants after
 * it). Some errors can come from every function that talks to the scanner;
 * they are listed once here and not repeated for each function:
 *  - ::PLXM_WRITE_ERROR: the request could not be written; also the result
 *    when no link is open.
 *  - ::PLXM_READ_TIMEOUT: no answer within 6 s.
 *  - ::PLXM_READ_ERROR: reading the answer failed.
 *  - ::PLXM_DEVICE_BUSY: the link could not be taken.
 *  - ::PLXM_ILLEGAL_REPLY: the answer did not have the expected form.
 *  - ::PLXM_DEVICE_IO_FAILED: the scanner went away before or during the call.
 *
 * @section ports Port numbers
 * Port numbers of PLXM_Open() and PLXM_Open2():
 *  - 0 .. 1099: the serial port COM<n>, at the given baud rate, probed for a
 *    scanner. On Linux COM<n> is the entry "COM<n>" of the port directory
 *    ($PLXM_COM_DIR, default /dev/plxm; the variable is ignored in a
 *    set-user-ID or set-group-ID process) when there is one, else COM1-32 =
 *    /dev/ttyS0-31, COM33-64 = /dev/ttyUSB0-31, COM65-96 = /dev/ttyACM0-31.
 *  - 1100: a USB HID scanner only.
 *  - -10: search the known USB serial scanners; no HID attempt.
 *  - -1: a USB HID scanner, else search the known USB serial scanners.
 *  - other negative numbers: a USB HID scanner, else search every serial port
 *    that the system lists.
 *  - above 1100: nothing; the open fails.
 *
 * The searches open their candidates at 115200 baud whatever baud rate is given.
 *
 * @section settings Settings and log
 * Settings are read at every open from "plxm.ini" in the directory of the
 * library file itself (sections [LOG] and [PARAM]). When that file does not
 * exist (an installed library's directory is seldom writable), the environment
 * may name them instead:
 *  - PLXM_INI: a settings file of the same form; its own directory takes the
 *    log files unless it names a path.
 *  - PLXM_LOG_LEVEL: a log level, 0 to 9; it replaces the level of the
 *    PLXM_INI file, or alone logs to standard output.
 *
 * "plxm.ini" beside the library always wins. Without any of them nothing is
 * logged. Both variables are ignored in a set-user-ID or set-group-ID process.
 *
 * Every open restarts the log with these settings, so that a PLXM_InitLog()
 * made before the first open is replaced by the open's settings; call
 * PLXM_InitLog() after PLXM_Open() to log elsewhere.
 *
 * A serial port that cannot be opened is reported at level 1 with the device
 * it names and the system's reason, for example
 * "Serial port \\.\COM7 is /dev/ttyACM0: Permission denied" or
 * "... held by another process (pid 4711, minicom)"; the open still returns
 * ::PLXM_INIT_FAIL.
 */
#ifndef PLXM_H
#define PLXM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Windows: the functions come from plxm.dll (its import library is plxm.lib);
 * the DLL itself names its exports in a module definition file. Elsewhere the
 * shared library exports them with default visibility. */
#if defined(_WIN32)
#if defined(PLXM_BUILDING_LIBRARY)
#define PLXM_API
#else
#define PLXM_API __declspec(dllimport)
#endif
#elif defined(PLXM_BUILDING_LIBRARY) && defined(__GNUC__)
#define PLXM_API __attribute__((visibility("default")))
#else
#define PLXM_API
#endif

/**
 * The calling convention of every function and callback type of this header:
 * __cdecl on Windows (the caller removes the arguments), the system's own
 * elsewhere. Declare callbacks with it. A callback written as __stdcall (a
 * C# delegate without [UnmanagedFunctionPointer(CallingConvention.Cdecl)], a
 * Delphi stdcall function) is still called correctly: the library restores
 * its stack after every call into the application.
 * @since 1.3.26.3
 */
#if defined(PLXM_DOXYGEN)
#define PLXM_CALL
#elif defined(_WIN32)
#define PLXM_CALL __cdecl
#else
#define PLXM_CALL
#endif

/** @defgroup version Version
 *  The version of this header, which is the version that PLXM_GetApiVersion()
 *  reports for the library built from it.
 *  @{ */
#define PLXM_VERSION_MAJOR 1  /**< major version: changes that break callers */
#define PLXM_VERSION_MINOR 3  /**< minor version: new functions */
#define PLXM_VERSION_PATCH 26 /**< patch level: fixes */
#define PLXM_VERSION_BUILD 3  /**< build number */
/** The version as PLXM_GetApiVersion() writes it, "1.3.26.3". */
#define PLXM_VERSION_STRING "1.3.26.3"
/** @} */

/** @defgroup codes Result codes
 *  @{ */

/**
 * Result of every function that reports success or failure.
 * @since 1.3.26.3
 */
typedef int ResultCode;

/** The result codes. */
enum {
    PLXM_SUCCESS = 1,            /**< the call did what was asked */
    PLXM_FAIL = 0,               /**< unspecified failure */
    PLXM_WRITE_ERROR = -1,       /**< the request could not be written (or no link is open) */
    PLXM_READ_TIMEOUT = -2,      /**< the scanner did not answer in time */
    PLXM_READ_ERROR = -3,        /**< reading the answer failed */
    PLXM_INIT_FAIL = -4,         /**< no scanner could be connected */
    PLXM_DEVICE_NOT_FOUND = -5,  /**< published, never returned */
    PLXM_DEVICE_BUSY = -6,       /**< the link could not be taken */
    PLXM_ILLEGAL_REPLY = -7,     /**< the answer did not have the expected form */
    PLXM_DEVICE_IO_FAILED = -8,  /**< the scanner went away */
    PLXM_OUT_OF_SIZE = -9,       /**< a buffer or value is too large for its room */
    PLXM_PARAM_POINT_NULL = -10, /**< a required pointer is null */
    PLXM_PARAM_INVALID = -11,    /**< an argument is outside its values */
    PLXM_IMAGE_SIZE_WRONG = -12, /**< the image is larger than the scanner takes */
    PLXM_FILE_NOT_FOUND = -13,   /**< a file or directory cannot be opened */
    PLXM_CRC_ERROR = -14,        /**< a checksum does not match */
    PLXM_BSP_ILLEGAL = -15,      /**< the scanner refused a write */
    PLXM_OPEN_PER_DENIED = -30   /**< published, never returned */
};

/** @} */

/** @defgroup openclose Open and close
 *  @{ */

/**
 * Receives decoded data on a thread of the library.
 *
 * The bytes are valid only during the call. When the setting cboffline is 1 it
 * also receives the texts "[offline]" (length 9) and "[online]" (length 8) when
 * the scanner is lost and when it is back; those calls come from another
 * thread of the library, so the callback must allow two threads. It must not
 * wait for another thread's PLXM_ call to finish; it may call PLXM_ functions
 * itself (PLXM_Close() included, see there).
 *
 * @param data the decoded bytes (not terminated by a 0 byte).
 * @param length the number of bytes.
 * @param user the user argument given to PLXM_Open() or PLXM_Open2().
 * @return ignored.
 * @since 1.3.26.3
 */
typedef int(PLXM_CALL *DecodeCallback)(const char *data, int length, void *user);

/**
 * Where PLXM_Open() connects.
 * @since 1.3.26.3
 */
typedef struct PortSetting {
    short port;   /**< port number, see @ref ports */
    int baudrate; /**< serial line speed in bits per second */
} PortSetting;

/**
 * Opens the scanner.
 *
 * Reads "plxm.ini", restarts the log, ends a link left open by an earlier
 * open, connects (see @ref ports), starts the library's threads and reads the
 * scanner's version into the log header. Decoded data then goes to the
 * callback, or, without one, waits for PLXM_ReadDecode().
 *
 * @param[in] setting port and baud rate; null means port -1 at 115200 baud.
 * @param callback receives decoded data (see ::DecodeCallback), or null.
 * @param user handed back to the callback unchanged.
 * @retval PLXM_SUCCESS the link is open.
 * @retval PLXM_INIT_FAIL no scanner could be connected on the port (also a
 *         port another open scanner of the process holds).
 * @retval PLXM_FAIL a thread of the library could not be started.
 * @retval PLXM_DEVICE_BUSY called from a callback of the default scanner,
 *         whose link the open would have to end under the callback: nothing
 *         is done.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_Open(const PortSetting *setting, DecodeCallback callback, void *user);
/**
 * Opens the scanner on a port given as numbers; otherwise as PLXM_Open().
 *
 * @param port the port number (see @ref ports); only its low 16 bits count,
 *        sign-extended.
 * @param baudrate the serial line speed in bits per second.
 * @param callback receives decoded data (see ::DecodeCallback), or null.
 * @param user handed back to the callback unchanged.
 * @retval PLXM_SUCCESS the link is open.
 * @retval PLXM_INIT_FAIL no scanner could be connected on the port.
 * @retval PLXM_FAIL a thread of the library could not be started.
 * @retval PLXM_DEVICE_BUSY called from a callback of the default scanner.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_Open2(int port, int baudrate, DecodeCallback callback, void *user);
/**
 * Kept for compatibility: does nothing.
 * @param a not used. @param b not used. @param c not used. @param d not used.
 * @return 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_Open3(int a, int b, int c, int d);
/**
 * Kept for compatibility: the same function as PLXM_Open3().
 * @param a not used. @param b not used. @param c not used. @param d not used.
 * @return 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_InitScan(int a, int b, int c, int d);
/**
 * Ends the link and stops the library's threads; safe without an open link.
 * The log stays as it is. A PLXM_ReadDecode() that waits ends at once
 * (returning 0).
 *
 * Called from inside a callback of the library (the decode callback, the
 * "[offline]" or "[online]" call, a download's progress callback, and the
 * callbacks of the handles' scanners), it returns at once: no callback comes
 * after the one that runs, and the close is done as soon as that callback
 * has returned (a download in progress ends after its block). Calls the
 * callback makes meanwhile are refused at once; a PLXM_Open() made after
 * the callback returned waits for that close first.
 * @return 1.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_Close(void);
/**
 * Kept for compatibility: does nothing.
 * @since 1.3.26.3
 */
PLXM_API void PLXM_CALL PLXM_UninitScan(void);

/** @} */

/** @defgroup ports Ports
 *  Where scanners can be found. Needs no open link and sends nothing.
 *  @{ */

/**
 * One port that PLXM_ListPorts() reports.
 * @since 1.3.26.3
 */
typedef struct PortInfo {
    int port;                  /**< the number PLXM_Open2() takes: the COM number, or 1100 for a HID scanner */
    int known;                 /**< 1 for a known scanner: port -1 and -10 (USB serial) or 1100 (HID) find it */
    unsigned short vendor_id;  /**< USB vendor id of the device behind the port, 0 when none */
    unsigned short product_id; /**< USB product id, 0 when none */
    char path[256];            /**< what is opened: "/dev/plxm/COM7", "/dev/ttyS0", "/dev/hidraw2", "\\.\COM5" */
    char serial[128];          /**< the USB device's serial number (or its place on the bus); "" without a
                                    USB device and for a HID scanner */
    char product[128];         /**< the USB device's product name ("USB Serial Device" when it names none);
                                    "" without a USB device and for a HID scanner */
} PortInfo;

/**
 * Lists the ports a scanner can be opened on: every serial port that the
 * search over all ports tries and every known USB serial scanner, in
 * ascending COM order, then every known USB HID scanner (port 1100, in the
 * order of the library's table).
 *
 * @param[out] ports receives the first capacity entries; may be null when
 *        capacity is 0.
 * @param capacity the room in ports.
 * @return the number of ports there are, which may be more than capacity
 *         (call again with more room); 0 when there is none.
 * @retval PLXM_PARAM_POINT_NULL ports is null with a capacity above 0.
 * @retval PLXM_PARAM_INVALID capacity is negative.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_ListPorts(PortInfo *ports, int capacity);

/** @} */

/** @defgroup commands Device commands
 *  Single commands to the open scanner. Besides the results listed here, each
 *  can return the errors of every exchange (see @ref results).
 *  @{ */

/**
 * Tells whether a known scanner is attached (a known USB serial device, else
 * a known HID scanner). Needs no open link and sends nothing.
 * @return 1 when a known scanner is attached, else 0.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_GetDevice(void);

/**
 * Sends a setup read: the kind byte '#' is put in front of cmd, the answer is
 * checked and copied without its kind byte into reply.
 *
 * @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104.
 * @param[out] reply receives up to capacity bytes of the answer, or null.
 * @param capacity the room in reply.
 * @param[out] reply_length receives the count copied, or null.
 * @retval PLXM_SUCCESS the answer came and had the right form.
 * @retval PLXM_PARAM_INVALID cmd_length is negative or above 104.
 * @retval PLXM_PARAM_POINT_NULL cmd is null with a cmd_length above 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_SetupRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                             unsigned int capacity, int *reply_length);
/**
 * Sends a setup write (kind byte '!'); otherwise as PLXM_SetupRead().
 *
 * @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104.
 * @param[out] reply receives up to capacity bytes of the answer, or null.
 * @param capacity the room in reply.
 * @param[out] reply_length receives the count copied, or null.
 * @retval PLXM_SUCCESS the answer came and had the right form.
 * @retval PLXM_PARAM_INVALID cmd_length is negative or above 104.
 * @retval PLXM_PARAM_POINT_NULL cmd is null with a cmd_length above 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_SetupWrite(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                              unsigned int capacity, int *reply_length);
/**
 * Sends a status read (kind byte 'C'); the answer's length must suit the
 * item's width. Otherwise as PLXM_SetupRead().
 *
 * @param[in] cmd the command bytes: group and item, for example 0x02 0xC2 for
 *        the scanner's version text.
 * @param cmd_length their number, 0 to 104.
 * @param[out] reply receives up to capacity bytes of the answer, or null.
 * @param capacity the room in reply.
 * @param[out] reply_length receives the count copied, or null.
 * @retval PLXM_SUCCESS the answer came and had the right form.
 * @retval PLXM_PARAM_INVALID cmd_length is negative or above 104.
 * @retval PLXM_PARAM_POINT_NULL cmd is null with a cmd_length above 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_StatusRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                              unsigned int capacity, int *reply_length);
/**
 * Sends a control command (kind byte '2'). No answer is awaited for the
 * commands 'u' 1, 'u' 3 and 'u' 4, nor for any command while no-reply control
 * is set (PLXM_SetNumParam(0xFF02, 1)). Otherwise as PLXM_SetupRead().
 *
 * @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104.
 * @param[out] reply receives up to capacity bytes of the answer, or null.
 * @param capacity the room in reply.
 * @param[out] reply_length receives the count copied, or null.
 * @retval PLXM_SUCCESS the command was sent (and its answer had the right form).
 * @retval PLXM_PARAM_INVALID cmd_length is negative or above 104.
 * @retval PLXM_PARAM_POINT_NULL cmd is null with a cmd_length above 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_ControlCmd(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                              unsigned int capacity, int *reply_length);

/**
 * Switches the scanner's LED.
 * @param value the LED setting; its low byte is sent.
 * @retval PLXM_SUCCESS the scanner took it.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_Led(int value);
/**
 * Switches the scanner's location LED.
 * @param value the LED setting; its low byte is sent.
 * @retval PLXM_SUCCESS the scanner took it.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_LocationLed(int value);
/**
 * Sets the scanner's scan mode.
 * @param mode the mode; its low byte is sent.
 * @retval PLXM_SUCCESS the scanner took it.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScanMode(int mode);
/**
 * Starts scanning without waiting for an answer.
 * @return 1 when the command was sent, else 0.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_StartScan(void);
/**
 * Stops scanning; waits for the answer unless no-reply control is set
 * (PLXM_SetNumParam(0xFF02, 1)).
 * @return 1 on success, else 0.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_StopScan(void);

/**
 * Takes the oldest piece of decoded data that arrived while no callback was
 * set.
 *
 * Pieces wait in the order they arrived, up to 1024 pieces or 256 KiB; a
 * piece beyond that is dropped, with a line at log level 1. The call returns
 * as soon as a piece is there, or after (wait + 1) x 100 ms (wait 0: 200 ms)
 * with none; a PLXM_Close() ends the wait at once. Bytes of the piece beyond
 * the capacity are dropped. With buffer or length null the piece is dropped
 * and the result is still 1.
 *
 * @param wait how long to wait, in steps of 100 ms after the first; its low
 *        16 bits count.
 * @param[out] buffer receives at most capacity bytes, with a 0 byte behind
 *        them when there is room.
 * @param capacity the room in buffer.
 * @param[out] length receives the number of bytes copied.
 * @return 1 when data was taken, 0 when none came.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_ReadDecode(int wait, unsigned char *buffer, unsigned int capacity, unsigned int *length);

/**
 * Writes device information.
 *
 * @param flag 1 (low byte) selects the alternative store.
 * @param item the item, 0xC4 to 0xC8 (low byte).
 * @param[in] data the information.
 * @param length its number of bytes, 0 to 20.
 * @retval PLXM_SUCCESS the scanner took it.
 * @retval PLXM_BSP_ILLEGAL the scanner refused it.
 * @retval PLXM_PARAM_INVALID item or length outside its values, or data null
 *         with a length above 0.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_WriteDeviceInfo(int flag, int item, const unsigned char *data, unsigned int length);
/**
 * Reads a user store area (up to 4096 bytes).
 *
 * @param area 0, 1 or 2.
 * @param[out] data receives the area's content.
 * @param capacity the room in data.
 * @param[out] length receives the number of bytes; once the arguments are
 *        valid it is set to 0 first, so it is 0 on every later failure.
 * @retval PLXM_SUCCESS read (an empty area gives a length of 0).
 * @retval PLXM_PARAM_POINT_NULL data or length is null.
 * @retval PLXM_PARAM_INVALID area above 2.
 * @retval PLXM_CRC_ERROR the checksum of the answer does not match.
 * @retval PLXM_OUT_OF_SIZE the area holds more than capacity bytes.
 * @retval PLXM_FAIL the answer was not a user store answer for the area.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_ReadUserStore(unsigned int area, unsigned char *data, int capacity, int *length);
/**
 * Writes a user store area.
 *
 * @param area 0, 1 or 2.
 * @param[in] data the new content.
 * @param length its number of bytes, 0 to 2048.
 * @retval PLXM_SUCCESS the scanner took it.
 * @retval PLXM_PARAM_INVALID area or length outside its values, or data null
 *         with a length above 0.
 * @retval PLXM_FAIL the scanner's answer was not the acknowledgement.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_WriteUserStore(unsigned int area, const unsigned char *data, int length);

/** @} */

/** @defgroup params Parameters
 *  A parameter code is group << 8 | item (bits above 16 are ignored). Bits 7-6
 *  of the item give its width: 0, 1 one byte; 2 two bytes; 3 a text. Groups
 *  0x75, 0x76 and 0x77 are refused by all four functions. Besides the results
 *  listed here, each can return the errors of every exchange (see @ref results);
 *  on any failure the caller's value, text and length stay as they were.
 *  @{ */

/**
 * Reads a number parameter (width 0, 1 or 2).
 *
 * @param code the parameter code.
 * @param[out] value receives the value, 0 to 255 or 0 to 65535.
 * @retval PLXM_SUCCESS read.
 * @retval PLXM_PARAM_INVALID a refused group, a text item, or value null.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_GetNumParam(int code, int *value);
/**
 * Writes a number parameter (width 1 or 2). Code 0xFF02 sets (value 1) or
 * clears no-reply control without any traffic.
 *
 * @param code the parameter code.
 * @param value the value; only its low 8 or 16 bits are sent.
 * @retval PLXM_SUCCESS the scanner took it.
 * @retval PLXM_FAIL the scanner refused it.
 * @retval PLXM_PARAM_INVALID a refused group, width 0 or 3, or group 0xFF
 *         with an item other than 2.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_SetNumParam(int code, int value);
/**
 * Reads a text parameter (width 3).
 *
 * @param code the parameter code.
 * @param[out] text receives up to 100 value bytes and a terminating 0: it must
 *        hold 101 bytes.
 * @param[out] length receives the number of value bytes.
 * @retval PLXM_SUCCESS read.
 * @retval PLXM_PARAM_INVALID a refused group, a number item, or a null pointer.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_GetStrParam(int code, char *text, int *length);
/**
 * Writes a text parameter (width 3; not group 2).
 *
 * @param code the parameter code.
 * @param[in] data the value bytes.
 * @param length their number, 1 to 100.
 * @retval PLXM_SUCCESS the scanner took it.
 * @retval PLXM_FAIL the scanner refused it.
 * @retval PLXM_PARAM_INVALID a refused group (also group 2), a number item,
 *         or a negative length.
 * @retval PLXM_PARAM_POINT_NULL data null or length 0.
 * @retval PLXM_OUT_OF_SIZE length above 100.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_SetStrParam(int code, const unsigned char *data, int length);

/** @} */

/** @defgroup images Images
 *  The scanner's last captured image. Besides the results listed here, each
 *  can return the errors of every exchange (see @ref results).
 *  @{ */

/**
 * Asks for the size of the scanner's last image.
 * @return width x height of the last image, or -1 when it cannot be had.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_GetLastImageSize(void);
/**
 * Copies the last image as 8-bit gray pixels, rows top to bottom.
 *
 * @param[out] pixels receives the pixels.
 * @param[in,out] size the room in pixels in; the pixel count out.
 * @param[out] width receives the image's width, or null.
 * @param[out] height receives the image's height, or null.
 * @retval PLXM_SUCCESS copied.
 * @retval PLXM_PARAM_POINT_NULL pixels or size is null.
 * @retval PLXM_OUT_OF_SIZE the image is larger than *size (which stays as it was).
 * @retval PLXM_FAIL the scanner's size answer had another form.
 * @retval PLXM_ILLEGAL_REPLY the reply was no image of its own size, or no
 *         image reply began within 4.5 s while other bytes came (in direct
 *         mode they are delivered as decoded data).
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_GetLastImage(unsigned char *pixels, int *size, int *width, int *height);
/**
 * Stores the last image in a file. No file is left behind on failure.
 *
 * @param format 1: the scanner's own picture form; any other value: an 8-bit
 *        gray BMP.
 * @param[in] path the file to create or overwrite: a regular file (or a link
 *        to one), never a device, FIFO or directory.
 * @retval PLXM_SUCCESS written.
 * @retval PLXM_FILE_NOT_FOUND the file cannot be created or written (also a
 *         null path, or a path that names no regular file).
 * @retval PLXM_OUT_OF_SIZE the scanner sent more than its size answer said,
 *         or (BMP) the image is larger than the library can fetch.
 * @retval PLXM_PARAM_POINT_NULL no memory for the image.
 * @retval PLXM_FAIL the scanner's size answer had another form.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_GetLastPic(int format, const char *path);

/** @} */

/** @defgroup downloads Downloads
 *  Files sent into the scanner. Both hold the library for the whole transfer
 *  (about 200 KB/s); besides the results listed here, each can return the
 *  errors of every exchange (see @ref results).
 *  @{ */

/**
 * Downloads an image file as 8-bit gray pixels.
 *
 * JPEG, PNG, BMP, GIF, PSD, TGA, HDR, PIC, PGM and PPM files are read; colour
 * is reduced to luminance.
 *
 * @param[in] path the image file: a regular file (or a link to one), never
 *        a device, FIFO or directory.
 * @retval PLXM_SUCCESS the scanner took the image.
 * @retval PLXM_PARAM_POINT_NULL path is null.
 * @retval PLXM_IMAGE_SIZE_WRONG the image is larger than the scanner takes.
 * @retval PLXM_FAIL the file cannot be opened or decoded, or the scanner's
 *         limits cannot be had.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_DownloadImage(const char *path);
/**
 * Downloads a firmware file. A text header "v=b=...." (8 bytes) or
 * "s=t=..v=b=...." (14 bytes) at its front is not sent.
 *
 * @param[in] path the firmware file: a regular file (or a link to one).
 * @retval PLXM_SUCCESS the scanner accepted the firmware.
 * @retval PLXM_PARAM_POINT_NULL path is null.
 * @retval PLXM_FILE_NOT_FOUND the file cannot be opened, or is no regular
 *         file (a device, FIFO or directory).
 * @retval PLXM_FAIL the scanner rejected the firmware, or the file holds
 *         nothing to send or cannot be read whole.
 * @retval PLXM_READ_TIMEOUT no answer within 7 s of the last block. In
 *         direct mode (decodep1=0) the scanner's one-byte answer is told
 *         apart from raw decoded data only when it comes alone; one that a
 *         barcode touches is delivered with it as decoded data, and the
 *         download ends so (see the README's section on the two decode
 *         modes).
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_UpdateBarcode(const char *path);

/**
 * Receives the progress of a download (PLXM_DownloadImage(),
 * PLXM_UpdateBarcode()): once with done 0 before the first block, then after
 * every block of 2048 bytes until done equals total. It runs on the thread
 * that called the download, inside the call. A PLXM_ function it calls is
 * refused at once (the download holds the scanner), except PLXM_Close(),
 * which ends the download after its block (see there).
 *
 * @param done the bytes sent so far.
 * @param total the bytes of the whole download (image pixels or firmware,
 *        without the headers).
 * @param user the user argument given to PLXM_SetProgressCallback().
 * @since 1.3.26.3
 */
typedef void(PLXM_CALL *ProgressCallback)(int done, int total, void *user);

/**
 * Sets the function that is told the progress of every later download, in
 * place of the one set before; a download that is running keeps its own (the
 * call waits for it to end). It stays set across PLXM_Open() and PLXM_Close().
 *
 * @param callback the function (see ::ProgressCallback), or null for none.
 * @param user handed to the callback unchanged.
 * @return 1.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_SetProgressCallback(ProgressCallback callback, void *user);

/** @} */

/** @defgroup library Library
 *  Functions that need no scanner.
 *  @{ */

/**
 * Writes the library's version, ::PLXM_VERSION_STRING.
 * @param[out] text receives "1.3.26.3" and a 0 byte: 9 bytes.
 * @return 1, or 0 when text is null.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_GetApiVersion(char *text);
/**
 * Chooses keyboard output of decoded data: the data is typed into the focused
 * window instead of being delivered.
 * @param mode 0 none, 1 all, 2 digit codes of both kinds, 3 kind 2 only,
 *        4 kind 1 only, 5 none. Other values store 0.
 * @return 1.
 * @since 1.3.26.3
 */
PLXM_API int PLXM_CALL PLXM_OutDataMode(int mode);
/**
 * Starts logging into a directory with the given level and output.
 *
 * The next PLXM_Open() restarts the log with the settings of "plxm.ini", so a
 * PLXM_InitLog() before the first open is replaced by the open's settings;
 * call it after PLXM_Open() to keep it.
 *
 * @param[in] directory where the log files go; null: the current directory.
 * @param flags bits 0-3: the filter level (0 silent, 1 errors, 2 main events,
 *        3 calls, 4 protocol traces ... 7 everything); bits 4-7: 1 console,
 *        2 file, 3 both (0: file).
 * @retval PLXM_SUCCESS logging.
 * @retval PLXM_FILE_NOT_FOUND the directory does not exist.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_InitLog(const char *directory, int flags);
/**
 * Stops writing the log file; console output goes on.
 * @return 1.
 * @since 1.3.26.3
 */
PLXM_API ResultCode PLXM_CALL PLXM_CloseLog(void);

/**
 * Names a result code, as the log's exit lines do.
 *
 * Needs no lock and no open link; may be called at any time.
 *
 * @param code a result of any PLXM_ function.
 * @return the name without its PLXM_ prefix: "SUCCESS", "FAIL",
 *         "WRITE_ERROR", ..., "OPEN_PER_DENIED"; "UNKNOWN" for a value that
 *         is no result code. The text is static and must not be freed.
 * @since 1.3.26.3
 */
PLXM_API const char *PLXM_CALL PLXM_ResultText(int code);

/** @} */

/** @defgroup logcb Log callback
 *  The library's log lines to the application.
 *  @{ */

/** Flag of PLXM_SetLogCallback(): the lines go only to the callback, not to
 *  the console or the log file. @since scanner API 1 */
#define PLXM_LOG_CALLBACK_ONLY 1

/**
 * Receives every line the library writes to its log (that the log's filter
 * level lets through), on the thread that wrote it. It is called after the
 * library has let go of its log, so it may write the line elsewhere (a line
 * the library logs while the callback runs goes to the configured outputs
 * only, never back to the callback); it must not wait for a PLXM_ call.
 *
 * @param level the line's level: 1 errors, 2 main events, 3 calls, 4
 *        protocol traces and hex dumps, 5 receive path, 7 read timing.
 * @param line the line as the log file gets it: time stamp, "[ERR] " at
 *        level 1, the text and its line end (a hex dump is one piece of
 *        several lines); for a scanner of the handle API the stamp is
 *        followed by the scanner's mark, "[com5] ". Terminated by a 0 byte;
 *        valid only during the call.
 * @param length the bytes of line before the 0 byte.
 * @param user the user argument given to PLXM_SetLogCallback().
 * @since scanner API 1
 */
typedef void(PLXM_CALL *LogCallback)(int level, const char *line, int length, void *user);

/**
 * Sets the function that receives every log line, in place of the one set
 * before. When it returns, the function set before is no longer called
 * (unless the call comes from inside that function itself). The filter
 * level is the log's (PLXM_InitLog(), "plxm.ini"): with level 0 no line is
 * made at all.
 *
 * @param callback the function (see ::LogCallback), or null for none.
 * @param user handed to the callback unchanged.
 * @param flags 0: the lines go to the configured outputs as well;
 *        ::PLXM_LOG_CALLBACK_ONLY: to the callback alone.
 * @retval PLXM_SUCCESS set.
 * @retval PLXM_PARAM_INVALID flags is neither.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_SetLogCallback(LogCallback callback, void *user, int flags);

/** @} */

/** @defgroup scanners Scanners as handles
 *  Several scanners in one process.
 *
 *  PLXM_ScannerOpen() opens one scanner and gives a handle; every function of
 *  this group takes it, and every callback receives it. Each open scanner
 *  has its own link, threads, settings and callbacks: calls on different
 *  handles run in parallel, and calls on one handle are serialised (a second
 *  caller waits until the first has returned). The legacy functions above
 *  drive a scanner of their own (the default one), apart from every handle.
 *
 *  Results: every function returns a ::ResultCode. Besides the results each
 *  names, a null handle gives ::PLXM_PARAM_POINT_NULL and a handle that was
 *  closed (or was never given out) ::PLXM_PARAM_INVALID, never a crash. A
 *  call made from inside a call on the same scanner (from its progress
 *  callback) gives ::PLXM_DEVICE_BUSY at once, and one made from a callback
 *  of the scanner while the scanner is being closed gives
 *  ::PLXM_PARAM_INVALID at once. The functions that talk to the scanner can
 *  return the errors of every exchange (see @ref results). Each function is
 *  the counterpart of the legacy function of the same name without
 *  "Scanner", and behaves as that one does, unless its reference says
 *  otherwise.
 *
 *  The log lines of a scanner carry its mark after the time stamp: "[com5]"
 *  for COM5, the HID scanner's "[0525&A402]", and before its open has found
 *  the port "[hid]" or "[search]".
 *  @{ */

/** The version of the handle API: the functions and types of this group.
 *  @since 1.3.26.3 */
#define PLXM_SCANNER_API_VERSION 1

/** An open scanner. Opaque: the application never looks inside it.
 *  @since scanner API 1 */
typedef struct PlxmScanner PlxmScanner;

/** Decode modes of ::ScannerOptions. @since scanner API 1 */
enum {
    PLXM_DECODE_DEFAULT = -1, /**< as "plxm.ini" says (decodep1) */
    PLXM_DECODE_DIRECT = 0,   /**< raw decoded data, read between the exchanges */
    PLXM_DECODE_FRAMED = 1    /**< decode frames (0x03, length, data), cut out as they come */
};

/**
 * Receives decoded data of one scanner on a thread of the library. The bytes
 * are valid only during the call. With the setting cboffline 1 it also
 * receives the texts "[offline]" and "[online]" (see ::DecodeCallback).
 *
 * @param scanner the scanner the data came from.
 * @param data the decoded bytes (not terminated by a 0 byte).
 * @param length the number of bytes.
 * @param user the options' user argument.
 * @return ignored.
 * @since scanner API 1
 */
typedef int(PLXM_CALL *ScannerDecodeCallback)(PlxmScanner *scanner, const char *data, int length, void *user);

/**
 * Told that a scanner was lost (online 0) and that it is back (online 1),
 * whatever the setting cboffline says; on a thread of the library.
 *
 * @param scanner the scanner.
 * @param online 0 lost, 1 back.
 * @param user the options' user argument.
 * @since scanner API 1
 */
typedef void(PLXM_CALL *ScannerStateCallback)(PlxmScanner *scanner, int online, void *user);

/**
 * Told the progress of a download of one scanner: once with done 0 before
 * the first block, then after every block of 2048 bytes until done equals
 * total; on the thread that called the download, inside the call.
 *
 * @param scanner the scanner.
 * @param done the bytes sent so far.
 * @param total the bytes of the whole download.
 * @param user the user argument given with the callback.
 * @return 0 to go on; anything else cancels the download after the block
 *         just sent. The protocol has no way to tell the scanner, which
 *         gives the transfer up by its own time-out (or takes what came as
 *         all of it): the download therefore waits until the line has been
 *         quiet for 1.5 s, drops what the scanner sent meanwhile, logs
 *         "download cancelled" and returns ::PLXM_FAIL; the scanner then
 *         takes requests again. A firmware cut short this way may leave the
 *         scanner's firmware as the scanner's own rules make it.
 * @since scanner API 1
 */
typedef int(PLXM_CALL *ScannerProgressCallback)(PlxmScanner *scanner, int done, int total, void *user);

/**
 * Receives the log lines of one scanner, as ::LogCallback does.
 *
 * @param scanner the scanner whose call or thread wrote the line.
 * @param level the line's level.
 * @param line the line, with the scanner's mark.
 * @param length the bytes of line before its 0 byte.
 * @param user the user argument given with the callback.
 * @since scanner API 1
 */
typedef void(PLXM_CALL *ScannerLogCallback)(PlxmScanner *scanner, int level, const char *line, int length, void *user);

/**
 * How PLXM_ScannerOpen() opens a scanner. Fill it with
 * PLXM_ScannerOptionsInit() first, then set what you need.
 * @since scanner API 1
 */
typedef struct ScannerOptions {
    int size;                            /**< sizeof(ScannerOptions); set by PLXM_ScannerOptionsInit() */
    int port;                            /**< port number as PLXM_Open2() takes it (see @ref ports); default -1 */
    int baudrate;                        /**< serial line speed in bits per second; default 115200 */
    int decode_mode;                     /**< ::PLXM_DECODE_DEFAULT (the default), _DIRECT or _FRAMED */
    ScannerDecodeCallback on_decode;     /**< decoded data; null: it waits for PLXM_ScannerReadDecode() */
    ScannerStateCallback on_state;       /**< loss and return of the scanner, or null */
    ScannerProgressCallback on_progress; /**< progress of downloads, or null */
    void *user;                          /**< handed to every callback */
} ScannerOptions;

/**
 * Fills options with the defaults: port -1 (search), 115200 baud, the decode
 * mode of "plxm.ini", no callbacks.
 * @param[out] options the options to fill.
 * @retval PLXM_SUCCESS filled.
 * @retval PLXM_PARAM_POINT_NULL options is null.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerOptionsInit(ScannerOptions *options);

/**
 * Opens a scanner.
 *
 * Reads "plxm.ini" (its [PARAM] settings are the scanner's; its [LOG]
 * settings start the log when no other scanner is open, and otherwise the
 * log stays as it is), connects as PLXM_Open2() does, starts the scanner's
 * threads and reads its version. A search skips the ports that another open
 * scanner of the process (a handle's or the default one) holds, and a port
 * another open scanner holds cannot be opened. The log file name carries no
 * port (the lines carry the scanner's mark). May be called from a callback
 * of another scanner.
 *
 * @param[in] options how to open; null: the defaults.
 * @param[out] scanner receives the handle (null on failure).
 * @retval PLXM_SUCCESS open.
 * @retval PLXM_PARAM_POINT_NULL scanner is null.
 * @retval PLXM_PARAM_INVALID options->size is not sizeof(ScannerOptions), the
 *         port is above 1100, the baud rate is not above 0, or the decode
 *         mode is none of the three.
 * @retval PLXM_INIT_FAIL no scanner could be connected on the port.
 * @retval PLXM_FAIL a thread could not be started, memory ran out, or 64
 *         scanners are open already.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerOpen(const ScannerOptions *options, PlxmScanner **scanner);

/**
 * Closes a scanner: ends its link and stops its threads; the handle names
 * nothing afterwards. A call on the scanner that waits (PLXM_ScannerReadDecode)
 * ends at once. Called from one of the scanner's own callbacks (decode,
 * state, progress), it returns at once: no callback of the scanner comes
 * after the one that runs, and the close is done as soon as that callback
 * has returned (a download in progress ends after its block). Called from
 * a callback of another scanner (or of the default one, or a log callback
 * on a thread of the library), it also returns at once, the close going on
 * on a thread of its own, so that two scanners whose callbacks close each
 * other never wait for each other.
 *
 * @param scanner the scanner.
 * @retval PLXM_SUCCESS closed (or the close is under way, from a callback).
 * @retval PLXM_PARAM_POINT_NULL scanner is null.
 * @retval PLXM_PARAM_INVALID the handle is not open (closed twice, say).
 * @retval PLXM_FAIL called from a callback, and no thread could be had for
 *         the close (a level-1 line says so): the scanner's callbacks are
 *         gone, and its link stays until the process ends.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerClose(PlxmScanner *scanner);

/**
 * The port number the scanner is on: the COM number (also the one a search
 * found), or 1100 for a HID scanner.
 * @param scanner the scanner.
 * @param[out] port receives the number.
 * @retval PLXM_SUCCESS written.
 * @retval PLXM_PARAM_POINT_NULL port is null.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerPort(PlxmScanner *scanner, int *port);

/**
 * Tells whether the scanner is connected now.
 * @param scanner the scanner.
 * @return 1 connected; 0 lost (the library reconnects by itself when the
 *         setting autoconnect is 1); or the error of an invalid handle.
 * @since scanner API 1
 */
PLXM_API int PLXM_CALL PLXM_ScannerOnline(PlxmScanner *scanner);

/**
 * As PLXM_SetupRead().
 * @param scanner the scanner. @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104. @param[out] reply the answer, or null.
 * @param capacity the room in reply. @param[out] reply_length the count copied, or null.
 * @return as PLXM_SetupRead().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetupRead(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                    unsigned char *reply, unsigned int capacity, int *reply_length);
/**
 * As PLXM_SetupWrite().
 * @param scanner the scanner. @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104. @param[out] reply the answer, or null.
 * @param capacity the room in reply. @param[out] reply_length the count copied, or null.
 * @return as PLXM_SetupWrite().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetupWrite(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                     unsigned char *reply, unsigned int capacity, int *reply_length);
/**
 * As PLXM_StatusRead().
 * @param scanner the scanner. @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104. @param[out] reply the answer, or null.
 * @param capacity the room in reply. @param[out] reply_length the count copied, or null.
 * @return as PLXM_StatusRead().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerStatusRead(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                     unsigned char *reply, unsigned int capacity, int *reply_length);
/**
 * As PLXM_ControlCmd().
 * @param scanner the scanner. @param[in] cmd the command bytes.
 * @param cmd_length their number, 0 to 104. @param[out] reply the answer, or null.
 * @param capacity the room in reply. @param[out] reply_length the count copied, or null.
 * @return as PLXM_ControlCmd().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerControlCmd(PlxmScanner *scanner, const unsigned char *cmd, int cmd_length,
                                                     unsigned char *reply, unsigned int capacity, int *reply_length);
/**
 * As PLXM_Led().
 * @param scanner the scanner. @param value the LED setting (low byte).
 * @return as PLXM_Led().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerLed(PlxmScanner *scanner, int value);
/**
 * As PLXM_LocationLed().
 * @param scanner the scanner. @param value the LED setting (low byte).
 * @return as PLXM_LocationLed().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerLocationLed(PlxmScanner *scanner, int value);
/**
 * As PLXM_ScanMode().
 * @param scanner the scanner. @param mode the mode (low byte).
 * @return as PLXM_ScanMode().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerScanMode(PlxmScanner *scanner, int mode);
/**
 * Starts scanning without waiting for an answer.
 * @param scanner the scanner.
 * @retval PLXM_SUCCESS the command was sent. Unlike PLXM_StartScan() a
 *         failure gives the command's own result code.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerStartScan(PlxmScanner *scanner);
/**
 * Stops scanning; waits for the answer unless no-reply control is set.
 * @param scanner the scanner.
 * @retval PLXM_SUCCESS done. Unlike PLXM_StopScan() a failure gives the
 *         command's own result code.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerStopScan(PlxmScanner *scanner);
/**
 * Takes the oldest piece of decoded data that arrived while the scanner had
 * no decode callback, waiting for one up to timeout_ms milliseconds. The
 * queue is as PLXM_ReadDecode() describes. A close of the scanner ends the
 * wait at once.
 *
 * @param scanner the scanner.
 * @param timeout_ms how long to wait, 0 to look only.
 * @param[out] buffer receives at most capacity bytes, with a 0 byte behind
 *        them when there is room; with buffer or length null the piece is
 *        dropped.
 * @param capacity the room in buffer.
 * @param[out] length receives the number of bytes copied.
 * @retval PLXM_SUCCESS a piece was taken.
 * @retval PLXM_READ_TIMEOUT none came in time.
 * @retval PLXM_PARAM_INVALID timeout_ms is negative.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerReadDecode(PlxmScanner *scanner, int timeout_ms, unsigned char *buffer,
                                                     unsigned int capacity, unsigned int *length);
/**
 * As PLXM_WriteDeviceInfo().
 * @param scanner the scanner. @param flag 1 selects the alternative store.
 * @param item the item, 0xC4 to 0xC8. @param[in] data the information.
 * @param length its number of bytes, 0 to 20.
 * @return as PLXM_WriteDeviceInfo().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerWriteDeviceInfo(PlxmScanner *scanner, int flag, int item,
                                                          const unsigned char *data, unsigned int length);
/**
 * As PLXM_ReadUserStore().
 * @param scanner the scanner. @param area 0, 1 or 2.
 * @param[out] data the area's content. @param capacity the room in data.
 * @param[out] length the number of bytes.
 * @return as PLXM_ReadUserStore().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerReadUserStore(PlxmScanner *scanner, unsigned int area, unsigned char *data,
                                                        int capacity, int *length);
/**
 * As PLXM_WriteUserStore().
 * @param scanner the scanner. @param area 0, 1 or 2.
 * @param[in] data the new content. @param length its number of bytes, 0 to 2048.
 * @return as PLXM_WriteUserStore().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerWriteUserStore(PlxmScanner *scanner, unsigned int area,
                                                         const unsigned char *data, int length);
/**
 * As PLXM_GetNumParam().
 * @param scanner the scanner. @param code the parameter code.
 * @param[out] value the value.
 * @return as PLXM_GetNumParam().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetNumParam(PlxmScanner *scanner, int code, int *value);
/**
 * As PLXM_SetNumParam(); code 0xFF02 sets this scanner's no-reply control.
 * @param scanner the scanner. @param code the parameter code.
 * @param value the value.
 * @return as PLXM_SetNumParam().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetNumParam(PlxmScanner *scanner, int code, int value);
/**
 * As PLXM_GetStrParam().
 * @param scanner the scanner. @param code the parameter code.
 * @param[out] text 101 bytes of room. @param[out] length the value's bytes.
 * @return as PLXM_GetStrParam().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetStrParam(PlxmScanner *scanner, int code, char *text, int *length);
/**
 * As PLXM_SetStrParam().
 * @param scanner the scanner. @param code the parameter code.
 * @param[in] data the value bytes. @param length their number, 1 to 100.
 * @return as PLXM_SetStrParam().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetStrParam(PlxmScanner *scanner, int code, const unsigned char *data,
                                                      int length);
/**
 * Asks for the size of the scanner's last image.
 * @param scanner the scanner.
 * @param[out] width receives the width, or null.
 * @param[out] height receives the height, or null.
 * @retval PLXM_SUCCESS the size came.
 * @retval PLXM_FAIL the answer had another form.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetLastImageSize(PlxmScanner *scanner, int *width, int *height);
/**
 * As PLXM_GetLastImage().
 * @param scanner the scanner. @param[out] pixels the pixels.
 * @param[in,out] size the room in, the pixel count out.
 * @param[out] width the width, or null. @param[out] height the height, or null.
 * @return as PLXM_GetLastImage().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetLastImage(PlxmScanner *scanner, unsigned char *pixels, int *size,
                                                       int *width, int *height);
/**
 * As PLXM_GetLastPic().
 * @param scanner the scanner. @param format 1 the scanner's own form, else BMP.
 * @param[in] path the file to write.
 * @return as PLXM_GetLastPic().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerGetLastPic(PlxmScanner *scanner, int format, const char *path);
/**
 * As PLXM_DownloadImage(), with the scanner's progress callback; a
 * cancelled download gives ::PLXM_FAIL.
 * @param scanner the scanner. @param[in] path the image file.
 * @return as PLXM_DownloadImage().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerDownloadImage(PlxmScanner *scanner, const char *path);
/**
 * As PLXM_UpdateBarcode(), with the scanner's progress callback; a
 * cancelled download gives ::PLXM_FAIL.
 * @param scanner the scanner. @param[in] path the firmware file.
 * @return as PLXM_UpdateBarcode().
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerUpdateBarcode(PlxmScanner *scanner, const char *path);
/**
 * Replaces the scanner's progress callback (that of its options) and its
 * user argument; not during a download of the scanner (the call waits for
 * it to end).
 * @param scanner the scanner.
 * @param callback the function (see ::ScannerProgressCallback), or null.
 * @param user handed to it unchanged.
 * @retval PLXM_SUCCESS set.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetProgressCallback(PlxmScanner *scanner, ScannerProgressCallback callback,
                                                              void *user);
/**
 * Chooses keyboard output of this scanner's decoded data, as
 * PLXM_OutDataMode() does for the default scanner.
 * @param scanner the scanner. @param mode as PLXM_OutDataMode().
 * @retval PLXM_SUCCESS set.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerOutDataMode(PlxmScanner *scanner, int mode);
/**
 * Sets the function that receives the log lines of this scanner (those
 * written by its calls and its threads), as PLXM_SetLogCallback() does for
 * every line; a line reaches this callback and the one of
 * PLXM_SetLogCallback() both.
 * @param scanner the scanner.
 * @param callback the function (see ::ScannerLogCallback), or null.
 * @param user handed to it unchanged.
 * @param flags 0 or ::PLXM_LOG_CALLBACK_ONLY (the scanner's lines go to the
 *        callbacks alone).
 * @retval PLXM_SUCCESS set.
 * @retval PLXM_PARAM_INVALID flags is neither.
 * @since scanner API 1
 */
PLXM_API ResultCode PLXM_CALL PLXM_ScannerSetLogCallback(PlxmScanner *scanner, ScannerLogCallback callback, void *user,
                                                         int flags);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* PLXM_H */
