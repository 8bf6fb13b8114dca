#!/usr/bin/env python3
"""Writes a few error blobs as the fuzzer's seed inputs."""
import os
import struct
import sys


def record(code, text, fields=b""):
    return struct.pack("<III", code, 0x1234, 0x5678) + text.encode("utf-8") + b"\0" + fields + b"\0"


def field(name, kind, value):
    if kind == "N":
        return name + b"\0N" + struct.pack("<q", value)
    return name + b"\0" + kind.encode() + value + b"\0"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "empty": b"\x01",
        "one": b"\x01" + record(0x40011, "Specified file does not exist."),
        "fields": b"\x01" + record(1, "Cannot load dynamic library.", field(b"token", "W", "lib\u00e9.so".encode())
                                   + field(b"code", "N", -5) + field(b"path", "A", b"C:\\x")),
        "chain": b"\x01" + record(0x10001, "first") + record(0xFFF0, "cause") + struct.pack("<I", 0),
        "utf8": b"\x01" + record(7, "\u20ac \U0001F600"),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
