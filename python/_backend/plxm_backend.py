"""The build backend of the plxm package (PEP 517, and PEP 660 for editable
installs), with nothing but the standard library: pip builds the package
without fetching a build tool, so ``pip install ./python`` works offline.

The package is pure Python (plxm/ and its py.typed); its metadata is here.
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile

NAME = "plxm"
SUMMARY = "Drive barcode scanners through libplxm (ctypes, no compiled code)"
LICENSE = "MIT"
REQUIRES_PYTHON = ">=3.7"
CLASSIFIERS = [
    "License :: OSI Approved :: MIT License",
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Topic :: System :: Hardware",
    "Typing :: Typed",
]
TAG = "py3-none-any"

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_SOURCE_FILES = ["pyproject.toml", "README.md", "_backend/plxm_backend.py"]


def _version():
    with open(os.path.join(_ROOT, NAME, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _package_files():
    """The package's files, as paths relative to _ROOT, in a fixed order."""
    out = []
    for top, dirs, files in os.walk(os.path.join(_ROOT, NAME)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if not name.endswith((".pyc", ".pyo")):
                out.append(os.path.relpath(os.path.join(top, name), _ROOT).replace(os.sep, "/"))
    return out


def _metadata():
    lines = ["Metadata-Version: 2.1", "Name: " + NAME, "Version: " + _version(), "Summary: " + SUMMARY,
             "License: " + LICENSE, "Requires-Python: " + REQUIRES_PYTHON]
    lines += ["Classifier: " + c for c in CLASSIFIERS]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(_ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return ("\n".join(lines) + "\n\n" + readme).encode("utf-8")


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _dist_info_files():
    wheel = "Wheel-Version: 1.0\nGenerator: plxm_backend\nRoot-Is-Purelib: true\nTag: %s\n" % TAG
    return {"METADATA": _metadata(), "WHEEL": wheel.encode(), "top_level.txt": (NAME + "\n").encode()}


def _write_dist_info(directory):
    info = os.path.join(directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    for name, data in _dist_info_files().items():
        with open(os.path.join(info, name), "wb") as f:
            f.write(data)
    return _dist_info()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _wheel(directory, contents):
    """Writes a wheel of contents (archive path -> bytes) and its dist-info;
    returns the wheel's file name."""
    info = _dist_info()
    for name, data in _dist_info_files().items():
        contents[info + "/" + name] = data
    record = [_record_line(path, data) for path, data in contents.items()]
    record.append(info + "/RECORD,,")
    contents[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = "%s-%s-%s.whl" % (NAME, _version(), TAG)
    stamp = time.localtime(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")))[:6]
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in contents.items():
            entry = zipfile.ZipInfo(path, date_time=stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return filename


def _read(path):
    with open(os.path.join(_ROOT, path), "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, {path: _read(path) for path in _package_files()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file that puts this source tree on sys.path.
    pth = os.fsencode(_ROOT) + b"\n"
    return _wheel(wheel_directory, {"__editable__.%s-%s.pth" % (NAME, _version()): pth})


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    filename = base + ".tar.gz"
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        files = [(p, _read(p)) for p in _SOURCE_FILES + _package_files()]
        files.append(("PKG-INFO", _metadata()))
        for path, data in files:
            entry = tarfile.TarInfo(base + "/" + path)
            entry.size = len(data)
            entry.mtime = mtime
            entry.mode = 0o644
            tar.addfile(entry, io.BytesIO(data))
    return filename
