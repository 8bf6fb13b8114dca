#!/usr/bin/env python3
"""Seed packets for fuzz_engine_packet: one of each kind the agent reads."""
import os
import struct
import sys


def fielded(kind, fixed, fields):
    body = b"".join(struct.pack("<II", tag, len(p) + 8) + p for tag, p in fields)
    head = struct.pack("<IIII", kind, 0, len(fields), 16 + len(fixed))
    packet = bytearray(head + fixed + body)
    struct.pack_into("<I", packet, 4, len(packet))
    return bytes(packet)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "message": fielded(1100, struct.pack("<III", 1, 2, 0x21),
                           [(101, "Insert disk".encode("utf-16-le")), (103, b"T\x00")]),
        "document": fielded(1200, b"", [(201, b"<message><message_id>1</message_id></message>")]),
        "response": fielded(1202, b"", [(301, b"<response/>")]),
        "answer": struct.pack("<IIII", 1102, 16, 1, 2),
        "progress": fielded(40003, bytes(79), [(10002, "abc".encode("utf-16-le"))]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
