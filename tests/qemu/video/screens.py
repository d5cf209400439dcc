"""Screendumps of the real-firmware tests: QEMU's PPM files read, summarised and
written out as PNG (a small encoder on zlib, so that no imaging package is needed)."""

import os
import struct
import zlib


def read_ppm(path):
    """(width, height, rgb bytes) of a binary PPM (P6, maximum value 255)."""
    with open(path, "rb") as handle:
        data = handle.read()
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position) + 1
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    position += 1  # the single whitespace byte after the maximum value
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"{path}: not a P6 PPM with 8-bit samples")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[position:position + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError(f"{path}: truncated pixel data")
    return width, height, pixels


def colour_count(pixels, limit=64):
    """Number of distinct colours, counted up to limit."""
    seen = set()
    for index in range(0, len(pixels), 3):
        seen.add(pixels[index:index + 3])
        if len(seen) >= limit:
            break
    return len(seen)


def _chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, pixels):
    """8-bit RGB PNG; each row with filter "none" (0) or "up" (2), whichever packs
    smaller, which keeps screens of text small."""
    stride = width * 3
    rows = []
    previous = bytes(stride)
    for y in range(height):
        row = pixels[y * stride:(y + 1) * stride]
        up = bytes((row[i] - previous[i]) & 0xFF for i in range(stride))
        rows.append(b"\x02" + up if up.count(0) > row.count(0) else b"\x00" + row)
        previous = row
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as handle:
        handle.write(b"\x89PNG\r\n\x1a\n")
        handle.write(_chunk(b"IHDR", header))
        handle.write(_chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        handle.write(_chunk(b"IEND", b""))


def ppm_to_png(ppm_path, png_path):
    width, height, pixels = read_ppm(ppm_path)
    write_png(png_path, width, height, pixels)
    return width, height


def screendumps_to_png(screendumps, png_dir, label):
    """Writes every screendump that exists as <png_dir>/<name>.png and names each."""
    os.makedirs(png_dir, exist_ok=True)
    for name, path in sorted(screendumps.items()):
        if os.path.exists(path):
            width, height = ppm_to_png(path, os.path.join(png_dir, name + ".png"))
            print(f"[{label}] {name}.png {width}x{height}")


def top_left(width, pixels, size):
    """The rgb bytes of the size[0] x size[1] rectangle at the top left of a screen
    `width` pixels wide."""
    stride = width * 3
    return b"".join(pixels[y * stride:y * stride + size[0] * 3] for y in range(size[1]))
