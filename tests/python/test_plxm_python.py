#!/usr/bin/python3
"""The Python module plxm (python/plxm) against the scanner simulator: errors
that carry the result code's name, barcodes as bytes by iterator and by
callback, the context manager, commands, parameters, store, images, downloads
with progress, and an install with pip from the source tree.

    test_plxm_python.py LIBPLXM PLXM_SIM SOURCE_DIR

The module is imported from SOURCE_DIR/python and loads a private copy of
LIBPLXM (so that no plxm.ini beside the build's library is read).
"""
import gc
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LIB, SIM, SOURCE = sys.argv[1:4]
del sys.argv[1:4]

_work = tempfile.mkdtemp(prefix="plxm-python-")
_libdir = os.path.join(_work, "lib")
os.mkdir(_libdir)
shutil.copy(LIB, os.path.join(_libdir, "libplxm.so.1"))
os.environ["PLXM_LIBRARY"] = os.path.join(_libdir, "libplxm.so.1")
os.environ["PLXM_COM_DIR"] = os.path.join(_work, "com")
os.environ.pop("PLXM_INI", None)
os.environ.pop("PLXM_LOG_LEVEL", None)
os.mkdir(os.environ["PLXM_COM_DIR"])
sys.path.insert(0, os.path.join(SOURCE, "python"))

import plxm  # noqa: E402

_sims = []


def start_sim(com, *args):
    proc = subprocess.Popen([SIM, "--com-dir", os.environ["PLXM_COM_DIR"], "--com", str(com), "--scanner-version",
                             "PY-SIM 1.0", "--quiet", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _sims.append(proc)
    link = os.path.join(os.environ["PLXM_COM_DIR"], "COM%d" % com)
    for _ in range(100):
        if os.path.islink(link):
            return proc
        time.sleep(0.05)
    stop_sim(proc)  # a failed setUpModule gets no tearDownModule
    raise RuntimeError("plxm-sim offers no COM%d" % com)


def stop_sim(proc):
    proc.terminate()
    proc.wait(timeout=10)
    _sims.remove(proc)


def setUpModule():
    start_sim(5)


def tearDownModule():
    for proc in list(_sims):
        stop_sim(proc)
    shutil.rmtree(_work, ignore_errors=True)


def work(name):
    return os.path.join(_work, name)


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


class Errors(unittest.TestCase):
    def test_a_failed_open_raises_with_the_code_name(self):
        with self.assertRaises(plxm.PlxmError) as caught:
            plxm.Scanner(port=6)
        e = caught.exception
        self.assertEqual((e.function, e.code, e.name), ("PLXM_Open2", plxm.INIT_FAIL, "INIT_FAIL"))
        self.assertEqual(str(e), "PLXM_Open2: INIT_FAIL (-4)")

    def test_refusals_and_calls_after_close(self):
        with plxm.Scanner(port=5) as s:
            for call, name in [(lambda: s.read_user_store(3), "PARAM_INVALID"),
                               (lambda: s.get_param(0x75C1), "PARAM_INVALID"),
                               (lambda: s.set_param(0x01C5, b"x" * 101), "OUT_OF_SIZE"),
                               (lambda: s.download_image(work("missing.png")), "FAIL"),
                               (lambda: s.update_firmware(work("missing.bin")), "FILE_NOT_FOUND")]:
                with self.assertRaises(plxm.PlxmError) as caught:
                    call()
                self.assertEqual(caught.exception.name, name)
        self.assertFalse(s.is_open)
        with self.assertRaises(plxm.PlxmError) as caught:
            s.led(1)
        self.assertEqual(caught.exception.name, "WRITE_ERROR")
        s.close()  # a second close does nothing


class OneLink(unittest.TestCase):
    def test_an_older_scanner_leaves_the_newer_link_alone(self):
        first = plxm.Scanner(port=5)
        second = plxm.Scanner(port=5)
        try:
            self.assertFalse(first.is_open)
            self.assertTrue(second.is_open)
            first.close()
            del first
            gc.collect()  # a Scanner's callback refers back to it: the collector finalises it
            second.led(1)
            self.assertTrue(second.is_open)
        finally:
            second.close()
        self.assertFalse(second.is_open)


class Commands(unittest.TestCase):
    def setUp(self):
        self.s = plxm.Scanner(port=5)

    def tearDown(self):
        self.s.close()

    def test_commands_parameters_and_store(self):
        s = self.s
        self.assertEqual(s.version_text(), "PY-SIM 1.0")
        s.led(1)
        s.location_led(0)
        s.scan_mode(2)
        s.start_scan()
        s.stop_scan()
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

        def stop(done, total):
            raise KeyboardInterrupt()

        # An exception of the progress function comes back once the call has.
        with self.assertRaises(KeyboardInterrupt):
            s.update_firmware(work("fw.bin"), progress=stop)
        s.update_firmware(work("fw.bin"))


class Barcodes(unittest.TestCase):
    def setUp(self):
        self.sim = start_sim(7, "--barcode", "PY-%d", "--every", "50")

    def tearDown(self):
        stop_sim(self.sim)

    def test_iterator_yields_bytes_in_order(self):
        with plxm.Scanner(port=7) as s:
            codes = list(s.barcodes(timeout=5, count=3))
        self.assertEqual(len(codes), 3, codes)
        self.assertTrue(all(isinstance(c, bytes) for c in codes))
        numbers = [int(c.split(b"-")[1]) for c in codes]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 3)))

    def test_callback_on_a_thread_of_the_library(self):
        got, threads, two = [], set(), threading.Event()

        def on_barcode(data):
            got.append(data)
            threads.add(threading.get_ident())
            if len(got) >= 2:
                two.set()

        with plxm.Scanner(port=7, on_barcode=on_barcode) as s:
            self.assertTrue(two.wait(5))
            self.assertIsNone(s.read_barcode(timeout=0.1))  # all went to the callback
        self.assertTrue(got[0].startswith(b"PY-"))
        self.assertNotIn(threading.get_ident(), threads)


class PipInstall(unittest.TestCase):
    def test_pip_installs_the_module_from_the_source_tree(self):
        env_dir = work("venv")
        src = work("src")
        # A copy: pip builds in the tree it is given.
        shutil.copytree(os.path.join(SOURCE, "python"), src)
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir], check=True, timeout=120)
        py = os.path.join(env_dir, "bin", "python")
        r = subprocess.run([py, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                            "--no-cache-dir", "--quiet", src], capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        r = subprocess.run([py, "-c", "import plxm, sys; print(plxm.__file__); print(plxm.version())"], env=env,
                           cwd=_work, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        where, version = r.stdout.decode().split()
        self.assertTrue(where.startswith(env_dir), where)
        self.assertEqual(version, plxm.__version__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
