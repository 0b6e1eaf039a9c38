#!/usr/bin/python3
"""The plxm command-line tool against the scanner simulator (plxm-sim) on a
COM port of a private port directory, as a user or a script runs it.

    test_plxm_tool.py PLXM PLXM_SIM
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

PLXM = PLXM_SIM = None
HERE = os.path.dirname(os.path.abspath(__file__))
COMPLETION = os.path.join(HERE, "..", "..", "tools", "plxm", "plxm.bash-completion")


class Sim:
    """plxm-sim offering COM<com> in its own port directory."""

    def __init__(self, com, *args):
        self.dir = tempfile.mkdtemp(prefix="plxm-tool-")
        self.com = com
        self.proc = subprocess.Popen(
            [PLXM_SIM, "--com-dir", self.dir, "--com", str(com), "--scanner-version", "TOOL-SIM 3.1", "--quiet",
             *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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

    def popen(self, *args, **kw):
        return subprocess.Popen([PLXM, *args], env=self.env, **kw)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def kill(p):
    """A tool process that a test leaves running (a failed check) must not stay."""
    if p.poll() is None:
        p.kill()
        p.wait()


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

        # One JSON document: an array of every port, which json.tool takes.
        r = self.sim.run("list", "--json")
        ports = json.loads(r.stdout)
        self.assertIsInstance(ports, list)
        com5 = [p for p in ports if p["port"] == 5]
        self.assertEqual(com5, [{"port": 5, "name": "COM5", "path": self.sim.file("COM5"), "device": target,
                                 "vendor_id": 0, "product_id": 0, "known": False, "serial": "", "product": ""}])
        tool = subprocess.run([sys.executable, "-m", "json.tool"], input=r.stdout, capture_output=True)
        self.assertEqual(tool.returncode, 0, tool.stderr)

    def test_info_as_text_and_json(self):
        out = self.ok("info").stdout.decode()
        self.assertIn("port         COM5\n", out)
        self.assertIn("scanner      TOOL-SIM 3.1\n", out)
        self.assertRegex(out, r"library      \d+\.\d+\.\d+\.\d+\n")
        self.assertIn("image limit  640 x 480", out)
        self.assertIn("last image   8 x 4\n", out)
        info = json.loads(self.ok("info", "--json").stdout)
        self.assertEqual(info["port"], 5)
        self.assertEqual(info["scanner"], "TOOL-SIM 3.1")
        self.assertEqual(info["image_limit"], {"width": 640, "height": 480})
        self.assertEqual(info["last_image"], {"width": 8, "height": 4})
        self.assertRegex(info["library"], r"^\d+\.\d+\.\d+\.\d+$")

    def test_without_a_port_the_search_goes_on_to_the_listed_ports(self):
        # Port -1 finds no simulator (it is no known USB scanner); the tool
        # then tries the serial ports that plxm list shows.
        r = self.sim.run("info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"port         COM5 (found by trying the listed ports)\n", r.stdout)
        self.assertIn(b"scanner      TOOL-SIM 3.1\n", r.stdout)
        empty = tempfile.mkdtemp(prefix="plxm-tool-none-")
        try:
            r = subprocess.run([PLXM, "info"], env=dict(self.sim.env, PLXM_COM_DIR=empty), capture_output=True,
                               timeout=60)
        finally:
            os.rmdir(empty)
        self.assertEqual(r.returncode, 14)
        self.assertRegex(r.stderr.decode(), r"^plxm: info: INIT_FAIL \(-4\): no scanner found: searched for a HID "
                         r"scanner and the known USB serial scanners, (then tried COM\d+(, COM\d+)*|and no other "
                         r"serial port is listed) \(plxm list shows the ports; --log-level 1 shows why\)\n$")

    def test_firmware_progress_on_a_non_terminal_is_plain_lines(self):
        fw = self.sim.file("fw.bin")
        write(fw, bytes(i * 7 & 255 for i in range(5000)))
        r = self.ok("firmware", fw)
        self.assertRegex(r.stdout.decode(), r"^firmware .*fw\.bin: done in \d+\.\d s\n$")
        lines = r.stderr.decode().splitlines()
        # Blocks of 2048, 2048 and 904 bytes: the start, 40 %, 81 % and the end.
        self.assertEqual([l.split()[1] for l in lines], ["0%", "40%", "81%", "100%"], lines)
        self.assertEqual(lines[0], "firmware 0% 0/5000 bytes 0.0 KB/s -:-- left")
        for line in lines[1:]:
            self.assertRegex(line, r"^firmware \d+% \d+/5000 bytes \d+\.\d KB/s \d+:\d\d left$")
        self.assertNotIn("\r", r.stderr.decode())
        done = json.loads(self.ok("firmware", "--json", fw).stdout)
        self.assertEqual(done["file"], fw)
        self.assertEqual(done["bytes"], 5000)
        self.assertGreater(done["seconds"], 0)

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
        self.assertEqual(json.loads(self.ok("image", "get", "--raw", "--json", raw).stdout),
                         {"file": raw, "format": "raw", "width": 8, "height": 4, "bytes": 32})
        self.assertEqual(json.loads(self.ok("image", "get", "--json", bmp).stdout), {"file": bmp, "format": "bmp"})

        pgm = self.sim.file("put.pgm")
        write(pgm, b"P5 8 4 255\n" + pixels)
        r = self.ok("image", "put", pgm)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "image 0% 0/32 bytes 0.0 KB/s -:-- left")
        self.assertTrue(lines[-1].startswith("image 100% 32/32 bytes"), lines)

    def test_parameters_round_trip_in_the_setup_table(self):
        # set writes the setup table; get reads it back for every group but
        # 2 to 5 (numbers) and 2 and 4 (texts), which it reads from the
        # status table.
        cases = [("0x0145", "100", 1), ("0x0145", "255", 1), ("0x0185", "65535", 2), ("0x0185", "0", 2)]
        for code, value, width in cases:
            self.ok("set", code, value)
            self.assertEqual(self.ok("get", code).stdout, value.encode() + b"\n")
            self.assertEqual(json.loads(self.ok("get", "--json", code).stdout),
                             {"code": code.upper().replace("0X", "0x"), "table": "setup", "width": width,
                              "value": int(value)})
        text = "Grüße €"
        self.ok("set", "0x01C5", text)
        self.assertEqual(self.ok("get", "0x01C5").stdout, text.encode() + b"\n")
        got = json.loads(self.ok("get", "-j", "0x01C5").stdout)
        self.assertEqual(got, {"code": "0x01C5", "table": "setup", "width": 3, "length": len(text.encode()),
                               "text": text, "hex": text.encode().hex()})
        # No round trip through the status table: the write lands in the
        # setup table, the read comes from the status table.
        self.ok("set", "0x0241", "9")
        status = json.loads(self.ok("get", "--json", "0x0241").stdout)
        self.assertEqual((status["table"], status["value"]), ("status", 1))

    def test_store_and_led(self):
        self.ok("led", "1")
        self.ok("led", "255")
        self.ok("led", "--location", "0")
        self.ok("store", "write", "2", "-", stdin=b"\x00\x01user data\xff")
        self.assertEqual(self.ok("store", "read", "2").stdout, b"\x00\x01user data\xff")
        out = self.sim.file("area2.bin")
        self.ok("store", "read", "2", out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"\x00\x01user data\xff")
        self.assertEqual(json.loads(self.ok("store", "read", "2", "--json").stdout),
                         {"area": 2, "length": 12, "hex": "0001757365722064617461ff"})
        self.assertEqual(json.loads(self.ok("store", "write", "1", "-", "--json", stdin=b"abc").stdout),
                         {"area": 1, "length": 3})

    def test_usage_errors_name_the_value_at_fault(self):
        long_text = "x" * 101
        cases = [
            # arguments, the first line on standard error
            (["listen", "--count", "0"], "plxm: listen: --count 0: a count is a whole number of at least 1"),
            (["listen", "--count", "-1"], "plxm: listen: --count -1: a count is"),
            (["listen", "--count=2x"], "plxm: listen: --count 2x: a count is"),
            (["listen", "--seconds", "0"], "plxm: listen: --seconds 0: a time in seconds above 0"),
            (["listen", "--seconds", "-2"], "plxm: listen: --seconds -2: "),
            (["listen", "--seconds", "nan"], "plxm: listen: --seconds nan: "),
            (["listen", "--seconds", "inf"], "plxm: listen: --seconds inf: "),
            (["--port", "99999", "info"], "plxm: info: --port 99999: a port is a COM number 0 to 1099, 1100"),
            (["--port", "1101", "info"], "plxm: info: --port 1101: "),
            (["--port", "-32769", "info"], "plxm: info: --port -32769: "),
            (["--port=7x", "info"], "plxm: info: --port 7x: "),
            (["set", "0x0145", "300"], "plxm: set: 0x0145 takes 0 to 255 (one byte), not 300"),
            (["set", "0x0145", "--", "-1"], "plxm: set: 0x0145 takes 0 to 255 (one byte), not -1"),
            (["set", "0x0145", "-1"], "plxm: set: unknown option -1 (a value that begins with - goes after --)"),
            (["-p", "7", "-p", "8", "get", "0x0145"], "plxm: get: takes one --port (listen takes several)"),
            (["set", "0x0185", "65536"], "plxm: set: 0x0185 takes 0 to 65535 (two bytes), not 65536"),
            (["set", "0x0145", "many"], "plxm: set: 0x0145 takes a number, not \"many\""),
            (["set", "0x01C5", long_text], "plxm: set: 0x01C5 takes a text of 1 to 100 bytes, not 101"),
            (["set", "0x0105", "1"], "plxm: set: 0x0105 is an item of width 0"),
            (["set", "0x02C1", "text"], "plxm: set: 0x02C1: texts of group 2 (the status table) cannot be written"),
            (["get", "0x7501"], "plxm: get: 0x7501: group 0x75 holds no parameters"),
            (["get", "0xFFFFF"], "plxm: get: parameter code 0xFFFFF is out of range: a code is 0x0000 to 0xFFFF"),
            (["get", "zero"], "plxm: get: \"zero\" is no parameter code"),
            (["get"], "plxm: get: needs one parameter code"),
            (["led", "256"], "plxm: led: the LED takes 0 to 255, not 256"),
            (["led", "--", "-1"], "plxm: led: the LED takes 0 to 255, not -1"),
            (["--baud", "0", "info"], "plxm: info: --baud 0: the speeds are 1200, 2400"),
            (["--baud", "12345", "info"], "plxm: info: --baud 12345: "),
            (["--log-level", "12", "info"], "plxm: info: --log-level 12: the levels are 0 (nothing) to 9"),
            (["--log-dir", "/nonexistent", "info"], "plxm: info: --log-dir /nonexistent: No such file or directory"),
            (["--log-dir", "/etc/hostname", "info"], "plxm: info: --log-dir /etc/hostname: not a directory"),
            (["store", "read", "3"], "plxm: store: user store area 3: the areas are 0, 1 and 2"),
            (["store", "copy", "1"], "plxm: store: store read AREA [FILE] or store write AREA FILE"),
            (["--count", "3", "info"], "plxm: info: --count is an option of listen"),
            (["--raw", "led", "1"], "plxm: led: --raw is an option of image get"),
            (["info", "--json=1"], "plxm: info: --json=1 takes no value"),
            (["info", "-p"], "plxm: info: -p needs a value"),
            (["info", "--port"], "plxm: info: --port needs a value"),
            (["info", "--bogus"], "plxm: info: unknown option --bogus"),
            (["--bogus"], "plxm: unknown option --bogus"),
            (["frobnicate"], "plxm: frobnicate: no such command"),
        ]
        for args, line in cases:
            r = self.sim.run(*args)
            err = r.stderr.decode()
            self.assertEqual(r.returncode, 2, (args, err))
            self.assertTrue(err.startswith(line), (args, err))
            if line.endswith("no such command"):
                hint = r"\n\(run 'plxm --help' for the commands\)\n$"
            else:  # names the command's --help only when there is such a command
                hint = (r"\n\(plxm ((list|info|listen|get|set|store|led|image|firmware) )?"
                        r"--help shows how it is used\)\n$")
            self.assertRegex(err, hint, args)
            self.assertEqual(r.stdout, b"", args)
        r = self.sim.run()
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stdout.startswith(b"usage: plxm"), r.stdout)

    def test_option_forms(self):
        # --opt=value, -p value, options after the command, -- before a value.
        for args in (["--port=5", "get", "0x0145"], ["-p", "5", "get", "0x0145"], ["get", "0x0145", "-p5"],
                     ["get", "--port", "5", "--", "0x0145"]):
            r = self.sim.run(*args)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
            self.assertRegex(r.stdout.decode(), r"^\d+\n$", args)

    def test_files_at_fault_are_named(self):
        junk = self.sim.file("junk.png")
        write(junk, b"not an image at all")
        cases = [
            # arguments, exit status, the line on standard error
            (["image", "get", "/nonexistent/x.bmp"], 1,
             "plxm: image: cannot create /nonexistent/x.bmp: /nonexistent: No such file or directory\n"),
            (["image", "get", self.sim.dir], 1, "plxm: image: %s is a directory\n" % self.sim.dir),
            (["store", "read", "0", "/nonexistent/a.bin"], 1, "plxm: store: cannot create /nonexistent/a.bin: "),
            (["firmware", self.sim.file("missing.bin")], 1,
             "plxm: firmware: cannot open %s: No such file or directory\n" % self.sim.file("missing.bin")),
            (["image", "put", self.sim.dir], 1, "plxm: image: %s is not a regular file\n" % self.sim.dir),
            (["store", "write", "0", "/nonexistent/a.bin"], 1, "plxm: store: cannot open /nonexistent/a.bin: "),
            (["image", "put", junk], 10, "plxm: image: FAIL (0): %s: the file cannot be read as an image" % junk),
            (["--port", "6", "info"], 14, "plxm: info: INIT_FAIL (-4): open COM6: no scanner could be connected"),
        ]
        for args, status, line in cases:
            if "--port" not in args:
                args = ["--port", "5", *args]
            r = self.sim.run(*args)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertTrue(r.stderr.decode().startswith(line), (args, r.stderr))

    def test_log_level_shows_why_an_open_failed(self):
        entry = self.sim.file("COM8")
        if not os.path.islink(entry):
            os.symlink("/nonexistent/ttyACM9", entry)
        line = "[ERR] Serial port \\\\.\\COM8 is %s: No such file or directory\n" % entry
        # The library's log goes to standard error, marked with the scanner.
        r = self.sim.run("--port", "8", "--log-level", "1", "info")
        self.assertEqual(r.returncode, 14)
        self.assertEqual(r.stdout, b"")
        self.assertRegex(r.stderr.decode(), r"(?m)^\[\d{6}-\d{6}\.\d{3}\] \[com8\] " + re.escape(line))
        r = self.sim.run("--port", "8", "info")
        self.assertEqual(r.stdout, b"")
        self.assertTrue(r.stderr.decode().endswith("(--log-level 1 shows why)\n"), r.stderr)
        logs = tempfile.mkdtemp(prefix="plxm-tool-log-")
        try:
            for args in (["--log-level", "1", "--log-dir", logs], ["--log-dir", logs]):  # alone: level 2
                r = self.sim.run("--port", "8", *args, "info")
                self.assertEqual(r.returncode, 14)
                self.assertEqual(r.stdout, b"")
                with open(os.path.join(logs, "plxmlib.log")) as f:
                    self.assertIn(line, f.read())
                os.unlink(os.path.join(logs, "plxmlib.log"))
        finally:
            shutil.rmtree(logs)

    def test_the_log_goes_to_standard_error_and_results_to_standard_output(self):
        r = self.plxm("--log-level", "4", "get", "0x0145")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"^\d+\n$")
        self.assertIn(b"] [com5] ", r.stderr)
        # In a pipe that closes early, as plxm --log-level 4 info | head -3.
        p = self.sim.popen("--port", "5", "--log-level", "4", "info", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            head = [p.stdout.readline() for _ in range(3)]
            p.stdout.close()
            err = p.stderr.read()
            p.wait(timeout=30)
        finally:
            kill(p)
        self.assertEqual([h.split()[0] for h in head], [b"library", b"port", b"scanner"], head)
        self.assertIn(b"] [com5] ", err)

    def test_help_for_every_command(self):
        r = self.sim.run("--help")
        self.assertEqual(r.returncode, 0)
        commands = re.findall(r"^  (\w+)", r.stdout.decode().split("Commands:")[1].split("Options")[0], re.M)
        self.assertEqual(commands, ["list", "info", "listen", "get", "set", "store", "led", "image", "firmware"])
        for c in commands:
            r = self.sim.run(c, "--help")
            self.assertEqual(r.returncode, 0, c)
            self.assertTrue(r.stdout.decode().startswith("usage: plxm [OPTIONS] " + c), (c, r.stdout))
        for v in ("--version", "-V"):
            self.assertRegex(self.sim.run(v).stdout.decode(), r"^plxm \d+\.\d+\.\d+\.\d+\n$")


class Listen(unittest.TestCase):
    """A simulator that sends a barcode every 100 ms while the port is open."""

    def setUp(self):
        self.sim = Sim(7, "--barcode", "CODE-%d", "--every", "100")

    def tearDown(self):
        self.sim.stop()

    def test_json_lines_with_time_port_and_bytes(self):
        r = self.sim.run("--port", "7", "listen", "--json", "--count", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3, lines)
        seen = []
        for line in lines:
            event = json.loads(line)
            self.assertEqual(sorted(event), ["bytes", "hex", "length", "port", "text", "time"])
            self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
            self.assertEqual(event["port"], 7)
            self.assertEqual(bytes(event["bytes"]).decode(), event["text"])
            self.assertEqual(bytes.fromhex(event["hex"]), bytes(event["bytes"]))
            self.assertEqual(event["length"], len(event["bytes"]))
            seen.append(event["text"])
        self.assertEqual(seen, ["CODE-1", "CODE-2", "CODE-3"])  # the simulator waits for a listener

    def test_seconds_take_a_decimal(self):
        t0 = time.monotonic()
        r = self.sim.run("--port", "7", "listen", "--seconds", "1.5")
        took = time.monotonic() - t0
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 6)
        self.assertRegex(r.stdout.decode(), r"^(CODE-\d+\n)+$")

    def test_plain_lines_until_interrupted(self):
        p = self.sim.popen("--port", "7", "listen", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = p.stdout.readline()
            second = p.stdout.readline()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
        finally:
            kill(p)  # listen runs until it is stopped: never leave it behind
        self.assertEqual(p.returncode, 0, err)
        self.assertRegex(first.decode(), r"^CODE-\d+\n$")
        self.assertRegex(second.decode(), r"^CODE-\d+\n$")
        self.assertEqual(err, b"")


class SeveralScanners(unittest.TestCase):
    """listen with --port more than once: one handle per scanner, each line
    and each JSON object marked with its port."""

    def setUp(self):
        self.sim = Sim(7, "--barcode", "SEVEN-%d", "--every", "100")
        self.other = subprocess.Popen([PLXM_SIM, "--com-dir", self.sim.dir, "--com", "8", "--barcode", "EIGHT-%d",
                                       "--every", "100", "--quiet"], stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.islink(self.sim.file("COM8")):
                break
            time.sleep(0.05)

    def tearDown(self):
        kill(self.other)
        self.sim.stop()

    def test_lines_and_objects_name_their_port(self):
        r = self.sim.run("--port", "7", "--port", "8", "listen", "--count", "6")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 6, lines)
        for line in lines:
            self.assertRegex(line, r"^(COM7: SEVEN|COM8: EIGHT)-\d+$")
        self.assertEqual({l.split(":")[0] for l in lines}, {"COM7", "COM8"})
        r = self.sim.run("-p", "7", "-p", "8", "listen", "--json", "--count", "6")
        events = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual({e["port"] for e in events}, {7, 8})
        for e in events:
            self.assertTrue(e["text"].startswith("SEVEN-" if e["port"] == 7 else "EIGHT-"), e)
        for args, line in ((["-p", "7", "-p", "7", "listen"], "plxm: listen: --port 7 is given twice"),
                           (["-p", "7", "-p", "8", "info"], "plxm: info: takes one --port (listen takes several)")):
            r = self.sim.run(*args)
            self.assertEqual(r.returncode, 2)
            self.assertTrue(r.stderr.decode().startswith(line), r.stderr)
        # A port that fails closes the others and names itself.
        r = self.sim.run("-p", "7", "-p", "9", "listen", "--count", "1")
        self.assertEqual(r.returncode, 14)
        self.assertTrue(r.stderr.decode().startswith("plxm: listen: INIT_FAIL (-4): open COM9: "), r.stderr)


class Texts(unittest.TestCase):
    """The text field of listen --json: UTF-8 as it is, other bytes as U+FFFD;
    the hex field always the bytes."""

    def test_text_and_hex(self):
        cases = [
            # the barcode's bytes, its text
            ("Grüße €".encode(), "Grüße €"),
            (b"\xff\xfeAB", "\ufffd\ufffdAB"),
            (b"caf\xe9 \xc3", "caf\ufffd \ufffd"),  # Latin-1 and a sequence cut short
            (b"\xed\xa0\x80x", "\ufffd\ufffd\ufffdx"),  # a surrogate is no UTF-8
            (b"tab\tquote\"\x01", "tab\tquote\"\x01"),
        ]
        for barcode, text in cases:
            sim = Sim(6, "--barcode", barcode, "--every", "100")
            try:
                r = sim.run("--port", "6", "listen", "--json", "--count", "1")
            finally:
                sim.stop()
            self.assertEqual(r.returncode, 0, r.stderr)
            event = json.loads(r.stdout)
            self.assertEqual((event["text"], bytes.fromhex(event["hex"])), (text, barcode))
            r.stdout.decode("utf-8")  # the output itself is valid UTF-8


def read_pty(fd, until, timeout=20):
    """What comes from a pty master until `until(text)` or the time-out."""
    out = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end and not until(out):
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    return out


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


class Transfers(unittest.TestCase):
    """Downloads on a terminal and under Ctrl-C."""

    def setUp(self):
        self.sim = Sim(9)
        self.fw = self.sim.file("fw.bin")
        write(self.fw, os.urandom(400000))  # two seconds at about 200 KB/s

    def tearDown(self):
        self.sim.stop()

    def test_the_bar_fits_the_terminal_and_follows_its_size(self):
        master, slave = pty.openpty()
        set_columns(master, 40)
        p = self.sim.popen("--port", "9", "firmware", self.fw, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        try:
            before = read_pty(master, lambda t: t.count(b"\r") >= 5)
            set_columns(master, 100)
            p.send_signal(signal.SIGWINCH)
            after = read_pty(master, lambda t: b"\n" in t)
            out, _ = p.communicate(timeout=30)
        finally:
            kill(p)
            os.close(master)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"done in", out)

        def drawn(text):
            return [d.replace(b"\x1b[K", b"").rstrip(b"\r\n") for d in re.split(rb"\r", text) if d.strip(b"\r\n")]

        small, large = drawn(before), drawn(after)
        self.assertGreaterEqual(len(small), 4, before)
        for line in small:
            self.assertLessEqual(len(line.decode()), 39, line)
            self.assertRegex(line.decode(), r"^firmware \[[#.]+\] +\d+%")
        self.assertTrue(large, after)
        for line in large:
            self.assertLessEqual(len(line.decode()), 99, line)
        self.assertGreater(len(large[-1]), 60, large)  # the bar grew with the terminal
        self.assertRegex(large[-1].decode(), r"^firmware \[#+\] 100%  [\d.]+ KB/s  0:00 left$")

    def test_ctrl_c_cancels_a_download_and_the_scanner_stays_usable(self):
        for sig, name in ((signal.SIGINT, "Ctrl-C"), (signal.SIGTERM, "SIGTERM")):
            t0 = time.monotonic()
            p = self.sim.popen("--port", "9", "firmware", self.fw, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertTrue(p.stderr.readline().startswith(b"firmware 0%"))
                self.assertTrue(p.stderr.readline().startswith(b"firmware 10%"))
                p.send_signal(sig)
                out, err = p.communicate(timeout=30)
            finally:
                kill(p)
            err = err.decode()
            self.assertEqual(p.returncode, 130, err)
            self.assertEqual(out, b"")
            self.assertRegex(err, r"(^|\n)plxm: firmware: cancelled by %s after (\d+) of 400000 bytes \(\d+%%\); the "
                             r"scanner answers again\n$" % name)
            done = int(re.search(r"after (\d+) of", err).group(1))
            self.assertGreaterEqual(done, 40960)
            self.assertLess(done, 400000)
            r = self.sim.run("--port", "9", "info")
            self.assertEqual(r.returncode, 0, r.stderr)


class Completion(unittest.TestCase):
    """The bash completion of tools/plxm, as bash runs it."""

    def complete(self, sim, *words):
        script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _plxm; ' \
                 'printf "%s\\n" "${COMPREPLY[@]}"'
        env = dict(sim.env, PATH=os.path.dirname(os.path.abspath(PLXM)) + os.pathsep + os.environ["PATH"])
        r = subprocess.run(["bash", "-c", script, "bash", COMPLETION, "plxm", *words], env=env, capture_output=True,
                           timeout=30, cwd=sim.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [w for w in r.stdout.decode().splitlines() if w]

    def test_words_options_ports_and_files(self):
        sim = Sim(5)
        try:
            write(sim.file("fw.bin"), b"x")
            cases = [
                ([""], ["list", "info", "listen", "get", "set", "store", "led", "image", "firmware"]),
                (["l"], ["list", "listen", "led"]),
                (["--port", "7", "store", ""], ["read", "write"]),
                (["store", "read", ""], ["0", "1", "2"]),
                (["image", "g"], ["get"]),
                (["firmware", "fw"], ["fw.bin"]),
                (["listen", "--c"], ["--count"]),
                (["led", "--l"], ["--location", "--log-level", "--log-dir"]),
                (["--baud", "11"], ["115200"]),
                (["--log-level", ""], [str(n) for n in range(10)]),
            ]
            for words, expected in cases:
                self.assertEqual(sorted(self.complete(sim, *words)), sorted(expected), words)
            ports = self.complete(sim, "--port", "")
            self.assertIn("5", ports)  # the simulator's COM5, from plxm list
            self.assertIn("-1", ports)
        finally:
            sim.stop()


class Simulator(unittest.TestCase):
    """plxm-sim itself: its help, its version and its claim of a COM entry."""

    def sim(self, *args, timeout=10):
        return subprocess.run([PLXM_SIM, *args], capture_output=True, timeout=timeout)

    def test_help_version_and_usage_errors(self):
        r = self.sim("--help")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(r.stdout.startswith(b"usage: plxm-sim --com-dir DIR --com N"), r.stdout)
        self.assertIn(b"--scanner-version TEXT", r.stdout)
        r = self.sim("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^plxm-sim \d+\.\d+\.\d+\.\d+\n$")
        cases = [
            (["--com-dir", "/tmp", "--com", "7", "--scanner-version"], "plxm-sim: --scanner-version needs a value"),
            (["--com-dir", "/tmp", "--com", "abc"], 'plxm-sim: --com takes a number from 1 to 1099, not "abc"'),
            (["--com-dir", "/tmp", "--com", "7", "--every", "0"],
             "plxm-sim: --every takes a number from 1 to 2147483647, not \"0\""),
            (["--com-dir", "/tmp"], "plxm-sim: needs --com N"),
            ([], "plxm-sim: needs --com-dir DIR and --com N"),
            (["--bogus"], "plxm-sim: unknown argument --bogus"),
        ]
        for args, line in cases:
            r = self.sim(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.decode().startswith(line), (args, r.stderr))
            self.assertTrue(r.stderr.endswith(b"(plxm-sim --help shows how it is used)\n"), args)

    def test_a_com_entry_another_live_simulator_offers_is_refused(self):
        first = Sim(4)
        entry, lock = first.file("COM4"), first.file(".COM4.lock")
        try:
            device = os.readlink(entry)
            r = self.sim("--com-dir", first.dir, "--com", "4")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "plxm-sim: COM4 in %s is offered by another plxm-sim (pid %d); stop "
                             "that one first or choose another --com\n" % (first.dir, first.proc.pid))
            # The first keeps its entry, and the scanner behind it answers.
            self.assertEqual(os.readlink(entry), device)
            self.assertEqual(first.run("--port", "4", "info").returncode, 0)
            first.proc.terminate()
            first.proc.wait(timeout=10)
            self.assertFalse(os.path.lexists(entry))
            self.assertFalse(os.path.lexists(lock))
            # An entry left behind by a simulator that was killed is taken over.
            second = subprocess.Popen([PLXM_SIM, "--com-dir", first.dir, "--com", "4", "--quiet"],
                                      stdout=subprocess.DEVNULL)
            try:
                for _ in range(100):
                    if os.path.islink(entry):
                        break
                    time.sleep(0.05)
                second.kill()
                second.wait()
                self.assertTrue(os.path.islink(entry))  # left behind
                r = subprocess.Popen([PLXM_SIM, "--com-dir", first.dir, "--com", "4", "--quiet"],
                                     stdout=subprocess.PIPE)
                try:
                    line = r.stdout.readline().decode()
                    self.assertTrue(line.startswith("plxm-sim: scanner on COM4 (%s -> " % entry), line)
                    self.assertEqual(first.run("--port", "4", "info").returncode, 0)
                finally:
                    r.terminate()
                    r.wait(timeout=10)
            finally:
                kill(second)
        finally:
            kill(first.proc)
            shutil.rmtree(first.dir, ignore_errors=True)


@unittest.skipUnless(shutil.which("umockdev-run"), "umockdev-run is not installed")
class KnownDevices(unittest.TestCase):
    """plxm list on made-up hardware (scanners.umockdev): the known scanners
    are marked, USB ids and texts come through, unknown HID devices stay out."""

    def test_list_marks_the_known_scanners(self):
        env = dict(os.environ, ASAN_OPTIONS="verify_asan_link_order=0")
        env.pop("PLXM_COM_DIR", None)
        devices = os.path.join(HERE, "scanners.umockdev")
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
        ports = json.loads(r.stdout)
        self.assertEqual([(p["port"], p["known"], p["vendor_id"], p["product_id"]) for p in ports],
                         [(1, False, 0, 0), (33, False, 0x1A86, 0x7523), (65, True, 0x0525, 0xA4A7),
                          (1100, True, 0x0525, 0xA4AC)])


if __name__ == "__main__":
    PLXM, PLXM_SIM = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
