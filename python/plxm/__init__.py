"""Drive barcode scanners through libplxm.

The module wraps the library's C functions with ctypes:

* ``Scanner(port, baud, on_barcode)`` opens one scanner (``PLXM_ScannerOpen``)
  and is a context manager that closes it; its methods are the device
  commands, parameters, user store, images and downloads. Each Scanner has a
  handle of its own: several scanners in one process work side by side.
* Barcodes arrive as ``bytes``: to ``on_barcode`` on a thread of the library,
  through the iterator ``Scanner.barcodes()``, or through the asynchronous
  iterator ``Scanner.abarcodes()``.
* A call that fails raises ``PlxmError`` (an ``OSError``) with the result
  code's ``name`` ("ILLEGAL_REPLY"), its ``code`` (-7), a ``reason`` in words
  and the C ``function``; subclasses for a time-out, a missing file, a denied
  permission, a closed scanner and a cancelled download.
* ``list_ports()``, ``device_present()``, ``version()``, ``init_log()``,
  ``close_log()``, ``out_data_mode()``, ``log_to_logging()`` and
  ``result_text()`` need no scanner.

The result codes are the module's constants ``SUCCESS`` (1), ``FAIL`` (0),
``WRITE_ERROR`` (-1) ... ``OPEN_PER_DENIED`` (-30), as in plxm.h; ``HID_PORT``
(1100) is the port of a USB HID scanner.

The library is loaded from ``$PLXM_LIBRARY`` when that is set, else by the
system's search for ``libplxm.so.1``.
"""
from __future__ import annotations

import asyncio
import atexit
import collections
import ctypes
import ctypes.util
import errno as _errno
import logging
import os
import re
import signal
import stat
import threading
import time
import weakref
from typing import (TYPE_CHECKING, Any, AsyncIterator, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional,
                    Tuple, Union)

if TYPE_CHECKING:
    StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__ = "1.3.26.3"
__all__ = [
    "DownloadCancelled", "PlxmError", "PlxmFileNotFoundError", "PlxmIsADirectoryError", "PlxmPermissionError",
    "PlxmTimeoutError", "Port", "Scanner", "ScannerClosedError",
    "close_log", "device_present", "init_log", "list_ports", "log_to_logging", "out_data_mode", "result_text",
    "version",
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

# What each result means, in the words of an error message.
_REASONS = {
    SUCCESS: "the call did what was asked",
    FAIL: "the call failed",
    WRITE_ERROR: "the request could not be written",
    READ_TIMEOUT: "the scanner did not answer in time",
    READ_ERROR: "reading the answer failed",
    INIT_FAIL: "no scanner could be connected",
    DEVICE_NOT_FOUND: "no scanner was found",
    DEVICE_BUSY: "the scanner is busy with another call",
    ILLEGAL_REPLY: "the answer did not have the expected form",
    DEVICE_IO_FAILED: "the scanner went away",
    OUT_OF_SIZE: "a buffer or value is too large for its room",
    PARAM_POINT_NULL: "a required pointer is null",
    PARAM_INVALID: "an argument is outside its values",
    IMAGE_SIZE_WRONG: "the image is larger than the scanner takes",
    FILE_NOT_FOUND: "a file or directory cannot be opened",
    CRC_ERROR: "a checksum does not match",
    BSP_ILLEGAL: "the scanner refused a write",
    OPEN_PER_DENIED: "permission to open was denied",
}

_u8p = ctypes.POINTER(ctypes.c_ubyte)
_cp = ctypes.POINTER(ctypes.c_char)
_ip = ctypes.POINTER(ctypes.c_int)
_uip = ctypes.POINTER(ctypes.c_uint)
_vp = ctypes.c_void_p

_LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, _cp, ctypes.c_int, _vp)
_ScannerDecodeCallback = ctypes.CFUNCTYPE(ctypes.c_int, _vp, _cp, ctypes.c_int, _vp)
_ScannerStateCallback = ctypes.CFUNCTYPE(None, _vp, ctypes.c_int, _vp)
_ScannerProgressCallback = ctypes.CFUNCTYPE(ctypes.c_int, _vp, ctypes.c_int, ctypes.c_int, _vp)
_ScannerLogCallback = ctypes.CFUNCTYPE(None, _vp, ctypes.c_int, _cp, ctypes.c_int, _vp)

_PLXM_DECODE_DEFAULT = -1
_PLXM_LOG_CALLBACK_ONLY = 1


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


class _ScannerOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int),
        ("port", ctypes.c_int),
        ("baudrate", ctypes.c_int),
        ("decode_mode", ctypes.c_int),
        ("on_decode", _ScannerDecodeCallback),
        ("on_state", _ScannerStateCallback),
        ("on_progress", _ScannerProgressCallback),
        ("user", _vp),
    ]


_PASS_THROUGH = [_vp, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint, _ip]
_SIGNATURES = {
    "PLXM_GetDevice": (ctypes.c_int, []),
    "PLXM_GetApiVersion": (ctypes.c_int, [ctypes.c_char_p]),
    "PLXM_OutDataMode": (ctypes.c_int, [ctypes.c_int]),
    "PLXM_InitLog": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    "PLXM_CloseLog": (ctypes.c_int, []),
    "PLXM_ListPorts": (ctypes.c_int, [ctypes.POINTER(_PortInfo), ctypes.c_int]),
    "PLXM_ResultText": (ctypes.c_char_p, [ctypes.c_int]),
    "PLXM_SetLogCallback": (ctypes.c_int, [_LogCallback, _vp, ctypes.c_int]),
    "PLXM_ScannerOpen": (ctypes.c_int, [ctypes.POINTER(_ScannerOptions), ctypes.POINTER(_vp)]),
    "PLXM_ScannerClose": (ctypes.c_int, [_vp]),
    "PLXM_ScannerPort": (ctypes.c_int, [_vp, _ip]),
    "PLXM_ScannerOnline": (ctypes.c_int, [_vp]),
    "PLXM_ScannerSetupRead": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_ScannerSetupWrite": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_ScannerStatusRead": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_ScannerControlCmd": (ctypes.c_int, _PASS_THROUGH),
    "PLXM_ScannerLed": (ctypes.c_int, [_vp, ctypes.c_int]),
    "PLXM_ScannerLocationLed": (ctypes.c_int, [_vp, ctypes.c_int]),
    "PLXM_ScannerScanMode": (ctypes.c_int, [_vp, ctypes.c_int]),
    "PLXM_ScannerStartScan": (ctypes.c_int, [_vp]),
    "PLXM_ScannerStopScan": (ctypes.c_int, [_vp]),
    "PLXM_ScannerWriteDeviceInfo": (ctypes.c_int, [_vp, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                                   ctypes.c_uint]),
    "PLXM_ScannerReadUserStore": (ctypes.c_int, [_vp, ctypes.c_uint, ctypes.c_char_p, ctypes.c_int, _ip]),
    "PLXM_ScannerWriteUserStore": (ctypes.c_int, [_vp, ctypes.c_uint, ctypes.c_char_p, ctypes.c_int]),
    "PLXM_ScannerGetNumParam": (ctypes.c_int, [_vp, ctypes.c_int, _ip]),
    "PLXM_ScannerSetNumParam": (ctypes.c_int, [_vp, ctypes.c_int, ctypes.c_int]),
    "PLXM_ScannerGetStrParam": (ctypes.c_int, [_vp, ctypes.c_int, ctypes.c_char_p, _ip]),
    "PLXM_ScannerSetStrParam": (ctypes.c_int, [_vp, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "PLXM_ScannerGetLastImageSize": (ctypes.c_int, [_vp, _ip, _ip]),
    "PLXM_ScannerGetLastImage": (ctypes.c_int, [_vp, ctypes.c_char_p, _ip, _ip, _ip]),
    "PLXM_ScannerGetLastPic": (ctypes.c_int, [_vp, ctypes.c_int, ctypes.c_char_p]),
    "PLXM_ScannerDownloadImage": (ctypes.c_int, [_vp, ctypes.c_char_p]),
    "PLXM_ScannerUpdateBarcode": (ctypes.c_int, [_vp, ctypes.c_char_p]),
    "PLXM_ScannerOutDataMode": (ctypes.c_int, [_vp, ctypes.c_int]),
    "PLXM_ScannerSetLogCallback": (ctypes.c_int, [_vp, _ScannerLogCallback, _vp, ctypes.c_int]),
}

_lib: Any = None
_lib_lock = threading.Lock()


def _library() -> Any:
    """The loaded libplxm, with the argument types of every function set."""
    global _lib
    with _lib_lock:
        if _lib is None:
            path = os.environ.get("PLXM_LIBRARY") or ctypes.util.find_library("plxm") or "libplxm.so.1"
            lib = ctypes.CDLL(path)
            for name, (restype, argtypes) in _SIGNATURES.items():
                try:
                    f = getattr(lib, name)
                except AttributeError:
                    raise OSError("%s has no %s: the module needs libplxm %s or later" %
                                  (path, name, __version__)) from None
                f.restype = restype
                f.argtypes = argtypes
            _lib = lib
        return _lib


# -- errors --

class PlxmError(OSError):
    """A call of the library failed.

    ``code`` is the result (0 or negative), ``name`` its name as the library
    gives it (PLXM_ResultText: "INIT_FAIL", "ILLEGAL_REPLY", ...), ``reason``
    what went wrong in words, ``function`` the C function. ``errno`` and
    ``filename`` are set when a file was at fault (else None). Subclasses:
    PlxmTimeoutError, PlxmFileNotFoundError, PlxmPermissionError,
    PlxmIsADirectoryError, ScannerClosedError, DownloadCancelled.
    """

    def __init__(self, function: str, code: int, reason: Optional[str] = None, *, errno: Optional[int] = None,
                 filename: Optional[StrPath] = None) -> None:
        self.function = function
        self.code = code
        self.name = result_text(code)
        self.reason = reason if reason is not None else _REASONS.get(code, "result %d" % code)
        if filename is None:
            super().__init__(errno, self.reason)
        else:
            super().__init__(errno, self.reason, filename)

    def __str__(self) -> str:
        text = "%s: %s (%d): %s" % (self.function, self.name, self.code, self.reason)
        if self.filename is not None:
            text += ": %r" % (os.fsdecode(self.filename),)
        return text


class PlxmTimeoutError(PlxmError, TimeoutError):
    """The scanner did not answer in time (READ_TIMEOUT); a TimeoutError."""


class PlxmFileNotFoundError(PlxmError, FileNotFoundError):
    """A file or directory that a call needs does not exist (FILE_NOT_FOUND);
    a FileNotFoundError."""


class PlxmPermissionError(PlxmError, PermissionError):
    """A file that a call needs may not be read or written (FILE_NOT_FOUND);
    a PermissionError."""


class PlxmIsADirectoryError(PlxmError, IsADirectoryError):
    """A call was given a directory where it needs a file (FILE_NOT_FOUND); an
    IsADirectoryError."""


class ScannerClosedError(PlxmError, ValueError):
    """A call on a Scanner that is closed (PARAM_INVALID, as the library
    answers for a closed handle); also a ValueError, like a call on a closed
    file."""


class DownloadCancelled(PlxmError):
    """The progress function of a download returned True: the download
    stopped after the block just sent (FAIL) and the scanner can be used
    again at once."""


_CODE_ERRORS = {READ_TIMEOUT: PlxmTimeoutError, FILE_NOT_FOUND: PlxmFileNotFoundError}
_ERRNO_ERRORS = {_errno.ENOENT: PlxmFileNotFoundError, _errno.EACCES: PlxmPermissionError,
                 _errno.EPERM: PlxmPermissionError, _errno.EISDIR: PlxmIsADirectoryError}


def _error(function: str, code: int, reason: Optional[str] = None, filename: Optional[StrPath] = None) -> PlxmError:
    return _CODE_ERRORS.get(code, PlxmError)(function, code, reason, filename=filename)


def _check(function: str, code: int, filename: Optional[StrPath] = None) -> None:
    if code != SUCCESS:
        raise _error(function, code, filename=filename)


def _file_error(function: str, number: int, filename: StrPath, reason: Optional[str] = None) -> PlxmError:
    cls = _ERRNO_ERRORS.get(number, PlxmError)
    return cls(function, FILE_NOT_FOUND, reason or os.strerror(number), errno=number, filename=filename)


def _input_file(function: str, path: StrPath) -> bytes:
    """The path of a file the library is to read, as bytes, once it names a
    regular file that this process may read."""
    name = os.fsencode(path)
    try:
        st = os.stat(name)
    except OSError as e:
        raise _file_error(function, e.errno or _errno.ENOENT, path) from None
    if stat.S_ISDIR(st.st_mode):
        raise _file_error(function, _errno.EISDIR, path)
    if not stat.S_ISREG(st.st_mode):
        raise _file_error(function, _errno.EINVAL, path, "not a regular file")
    try:
        os.close(os.open(name, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)))
    except OSError as e:
        raise _file_error(function, e.errno or _errno.EACCES, path) from None
    return name


def _output_file(function: str, path: StrPath) -> bytes:
    """The path of a file the library is to create or overwrite, as bytes,
    once its directory exists and it can be written (nothing is created)."""
    name = os.fsencode(path)
    try:
        st: Optional[os.stat_result] = os.stat(name)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise _file_error(function, e.errno or _errno.ENOENT, path) from None
    if st is not None:
        if stat.S_ISDIR(st.st_mode):
            raise _file_error(function, _errno.EISDIR, path)
        if not stat.S_ISREG(st.st_mode):
            raise _file_error(function, _errno.EINVAL, path, "not a regular file")
        if not os.access(name, os.W_OK):
            raise _file_error(function, _errno.EACCES, path)
        return name
    parent = os.path.dirname(name) or b"."
    try:
        pst = os.stat(parent)
    except OSError as e:
        raise _file_error(function, e.errno or _errno.ENOENT, path) from None
    if not stat.S_ISDIR(pst.st_mode):
        raise _file_error(function, _errno.ENOTDIR, path)
    if not os.access(parent, os.W_OK | os.X_OK):
        raise _file_error(function, _errno.EACCES, path)
    return name


# -- functions that need no scanner --

def result_text(code: int) -> str:
    """The name of a result code: "SUCCESS", "ILLEGAL_REPLY", ... or "UNKNOWN"."""
    return _library().PLXM_ResultText(int(code)).decode("ascii")


def version() -> str:
    """The library's version, "1.3.26.3"."""
    text = ctypes.create_string_buffer(16)
    _library().PLXM_GetApiVersion(text)
    return text.value.decode("ascii")


def device_present() -> bool:
    """True when a known scanner (USB serial or HID) is attached. Opens nothing."""
    return _library().PLXM_GetDevice() == 1


class Port(NamedTuple):
    """A port that list_ports() reports: ``port`` is the number Scanner takes
    (a COM number, or HID_PORT), ``name`` "COM<n>" or "HID", ``path`` what is
    opened, ``known`` True for a known scanner, the USB ids (0 without a USB
    device), and the USB device's ``serial`` and ``product`` ("" without
    one)."""

    port: int
    name: str
    path: str
    known: bool
    vendor_id: int
    product_id: int
    serial: str
    product: str


def list_ports() -> List[Port]:
    """The ports a scanner can be opened on (PLXM_ListPorts), as Port tuples."""
    lib = _library()
    room = 16
    while True:
        ports = (_PortInfo * room)()
        n = lib.PLXM_ListPorts(ports, room)
        if n < 0:
            raise _error("PLXM_ListPorts", n)
        if n <= room:
            break
        room = n
    out = []
    for p in ports[:n]:
        name = "HID" if p.port == HID_PORT else "COM%d" % p.port
        out.append(Port(p.port, name, os.fsdecode(p.path), bool(p.known), p.vendor_id, p.product_id,
                        p.serial.decode("utf-8", "replace"), p.product.decode("utf-8", "replace")))
    return out


def init_log(directory: Optional[StrPath] = None, level: int = 1, output: int = 2) -> None:
    """Starts the library's log (PLXM_InitLog) in ``directory`` (None: the
    current one): ``level`` 0 silent, 1 errors, 2 main events, 3 calls ... 7
    everything; ``output`` 1 console, 2 file, 3 both. Opening a Scanner while
    no other is open restarts the log with the settings of plxm.ini, so call
    this after the first open to keep it."""
    flags = (int(level) & 15) | (int(output) & 15) << 4
    name = None if directory is None else os.fsencode(directory)
    _check("PLXM_InitLog", _library().PLXM_InitLog(name, flags), directory)


def close_log() -> None:
    """Stops writing the log file (PLXM_CloseLog); console output goes on."""
    _library().PLXM_CloseLog()


_out_mode: Optional[int] = None


def out_data_mode(mode: int) -> None:
    """Keyboard output of decoded data, for every open Scanner and every one
    opened afterwards (PLXM_ScannerOutDataMode): 0 off, 1 all, 2 digit codes
    of both kinds, 3 kind 2 only, 4 kind 1 only. Scanner.out_data_mode() sets
    one scanner's."""
    global _out_mode
    with _open_lock:
        _out_mode = int(mode)
        scanners = list(_open_scanners)
    for s in scanners:
        try:
            s.out_data_mode(mode)
        except ScannerClosedError:
            pass


# -- the log into logging --

_STAMP = re.compile(rb"^\[[0-9.:-]+\] ((?:\[[^\]\[]*\] )?)(?:\[ERR\] )?")


def _log_level(level: int) -> int:
    if level <= 1:
        return logging.ERROR
    if level == 2:
        return logging.INFO
    return logging.DEBUG


def _emit(logger: logging.Logger, handle: Optional[int], level: int, line: Any, length: int) -> None:
    py_level = _log_level(level)
    if not logger.isEnabledFor(py_level):
        return
    raw = ctypes.string_at(line, length)
    text = _STAMP.sub(rb"\1", raw, count=1).rstrip(b"\r\n")
    with _Calling(handle):
        logger.log(py_level, "%s", text.decode("utf-8", "replace"),
                   extra={"plxm_level": level, "plxm_line": raw.decode("utf-8", "replace")})


_log_callback: Any = None  # the callback the library holds, kept alive while it does
_log_lock = threading.Lock()


def log_to_logging(enable: bool = True, only: bool = False) -> None:
    """Hands every line of the library's log to ``logging.getLogger("plxm")``
    (PLXM_SetLogCallback), or stops that with ``enable`` False.

    Levels map as: 1 (errors) to ERROR, 2 (main events) to INFO, 3 and above
    (calls, protocol traces, ...) to DEBUG. The message is the line without
    its time stamp, "[ERR] " and line end, but with the scanner's mark
    ("[com5] open ..."); the record's ``plxm_level`` and ``plxm_line`` are the
    library's level and whole line. Which lines are made at all is the log's
    filter level (``level`` in plxm.ini, ``$PLXM_LOG_LEVEL``, init_log()).
    With ``only`` True the lines go to logging alone, not to the library's
    console or log file. The lines come on the library's threads.
    """
    global _log_callback
    lib = _library()
    logger = logging.getLogger("plxm")
    with _log_lock:
        old = _log_callback
        if enable:
            cb = _LogCallback(lambda level, line, length, user: _emit(logger, None, level, line, length))
            _check("PLXM_SetLogCallback", lib.PLXM_SetLogCallback(cb, None, _PLXM_LOG_CALLBACK_ONLY if only else 0))
            _log_callback = cb
        else:
            lib.PLXM_SetLogCallback(_LogCallback(), None, 0)
            _log_callback = None
        if old is not None and _inside_a_callback():
            _retired.append((old,))  # maybe the very callback this runs in
        del old  # else the library calls it no more once the set has returned


# -- barcodes waiting to be read --

class _Ended(Exception):
    """The scanner was closed and no barcode waits."""


_TIMED_OUT = object()


class _Inbox:
    """The barcodes of one scanner that wait for barcodes(), abarcodes() or
    read_barcode(), filled on the library's threads: as in the library's own
    queue, up to 1024 barcodes or 256 KiB, and a barcode beyond that is
    dropped (with a warning in the log "plxm")."""

    MAX_ITEMS = 1024
    MAX_BYTES = 256 * 1024

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._items: Deque[bytes] = collections.deque()
        self._bytes = 0
        self._closed = False
        self._waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []

    def _wake(self) -> None:
        # Called with the lock held: every waiting coroutine looks again.
        waiters, self._waiters = self._waiters, []
        for loop, fut in waiters:
            try:
                loop.call_soon_threadsafe(_resolve, fut)
            except RuntimeError:  # the loop is closed
                pass

    def put(self, item: bytes) -> None:
        with self._cond:
            if self._closed:
                return
            full = len(self._items) >= self.MAX_ITEMS or self._bytes + len(item) > self.MAX_BYTES
            if not full:
                self._items.append(item)
                self._bytes += len(item)
                self._cond.notify()
                self._wake()
            waiting = len(self._items)
        if full:
            logging.getLogger("plxm").warning("a barcode of %d bytes was dropped: %d barcodes wait unread",
                                              len(item), waiting)

    def _take(self) -> bytes:
        item = self._items.popleft()
        self._bytes -= len(item)
        return item

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()
            self._wake()

    def get(self, timeout: Optional[float]) -> Any:
        """The next barcode, _TIMED_OUT, or _Ended raised."""
        deadline = None if timeout is None else time.monotonic() + max(float(timeout), 0.0)
        with self._cond:
            while not self._items:
                if self._closed:
                    raise _Ended()
                if deadline is None:
                    self._cond.wait()
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return _TIMED_OUT
                    self._cond.wait(left)
            return self._take()

    async def aget(self, timeout: Optional[float]) -> Any:
        """As get(), awaiting in the running event loop. A barcode is taken
        only while no await is pending, so a cancelled wait loses none."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + max(float(timeout), 0.0)
        while True:
            with self._cond:
                if self._items:
                    return self._take()
                if self._closed:
                    raise _Ended()
                fut = loop.create_future()
                self._waiters.append((loop, fut))
            try:
                if deadline is None:
                    await fut
                else:
                    left = deadline - loop.time()
                    if left <= 0:
                        return _TIMED_OUT
                    done, _ = await asyncio.wait({fut}, timeout=left)
                    if not done:
                        with self._cond:
                            if self._items:
                                return self._take()
                        return _TIMED_OUT
            finally:
                with self._cond:
                    try:
                        self._waiters.remove((loop, fut))
                    except ValueError:
                        pass
                if not fut.done():
                    fut.cancel()


def _resolve(fut: "asyncio.Future[None]") -> None:
    if not fut.done():
        fut.set_result(None)


# -- scanners --

# The Scanners open now (closed at the interpreter's exit), and the
# callbacks of scanners that were closed on a thread of the library (inside
# a callback): the library may still return through one of them, so they are
# never freed.
_open_scanners: "weakref.WeakSet[Scanner]" = weakref.WeakSet()
_open_lock = threading.Lock()
_retired: List[Tuple[Any, ...]] = []

# The handles whose callbacks run on this thread now (innermost last; None
# for the log callback of log_to_logging()).
_in_callback = threading.local()


class _Calling:
    """Marks the handle's callback as running on this thread."""

    __slots__ = ("handle",)

    def __init__(self, handle: Optional[int]) -> None:
        self.handle = handle

    def __enter__(self) -> None:
        stack = getattr(_in_callback, "handles", None)
        if stack is None:
            stack = _in_callback.handles = []
        stack.append(self.handle)

    def __exit__(self, *exc: Any) -> None:
        _in_callback.handles.pop()


def _inside_a_callback() -> bool:
    """True on a thread of the library, or inside a callback of ours."""
    if getattr(_in_callback, "handles", None):
        return True
    return isinstance(threading.current_thread(), getattr(threading, "_DummyThread", ()))


class _Download:
    """One download in progress: its progress function and what came of it."""

    __slots__ = ("progress", "error", "cancelled", "interrupted")

    def __init__(self, progress: Optional[Callable[[int, int], Any]]) -> None:
        self.progress = progress
        self.error: Optional[BaseException] = None
        self.cancelled = False
        self.interrupted = False

    def interrupt(self, signum: int, frame: Any) -> None:
        self.interrupted = True

    def stops(self) -> bool:
        return self.error is not None or self.cancelled or self.interrupted


def _is_text_code(code: int) -> bool:
    return ((code & 0xFF) >> 6) == 3


def _port_name(port: int) -> str:
    if port == HID_PORT:
        return "HID"
    return "COM%d" % port if port >= 0 else "a search (port %d)" % port


class Scanner:
    """One scanner, opened at once (PLXM_ScannerOpen) with a handle of its own.

    ``port`` is a COM number, ``HID_PORT`` (1100), -1 (the default: a HID
    scanner, else the known USB serial scanners), -10 (the known USB serial
    scanners) or another negative number (every port); a search skips the
    ports that other open Scanners hold. ``on_barcode(data)``, when given,
    receives every barcode of this scanner as ``bytes`` on a thread of the
    library (with ``cboffline=1`` in plxm.ini also b"[offline]" and
    b"[online]"); it may call close() but no other method of this Scanner.
    Without it, ``barcodes()``, ``abarcodes()`` and ``read_barcode()`` hand the
    barcodes out in the order they came. ``logger`` (a logging.Logger or a
    logger's name) receives this scanner's log lines, as log_to_logging()
    hands on every line (a line reaches both when both are set).

    Scanners in one process are independent: each has its own link, threads,
    callbacks and barcodes. The scanner closes with ``close()``, at the end of
    a ``with`` block, when the object is collected, or at the interpreter's
    exit. Every method of a closed Scanner raises ScannerClosedError.
    """

    def __init__(self, port: int = -1, baud: int = 115200, on_barcode: Optional[Callable[[bytes], Any]] = None, *,
                 logger: Union[logging.Logger, str, None] = None) -> None:
        self._lib = lib = _library()
        self._handle: Optional[int] = None
        self._close_lock = threading.Lock()
        self._inbox = _Inbox()
        self._downloads: Dict[int, _Download] = {}
        # The callbacks refer to the inbox and the downloads, never to the
        # Scanner itself, so that a dropped Scanner is collected (and closed)
        # at once. They live as long as the handle: close() lets go of them
        # after PLXM_ScannerClose has returned.
        self._decode_cb = _ScannerDecodeCallback(self._make_decode(self._inbox, on_barcode))
        self._progress_cb = _ScannerProgressCallback(self._make_progress(self._downloads))
        self._log_cb: Any = None

        options = _ScannerOptions()
        options.size = ctypes.sizeof(_ScannerOptions)
        options.port = int(port)
        options.baudrate = int(baud)
        options.decode_mode = _PLXM_DECODE_DEFAULT
        options.on_decode = self._decode_cb
        options.on_progress = self._progress_cb
        handle = _vp()
        rc = lib.PLXM_ScannerOpen(ctypes.byref(options), ctypes.byref(handle))
        if rc != SUCCESS:
            reason = None
            if rc == INIT_FAIL:
                reason = "no scanner could be connected on %s" % _port_name(int(port))
            raise _error("PLXM_ScannerOpen", rc, reason)
        self._handle = handle.value
        with _open_lock:
            _open_scanners.add(self)
            mode = _out_mode
        try:
            if logger is not None:
                if not isinstance(logger, logging.Logger):
                    logger = logging.getLogger(logger)
                self._log_cb = _ScannerLogCallback(
                    lambda h, level, line, length, user: _emit(logger, h, level, line, length))
                self._call("PLXM_ScannerSetLogCallback", self._log_cb, None, 0)
            if mode is not None:
                self.out_data_mode(mode)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _make_decode(inbox: _Inbox, on_barcode: Optional[Callable[[bytes], Any]]) -> Callable[..., int]:
        def deliver(handle: Optional[int], data: Any, length: int, user: Any) -> int:
            chunk = ctypes.string_at(data, length)
            with _Calling(handle):
                if on_barcode is None:
                    inbox.put(chunk)
                else:
                    on_barcode(chunk)
            return 0
        return deliver

    @staticmethod
    def _make_progress(downloads: Dict[int, _Download]) -> Callable[..., int]:
        def report(handle: Optional[int], done: int, total: int, user: Any) -> int:
            job = downloads.get(threading.get_ident())
            if job is None:
                return 0
            if job.stops():
                return 1
            try:
                with _Calling(handle):
                    if job.progress is not None and job.progress(done, total) is True:
                        job.cancelled = True
            except BaseException as e:  # raised again once the call is back
                job.error = e
            return 1 if job.stops() else 0
        return report

    # -- the link --

    def close(self) -> None:
        """Closes the scanner (PLXM_ScannerClose): its barcodes() and
        abarcodes() end once the barcodes that came before are taken, and
        every other method raises ScannerClosedError. Closing twice does
        nothing. From inside this scanner's on_barcode or progress function
        it returns at once, and the close is done when that function returns."""
        with self._close_lock:
            handle, self._handle = self._handle, None
        if handle is None:
            return
        with _open_lock:
            _open_scanners.discard(self)
        self._lib.PLXM_ScannerClose(handle)
        self._inbox.close()
        if _inside_a_callback():
            # On a thread of the library, maybe inside one of these: the
            # library still returns through it.
            _retired.append((self._decode_cb, self._progress_cb, self._log_cb))
        self._decode_cb = self._progress_cb = self._log_cb = None

    @property
    def is_open(self) -> bool:
        """True until the Scanner is closed (also while the scanner is
        unplugged and the library waits for it to come back)."""
        return self._handle is not None

    @property
    def port(self) -> int:
        """The port the scanner is on (PLXM_ScannerPort): its COM number, also
        the one a search found, or HID_PORT."""
        value = ctypes.c_int(0)
        self._call("PLXM_ScannerPort", ctypes.byref(value))
        return value.value

    @property
    def online(self) -> bool:
        """True while the scanner is connected (PLXM_ScannerOnline); False
        while it is lost and the library waits for it to come back."""
        handle = self._live("PLXM_ScannerOnline")
        rc = self._lib.PLXM_ScannerOnline(handle)
        if rc < 0:
            self._raise("PLXM_ScannerOnline", rc)
        return rc == 1

    def __enter__(self) -> "Scanner":
        return self

    def __exit__(self, *exc: Any) -> bool:
        self.close()
        return False

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        if self._handle is None:
            return "<plxm.Scanner closed>"
        return "<plxm.Scanner handle %#x>" % self._handle

    def _live(self, function: str) -> int:
        handle = self._handle
        if handle is None:
            raise ScannerClosedError(function, PARAM_INVALID, "the scanner is closed")
        return handle

    def _raise(self, function: str, rc: int, filename: Optional[StrPath] = None) -> None:
        if rc == PARAM_INVALID and self._handle is None:  # closed while the call ran
            raise ScannerClosedError(function, PARAM_INVALID, "the scanner is closed")
        raise _error(function, rc, filename=filename)

    def _call(self, function: str, *args: Any, filename: Optional[StrPath] = None) -> None:
        rc = getattr(self._lib, function)(self._live(function), *args)
        if rc != SUCCESS:
            self._raise(function, rc, filename)

    # -- barcodes --

    def barcodes(self, timeout: Optional[float] = None, count: Optional[int] = None) -> Iterator[bytes]:
        """Yields each barcode as ``bytes`` as it arrives; stops after ``count``
        barcodes, when ``timeout`` seconds pass without one (never with None),
        or when the scanner is closed (after the barcodes that came before).
        Several threads may iterate at once: each barcode goes to one."""
        got = 0
        while count is None or got < count:
            try:
                chunk = self._inbox.get(timeout)
            except _Ended:
                return
            if chunk is _TIMED_OUT:
                return
            got += 1
            yield chunk

    async def abarcodes(self, timeout: Optional[float] = None, count: Optional[int] = None) -> AsyncIterator[bytes]:
        """``async for code in scanner.abarcodes()``: barcodes() for asyncio.
        Waits in the running event loop without a thread of its own; stops as
        barcodes() does. Cancelling a waiting iteration loses no barcode."""
        got = 0
        while count is None or got < count:
            try:
                chunk = await self._inbox.aget(timeout)
            except _Ended:
                return
            if chunk is _TIMED_OUT:
                return
            got += 1
            yield chunk

    def read_barcode(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next barcode as ``bytes``, or None when none comes in ``timeout``
        seconds; ScannerClosedError once the scanner is closed and no barcode
        waits."""
        try:
            chunk = self._inbox.get(timeout)
        except _Ended:
            raise ScannerClosedError("read_barcode", PARAM_INVALID, "the scanner is closed") from None
        return None if chunk is _TIMED_OUT else chunk

    # -- pass-through commands --

    def _pass_through(self, function: str, cmd: bytes, capacity: int) -> bytes:
        cmd = bytes(cmd)
        reply = ctypes.create_string_buffer(max(int(capacity), 1))
        length = ctypes.c_int(0)
        self._call(function, cmd, len(cmd), reply, int(capacity), ctypes.byref(length))
        return reply.raw[:length.value]

    def setup_read(self, cmd: bytes, capacity: int = 4096) -> bytes:
        """A setup read: the answer without its kind byte."""
        return self._pass_through("PLXM_ScannerSetupRead", cmd, capacity)

    def setup_write(self, cmd: bytes, capacity: int = 4096) -> bytes:
        """A setup write: the answer without its kind byte."""
        return self._pass_through("PLXM_ScannerSetupWrite", cmd, capacity)

    def status_read(self, cmd: bytes, capacity: int = 4096) -> bytes:
        """A status read: the answer without its kind byte."""
        return self._pass_through("PLXM_ScannerStatusRead", cmd, capacity)

    def control(self, cmd: bytes, capacity: int = 4096) -> bytes:
        """A control command: the answer without its kind byte (b"" when none
        is awaited)."""
        return self._pass_through("PLXM_ScannerControlCmd", cmd, capacity)

    def version_text(self) -> str:
        """The scanner's version text (status read 0x02 0xC2)."""
        reply = self.status_read(b"\x02\xc2", 128)
        n = reply[2] << 8 | reply[3] if len(reply) >= 4 else 0
        return reply[4:4 + n].decode("latin-1")

    # -- fixed commands --

    def led(self, value: int) -> None:
        """Switches the scanner's LED (the low byte of ``value`` is sent)."""
        self._call("PLXM_ScannerLed", int(value))

    def location_led(self, value: int) -> None:
        """Switches the scanner's location LED (the low byte is sent)."""
        self._call("PLXM_ScannerLocationLed", int(value))

    def scan_mode(self, mode: int) -> None:
        """Sets the scanner's scan mode (the low byte is sent)."""
        self._call("PLXM_ScannerScanMode", int(mode))

    def start_scan(self) -> None:
        """Starts scanning, without waiting for an answer."""
        self._call("PLXM_ScannerStartScan")

    def stop_scan(self) -> None:
        """Stops scanning; waits for the answer unless no-reply control is set
        (set_param(0xFF02, 1))."""
        self._call("PLXM_ScannerStopScan")

    def out_data_mode(self, mode: int) -> None:
        """Keyboard output of this scanner's decoded data, typed into the
        focused window instead of being delivered: 0 off, 1 all, 2 digit codes
        of both kinds, 3 kind 2 only, 4 kind 1 only."""
        self._call("PLXM_ScannerOutDataMode", int(mode))

    def write_device_info(self, item: int, data: bytes, alternative: bool = False) -> None:
        """Writes device information item 0xC4 to 0xC8 (at most 20 bytes)."""
        data = bytes(data)
        self._call("PLXM_ScannerWriteDeviceInfo", 1 if alternative else 0, int(item), data, len(data))

    # -- user store --

    def read_user_store(self, area: int) -> bytes:
        """The content of user store area 0, 1 or 2, as bytes."""
        data = ctypes.create_string_buffer(4096)
        length = ctypes.c_int(0)
        self._call("PLXM_ScannerReadUserStore", int(area), data, 4096, ctypes.byref(length))
        return data.raw[:length.value]

    def write_user_store(self, area: int, data: bytes) -> None:
        """Writes user store area 0, 1 or 2 (at most 2048 bytes)."""
        data = bytes(data)
        self._call("PLXM_ScannerWriteUserStore", int(area), data, len(data))

    # -- parameters --

    def get_param(self, code: int) -> Union[int, bytes]:
        """A parameter's value: an int, or bytes for a text item (bits 7-6 of
        the item both set)."""
        code = int(code)
        if _is_text_code(code):
            text = ctypes.create_string_buffer(101)
            length = ctypes.c_int(0)
            self._call("PLXM_ScannerGetStrParam", code, text, ctypes.byref(length))
            return text.raw[:length.value]
        value = ctypes.c_int(0)
        self._call("PLXM_ScannerGetNumParam", code, ctypes.byref(value))
        return value.value

    def set_param(self, code: int, value: Union[int, bytes, str]) -> None:
        """Writes a parameter: an int, or bytes or str for a text item."""
        code = int(code)
        if _is_text_code(code):
            data = value.encode() if isinstance(value, str) else bytes(value)  # type: ignore[arg-type]
            self._call("PLXM_ScannerSetStrParam", code, data, len(data))
        else:
            self._call("PLXM_ScannerSetNumParam", code, int(value))  # type: ignore[arg-type]

    # -- images --

    def last_image_size(self) -> Optional[int]:
        """width x height of the scanner's last image, or None when the
        scanner's answer gives none (other failures raise)."""
        width, height = ctypes.c_int(0), ctypes.c_int(0)
        rc = self._lib.PLXM_ScannerGetLastImageSize(self._live("PLXM_ScannerGetLastImageSize"),
                                                     ctypes.byref(width), ctypes.byref(height))
        if rc == FAIL:
            return None
        if rc != SUCCESS:
            self._raise("PLXM_ScannerGetLastImageSize", rc)
        return width.value * height.value

    def last_image(self) -> Tuple[int, int, bytes]:
        """The last image as (width, height, pixels): 8-bit gray bytes, rows
        from the top."""
        width, height = ctypes.c_int(0), ctypes.c_int(0)
        self._call("PLXM_ScannerGetLastImageSize", ctypes.byref(width), ctypes.byref(height))
        size = width.value * height.value
        pixels = ctypes.create_string_buffer(max(size, 1))
        n = ctypes.c_int(size)
        self._call("PLXM_ScannerGetLastImage", pixels, ctypes.byref(n), ctypes.byref(width), ctypes.byref(height))
        return width.value, height.value, pixels.raw[:n.value]

    def save_last_image(self, path: StrPath, scanner_form: bool = False) -> None:
        """Stores the last image in a file: a gray BMP, or with
        ``scanner_form`` the scanner's own picture form. A directory that does
        not exist raises PlxmFileNotFoundError, one that may not be written
        PlxmPermissionError, before anything is asked of the scanner."""
        handle = self._live("PLXM_ScannerGetLastPic")
        name = _output_file("PLXM_ScannerGetLastPic", path)
        rc = self._lib.PLXM_ScannerGetLastPic(handle, 1 if scanner_form else 0, name)
        if rc != SUCCESS:
            self._raise("PLXM_ScannerGetLastPic", rc, path)

    # -- downloads --

    def _download(self, function: str, path: StrPath, progress: Optional[Callable[[int, int], Any]]) -> None:
        handle = self._live(function)
        name = _input_file(function, path)
        job = _Download(progress)
        me = threading.get_ident()
        # A Ctrl-C arrives while the main thread runs Python code, which is
        # in this callback (where a KeyboardInterrupt raised on its first
        # line would be lost in ctypes): it becomes a cancel instead, and the
        # KeyboardInterrupt is raised once the call is back.
        sigint = None
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            sigint = signal.signal(signal.SIGINT, job.interrupt)
        self._downloads[me] = job
        try:
            rc = getattr(self._lib, function)(handle, name)
        finally:
            del self._downloads[me]
            if sigint is not None:
                signal.signal(signal.SIGINT, sigint)
        if job.error is not None:
            raise job.error
        if job.interrupted:
            raise KeyboardInterrupt()
        if rc == SUCCESS:
            return
        if job.cancelled:
            raise DownloadCancelled(function, FAIL, "the download was cancelled by its progress function",
                                    filename=path)
        self._raise(function, rc, path)

    def download_image(self, path: StrPath, progress: Optional[Callable[[int, int], Any]] = None) -> None:
        """Downloads an image file (JPEG, PNG, BMP, PGM, ...) as gray pixels.

        ``progress(done, total)`` is told the bytes sent, before the first
        block and after each, on the calling thread. It cancels the download
        by returning True (DownloadCancelled is raised) or by raising (its
        exception comes out of this call); any other result, None included,
        goes on. A Ctrl-C on the main thread cancels it too, and this call
        then raises KeyboardInterrupt. A file that is missing or may not be
        read raises PlxmFileNotFoundError or PlxmPermissionError."""
        self._download("PLXM_ScannerDownloadImage", path, progress)

    def update_firmware(self, path: StrPath, progress: Optional[Callable[[int, int], Any]] = None) -> None:
        """Downloads a firmware file; ``progress(done, total)`` and the file's
        errors as for download_image()."""
        self._download("PLXM_ScannerUpdateBarcode", path, progress)


@atexit.register
def _close_all() -> None:
    # The library's threads must call no Python code once the interpreter
    # is going: close what is open and take the log callback back.
    with _open_lock:
        scanners = list(_open_scanners)
    for s in scanners:
        try:
            s.close()
        except Exception:
            pass
    if _log_callback is not None:
        try:
            log_to_logging(False)
        except Exception:
            pass
