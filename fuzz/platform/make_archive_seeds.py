#!/usr/bin/env python3
"""Seeds for fuzz_resource_archive: programs with the agent's kind of archive
appended (deflated and stored members, the settings table), one with a member
cut short and one with a wrong CRC."""
import io
import os
import struct
import sys
import zipfile


def table(values):
    # Binary XML version 1: <resource><string name=...>text</string>...</resource>
    def varint(n):
        out = b''
        while True:
            b = n & 0x7F
            n >>= 7
            out += bytes([b | (0x80 if n else 0)])
            if not n:
                return out

    def text(b):
        return varint(len(b)) + b

    body = b'BXML\x01\x00' + varint(1) + text(b'resource') + b'\x00' + varint(len(values) + 1) + text(b'')
    for i, (name, value) in enumerate(values):
        body += varint(2) + (text(b'string') if i == 0 else b'') + b'\x01'
        body += varint(3) + (text(b'name') if i == 0 else b'') + text(name)
        body += varint(1) + text(value) + text(b'')
    return body


def archive(members, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', method) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return bytearray(buf.getvalue())


def patch(zip_bytes, name, offset_local, offset_central, change):
    n = name.encode()
    at = zip_bytes.find(b'PK\x03\x04')
    while at >= 0:
        if zip_bytes[at + 30:at + 30 + len(n)] == n:
            change(zip_bytes, at + offset_local)
        at = zip_bytes.find(b'PK\x03\x04', at + 4)
    at = zip_bytes.find(b'PK\x01\x02')
    while at >= 0:
        if zip_bytes[at + 46:at + 46 + len(n)] == n:
            change(zip_bytes, at + offset_central)
        at = zip_bytes.find(b'PK\x01\x02', at + 4)
    return zip_bytes


def grow(b, at):
    struct.pack_into('<I', b, at, struct.unpack_from('<I', b, at)[0] + 50)


def flip(b, at):
    b[at] ^= 1


program = b'\x7fELF program bytes before the archive\n' * 4
settings = table([(b'storage_dir_name', b'KestrionHome'), (b'demon_exe_name', 'Kestrion\u00e9.exe'.encode())])
catalogue = struct.pack('<II', 2, 8) + struct.pack('<II', 0, 4) + 'a\0b\0'.encode('utf-16-le')
members = [('kn_notify.msg', catalogue * 3), ('kn_notify.xml', settings)]
seeds = {
    'deflated': archive(members),
    'stored': archive(members, zipfile.ZIP_STORED),
    'cut': patch(archive(members), 'kn_notify.msg', 22, 24, grow),
    'crc': patch(archive(members), 'kn_notify.xml', 14, 16, flip),
    'stored-cut': patch(archive(members, zipfile.ZIP_STORED), 'kn_notify.msg', 18, 20, grow),
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(program + bytes(data))
