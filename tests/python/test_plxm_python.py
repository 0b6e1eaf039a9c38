#!/usr/bin/python3
"""The Python module plxm (python/plxm) against the scanner simulator: two
scanners side by side, errors with their Python classes, barcodes by
iterator, async iterator and callback, the end of both at a close, commands,
parameters, store, images, downloads with progress and cancel, the library's
log in logging, the documentation and type hints of the public names, and an
install with pip from the source tree without the package index.

    test_plxm_python.py [LIBPLXM PLXM_SIM SOURCE_DIR]   (as CTest runs it)
    pytest tests/python                                (from the source tree)

Without arguments the library is $PLXM_LIBRARY or build/libplxm.so.1 of the
source tree that holds this file, and the simulator $PLXM_SIM or
build/plxm-sim. The module is imported from SOURCE_DIR/python and loads a
private copy of the library (so that no plxm.ini beside the build's library
is read).
"""
import asyncio
import errno
import gc
import inspect
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.environ.get("PLXM_LIBRARY") or os.path.join(SOURCE, "build", "libplxm.so.1")
SIM = os.environ.get("PLXM_SIM") or os.path.join(SOURCE, "build", "plxm-sim")

plxm = None  # imported by setUpModule from SOURCE/python
_work = None
_sims = []
_version_option = "--version"  # of the scanner; newer simulators call it --scanner-version


def start_sim(com, *args, version="PY-SIM 1.0"):
    proc = subprocess.Popen([SIM, "--com-dir", os.environ["PLXM_COM_DIR"], "--com", str(com), _version_option,
                             version, "--quiet", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _sims.append(proc)
    link = os.path.join(os.environ["PLXM_COM_DIR"], "COM%d" % com)
    for _ in range(100):
        if os.path.islink(link):
            return proc
        time.sleep(0.05)
    stop_sim(proc)  # a failed setUp gets no tearDown
    raise RuntimeError("plxm-sim offers no COM%d" % com)


def stop_sim(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGCONT)
        proc.terminate()
    proc.wait(timeout=10)
    _sims.remove(proc)


def setUpModule():
    global _work, plxm, _version_option
    for what, path, how in [("libplxm.so.1", LIB, "PLXM_LIBRARY"), ("plxm-sim", SIM, "PLXM_SIM")]:
        if not os.path.isfile(path):
            raise RuntimeError("no %s at %s: build it (cmake -S . -B build && cmake --build build) or set $%s"
                               % (what, path, how))
    usage = subprocess.run([SIM, "--help"], capture_output=True, timeout=10)
    if b"--scanner-version" in usage.stdout + usage.stderr:
        _version_option = "--scanner-version"
    _work = tempfile.mkdtemp(prefix="plxm-python-")
    libdir = os.path.join(_work, "lib")
    os.mkdir(libdir)
    shutil.copy(LIB, os.path.join(libdir, "libplxm.so.1"))
    os.environ["PLXM_LIBRARY"] = os.path.join(libdir, "libplxm.so.1")
    os.environ["PLXM_COM_DIR"] = os.path.join(_work, "com")
    os.environ.pop("PLXM_INI", None)
    os.environ.pop("PLXM_LOG_LEVEL", None)
    os.mkdir(os.environ["PLXM_COM_DIR"])
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    import plxm as module  # loads the library at its first use
    plxm = module
    start_sim(5)


def tearDownModule():
    for proc in list(_sims):
        stop_sim(proc)
    if _work:
        shutil.rmtree(_work, ignore_errors=True)


def work(name):
    return os.path.join(_work, name)


def numbers(codes, prefix):
    """The running numbers of barcodes b"PREFIX-<n>"; fails on any other."""
    out = []
    for c in codes:
        m = re.fullmatch(re.escape(prefix).encode() + rb"-(\d+)", c)
        if m is None:
            raise AssertionError("%r is no barcode of %s" % (c, prefix))
        out.append(int(m.group(1)))
    return out


def consecutive(values):
    return values == list(range(values[0], values[0] + len(values))) if values else False


class Library(unittest.TestCase):
    def test_versions_agree(self):
        with open(os.path.join(SOURCE, "include", "plxm.h")) as f:
            header = re.search(r'#define PLXM_VERSION_STRING "([^"]+)"', f.read()).group(1)
        self.assertEqual(plxm.version(), header)
        self.assertEqual(plxm.__version__, header)

    def test_result_names(self):
        self.assertEqual([plxm.result_text(c) for c in (1, 0, -4, -7, -30, 2, -16)],
                         ["SUCCESS", "FAIL", "INIT_FAIL", "ILLEGAL_REPLY", "OPEN_PER_DENIED", "UNKNOWN", "UNKNOWN"])

    def test_ports_name_the_simulator(self):
        ports = {p.port: p for p in plxm.list_ports()}
        self.assertIn(5, ports)
        self.assertEqual(ports[5].name, "COM5")
        self.assertEqual(ports[5].path, os.path.join(os.environ["PLXM_COM_DIR"], "COM5"))
        self.assertFalse(ports[5].known)
        self.assertFalse(plxm.device_present())


class PublicNames(unittest.TestCase):
    """Every public name is documented and typed, and the package says so."""

    def public_callables(self):
        for name in plxm.__all__:
            obj = getattr(plxm, name)
            if inspect.isclass(obj):
                yield name, obj
                for attr, member in vars(obj).items():
                    if attr.startswith("_") and attr not in ("__init__",):
                        continue
                    if isinstance(member, property):
                        yield "%s.%s" % (name, attr), member.fget
                    elif inspect.isfunction(member):
                        yield "%s.%s" % (name, attr), member
            elif callable(obj):
                yield name, obj

    def test_docstrings_and_type_hints(self):
        undocumented, untyped = [], []
        for name, obj in self.public_callables():
            if name.endswith(".__init__"):
                pass  # documented by its class
            elif not (obj.__doc__ or "").strip():
                undocumented.append(name)
            if inspect.isclass(obj):
                continue
            sig = inspect.signature(obj)
            params = [p for p in sig.parameters.values() if p.name != "self"]
            if sig.return_annotation is inspect.Signature.empty or any(
                    p.annotation is inspect.Parameter.empty for p in params):
                untyped.append(name)
        self.assertEqual(undocumented, [])
        self.assertEqual(untyped, [])
        self.assertTrue((plxm.__doc__ or "").strip())
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(plxm.__file__), "py.typed")))


class Errors(unittest.TestCase):
    def test_a_failed_open_is_an_oserror_with_the_code_name_and_a_reason(self):
        with self.assertRaises(plxm.PlxmError) as caught:
            plxm.Scanner(port=6)
        e = caught.exception
        self.assertIsInstance(e, OSError)
        self.assertEqual((e.function, e.code, e.name), ("PLXM_ScannerOpen", plxm.INIT_FAIL, "INIT_FAIL"))
        self.assertEqual(e.reason, "no scanner could be connected on COM6")
        self.assertEqual(str(e), "PLXM_ScannerOpen: INIT_FAIL (-4): no scanner could be connected on COM6")
        with plxm.Scanner(port=5):  # a port another Scanner holds
            with self.assertRaises(plxm.PlxmError) as caught:
                plxm.Scanner(port=5)
            self.assertEqual(caught.exception.name, "INIT_FAIL")

    def test_refusals_of_the_library(self):
        with plxm.Scanner(port=5) as s:
            for call, name in [(lambda: s.read_user_store(3), "PARAM_INVALID"),
                               (lambda: s.get_param(0x75C1), "PARAM_INVALID"),
                               (lambda: s.set_param(0x01C5, b"x" * 101), "OUT_OF_SIZE")]:
                with self.assertRaises(plxm.PlxmError) as caught:
                    call()
                self.assertEqual(caught.exception.name, name)
                self.assertEqual(type(caught.exception), plxm.PlxmError)

    def test_files_are_checked_before_the_library_gets_them(self):
        os.makedirs(work("a-dir"), exist_ok=True)
        fifo = work("fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        with plxm.Scanner(port=5) as s:
            cases = [
                (lambda: s.download_image(work("missing.png")), plxm.PlxmFileNotFoundError, errno.ENOENT),
                (lambda: s.update_firmware(work("missing.bin")), plxm.PlxmFileNotFoundError, errno.ENOENT),
                (lambda: s.download_image(work("a-dir")), plxm.PlxmIsADirectoryError, errno.EISDIR),
                (lambda: s.update_firmware(fifo), plxm.PlxmError, errno.EINVAL),  # and no wait for a writer
                (lambda: s.save_last_image(work("no-dir/last.bmp")), plxm.PlxmFileNotFoundError, errno.ENOENT),
                (lambda: s.save_last_image(work("a-dir")), plxm.PlxmIsADirectoryError, errno.EISDIR),
                (lambda: plxm.init_log(work("no-log-dir")), plxm.PlxmFileNotFoundError, None),
            ]
            for call, cls, number in cases:
                with self.assertRaises(cls) as caught:
                    call()
                e = caught.exception
                self.assertEqual((e.code, e.name, e.errno), (plxm.FILE_NOT_FOUND, "FILE_NOT_FOUND", number), str(e))
                self.assertIsNotNone(e.filename)
            self.assertFalse(os.path.exists(work("no-dir")))
            self.assertIsInstance(caught.exception, FileNotFoundError)
            self.assertEqual(s.version_text(), "PY-SIM 1.0")  # nothing reached the scanner

    def test_a_file_that_may_not_be_read_or_written_is_a_permission_error(self):
        place = tempfile.mkdtemp(prefix="plxm-perm-")
        try:
            os.chmod(place, 0o755)
            secret = os.path.join(place, "secret.bin")
            with open(secret, "wb") as f:
                f.write(b"x" * 64)
            os.chmod(secret, 0)
            shut = os.path.join(place, "shut")
            os.mkdir(shut, 0o555)
            with plxm.Scanner(port=5) as s:
                def check():
                    for call in (lambda: s.update_firmware(secret), lambda: s.save_last_image(secret),
                                 lambda: s.save_last_image(os.path.join(shut, "a.bmp"))):
                        try:
                            call()
                        except plxm.PlxmPermissionError as e:
                            assert isinstance(e, PermissionError) and e.errno == errno.EACCES, e
                        else:
                            raise AssertionError("no PermissionError")
                self.as_a_plain_user(check)
        finally:
            shutil.rmtree(place, ignore_errors=True)

    def as_a_plain_user(self, fn):
        """fn() in this process, or, for root (whom no mode stops), in a child
        process that has dropped to the user nobody."""
        if os.geteuid() != 0:
            fn()
            return
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.setgid(65534)
                os.setuid(65534)
                fn()
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_a_read_time_out_is_a_timeout_error(self):
        sim = start_sim(9)
        try:
            with plxm.Scanner(port=9) as s:
                sim.send_signal(signal.SIGSTOP)  # the port stays, nobody answers
                with self.assertRaises(plxm.PlxmTimeoutError) as caught:
                    s.led(1)
            e = caught.exception
            self.assertIsInstance(e, TimeoutError)
            self.assertEqual((e.code, e.name, e.function), (plxm.READ_TIMEOUT, "READ_TIMEOUT", "PLXM_ScannerLed"))
            self.assertEqual(e.reason, "the scanner did not answer in time")
        finally:
            stop_sim(sim)

    def test_calls_after_close_say_the_scanner_is_closed(self):
        s = plxm.Scanner(port=5)
        s.close()
        self.assertFalse(s.is_open)
        calls = [s.version_text, lambda: s.led(1), lambda: s.get_param(0x0241), lambda: s.set_param(0x0242, 3),
                 lambda: s.read_user_store(1), s.last_image, lambda: s.save_last_image(work("x.bmp")),
                 lambda: s.download_image(work("missing.png")), lambda: s.port, lambda: s.online,
                 lambda: s.read_barcode(0), lambda: s.out_data_mode(0)]
        for call in calls:
            with self.assertRaises(plxm.ScannerClosedError) as caught:
                call()
            e = caught.exception
            self.assertIsInstance(e, plxm.PlxmError)
            self.assertIsInstance(e, ValueError)
            self.assertEqual(e.reason, "the scanner is closed")
        self.assertEqual(list(s.barcodes()), [])  # ends at once
        s.close()  # a second close does nothing


class Commands(unittest.TestCase):
    def setUp(self):
        self.s = plxm.Scanner(port=5)

    def tearDown(self):
        self.s.close()

    def test_commands_parameters_and_store(self):
        s = self.s
        self.assertEqual((s.port, s.online), (5, True))
        self.assertEqual(s.version_text(), "PY-SIM 1.0")
        s.led(1)
        s.location_led(0)
        s.scan_mode(2)
        s.start_scan()
        s.stop_scan()
        s.out_data_mode(0)
        self.assertEqual(s.get_param(0x01C5), b"SETUP-TEXT")
        self.assertIsInstance(s.get_param(0x0241), int)
        s.set_param(0x0242, 3)
        s.set_param(0x01C5, "NEW")
        s.write_user_store(1, b"\x00py\xff")
        self.assertEqual(s.read_user_store(1), b"\x00py\xff")
        self.assertEqual(s.status_read(b"\x02\xc2", 2), b"\x02\xc2")

    def test_images_and_downloads_with_progress(self):
        s = self.s
        self.assertEqual(s.last_image_size(), 32)
        w, h, pixels = s.last_image()
        self.assertEqual((w, h, len(pixels)), (8, 4, 32))
        s.save_last_image(work("last.bmp"))
        with open(work("last.bmp"), "rb") as f:
            bmp = f.read()
        self.assertEqual((bmp[:2], len(bmp)), (b"BM", 1078 + 32))

        with open(work("put.pgm"), "wb") as f:
            f.write(b"P5 8 4 255\n" + pixels)
        seen = []
        s.download_image(work("put.pgm"), progress=lambda done, total: seen.append((done, total)))
        self.assertEqual(seen, [(0, 32), (32, 32)])

        with open(work("fw.bin"), "wb") as f:
            f.write(bytes(range(256)) * 20)
        seen = []
        s.update_firmware(work("fw.bin"), progress=lambda done, total: seen.append((done, total)))
        self.assertEqual(seen, [(0, 5120), (2048, 5120), (4096, 5120), (5120, 5120)])
        s.update_firmware(work("fw.bin"))


class Cancel(unittest.TestCase):
    """A progress function that stops a download, each on a simulator of its
    own (the simulated scanner goes on waiting for the rest of the firmware)."""

    def setUp(self):
        with open(work("fw.bin"), "wb") as f:
            f.write(bytes(range(256)) * 20)

    def download(self, progress):
        sim = start_sim(9)
        try:
            with plxm.Scanner(port=9) as s:
                s.update_firmware(work("fw.bin"), progress=progress)
        finally:
            stop_sim(sim)

    def test_returning_true_cancels(self):
        seen = []

        def cancel_at_2048(done, total):
            seen.append(done)
            return done == 2048

        with self.assertRaises(plxm.DownloadCancelled) as caught:
            self.download(cancel_at_2048)
        self.assertEqual(seen, [0, 2048])
        e = caught.exception
        self.assertEqual((e.code, e.function, e.filename), (plxm.FAIL, "PLXM_ScannerUpdateBarcode", work("fw.bin")))

    def test_raising_cancels_and_the_exception_comes_out(self):
        seen = []

        def interrupted(done, total):
            seen.append(done)
            raise KeyboardInterrupt()  # as a Ctrl-C during the download arrives

        with self.assertRaises(KeyboardInterrupt):
            self.download(interrupted)
        self.assertEqual(seen, [0])

    def test_ctrl_c_cancels_and_raises_keyboard_interrupt(self):
        with open(work("big.bin"), "wb") as f:
            f.write(bytes(range(256)) * 8192)  # 2 MiB: about ten seconds
        program = ("import signal, sys, plxm\n"
                   "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                   "reports = []\n"
                   "def progress(done, total):\n"
                   "    reports.append(done)\n"
                   "    if len(reports) == 3:\n"
                   "        print('downloading', flush=True)\n"
                   "with plxm.Scanner(port=9) as s:\n"
                   "    try:\n"
                   "        s.update_firmware(sys.argv[1], progress=progress)\n"
                   "        print('finished')\n"
                   "    except KeyboardInterrupt:\n"
                   "        print('interrupted', len(reports))\n")
        sim = start_sim(9)
        try:
            env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"))
            child = subprocess.Popen([sys.executable, "-c", program, work("big.bin")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(child.stdout.readline(), b"downloading\n")
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=30)
        finally:
            stop_sim(sim)
        self.assertEqual(child.returncode, 0, err.decode(errors="replace"))
        words = out.split()
        self.assertEqual(words[0], b"interrupted", out)
        self.assertLess(int(words[1]), 100)  # of 1025
        self.assertNotIn(b"Exception ignored", err)

    def test_other_results_go_on(self):
        seen = []
        self.download(lambda done, total: seen.append(done) or 1)
        self.assertEqual(seen, [0, 2048, 4096, 5120])


class Scanners(unittest.TestCase):
    """Two scanners of one process, each on a simulator of its own."""

    def setUp(self):
        self.sims = [start_sim(7, "--barcode", "SEVEN-%d", "--every", "40", version="SEVEN 2.0"),
                     start_sim(8, "--barcode", "EIGHT-%d", "--every", "40", version="EIGHT 3.0")]

    def tearDown(self):
        for sim in self.sims:
            stop_sim(sim)

    def test_two_scanners_work_independently(self):
        seven = plxm.Scanner(port=7)
        eight = plxm.Scanner(port=8)
        try:
            self.assertEqual((seven.port, eight.port), (7, 8))
            self.assertEqual(seven.version_text(), "SEVEN 2.0")  # after the second open
            self.assertEqual(eight.version_text(), "EIGHT 3.0")
            got7 = numbers(seven.barcodes(timeout=5, count=5), "SEVEN")
            got8 = numbers(eight.barcodes(timeout=5, count=5), "EIGHT")
            self.assertTrue(consecutive(got7), got7)
            self.assertTrue(consecutive(got8), got8)

            seven.close()
            more8 = numbers(eight.barcodes(timeout=5, count=3), "EIGHT")
            self.assertTrue(consecutive(got8 + more8), got8 + more8)
            self.assertEqual(eight.version_text(), "EIGHT 3.0")
        finally:
            seven.close()
            eight.close()

    def test_a_dropped_scanner_closes_and_frees_its_port(self):
        seen = []
        s = plxm.Scanner(port=7, on_barcode=seen.append)
        del s  # its callbacks refer to no Scanner: no collector is needed
        again = plxm.Scanner(port=7)
        again.close()
        gc.collect()

    def test_each_callback_gets_its_own_scanners_barcodes_on_a_thread_of_the_library(self):
        got = {"SEVEN": [], "EIGHT": []}
        threads, enough = set(), threading.Event()

        def on(prefix):
            def on_barcode(data):
                got[prefix].append(data)
                threads.add(threading.get_ident())
                if min(len(v) for v in got.values()) >= 3:
                    enough.set()
            return on_barcode

        with plxm.Scanner(port=7, on_barcode=on("SEVEN")) as seven, plxm.Scanner(port=8, on_barcode=on("EIGHT")):
            self.assertTrue(enough.wait(5))
            self.assertIsNone(seven.read_barcode(timeout=0.1))  # all went to the callback
        for prefix, codes in got.items():
            self.assertTrue(consecutive(numbers(codes, prefix)), codes)
        self.assertNotIn(threading.get_ident(), threads)

    def test_a_close_ends_barcodes_on_another_thread(self):
        s = plxm.Scanner(port=7)
        got, ended = [], threading.Event()

        def read():
            for code in s.barcodes():  # no time-out: only the close ends it
                got.append(code)
            ended.set()

        reader = threading.Thread(target=read)
        reader.start()
        deadline = time.monotonic() + 5
        while len(got) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        s.close()
        self.assertTrue(ended.wait(5))
        reader.join()
        self.assertGreaterEqual(len(got), 2)
        self.assertTrue(consecutive(numbers(got, "SEVEN")), got)
        with self.assertRaises(plxm.ScannerClosedError):
            s.read_barcode(timeout=0)

    def test_unread_barcodes_wait_up_to_a_bound(self):
        room = plxm._Inbox.MAX_ITEMS
        plxm._Inbox.MAX_ITEMS = 4  # as 1024 would be, without the wait for them
        try:
            with self.assertLogs("plxm", level="WARNING") as logs, plxm.Scanner(port=7) as s:
                deadline = time.monotonic() + 5
                while len(logs.records) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                s.close()
                got = list(s.barcodes())  # what waited, then the end
        finally:
            plxm._Inbox.MAX_ITEMS = room
        self.assertEqual(len(got), 4)
        self.assertTrue(consecutive(numbers(got, "SEVEN")), got)  # the oldest are kept
        self.assertIn("was dropped: 4 barcodes wait unread", logs.records[0].getMessage())

    def test_a_close_from_inside_on_barcode(self):
        holder, got, closed = [], [], threading.Event()

        def on_barcode(data):
            got.append(data)
            if holder and len(got) >= 2:
                holder[0].close()  # returns at once; no barcode comes after this one
                closed.set()

        holder.append(plxm.Scanner(port=7, on_barcode=on_barcode))
        self.assertTrue(closed.wait(5))
        n = len(got)
        time.sleep(0.3)
        self.assertEqual(len(got), n)
        self.assertFalse(holder[0].is_open)
        with plxm.Scanner(port=7) as again:  # the close was done
            self.assertEqual(again.version_text(), "SEVEN 2.0")

    def test_async_barcodes(self):
        async def scenario():
            s = plxm.Scanner(port=7)
            try:
                first = [code async for code in s.abarcodes(timeout=5, count=3)]

                # A cancelled wait takes no barcode with it.
                waiting = asyncio.ensure_future(s.abarcodes(timeout=5).__anext__())
                await asyncio.sleep(0)
                waiting.cancel()
                try:
                    first.append(await waiting)  # it had its barcode before the cancel
                except asyncio.CancelledError:
                    pass
                first += [code async for code in s.abarcodes(timeout=5, count=2)]

                # A close ends an iteration that waits without a time-out.
                async def rest():
                    return [code async for code in s.abarcodes()]
                task = asyncio.ensure_future(rest())
                await asyncio.sleep(0.2)
                s.close()
                tail = await asyncio.wait_for(task, 5)
                return first, tail
            finally:
                s.close()

        first, tail = asyncio.run(scenario())
        self.assertTrue(consecutive(numbers(first, "SEVEN")), first)
        self.assertTrue(consecutive(numbers(first + tail, "SEVEN")), first + tail)

    def test_open_scanners_and_the_log_callback_are_let_go_at_exit(self):
        program = ("import logging, threading, plxm\n"
                   "logging.basicConfig(level=logging.DEBUG)\n"
                   "plxm.log_to_logging(only=True)\n"
                   "came = threading.Event()\n"
                   "def got(data):\n"
                   "    print(data.decode(), flush=True)\n"
                   "    came.set()\n"
                   "s = plxm.Scanner(port=7, on_barcode=got)\n"
                   "t = plxm.Scanner(port=8)\n"
                   "came.wait(10)\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"), PLXM_LOG_LEVEL="7")
        r = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-2000:])
        self.assertIn(b"SEVEN-1", r.stdout)


class Logging(unittest.TestCase):
    def setUp(self):
        # Calls and main events, into a file beside the settings, from the
        # next open on.
        with open(work("log.ini"), "w") as f:
            f.write("[LOG]\nlevel=3\nout=2\n")
        os.environ["PLXM_INI"] = work("log.ini")

    def tearDown(self):
        plxm.log_to_logging(False)
        os.environ.pop("PLXM_INI", None)

    def test_the_library_log_goes_to_logging_with_levels_mapped(self):
        plxm.log_to_logging(only=True)
        if os.path.exists(work("plxmlib.log")):
            os.remove(work("plxmlib.log"))
        with self.assertLogs("plxm", level="DEBUG") as logs:
            with plxm.Scanner(port=5) as s:
                s.led(1)
            with self.assertRaises(plxm.PlxmError):
                plxm.Scanner(port=6)
        records = logs.records
        self.assertTrue(all(r.name == "plxm" for r in records))
        by_text = {r.getMessage(): r for r in records}
        self.assertEqual(by_text["[com5] PLXM_ScannerLed {{{"].levelno, logging.DEBUG)  # level 3
        self.assertEqual(by_text["[com5] OpenDev 5 115200"].levelno, logging.INFO)  # level 2
        error = [r for r in records if r.levelno == logging.ERROR and "[com6]" in r.getMessage()]
        self.assertTrue(error, [r.getMessage() for r in records])  # level 1, without its "[ERR] "
        self.assertNotIn("[ERR]", error[0].getMessage())
        self.assertIn("[ERR]", error[0].plxm_line)
        self.assertEqual(error[0].plxm_level, 1)
        with open(work("plxmlib.log"), errors="replace") as f:
            self.assertNotIn("PLXM_ScannerLed", f.read())  # the lines went to logging only

        plxm.log_to_logging(False)
        with self.assertRaises(AssertionError):  # no line any more
            with self.assertLogs("plxm", level="DEBUG"):
                plxm.Scanner(port=5).close()

    def test_a_scanner_logger_gets_that_scanners_lines(self):
        sim = start_sim(7, version="SEVEN 2.0")
        try:
            with self.assertLogs("plxm-test.five", level="DEBUG") as logs:
                with plxm.Scanner(port=5, logger="plxm-test.five") as five, plxm.Scanner(port=7) as seven:
                    five.led(1)
                    seven.led(1)
            texts = [r.getMessage() for r in logs.records]
            self.assertIn("[com5] PLXM_ScannerLed {{{", texts)
            self.assertTrue(all(t.startswith("[com5] ") for t in texts), texts)
            with open(work("plxmlib.log"), errors="replace") as f:
                self.assertIn("[com7] PLXM_ScannerLed", f.read())  # the others' lines go on as before
        finally:
            stop_sim(sim)


class PipInstall(unittest.TestCase):
    def test_pip_installs_the_module_without_the_package_index(self):
        env_dir = work("venv")
        src = work("src")
        # A copy: pip builds in the tree it is given.
        shutil.copytree(os.path.join(SOURCE, "python"), src, ignore=shutil.ignore_patterns("__pycache__"))
        subprocess.run([sys.executable, "-m", "venv", env_dir], check=True, timeout=120)
        py = os.path.join(env_dir, "bin", "python")
        r = subprocess.run([py, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet", src],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        r = subprocess.run([py, "-c", "import os, plxm; print(plxm.__file__); print(plxm.version()); "
                            "print(os.path.isfile(os.path.join(os.path.dirname(plxm.__file__), 'py.typed')))"],
                           env=env, cwd=_work, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        where, version, typed = r.stdout.decode().split()
        self.assertTrue(where.startswith(env_dir), where)
        self.assertEqual((version, typed), (plxm.__version__, "True"))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and not sys.argv[1].startswith("-"):
        LIB, SIM, SOURCE = sys.argv[1:4]
        del sys.argv[1:4]
    unittest.main(verbosity=2)
