#!/usr/bin/env python3
"""SMTP servers that misbehave, on 127.0.0.1 and a free port.

Usage: hostile_smtp.py MODE [HELD]
MODE: silent (accepts, never greets), trickle (greets one byte every 0.2 s,
a line of 30 s),
endless (a greeting line that never ends), drop-data (a normal session that
closes the connection in the middle of the message), backlog (never accepts,
its queue of connections kept full, so that a connect is never answered).
Prints the port on the first line, then serves until stdin closes.
With HELD (silent, trickle and backlog), one line per connection is appended to that
file when the client gives up: the milliseconds it was held, measured here,
from the accept (silent, trickle) or from the client's SYN first seen (backlog) to the
client's close.
"""
import select
import socket
import sys
import threading
import time

held_file = sys.argv[2] if len(sys.argv) > 2 else None


def record_held(since):
    if held_file:
        with open(held_file, "a") as f:
            f.write("%d\n" % int((time.monotonic() - since) * 1000))


def session(conn, mode, accepted):
    try:
        if mode == "silent":
            while conn.recv(4096):
                pass
            record_held(accepted)
        elif mode == "trickle":
            # Far longer than any limit under test: the client's close ends it.
            for b in b"220 slow.server " + b"." * 130 + b" ESMTP\r\n":
                try:
                    conn.sendall(bytes([b]))
                except OSError:
                    break
                readable, _, _ = select.select([conn], [], [], 0.2)
                if readable and not conn.recv(4096):
                    break
            else:
                while conn.recv(4096):
                    pass
            record_held(accepted)
        elif mode == "endless":
            chunk = b"2" * 65536
            for _ in range(2000):
                conn.sendall(chunk)
        elif mode == "drop-data":
            f = conn.makefile("rb")
            conn.sendall(b"220 drop.server ESMTP\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb == b"DATA":
                    conn.sendall(b"354 go ahead\r\n")
                    f.read(200)
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                if verb == b"EHLO":
                    conn.sendall(b"250-drop.server\r\n250 8BITMIME\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 OK\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def watch_syns(port, own):
    """Each client's connect to port, from its SYN first seen to its socket's end."""
    seen = {}
    while True:
        now = time.monotonic()
        syns = set()
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote, state = fields[1], fields[2], fields[3]
                local_port = int(local.split(":")[1], 16)
                if state == "02" and int(remote.split(":")[1], 16) == port and local_port not in own:
                    syns.add(local)
        for s in syns:
            seen.setdefault(s, now)
        for s in [s for s in seen if s not in syns]:
            record_held(seen.pop(s))
        time.sleep(0.005)


def main():
    mode = sys.argv[1]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0 if mode == "backlog" else 16)
    port = server.getsockname()[1]
    if mode == "backlog":
        # Connections of its own fill the queue; further SYNs are dropped.
        held = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            held.append(c)
        time.sleep(0.2)
        own = {c.getsockname()[1] for c in held}
        if held_file:
            threading.Thread(target=watch_syns, args=(port, own), daemon=True).start()
        print(port, flush=True)
        sys.stdin.read()
        return
    print(port, flush=True)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=session, args=(conn, mode, time.monotonic()), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()
    server.close()


main()
