#!/usr/bin/env python3
"""Regenerates the two binary files of the sample UI, byte for byte the same on every run.

    python3 tests/browser/make_assets.py [WEB_DIR]      (default: ./web)

- favicon.ico: an ICO with a 16x16 and a 32x32 32-bit image (an arched door with a
  keyhole on a rounded tile).
- media/tone.wav: 2.25 s of a 440 Hz sine, 16-bit PCM mono at 16 kHz with 50 ms fades,
  72,044 bytes: long enough to play and to take ranges of, small enough for the repository.
  The browser test decodes it and checks the pitch, so change both together.
"""
import math
import os
import struct
import sys

TILE = (0x44, 0x3A, 0x1F)      # BGR of #1f3a44
DOOR = (0x4A, 0xB0, 0xE8)      # BGR of #e8b04a
KEYHOLE = (0x2A, 0x1E, 0x12)   # BGR of #121e2a


def icon_pixels(n):
    """Rows top to bottom of (b, g, r, a) for an n x n icon."""
    s = n / 16.0
    radius = 3 * s
    rows = []
    for y in range(n):
        row = []
        for x in range(n):
            cx, cy = x + 0.5, y + 0.5
            # rounded tile
            dx = max(radius - cx, 0, cx - (n - radius))
            dy = max(radius - cy, 0, cy - (n - radius))
            if dx * dx + dy * dy > radius * radius:
                row.append((0, 0, 0, 0))
                continue
            colour = TILE
            # arched door: a half disc on top of a rectangle
            left, right, top, bottom = 4 * s, 12 * s, 3 * s, 14 * s
            arch_r = (right - left) / 2
            arch_cy = top + arch_r
            in_rect = left <= cx <= right and arch_cy <= cy <= bottom
            in_arch = (cx - (left + arch_r)) ** 2 + (cy - arch_cy) ** 2 <= arch_r ** 2
            if in_rect or in_arch:
                colour = DOOR
                # keyhole: a small disc and a slot below it
                kx, ky = 8 * s, 8 * s
                if (cx - kx) ** 2 + (cy - ky) ** 2 <= (1.3 * s) ** 2 or (
                    abs(cx - kx) <= 0.6 * s and ky <= cy <= ky + 3 * s
                ):
                    colour = KEYHOLE
            row.append(colour + (255,))
        rows.append(row)
    return rows


def ico_image(n):
    rows = icon_pixels(n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes(p) for row in reversed(rows) for p in row)
    mask_stride = ((n + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + xor + mask


def favicon():
    images = [(16, ico_image(16)), (32, ico_image(32))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def tone(rate=16000, seconds=2.25, freq=440.0, fade=0.05, amplitude=0.6):
    count = int(rate * seconds)
    fade_n = int(rate * fade)
    samples = bytearray()
    for i in range(count):
        gain = min(1.0, i / fade_n, (count - 1 - i) / fade_n)
        v = amplitude * gain * math.sin(2 * math.pi * freq * i / rate)
        samples += struct.pack("<h", int(round(v * 32767)))
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(samples)) + bytes(samples)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    web = sys.argv[1] if len(sys.argv) > 1 else "web"
    os.makedirs(os.path.join(web, "media"), exist_ok=True)
    with open(os.path.join(web, "favicon.ico"), "wb") as f:
        f.write(favicon())
    with open(os.path.join(web, "media", "tone.wav"), "wb") as f:
        f.write(tone())


if __name__ == "__main__":
    main()
