#!/usr/bin/env python3
"""Writes a few small expanding images as the seed inputs of fuzz_compimage.

Each seed is the start of an image file (header, block table, some blocks)
followed by four bytes that add that many sectors of zeros after it.
"""
import os
import struct
import sys

SIGNATURE = b"WithoutFreeSpace"
IN_USE = 0x746F6E59


def metadata_bytes(blocks):
    return (blocks * 4 + 575) & ~511


def image(spb, blocks, entries, first_block=None, in_use=0, extra=0, tail=b"", stored=None):
    meta = metadata_bytes(blocks)
    block = spb * 512
    if first_block is None:
        first_block = (meta + block - 1) // block * block // 512
    header = SIGNATURE + struct.pack("<IIIIIIIII", 2, 16, 0, spb, blocks, blocks * spb, 0, in_use, first_block)
    header += bytes(64 - len(header))
    table = bytearray(first_block * 512 - 64)
    for index, sector in entries.items():
        struct.pack_into("<I", table, 4 * index, sector)
    data = bytearray(header + table)
    # The blocks the file holds; an entry may point past them.
    used = sorted(set(entries.values()) if stored is None else stored)
    for sector in used:
        end = sector * 512 + block
        if end > len(data):
            data.extend(bytes(end - len(data)))
        data[sector * 512:sector * 512 + 8] = struct.pack("<Q", sector)
    return bytes(data) + tail + struct.pack("<I", extra)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "corpus-compimage"
    os.makedirs(out, exist_ok=True)
    seeds = {
        "empty-63": image(63, 100, {}),
        "blocks-8": image(8, 64, {0: 8, 3: 16, 10: 24}),
        "shared-8": image(8, 64, {0: 8, 3: 8, 10: 24}, in_use=IN_USE),
        "past-end-8": image(8, 64, {0: 8, 5: 4000}, stored=[8]),
        "torn-8": image(8, 64, {0: 8, 1: 16}, tail=b"\x01" * 1024),
        "small-1": image(1, 100, {0: 1, 1: 2, 99: 3}),
        "wide-room-4": image(4, 12650, {0: 100, 1: 104, 4: 116}),
        "sparse-3": image(3, 200, {2: 6, 7: 9}, extra=64),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
