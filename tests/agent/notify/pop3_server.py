#!/usr/bin/env python3
"""A small POP3 server for the agent tests, on 127.0.0.1 and a free port.

Usage: pop3_server.py MODE OUTDIR [CERT KEY]
MODE: ok (every command answered "+OK"), bad-greeting ("-ERR" greeting) or
bad-pass ("-ERR" for the password) or long-greeting (a greeting of 4096 bytes
starting with "+" and no line end, then every command answered "+OK");
stls (as ok, and STLS, RFC 2595, starts TLS with CERT and KEY); pop3s (as
ok, over TLS from the first byte). In the other modes STLS is answered
"-ERR". Prints the port on the first line, then serves until stdin closes.
Every line received is appended to OUTDIR/pop.log, one per line, without
CR LF; a line that came over TLS is written after "tls ". The environment's
POP3_PORT, when set, is the port to listen on (else a free one).
"""
import os
import socket
import ssl
import sys
import threading


def serve(conn, mode, log, context):
    tls = False
    try:
        if mode == "pop3s":
            conn = context.wrap_socket(conn, server_side=True)
            tls = True
        if mode == "long-greeting":
            conn.sendall(b"+" + b"O" * 4095)
        else:
            conn.sendall(b"-ERR go away\r\n" if mode == "bad-greeting" else b"+OK ready\r\n")
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n" in data:
                line, data = data.split(b"\r\n", 1)
                text = line.decode("utf-8", "replace")
                with open(log, "a") as f:
                    f.write(("tls " if tls else "") + text + "\n")
                if text.upper() == "STLS":
                    if mode != "stls" or tls:
                        conn.sendall(b"-ERR not here\r\n")
                        continue
                    conn.sendall(b"+OK begin TLS\r\n")
                    # Anything the client sent after STLS in clear is dropped.
                    conn = context.wrap_socket(conn, server_side=True)
                    tls = True
                    data = b""
                    continue
                if text.startswith("pass ") and mode == "bad-pass":
                    conn.sendall(b"-ERR bad password\r\n")
                else:
                    conn.sendall(b"+OK\r\n")
                if text == "quit":
                    return
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    mode, outdir = sys.argv[1], sys.argv[2]
    context = None
    if len(sys.argv) > 4:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    log = os.path.join(outdir, "pop.log")
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(os.environ.get("POP3_PORT", "0"))))
    server.listen(8)
    print(server.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, mode, log, context), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    server.close()


main()
