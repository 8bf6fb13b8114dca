#!/usr/bin/env python3
"""A DNS server for tests: UDP on 127.0.0.1, answers only the names it is given.

Each --name NAME=ADDRESS answers A (IPv4) or AAAA (IPv6) queries for NAME with
ADDRESS; the other type gets an empty answer. --slow NAME=MS delays every answer
for NAME by MS milliseconds (the server goes on answering others meanwhile).
Any other name gets NXDOMAIN at once. Prints its port on the first line of standard
output once it listens, then serves until killed.
"""
import argparse
import ipaddress
import socket
import struct
import sys
import threading
import time

TYPE_A, TYPE_AAAA = 1, 28


def parse_question(packet):
    labels, at = [], 12
    while True:
        size = packet[at]
        at += 1
        if size == 0:
            break
        labels.append(packet[at:at + size].decode("ascii", "replace").lower())
        at += size
    qtype, qclass = struct.unpack("!HH", packet[at:at + 4])
    return ".".join(labels), qtype, packet[12:at + 4]


def answer(packet, names):
    ident, flags = struct.unpack("!HH", packet[:4])
    name, qtype, question = parse_question(packet)
    records = []
    rcode = 3  # NXDOMAIN
    if name in names:
        rcode = 0
        address = ipaddress.ip_address(names[name])
        if (qtype == TYPE_A and address.version == 4) or (qtype == TYPE_AAAA and address.version == 6):
            records.append(b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(address.packed)) + address.packed)
    head = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100) | rcode, 1, len(records), 0, 0)
    return name, head + question + b"".join(records)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--name", action="append", default=[], metavar="NAME=ADDRESS")
    p.add_argument("--slow", action="append", default=[], metavar="NAME=MS")
    opts = p.parse_args()
    names = dict(n.lower().split("=", 1) for n in opts.name)
    slow = {k.lower(): int(v) for k, v in (s.split("=", 1) for s in opts.slow)}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", opts.port))
    print(sock.getsockname()[1], flush=True)

    def reply(data, peer):
        try:
            name, out = answer(data, names)
        except (IndexError, struct.error, ValueError):
            return
        delay = slow.get(name, 0)
        if delay:
            time.sleep(delay / 1000.0)
        sock.sendto(out, peer)

    while True:
        data, peer = sock.recvfrom(4096)
        threading.Thread(target=reply, args=(data, peer), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
