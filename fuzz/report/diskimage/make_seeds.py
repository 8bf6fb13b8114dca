#!/usr/bin/env python3
"""Writes a few small disks with partition tables as the fuzzer's seed inputs.

Each seed is the start of a disk (sectors past it read as zeros) followed by four
bytes that choose the disk's size in sectors less one, as fuzz_partitions reads it.
"""
import os
import struct
import sys


def entry(status, kind, start, count):
    return struct.pack("<B3sB3sII", status, b"\0\0\0", kind, b"\0\0\0", start, count)


def boot_record(entries):
    sector = bytearray(512)
    for slot, raw in enumerate(entries):
        sector[446 + 16 * slot:446 + 16 * slot + 16] = raw
    sector[510:512] = b"\x55\xaa"
    return sector


def gpt(entry_count, parts):
    header = bytearray(512)
    header[0:8] = b"EFI PART"
    struct.pack_into("<QII", header, 72, 2, entry_count, 128)
    array = bytearray(128 * entry_count)
    for slot, (guid, first, last, name) in parts.items():
        raw = bytearray(128)
        raw[0:16] = guid
        struct.pack_into("<QQ", raw, 32, first, last)
        encoded = name.encode("utf-16-le")[:72]
        raw[56:56 + len(encoded)] = encoded
        array[128 * slot:128 * slot + 128] = raw
    return header + array


def disk(sectors, size):
    data = bytearray()
    for lba in sorted(sectors):
        data.extend(bytes(lba * 512 - len(data)))
        data.extend(sectors[lba])
    return bytes(data) + struct.pack("<I", size - 1)


BASIC_DATA = bytes.fromhex("a2a0d0ebe5b9334487c068b6b72699c7")
EFI = bytes.fromhex("28732ac11ff8d211ba4b00a0c93ec93b")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
    os.makedirs(out, exist_ok=True)
    seeds = {
        "mbr-extended": disk({
            0: boot_record([entry(0x80, 0x83, 64, 64), entry(0, 0x05, 8, 48)]),
            8: boot_record([entry(0, 0x83, 2, 6), entry(0, 0x05, 16, 16)]),
            24: boot_record([entry(0, 0x82, 2, 14)]),
        }, 4096),
        "gpt": disk({
            0: boot_record([entry(0, 0xEE, 1, 4095)]),
            1: gpt(8, {0: (EFI, 40, 99, "EFI"), 2: (BASIC_DATA, 100, 199, "Data")}),
        }, 4096),
        "hybrid": disk({
            0: boot_record([entry(0, 0xEE, 1, 39), entry(0, 0x0C, 100, 100), entry(0, 0x05, 30, 10)]),
            1: gpt(4, {0: (EFI, 40, 99, "EFI"), 1: (BASIC_DATA, 100, 199, "Data")}),
            30: boot_record([entry(0, 0x07, 2, 5)]),
        }, 8192),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
