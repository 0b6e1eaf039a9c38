#!/usr/bin/python3
"""The examples of the README and of the manuals plxm(1) and plxm-sim(1) run
as written against the simulator of make demo (scripts/demo.sh --sim, which
make sim runs), in a shell set up as the README says: PLXM_COM_DIR names the
simulator's port directory and the build directory is on PATH.

The examples are taken from the files themselves: every ```c block of the
README is built and run as ./app 7 (and its first also as PLXM_PORT=7 ./app),
every ```sh block of the README and the EXAMPLES of each manual run as one
bash script each, which must end with status 0.

    test_docs_examples.py SOURCE_DIR BUILD_DIR CC [SANITIZERS]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = BUILD = CC = None
SANITIZE = ""
MANUALS = ("tools/plxm/plxm.1", "tests/sim/plxm-sim.1")


def readme_blocks(language):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^```%s\n(.*?)^```$" % re.escape(language), text, re.M | re.S)


def manual_examples(path):
    """The lines between .nf and .fi of the EXAMPLES section, as a shell reads them."""
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        text = f.read()
    section = text.split(".SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi$", section, re.M | re.S)
    unescape = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"), ("\\&", "")]
    out = []
    for block in blocks:
        for roff, plain in unescape:
            block = block.replace(roff, plain)
        out.append(block)
    return out


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="plxm-docs-")
        cls.com = os.path.join(cls.work, "com")
        cls.sim = subprocess.Popen([os.path.join(SOURCE, "scripts", "demo.sh"), BUILD, "--sim", cls.com],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.islink(os.path.join(cls.com, "COM7")):
                break
            time.sleep(0.05)
        else:
            cls.tearDownClass()
            raise AssertionError("the demo's simulator offers no COM7")
        tmp = os.path.join(cls.work, "tmp")
        os.mkdir(tmp)
        cls.env = dict(os.environ, PLXM_COM_DIR=cls.com, PATH=BUILD + os.pathsep + os.environ["PATH"], TMPDIR=tmp)
        for name in ("PLXM_INI", "PLXM_LOG_LEVEL", "PLXM_PORT"):
            cls.env.pop(name, None)

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait(timeout=10)
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_script(self, name, script):
        cwd = tempfile.mkdtemp(dir=self.work)
        r = subprocess.run(["bash", "-e", "-c", script], cwd=cwd, env=self.env, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, "%s:\n%s\nstdout: %s\nstderr: %s" % (name, script, r.stdout, r.stderr))
        return r

    def test_readme_c_examples_build_and_run(self):
        blocks = readme_blocks("c")
        self.assertTrue(blocks, "the README has no C example")
        flags = ["-fsanitize=" + SANITIZE] if SANITIZE else []
        for i, code in enumerate(blocks):
            cwd = tempfile.mkdtemp(dir=self.work)
            with open(os.path.join(cwd, "app.c"), "w", encoding="utf-8") as f:
                f.write(code)
            cc = subprocess.run([CC, *flags, "-Wall", "-Wextra", "-Werror", "-I" + os.path.join(SOURCE, "include"),
                                 "app.c", "-L" + BUILD, "-lplxm", "-Wl,-rpath," + BUILD, "-o", "app"], cwd=cwd,
                                capture_output=True)
            self.assertEqual(cc.returncode, 0, cc.stderr)
            runs = [(["./app", "7"], self.env)]
            if i == 0:
                runs.append((["./app"], dict(self.env, PLXM_PORT="7")))
            for argv, env in runs:
                r = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, (i, argv, r.stdout, r.stderr))
                self.assertRegex(r.stdout.decode(), r"(?m)4006381333\d+$", (i, argv))

    def test_readme_shell_examples(self):
        blocks = readme_blocks("sh")
        self.assertGreaterEqual(len(blocks), 2, "the README's shell examples are gone")
        for i, block in enumerate(blocks):
            self.run_script("README.md, shell block %d" % (i + 1), block)

    def test_manual_examples(self):
        for path in MANUALS:
            blocks = manual_examples(path)
            self.assertTrue(blocks, "%s has no examples" % path)
            for block in blocks:
                self.run_script(path, block)


if __name__ == "__main__":
    SOURCE, BUILD, CC = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3])
    SANITIZE = sys.argv[4] if len(sys.argv) > 4 else ""
    del sys.argv[1:5]
    unittest.main(verbosity=2)
