#!/usr/bin/env python3
"""Writes one small image file per format that a download reads, and beside
each the 8-bit gray pixels that PIL decodes from it, as reference.

    image_formats.py DIR

DIR/manifest.txt gets one line per file: "NAME WIDTH HEIGHT KIND", where KIND
says how closely a decoder must agree with PIL:
    exact  gray pixels stored without loss: every byte equal
    luma   colour stored without loss: the gray conversion may round apart
    lossy  JPEG: two decoders differ by a little on most pixels
DIR/NAME.gray holds PIL's WIDTH x HEIGHT bytes, rows from the top.
"""
import struct
import sys
import zlib
from pathlib import Path

from PIL import Image

W, H = 37, 23  # odd sizes, so that row padding and partial bytes matter


def colour_image(w=W, h=H):
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 7 + y * 3) & 255, (y * 11) & 255, (255 - x * 5) & 255)
                for y in range(h) for x in range(w)])
    return im


def gray_image(w=W, h=H):
    im = Image.new("L", (w, h))
    im.putdata([(x * 13 + y * 7) & 255 for y in range(h) for x in range(w)])
    return im


def smooth_image(w=64, h=48):
    """Gradients survive JPEG well, so the lossy comparison stays tight."""
    im = Image.new("RGB", (w, h))
    im.putdata([(x * 4, y * 5, 128 + (x - y)) for y in range(h) for x in range(w)])
    return im


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_interlaced(im):
    """An Adam7-interlaced 8-bit gray PNG (PIL writes none)."""
    w, h = im.size
    px = im.tobytes()
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
              (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        cols = range(x0, w, dx)
        if not cols:
            continue
        for y in range(y0, h, dy):
            raw.append(0)
            raw.extend(px[y * w + x] for x in cols)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(bytes(raw))) + png_chunk(b"IEND", b""))


def psd_rgb(im):
    """A flat 8-bit RGB Photoshop file: header, empty sections, raw planes."""
    w, h = im.size
    planes = b"".join(im.getchannel(c).tobytes() for c in "RGB")
    return (b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, h, w, 8, 3) +
            struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0) + planes)


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    colour, gray = colour_image(), gray_image()
    gray16 = Image.new("I;16", (W, H))
    gray16.putdata([((x * 13 + y * 7) & 255) * 257 + x for y in range(H) for x in range(W)])
    bits = Image.new("1", (W, H))
    bits.putdata([255 if (x // 3 + y // 2) % 2 else 0 for y in range(H) for x in range(W)])
    palette = colour.quantize(colors=64)
    rgba = colour.copy()
    rgba.putalpha(200)

    files = [
        # name, how to write it, comparison
        ("gray.png", lambda p: gray.save(p), "exact"),
        ("colour.png", lambda p: colour.save(p), "luma"),
        ("rgba.png", lambda p: rgba.save(p), "luma"),
        ("palette.png", lambda p: palette.save(p), "luma"),
        ("gray16.png", lambda p: gray16.save(p), "exact"),
        ("interlaced.png", lambda p: p.write_bytes(png_interlaced(gray)), "exact"),
        ("colour.bmp", lambda p: colour.save(p), "luma"),
        ("gray8.bmp", lambda p: gray.save(p), "exact"),
        ("bits1.bmp", lambda p: bits.save(p), "exact"),
        ("palette.gif", lambda p: palette.save(p), "luma"),
        ("gray.tga", lambda p: gray.save(p), "exact"),
        ("colour.tga", lambda p: colour.save(p), "luma"),
        ("gray.pgm", lambda p: gray.save(p), "exact"),
        ("colour.ppm", lambda p: colour.save(p), "luma"),
        ("colour.psd", lambda p: p.write_bytes(psd_rgb(colour)), "luma"),
        ("gray.jpg", lambda p: smooth_image().convert("L").save(p, quality=90), "lossy"),
        ("colour.jpg", lambda p: smooth_image().save(p, quality=90), "lossy"),
        ("progressive.jpg", lambda p: smooth_image().save(p, quality=90, progressive=True), "lossy"),
    ]
    lines = []
    for name, write, kind in files:
        path = out / name
        write(path)
        with Image.open(path) as im:
            if im.mode in ("I", "I;16"):
                # 16-bit gray to 8 bits by the top byte, as 8-bit decoders do.
                ref = bytes(v >> 8 for v in im.getdata())
            else:
                ref = im.convert("L").tobytes()
            size = im.size
        (out / (name + ".gray")).write_bytes(ref)
        lines.append("%s %d %d %s\n" % (name, size[0], size[1], kind))
    (out / "manifest.txt").write_text("".join(lines))


if __name__ == "__main__":
    main(sys.argv[1])
