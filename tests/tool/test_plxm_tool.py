#!/usr/bin/python3
"""The plxm command-line tool against the scanner simulator (plxm-sim) on a
COM port of a private port directory, as a user or a script runs it.

    test_plxm_tool.py PLXM PLXM_SIM
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PLXM = PLXM_SIM = None


class Sim:
    """plxm-sim offering COM<com> in its own port directory."""

    def __init__(self, com, *args):
        self.dir = tempfile.mkdtemp(prefix="plxm-tool-")
        self.com = com
        self.proc = subprocess.Popen(
            [PLXM_SIM, "--com-dir", self.dir, "--com", str(com), "--scanner-version", "TOOL-SIM 3.1", "--quiet", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        link = os.path.join(self.dir, "COM%d" % com)
        for _ in range(100):
            if os.path.islink(link):
                break
            time.sleep(0.05)
        else:
            self.stop()  # a failed setUp gets no tearDown
            raise AssertionError("plxm-sim offers no COM%d" % com)
        self.env = dict(os.environ, PLXM_COM_DIR=self.dir)
        self.env.pop("PLXM_INI", None)
        self.env.pop("PLXM_LOG_LEVEL", None)

    def file(self, name):
        return os.path.join(self.dir, name)

    def run(self, *args, stdin=None, timeout=30):
        return subprocess.run([PLXM, *args], env=self.env, input=stdin, capture_output=True, timeout=timeout)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Commands(unittest.TestCase):
    """One quiet simulator for the commands that exchange requests."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(5)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def plxm(self, *args, **kw):
        return self.sim.run("--port", "5", *args, **kw)

    def ok(self, *args, **kw):
        r = self.plxm(*args, **kw)
        self.assertEqual(r.returncode, 0, (args, r.stdout, r.stderr))
        return r

    def test_list_names_the_port_its_device_and_what_is_behind_it(self):
        r = self.sim.run("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        target = os.path.realpath(self.sim.file("COM5"))
        line = [l for l in r.stdout.decode().splitlines() if l.startswith("COM5 ")]
        self.assertEqual(len(line), 1, r.stdout)
        self.assertRegex(line[0], r"^COM5\s+%s -> %s\s+-\s+-$" % (re.escape(self.sim.file("COM5")), re.escape(target)))

        r = self.sim.run("list", "--json")
        ports = [json.loads(l) for l in r.stdout.decode().splitlines()]
        com5 = [p for p in ports if p["port"] == 5]
        self.assertEqual(com5, [{"port": 5, "name": "COM5", "path": self.sim.file("COM5"), "device": target,
                                 "vendor_id": 0, "product_id": 0, "known": False, "serial": "", "product": ""}])

    def test_info(self):
        out = self.ok("info").stdout.decode()
        self.assertIn("scanner      TOOL-SIM 3.1\n", out)
        self.assertRegex(out, r"library      \d+\.\d+\.\d+\.\d+\n")
        self.assertIn("image limit  640 x 480", out)
        self.assertIn("last image   8 x 4\n", out)

    def test_firmware_progress_on_a_non_terminal_is_plain_lines(self):
        fw = self.sim.file("fw.bin")
        with open(fw, "wb") as f:
            f.write(bytes(i * 7 & 255 for i in range(5000)))
        r = self.ok("firmware", fw)
        self.assertRegex(r.stdout.decode(), r"^firmware .*fw\.bin: done in \d+\.\d s\n$")
        lines = r.stderr.decode().splitlines()
        # Blocks of 2048, 2048 and 904 bytes: the start, 40 %, 81 % and the end.
        self.assertEqual([l.split()[1] for l in lines], ["0%", "40%", "81%", "100%"], lines)
        self.assertEqual(lines[0], "firmware 0% 0/5000 bytes 0.0 KB/s -:-- left")
        for line in lines[1:]:
            self.assertRegex(line, r"^firmware \d+% \d+/5000 bytes \d+\.\d KB/s \d+:\d\d left$")
        self.assertNotIn("\r", r.stderr.decode())

    def test_image_get_as_bmp_and_raw_and_put_back(self):
        bmp, raw = self.sim.file("last.bmp"), self.sim.file("last.raw")
        self.ok("image", "get", bmp)
        with open(bmp, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"BM")
        self.assertEqual(len(data), 1078 + 8 * 4)
        r = self.ok("image", "get", "--raw", raw)
        self.assertIn(b"8 x 4, 32 bytes", r.stdout)
        with open(raw, "rb") as f:
            pixels = f.read()
        self.assertEqual(len(pixels), 32)
        # The BMP holds the same pixels, bottom row first.
        rows = [data[1078 + 8 * y:1078 + 8 * (y + 1)] for y in range(4)]
        self.assertEqual(b"".join(reversed(rows)), pixels)

        pgm = self.sim.file("put.pgm")
        with open(pgm, "wb") as f:
            f.write(b"P5 8 4 255\n" + pixels)
        r = self.ok("image", "put", pgm)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "image 0% 0/32 bytes 0.0 KB/s -:-- left")
        self.assertTrue(lines[-1].startswith("image 100% 32/32 bytes"), lines)

    def test_parameters_store_and_led(self):
        self.assertEqual(self.ok("get", "0x01C5").stdout, b"SETUP-TEXT\n")
        self.assertRegex(self.ok("get", "0x0241").stdout.decode(), r"^\d+\n$")
        self.ok("set", "0x0242", "3")
        self.ok("led", "1")
        self.ok("led", "--location", "0")
        self.ok("store", "write", "2", "-", stdin=b"\x00\x01user data\xff")
        self.assertEqual(self.ok("store", "read", "2").stdout, b"\x00\x01user data\xff")
        out = self.sim.file("area2.bin")
        self.ok("store", "read", "2", out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"\x00\x01user data\xff")

    def test_failures_name_the_result_and_set_the_exit_status(self):
        junk = self.sim.file("junk.png")
        with open(junk, "wb") as f:
            f.write(b"not an image at all")
        cases = [
            # arguments, exit status, the line on standard error
            (["--port", "6", "info"], 14, "plxm: info: open COM6: INIT_FAIL (-4): "),
            (["image", "put", junk], 10, "plxm: image: FAIL (0): the file cannot be read as an image"),
            (["firmware", self.sim.file("missing.bin")], 1, "plxm: firmware: cannot open "),
            (["store", "read", "3"], 2, "plxm: store: needs read or write and an area 0, 1 or 2"),
            (["get", "zero"], 2, "plxm: get: needs one parameter code"),
            (["set", "0x0242", "many"], 2, "plxm: set: 0x0242 takes a number"),
            (["frobnicate"], 2, "plxm: frobnicate: no such command"),
            (["--bogus", "info"], 2, "plxm: plxm: unknown option --bogus"),
            ([], 2, None),
        ]
        for args, status, line in cases:
            r = self.plxm(*args)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            if line:
                self.assertTrue(r.stderr.decode().startswith(line), (args, r.stderr))

    def test_log_level_shows_why_an_open_failed(self):
        entry = self.sim.file("COM8")
        if not os.path.islink(entry):
            os.symlink("/nonexistent/ttyACM9", entry)
        line = "[ERR] Serial port \\\\.\\COM8 is %s: No such file or directory\n" % entry
        r = self.sim.run("--port", "8", "--log-level", "1", "info")
        self.assertEqual(r.returncode, 14)
        self.assertIn(line, r.stdout.decode())
        r = self.sim.run("--port", "8", "info")
        self.assertEqual(r.stdout, b"")
        self.assertTrue(r.stderr.decode().endswith("(--log-level 1 shows why)\n"), r.stderr)
        logs = tempfile.mkdtemp(prefix="plxm-tool-log-")
        try:
            r = self.sim.run("--port", "8", "--log-level", "1", "--log-dir", logs, "info")
            self.assertEqual(r.returncode, 14)
            self.assertEqual(r.stdout, b"")
            with open(os.path.join(logs, "plxmlib.log")) as f:
                self.assertIn(line, f.read())
        finally:
            shutil.rmtree(logs)

    def test_help_for_every_command(self):
        r = self.sim.run("--help")
        self.assertEqual(r.returncode, 0)
        commands = re.findall(r"^  (\w+)", r.stdout.decode().split("Commands:")[1].split("Options")[0], re.M)
        self.assertEqual(commands, ["list", "info", "listen", "get", "set", "store", "led", "image", "firmware"])
        for c in commands:
            r = self.sim.run(c, "--help")
            self.assertEqual(r.returncode, 0, c)
            self.assertTrue(r.stdout.decode().startswith("usage: plxm [OPTIONS] " + c), (c, r.stdout))
        self.assertRegex(self.sim.run("--version").stdout.decode(), r"^plxm \d+\.\d+\.\d+\.\d+\n$")


class Listen(unittest.TestCase):
    """A simulator that sends a barcode every 100 ms once it has been opened."""

    def setUp(self):
        self.sim = Sim(7, "--barcode", "CODE-%d", "--every", "100")

    def tearDown(self):
        self.sim.stop()

    def test_json_lines_with_time_and_bytes(self):
        r = self.sim.run("--port", "7", "listen", "--json", "--count", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3, lines)
        seen = []
        for line in lines:
            event = json.loads(line)
            self.assertEqual(sorted(event), ["bytes", "length", "text", "time"])
            self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
            self.assertEqual(bytes(event["bytes"]).decode(), event["text"])
            self.assertEqual(event["length"], len(event["bytes"]))
            seen.append(event["text"])
        numbers = [int(t.split("-")[1]) for t in seen]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 3)), seen)

    def test_plain_lines_until_interrupted(self):
        p = subprocess.Popen([PLXM, "--port", "7", "listen"], env=self.sim.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            first = p.stdout.readline()
            second = p.stdout.readline()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
        finally:
            if p.poll() is None:  # listen runs until it is stopped: never leave it behind
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err)
        self.assertRegex(first.decode(), r"^CODE-\d+\n$")
        self.assertRegex(second.decode(), r"^CODE-\d+\n$")
        self.assertEqual(err, b"")


@unittest.skipUnless(shutil.which("umockdev-run"), "umockdev-run is not installed")
class KnownDevices(unittest.TestCase):
    """plxm list on made-up hardware (scanners.umockdev): the known scanners
    are marked, USB ids and texts come through, unknown HID devices stay out."""

    def test_list_marks_the_known_scanners(self):
        env = dict(os.environ, ASAN_OPTIONS="verify_asan_link_order=0")
        env.pop("PLXM_COM_DIR", None)
        devices = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scanners.umockdev")
        r = subprocess.run(["umockdev-run", "-d", devices, "--", PLXM, "list"], env=env, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [l.split() for l in r.stdout.decode().splitlines()]
        self.assertEqual([(row[0], row[1]) for row in rows],
                         [("COM1", "/dev/ttyS0"), ("COM33", "/dev/ttyUSB0"), ("COM65", "/dev/ttyACM0"),
                          ("HID", "/dev/hidraw0")], r.stdout)
        text = r.stdout.decode()
        self.assertRegex(text, r"COM33 .* 1a86:7523  -        USB Serial \(serial 1-2\)\n")
        self.assertRegex(text, r"COM65 .* 0525:a4a7  scanner  Gadget Serial \(serial SCAN-0001\)\n")
        self.assertRegex(text, r"HID +/dev/hidraw0 +0525:a4ac  scanner\n")

        r = subprocess.run(["umockdev-run", "-d", devices, "--", PLXM, "list", "--json"], env=env,
                           capture_output=True, timeout=60)
        ports = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual([(p["port"], p["known"], p["vendor_id"], p["product_id"]) for p in ports],
                         [(1, False, 0, 0), (33, False, 0x1A86, 0x7523), (65, True, 0x0525, 0xA4A7),
                          (1100, True, 0x0525, 0xA4AC)])


if __name__ == "__main__":
    PLXM, PLXM_SIM = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
