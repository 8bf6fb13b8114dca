#!/usr/bin/env python3
"""SMTP servers that misbehave, on 127.0.0.1 and a free port.

Usage: hostile_smtp.py MODE
MODE: silent (accepts, never greets), trickle (greets one byte every 0.2 s),
endless (a greeting line that never ends), drop-data (a normal session that
closes the connection in the middle of the message), backlog (never accepts,
its queue of connections kept full, so that a connect is never answered).
Prints the port on the first line, then serves until stdin closes.
"""
import socket
import sys
import threading
import time


def session(conn, mode):
    try:
        if mode == "silent":
            while conn.recv(4096):
                pass
        elif mode == "trickle":
            for b in b"220 slow.server ESMTP\r\n":
                conn.sendall(bytes([b]))
                time.sleep(0.2)
            while conn.recv(4096):
                pass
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
            threading.Thread(target=session, args=(conn, mode), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()
    server.close()


main()
