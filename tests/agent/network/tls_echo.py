#!/usr/bin/env python3
"""A TLS echo server for the SSL client tests, on 127.0.0.1 and a free port.

Usage: tls_echo.py MODE CERT KEY [CLIENT_CA]
MODE: echo (send back what arrives), close (close after the handshake),
silent (accept TCP, never answer), tls10 (echo, speaking TLS 1.0 and
nothing newer) or smtp-stop (an SMTP server over TLS that answers 354 to
DATA and then reads nothing more, its receive buffer small). With CLIENT_CA the client must present a
certificate signed by it. Prints the port, serves until stdin closes.
"""
import socket
import ssl
import sys
import threading
import warnings


def smtp_stop(conn):
    conn.sendall(b"220 ready\r\n")
    f = conn.makefile("rb")
    while True:
        line = f.readline()
        if not line:
            return
        verb = line[:4].upper()
        if verb == b"EHLO":
            conn.sendall(b"250-test\r\n250 8BITMIME\r\n")
        elif verb == b"DATA":
            conn.sendall(b"354 go\r\n")
            # Held open, read no more, until the test ends.
            sys.stdin.read()
            return
        else:
            conn.sendall(b"250 ok\r\n")


def serve(conn, mode):
    try:
        if mode == "smtp-stop":
            smtp_stop(conn)
            return
        if mode == "close":
            conn.recv(1)
            return
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    mode, cert, key = sys.argv[1:4]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    if mode == "tls10":
        warnings.simplefilter("ignore")
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
    context.load_cert_chain(cert, key)
    if len(sys.argv) > 4:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(sys.argv[4])
    listener = socket.socket()
    if mode == "smtp-stop":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    held = []

    def accept():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            if mode == "silent":
                held.append(raw)
                continue
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            if mode == "close":
                conn.close()
                continue
            threading.Thread(target=serve, args=(conn, mode), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


main()
