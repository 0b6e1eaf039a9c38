"""Drive a barcode scanner through libplxm.

The module wraps the library's C functions with ctypes:

* ``Scanner(port, baud, on_barcode)`` opens the link (``PLXM_Open2``) and is a
  context manager that closes it; its methods are the device commands,
  parameters, user store, images and downloads.
* Barcodes arrive as ``bytes``: to ``on_barcode`` on a thread of the library,
  and through the iterator ``Scanner.barcodes()``.
* A call that fails raises ``PlxmError`` with the result code's ``name``
  (``"ILLEGAL_REPLY"``), its ``code`` (-7) and the ``function``.
* ``list_ports()``, ``device_present()``, ``version()``, ``init_log()``,
  ``close_log()``, ``out_data_mode()`` and ``result_text()`` need no link.

The library is loaded from ``$PLXM_LIBRARY`` when that is set, else by the
system's search for ``libplxm.so.1``. One link per process, as in the library.
"""
import ctypes
import ctypes.util
import os
import queue
import threading
import time
from collections import namedtuple

__version__ = "1.3.26.3"
__all__ = [
    "PlxmError", "Port", "Scanner", "close_log", "device_present", "init_log", "list_ports", "out_data_mode",
    "result_text", "version",
    "SUCCESS", "FAIL", "WRITE_ERROR", "READ_TIMEOUT", "READ_ERROR", "INIT_FAIL", "DEVICE_NOT_FOUND", "DEVICE_BUSY",
    "ILLEGAL_REPLY", "DEVICE_IO_FAILED", "OUT_OF_SIZE", "PARAM_POINT_NULL", "PARAM_INVALID", "IMAGE_SIZE_WRONG",
    "FILE_NOT_FOUND", "CRC_ERROR", "BSP_ILLEGAL", "OPEN_PER_DENIED", "HID_PORT",
]

# Result codes (ResultCode in plxm.h).
SUCCESS = 1
FAIL = 0
WRITE_ERROR = -1
READ_TIMEOUT = -2
READ_ERROR = -3
INIT_FAIL = -4
DEVICE_NOT_FOUND = -5
DEVICE_BUSY = -6
ILLEGAL_REPLY = -7
DEVICE_IO_FAILED = -8
OUT_OF_SIZE = -9
PARAM_POINT_NULL = -10
PARAM_INVALID = -11
IMAGE_SIZE_WRONG = -12
FILE_NOT_FOUND = -13
CRC_ERROR = -14
BSP_ILLEGAL = -15
OPEN_PER_DENIED = -30

#: The port number of a USB HID scanner.
HID_PORT = 1100

_DecodeCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_char), ctypes.c_int, ctypes.c_void_p)
_ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)


class _PortInfo(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_int),
        ("known", ctypes.c_int),
        ("vendor_id", ctypes.c_ushort),
        ("product_id", ctypes.c_ushort),
        ("path", ctypes.c_char * 256),
        ("serial", ctypes.c_char * 128),
        ("product", ctypes.c_char * 128),
    ]


_u8p = ctypes.POINTER(ctypes.c_ubyte)
_ip = ctypes.POINTER(ctypes.c_int)
_uip = ctypes.POINTER(ctypes.c_uint)
_PASS_THROUGH = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint, _ip]
_SIGNATURES = {
    "PLXM_Open2": (ctypes.c_int, [ctypes.c_int, ctypes.c_int, _DecodeCallback, ctypes.c_void_p]),
    "PLXM_Close": (ctypes.c_int, []),
    "PLXM_GetDevice": (ctypes.c_int, []),
    "PLXM_SetupRead": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_SetupWrite": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_StatusRead": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_ControlCmd": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_Led": (ctypes.c_int, [ctypes.c_int]),
    "PLXM_LocationLed": (ctypes.c_int, [ctypes.c_int]),
    "PLXM_ScanMode": (ctypes.c_int, [ctypes.c_int]),
    "PLXM_StartScan": (ctypes.c_int, []),
    "PLXM_StopScan": (ctypes.c_int, []),
    "PLXM_WriteDeviceInfo": (ctypes.c_int, [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]),
    "PLXM_ReadUserStore": (ctypes.c_int, [ctypes.c_uint, ctypes.c_char_p, ctypes.c_int, _ip]),
    "PLXM_WriteUserStore": (ctypes.c_int, [ctypes.c_uint, ctypes.c_char_p, ctypes.c_int]),
    "PLXM_GetNumParam": (ctypes.c_int, [ctypes.c_int, _ip]),
    "PLXM_SetNumParam": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
    "PLXM_GetStrParam": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, _ip]),
    "PLXM_SetStrParam": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "PLXM_GetLastImageSize": (ctypes.c_int, []),
    "PLXM_GetLastImage": (ctypes.c_int, [ctypes.c_char_p, _ip, _ip, _ip]),
    "PLXM_GetLastPic": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
    "PLXM_DownloadImage": (ctypes.c_int, [ctypes.c_char_p]),
    "PLXM_UpdateBarcode": (ctypes.c_int, [ctypes.c_char_p]),
    "PLXM_SetProgressCallback": (ctypes.c_int, [_ProgressCallback, ctypes.c_void_p]),
    "PLXM_GetApiVersion": (ctypes.c_int, [ctypes.c_char_p]),
    "PLXM_OutDataMode": (ctypes.c_int, [ctypes.c_int]),
    "PLXM_InitLog": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    "PLXM_CloseLog": (ctypes.c_int, []),
    "PLXM_ListPorts": (ctypes.c_int, [ctypes.POINTER(_PortInfo), ctypes.c_int]),
    "PLXM_ResultText": (ctypes.c_char_p, [ctypes.c_int]),
}

_lib = None
_lib_lock = threading.Lock()

# The library holds one link per process, and an open ends the link of the
# open before it: each open gets the next number, and only the Scanner whose
# number is the current one may close the link. A reentrant lock, because the
# garbage collector may finalise a Scanner inside a section that holds it.
_link_lock = threading.RLock()
_link_serial = 0
_link_current = 0


def _library():
    """The loaded libplxm, with the argument types of every function set."""
    global _lib
    with _lib_lock:
        if _lib is None:
            path = os.environ.get("PLXM_LIBRARY") or ctypes.util.find_library("plxm") or "libplxm.so.1"
            lib = ctypes.CDLL(path)
            for name, (restype, argtypes) in _SIGNATURES.items():
                f = getattr(lib, name)
                f.restype = restype
                f.argtypes = argtypes
            _lib = lib
        return _lib


class PlxmError(Exception):
    """A call of the library failed.

    ``code`` is the result (0 or negative), ``name`` its name as the library
    gives it ("INIT_FAIL", "ILLEGAL_REPLY", ...), ``function`` the C function.
    """

    def __init__(self, function, code):
        self.function = function
        self.code = code
        self.name = result_text(code)
        super().__init__("%s: %s (%d)" % (function, self.name, code))


def _check(function, code):
    if code != SUCCESS:
        raise PlxmError(function, code)


def _path(path):
    return os.fsencode(path)


def result_text(code):
    """The name of a result code: "SUCCESS", "ILLEGAL_REPLY", ... or "UNKNOWN"."""
    return _library().PLXM_ResultText(int(code)).decode("ascii")


def version():
    """The library's version, "1.3.26.3"."""
    text = ctypes.create_string_buffer(16)
    _library().PLXM_GetApiVersion(text)
    return text.value.decode("ascii")


def device_present():
    """True when a known scanner (USB serial or HID) is attached. Opens nothing."""
    return _library().PLXM_GetDevice() == 1


Port = namedtuple("Port", "port name path known vendor_id product_id serial product")
Port.__doc__ = """A port that list_ports() reports: ``port`` is the number Scanner
takes (a COM number, or HID_PORT), ``name`` "COM<n>" or "HID", ``known`` True
for a known scanner."""


def list_ports():
    """The ports a scanner can be opened on (PLXM_ListPorts), as Port tuples."""
    lib = _library()
    room = 16
    while True:
        ports = (_PortInfo * room)()
        n = lib.PLXM_ListPorts(ports, room)
        if n < 0:
            raise PlxmError("PLXM_ListPorts", n)
        if n <= room:
            break
        room = n
    out = []
    for p in ports[:n]:
        name = "HID" if p.port == HID_PORT else "COM%d" % p.port
        out.append(Port(p.port, name, os.fsdecode(p.path), bool(p.known), p.vendor_id, p.product_id,
                        p.serial.decode("utf-8", "replace"), p.product.decode("utf-8", "replace")))
    return out


def init_log(directory=None, level=1, output=2):
    """Starts the library's log (PLXM_InitLog): ``level`` 0 to 7, ``output`` 1
    console, 2 file, 3 both. An open restarts the log with its own settings,
    so call this after opening to keep it."""
    flags = (int(level) & 15) | (int(output) & 15) << 4
    _check("PLXM_InitLog", _library().PLXM_InitLog(None if directory is None else _path(directory), flags))


def close_log():
    """Stops writing the log file (PLXM_CloseLog)."""
    _library().PLXM_CloseLog()


def out_data_mode(mode):
    """Keyboard output of decoded data (PLXM_OutDataMode): 0 off, 1 all, ..."""
    _library().PLXM_OutDataMode(int(mode))


def _is_text_code(code):
    return ((code & 0xFF) >> 6) == 3


class Scanner:
    """The link to the scanner, opened at once.

    ``port`` is a COM number, ``HID_PORT`` (1100), -1 (the default: a HID
    scanner, else the known USB serial scanners), -10 (the known USB serial
    scanners) or another negative number (every port). ``on_barcode(data)``,
    when given, receives every barcode as ``bytes`` on a thread of the library
    (with ``cboffline=1`` in plxm.ini also b"[offline]" and b"[online]"); it
    must not call the scanner's methods. Without it, ``barcodes()`` and
    ``read_barcode()`` hand the barcodes out in the order they came.

    The link closes with ``close()`` or at the end of a ``with`` block. The
    library keeps one link per process: opening another Scanner ends this
    one's link (``is_open`` is then False), and closing or dropping this one
    afterwards leaves the newer link alone.
    """

    def __init__(self, port=-1, baud=115200, on_barcode=None):
        self._lib = _library()
        self._on_barcode = on_barcode
        self._queue = queue.Queue()
        # Kept on the object: the library calls it until the link is closed.
        self._decode = _DecodeCallback(self._deliver)
        self._serial = 0
        global _link_serial, _link_current
        with _link_lock:
            _check("PLXM_Open2", self._lib.PLXM_Open2(int(port), int(baud), self._decode, None))
            _link_serial += 1
            self._serial = _link_current = _link_serial

    # -- the link --

    def close(self):
        """Closes the link (PLXM_Close); closing twice, or closing a Scanner
        whose link a later open has ended, does nothing."""
        global _link_current
        with _link_lock:
            if self._serial and self._serial == _link_current:
                _link_current = 0
                self._lib.PLXM_Close()
            self._serial = 0

    @property
    def is_open(self):
        """True while this Scanner's link is the library's open link."""
        return bool(self._serial) and self._serial == _link_current

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # -- barcodes --

    def _deliver(self, data, length, user):
        chunk = ctypes.string_at(data, length)
        if self._on_barcode is not None:
            self._on_barcode(chunk)
        else:
            self._queue.put(chunk)
        return 0

    def barcodes(self, timeout=None, count=None):
        """Yields each barcode as ``bytes`` as it arrives; stops after ``count``
        barcodes, or when ``timeout`` seconds pass without one (never with
        None)."""
        got = 0
        while count is None or got < count:
            try:
                chunk = self._queue.get(timeout=timeout)
            except queue.Empty:
                return
            got += 1
            yield chunk

    def read_barcode(self, timeout=None):
        """The next barcode as ``bytes``, or None when none comes in ``timeout``
        seconds."""
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            return None

    # -- pass-through commands --

    def _pass_through(self, name, cmd, capacity):
        cmd = bytes(cmd)
        reply = ctypes.create_string_buffer(max(int(capacity), 1))
        length = ctypes.c_int(0)
        _check(name, getattr(self._lib, name)(cmd, len(cmd), reply, int(capacity), ctypes.byref(length)))
        return reply.raw[:length.value]

    def setup_read(self, cmd, capacity=4096):
        """A setup read: the answer without its kind byte."""
        return self._pass_through("PLXM_SetupRead", cmd, capacity)

    def setup_write(self, cmd, capacity=4096):
        """A setup write: the answer without its kind byte."""
        return self._pass_through("PLXM_SetupWrite", cmd, capacity)

    def status_read(self, cmd, capacity=4096):
        """A status read: the answer without its kind byte."""
        return self._pass_through("PLXM_StatusRead", cmd, capacity)

    def control(self, cmd, capacity=4096):
        """A control command: the answer without its kind byte (b"" when none
        is awaited)."""
        return self._pass_through("PLXM_ControlCmd", cmd, capacity)

    def version_text(self):
        """The scanner's version text (status read 0x02 0xC2)."""
        reply = self.status_read(b"\x02\xc2", 128)
        n = reply[2] << 8 | reply[3] if len(reply) >= 4 else 0
        return reply[4:4 + n].decode("latin-1")

    # -- fixed commands --

    def led(self, value):
        _check("PLXM_Led", self._lib.PLXM_Led(int(value)))

    def location_led(self, value):
        _check("PLXM_LocationLed", self._lib.PLXM_LocationLed(int(value)))

    def scan_mode(self, mode):
        _check("PLXM_ScanMode", self._lib.PLXM_ScanMode(int(mode)))

    def start_scan(self):
        _check("PLXM_StartScan", self._lib.PLXM_StartScan())

    def stop_scan(self):
        _check("PLXM_StopScan", self._lib.PLXM_StopScan())

    def write_device_info(self, item, data, alternative=False):
        """Writes device information item 0xC4 to 0xC8 (at most 20 bytes)."""
        data = bytes(data)
        _check("PLXM_WriteDeviceInfo", self._lib.PLXM_WriteDeviceInfo(1 if alternative else 0, int(item), data,
                                                                      len(data)))

    # -- user store --

    def read_user_store(self, area):
        """The content of user store area 0, 1 or 2, as bytes."""
        data = ctypes.create_string_buffer(4096)
        length = ctypes.c_int(0)
        _check("PLXM_ReadUserStore", self._lib.PLXM_ReadUserStore(int(area), data, 4096, ctypes.byref(length)))
        return data.raw[:length.value]

    def write_user_store(self, area, data):
        """Writes user store area 0, 1 or 2 (at most 2048 bytes)."""
        data = bytes(data)
        _check("PLXM_WriteUserStore", self._lib.PLXM_WriteUserStore(int(area), data, len(data)))

    # -- parameters --

    def get_param(self, code):
        """A parameter's value: an int, or bytes for a text item (bits 7-6 of
        the item both set)."""
        code = int(code)
        if _is_text_code(code):
            text = ctypes.create_string_buffer(101)
            length = ctypes.c_int(0)
            _check("PLXM_GetStrParam", self._lib.PLXM_GetStrParam(code, text, ctypes.byref(length)))
            return text.raw[:length.value]
        value = ctypes.c_int(0)
        _check("PLXM_GetNumParam", self._lib.PLXM_GetNumParam(code, ctypes.byref(value)))
        return value.value

    def set_param(self, code, value):
        """Writes a parameter: an int, or bytes or str for a text item."""
        code = int(code)
        if _is_text_code(code):
            data = value.encode() if isinstance(value, str) else bytes(value)
            _check("PLXM_SetStrParam", self._lib.PLXM_SetStrParam(code, data, len(data)))
        else:
            _check("PLXM_SetNumParam", self._lib.PLXM_SetNumParam(code, int(value)))

    # -- images --

    def last_image_size(self):
        """width x height of the scanner's last image, or None when it cannot
        be had."""
        size = self._lib.PLXM_GetLastImageSize()
        return None if size < 0 else size

    def last_image(self):
        """The last image as (width, height, pixels): 8-bit gray bytes, rows
        from the top."""
        size = self._lib.PLXM_GetLastImageSize()
        if size < 0:
            raise PlxmError("PLXM_GetLastImageSize", FAIL)
        pixels = ctypes.create_string_buffer(max(size, 1))
        n, w, h = ctypes.c_int(size), ctypes.c_int(0), ctypes.c_int(0)
        _check("PLXM_GetLastImage", self._lib.PLXM_GetLastImage(pixels, ctypes.byref(n), ctypes.byref(w),
                                                                ctypes.byref(h)))
        return w.value, h.value, pixels.raw[:n.value]

    def save_last_image(self, path, scanner_form=False):
        """Stores the last image in a file: a gray BMP, or with
        ``scanner_form`` the scanner's own picture form."""
        _check("PLXM_GetLastPic", self._lib.PLXM_GetLastPic(1 if scanner_form else 0, _path(path)))

    # -- downloads --

    def _download(self, name, path, progress):
        error = []

        def report(done, total, user):
            try:
                progress(done, total)
            except BaseException as e:  # raised again once the call is back
                error.append(e)

        callback = _ProgressCallback(report) if progress else _ProgressCallback()
        self._lib.PLXM_SetProgressCallback(callback, None)
        try:
            rc = getattr(self._lib, name)(_path(path))
        finally:
            self._lib.PLXM_SetProgressCallback(_ProgressCallback(), None)
        if error:
            raise error[0]
        _check(name, rc)

    def download_image(self, path, progress=None):
        """Downloads an image file as gray pixels; ``progress(done, total)`` is
        told the bytes sent, before the first block and after each."""
        self._download("PLXM_DownloadImage", path, progress)

    def update_firmware(self, path, progress=None):
        """Downloads a firmware file; ``progress(done, total)`` as for
        download_image()."""
        self._download("PLXM_UpdateBarcode", path, progress)
