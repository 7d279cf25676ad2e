#!/usr/bin/env python3
"""Draws the installer's icon (a battery with an arrow that points into it:
new driver files going onto the device) and writes it as a Windows icon file
with two 16-colour images, 32x32 and 16x16.

    python3 mkicon.py quillon.ico

The pixel art is below as text, one character per pixel; '.' is transparent.
"""
import struct
import sys

# The standard 16-colour palette, in index order.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
INK = {'K': 0, 'g': 2, 'b': 4, 'S': 7, 'D': 8, 'G': 10, 'Y': 11, 'B': 12, 'W': 15}

ART_32 = """
...............bbb..............
...............bBBb.............
...............bBBb.............
...............bBBb.............
...............bBBb.............
...............bBBb.............
...............bBBb.............
...........bbbbbBBbbbbb.........
...........bBBBBBBBBBBb.........
............bBBBBBBBBb..........
.............bBBBBBBb...........
..............bBBBBb............
...............bBBb.............
................bb..............
................................
..KKKKKKKKKKKKKKKKKKKKKKKKKK....
..KWWWWWWWWWWWWWWWWWWWWWWWWK....
..KWKKKKKKKKKKKKKKKKKKKKKKWK....
..KWKGGGgKGGGgKGGGgKSSSSDKWKK...
..KWKGGGgKGGGgKGGGgKSSSSDKWKKK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKSK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKSK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKSK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKSK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKSK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKSK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKKK..
..KWKGGGgKGGGgKGGGgKSSSSDKWKK...
..KWKKKKKKKKKKKKKKKKKKKKKKWK....
..KWWWWWWWWWWWWWWWWWWWWWWWWK....
..KKKKKKKKKKKKKKKKKKKKKKKKKK....
................................
"""

ART_16 = """
.......bb.......
.......bb.......
.......bb.......
.....bbBBbb.....
......bBBb......
.......bb.......
................
KKKKKKKKKKKKKK..
KWWWWWWWWWWWWK..
KWGGKGGKGSSSWKK.
KWGGKGGKGSSSWKSK
KWGGKGGKGSSSWKSK
KWGGKGGKGSSSWKK.
KWWWWWWWWWWWWK..
KKKKKKKKKKKKKK..
................
"""


def rows(art, size):
    lines = [line for line in art.strip('\n').split('\n')]
    assert len(lines) == size, (size, len(lines))
    for line in lines:
        assert len(line) == size, (size, line)
    return lines


def image(art, size):
    lines = rows(art, size)
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor = b''
    mask = b''
    for line in reversed(lines):  # bottom-up
        nibbles = [INK.get(c, 0) for c in line]
        row = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, size, 2))
        xor += row + b'\0' * (xor_stride - len(row))
        out = bytearray(and_stride)
        for x, c in enumerate(line):
            if c == '.':
                out[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(out)
    return header + palette + xor + mask


def main():
    images = [(32, image(ART_32, 32)), (16, image(ART_16, 16))]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
