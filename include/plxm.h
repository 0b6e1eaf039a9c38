/*
 * plxm - drive a barcode scanner over a serial port or USB HID.
 *
 * The library finds the scanner, keeps the link alive (it reconnects by itself
 * after an unplug), delivers decoded barcodes, reads and writes the scanner's
 * settings, parameters and user store, fetches the last captured image and
 * downloads images and firmware.
 *
 * Basic use:
 *
 *     static int on_barcode(const char *data, int length, void *user)
 *     {
 *         printf("%.*s\n", length, data);
 *         return 0;
 *     }
 *
 *     PLXM_Open(NULL, on_barcode, NULL);      // search: HID, then USB serial
 *     ...                                     // barcodes arrive on_barcode
 *     PLXM_Close();
 *
 * One scanner connection per process. Every function may be called from any
 * thread; calls are serialised inside the library (a second caller waits until
 * the first has returned). No function raises an error by any means other than
 * its result: 1 (PLXM_SUCCESS) means success, 0 an unspecified failure, and a
 * negative value names the failure (see the PLXM_ constants below).
 *
 * Port numbers (PLXM_Open, PLXM_Open2):
 *     0 .. 1099   the serial port COM<n>, at the given baud rate, probed for a
 *                 scanner. On Linux COM<n> is the entry "COM<n>" of the port
 *                 directory ($PLXM_COM_DIR, default /dev/plxm) when there is
 *                 one, else COM1-32 = /dev/ttyS0-31, COM33-64 = /dev/ttyUSB0-31,
 *                 COM65-96 = /dev/ttyACM0-31.
 *     1100        a USB HID scanner only.
 *     -10         search the known USB serial scanners; no HID attempt.
 *     -1          a USB HID scanner, else search the known USB serial scanners.
 *     other < 0   a USB HID scanner, else search every serial port listed.
 *     > 1100      nothing; the open fails.
 *
 * Settings are read at every open from "plxm.ini" in the directory of the
 * library file itself (sections [LOG] and [PARAM]).
 */
#ifndef PLXM_H
#define PLXM_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PLXM_BUILDING_LIBRARY) && defined(__GNUC__)
#define PLXM_API __attribute__((visibility("default")))
#else
#define PLXM_API
#endif

/** Result of every function that reports success or failure. */
typedef int ResultCode;

enum {
    PLXM_SUCCESS = 1,            /**< the call did what was asked */
    PLXM_FAIL = 0,               /**< unspecified failure */
    PLXM_WRITE_ERROR = -1,       /**< the request could not be written */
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

/**
 * Receives decoded data on a thread of the library. The bytes are valid only
 * during the call. When the setting cboffline is 1 it also receives the texts
 * "[offline]" (length 9) and "[online]" (length 8) when the scanner is lost
 * and when it is back; those calls come from another thread of the library, so
 * the callback must allow two threads. It must not wait for a PLXM_ call to
 * finish. Its result is ignored.
 */
typedef int (*DecodeCallback)(const char *data, int length, void *user);

/** Where PLXM_Open connects. */
typedef struct PortSetting {
    short port;   /**< port number, see the table above */
    int baudrate; /**< serial line speed in bits per second */
} PortSetting;

/* ---- Open and close ------------------------------------------------------ */

/** Opens the scanner; a null setting means port -1 at 115200 baud.
 *  An open while a link is open replaces it. Returns 1, 0 or -4. */
PLXM_API ResultCode PLXM_Open(const PortSetting *setting, DecodeCallback callback, void *user);
/** As PLXM_Open with the low 16 bits of port (sign-extended) and baudrate. */
PLXM_API ResultCode PLXM_Open2(int port, int baudrate, DecodeCallback callback, void *user);
/** Kept for compatibility: does nothing and returns 0. */
PLXM_API ResultCode PLXM_Open3(int a, int b, int c, int d);
/** Kept for compatibility: the same function as PLXM_Open3. */
PLXM_API ResultCode PLXM_InitScan(int a, int b, int c, int d);
/** Ends the link and its threads; safe without an open link. Returns 1. */
PLXM_API ResultCode PLXM_Close(void);
/** Kept for compatibility: does nothing. */
PLXM_API void PLXM_UninitScan(void);

/* ---- Device commands ----------------------------------------------------- */

/** 1 when a known scanner is attached (serial or HID), else 0. Needs no open. */
PLXM_API int PLXM_GetDevice(void);

/** Pass-through commands: the kind byte is put in front of cmd (at most 104
 *  bytes; longer gives -11), the reply is checked and copied without its kind
 *  byte into reply, up to capacity bytes, with the count in *reply_length.
 *  reply and reply_length may be null. */
PLXM_API ResultCode PLXM_SetupRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                   unsigned int capacity, int *reply_length);
PLXM_API ResultCode PLXM_SetupWrite(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                    unsigned int capacity, int *reply_length);
PLXM_API ResultCode PLXM_StatusRead(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                    unsigned int capacity, int *reply_length);
PLXM_API ResultCode PLXM_ControlCmd(const unsigned char *cmd, int cmd_length, unsigned char *reply,
                                    unsigned int capacity, int *reply_length);

/** LED, location LED and scan mode: the low byte of the value is sent. */
PLXM_API ResultCode PLXM_Led(int value);
PLXM_API ResultCode PLXM_LocationLed(int value);
PLXM_API ResultCode PLXM_ScanMode(int mode);
/** Starts scanning without waiting for an answer. 1 on success, else 0. */
PLXM_API int PLXM_StartScan(void);
/** Stops scanning; waits for the answer unless no-reply control is set
 *  (PLXM_SetNumParam(0xFF02, 1)). 1 on success, else 0. */
PLXM_API int PLXM_StopScan(void);

/** Takes decoded data that arrived while no callback was set. Looks up to
 *  wait+1 times, 100 ms apart (wait 0: twice). Copies at most capacity bytes
 *  (with a 0 byte behind them when there is room) and stores the count.
 *  1 when data was taken, 0 when none came. */
PLXM_API int PLXM_ReadDecode(int wait, unsigned char *buffer, unsigned int capacity, unsigned int *length);

/** Writes device information: item 0xC4..0xC8, at most 20 bytes; flag 1
 *  selects the alternative store. -15 when the scanner refuses it. */
PLXM_API ResultCode PLXM_WriteDeviceInfo(int flag, int item, const unsigned char *data, unsigned int length);
/** Reads user store area 0, 1 or 2 (up to 4096 bytes). -14 on a bad checksum,
 *  -9 when capacity is too small (then *length stays 0). */
PLXM_API ResultCode PLXM_ReadUserStore(unsigned int area, unsigned char *data, int capacity, int *length);
/** Writes user store area 0, 1 or 2 (0 to 2048 bytes). */
PLXM_API ResultCode PLXM_WriteUserStore(unsigned int area, const unsigned char *data, int length);

/* ---- Parameters ---------------------------------------------------------- */
/* A parameter code is group << 8 | item (bits above 16 are ignored). Bits 7-6
 * of the item give its width: 0, 1 one byte; 2 two bytes; 3 a text. */

PLXM_API ResultCode PLXM_GetNumParam(int code, int *value);
/** Code 0xFF02 sets (value 1) or clears no-reply control without any traffic. */
PLXM_API ResultCode PLXM_SetNumParam(int code, int value);
/** text must hold 101 bytes: up to 100 value bytes and a terminating 0. */
PLXM_API ResultCode PLXM_GetStrParam(int code, char *text, int *length);
/** At most 100 bytes; longer gives -9. */
PLXM_API ResultCode PLXM_SetStrParam(int code, const unsigned char *data, int length);

/* ---- Images -------------------------------------------------------------- */

/** width x height of the scanner's last image, or -1. */
PLXM_API int PLXM_GetLastImageSize(void);
/** Copies the last image as 8-bit gray pixels, rows top to bottom. *size is
 *  the capacity in and the pixel count out; width and height may be null. */
PLXM_API ResultCode PLXM_GetLastImage(unsigned char *pixels, int *size, int *width, int *height);
/** Stores the last image in a file: format 1 the scanner's own picture form,
 *  any other format an 8-bit gray BMP. No file is left behind on failure. */
PLXM_API ResultCode PLXM_GetLastPic(int format, const char *path);

/* ---- Downloads ----------------------------------------------------------- */

/** Downloads an image file (BMP, JPEG, PNG, ...) as 8-bit gray pixels.
 *  -12 when it is larger than the scanner accepts; 0 when it cannot be read. */
PLXM_API ResultCode PLXM_DownloadImage(const char *path);
/** Downloads a firmware file. 0 when the scanner rejects it. */
PLXM_API ResultCode PLXM_UpdateBarcode(const char *path);

/* ---- Library ------------------------------------------------------------- */

/** Writes "1.3.26.3" into text (9 bytes); 0 when text is null. */
PLXM_API int PLXM_GetApiVersion(char *text);
/** Keyboard output of decoded data: 0 none, 1 all, 2 digit codes of both
 *  kinds, 3 kind 2 only, 4 kind 1 only, 5 none. Other values store 0. */
PLXM_API int PLXM_OutDataMode(int mode);
/** Starts logging into directory (null: the current directory). flags bits
 *  0-3: filter level (0 silent ... 7 everything); bits 4-7: 1 console,
 *  2 file, 3 both (0: file). -13 when the directory does not exist. */
PLXM_API ResultCode PLXM_InitLog(const char *directory, int flags);
/** Stops writing the log file (console output goes on). Returns 1. */
PLXM_API ResultCode PLXM_CloseLog(void);

#ifdef __cplusplus
}
#endif

#endif /* PLXM_H */
