#!/usr/bin/env python3
"""Seeds for fuzz_wire_request: requests as a client frames them (one piece,
several pieces, empty pieces, a cut), and two requests on one connection."""
import os
import struct
import sys

MORE = 0x80000000
CUT = 0x7FFFFFFF


def frame(payload, piece=None):
    piece = piece or max(len(payload), 1)
    out = b''
    parts = [payload[i:i + piece] for i in range(0, len(payload), piece)] or [b'']
    for i, part in enumerate(parts):
        more = MORE if i + 1 < len(parts) else 0
        out += struct.pack('<I', len(part) | more) + part
    return out


def guid(n):
    return struct.pack('<IHH8s', n, 1, 2, bytes(range(8)))


def bstr(text):
    units = text.encode('utf-16-le')
    return struct.pack('<I', len(units) // 2) + units


def variant_bstr(text):
    return struct.pack('<H', 8) + bstr(text)


create = bytes([1]) + guid(0x1234) + guid(0x00020400)
invoke = (bytes([2]) + struct.pack('<iHII', 7, 1, 60000, 4) + variant_bstr('a') + struct.pack('<HI', 3, 5) +
          struct.pack('<HH', 11, 0xFFFF) +
          struct.pack('<HBiI', 0x200C, 1, 0, 2) + variant_bstr('x') + struct.pack('<H', 1))
names = bytes([3]) + bstr('GetLqxArchives')
null_name = bytes([3]) + struct.pack('<I', 0xFFFFFFFF)
seeds = {
    'create': frame(create),
    'invoke': frame(invoke),
    'invoke-pieces': frame(invoke, 5),
    'names': frame(names),
    'null-name': frame(null_name),
    'two': frame(create) + frame(names, 3),
    'empty-pieces': struct.pack('<II', MORE, MORE) + frame(names),
    'cut': struct.pack('<I', 3 | MORE) + create[:3] + struct.pack('<Ii', CUT, -2147418113),
    'claim': struct.pack('<I', 1 << 20) + create,
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
