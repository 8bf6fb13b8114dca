#!/usr/bin/env python3
"""A report server for tests: receives POST /corvath/crash_report on loopback.

Prints the chosen port on the first line of standard output, then serves until killed.
Each request is stored in its own folder below --store (req-0001, req-0002, ...):
  request.txt  the request line and the headers as received
  body.bin     the raw body
  product.bin, version.bin, xml.bin   the three fields' values, when the body parses
  result.txt   "ok" or "error: <reason>"
The folder appears (by rename) only when complete.

The answer to a well-formed body is --answer with status --http-status; a body that
does not parse gets 400. --hang reads and stores the request, then never answers;
--truncate announces more answer bytes than it sends, then closes the connection;
--chunked sends the answer in chunks (one with an extension) and a trailer.
Hostile answers, for the client's limits: --huge N sends an answer of N bytes (the
--answer text, then filler); --trickle-body S sends a long answer one byte every S
seconds; --trickle-headers S sends the status line, then header bytes one every S
seconds, never ending the headers. --flood KIND answers with one part that never
ends, written in 1 MiB blocks as fast as the client takes them: header-lines,
header-line, status-line, chunk-size, chunk-extension, chunks, trailers, trailer-line.
Each stored request also keeps head.raw, the request line and headers exactly as the
bytes arrived.
"""
import argparse
import http.server
import os
import re
import socket
import ssl
import sys
import threading
import time

REPORT_PATH = "/corvath/crash_report"
FIELDS = ("problem_report_product", "problem_report_version", "problem_report_xml")
LOOPBACK = ("127.0.0.1", "127.0.0.2", "::1")


def parse_body(body):
    """Returns (values, None) or (None, reason)."""
    values = []
    pos = 0
    for name in FIELDS:
        m = re.compile(re.escape(name).encode() + rb"\((0|[1-9][0-9]*),txt\)=").match(body, pos)
        if not m:
            return None, "field %s expected at byte %d" % (name, pos)
        length = int(m.group(1))
        start = m.end()
        if start + length > len(body):
            return None, "field %s claims %d bytes, %d left" % (name, length, len(body) - start)
        values.append(body[start:start + length])
        pos = start + length
    if pos != len(body):
        return None, "%d bytes after the last field" % (len(body) - pos)
    return values, None


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.count = 0

    def save(self, files):
        with self.lock:
            self.count += 1
            name = "req-%04d" % self.count
        tmp = os.path.join(self.folder, "." + name + ".tmp")
        os.makedirs(tmp)
        for fname, data in files.items():
            with open(os.path.join(tmp, fname), "wb") as f:
                f.write(data)
        os.rename(tmp, os.path.join(self.folder, name))


class RecordingReader:
    """Passes reads through and keeps the bytes of the request head."""

    def __init__(self, inner):
        self.inner = inner
        self.head = b""
        self.done = False

    def _keep(self, data):
        if not self.done:
            self.head += data
            if self.head.endswith(b"\r\n\r\n") or self.head.endswith(b"\n\n"):
                self.done = True
        return data

    def readline(self, *args):
        return self._keep(self.inner.readline(*args))

    def read(self, *args):
        return self.inner.read(*args)

    def __getattr__(self, name):
        return getattr(self.inner, name)


FLOODS = {
    # (what comes first, the block repeated without end)
    "header-lines": (b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"f" * 1000 + b"\r\n"),
    "header-line": (b"HTTP/1.1 200 OK\r\nX-Long: ", b"a" * 1024),
    "status-line": (b"HTTP/1.1 200 ", b"a" * 1024),
    "chunk-size": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"0" * 1024),
    "chunk-extension": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=", b"e" * 1024),
    "chunks": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"1\r\nx\r\n" * 170),
    "trailers": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
                 b"X-Trailer: t\r\n" * 73),
    "trailer-line": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: ",
                     b"t" * 1024),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def log_message(self, fmt, *args):
        sys.stderr.write("report_receiver: " + (fmt % args) + "\n")

    def raw_head(self):
        lines = [self.requestline]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.raw_items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace")

    def answer(self, status, text, truncate=False):
        data = text.encode("latin-1", "replace")
        if self.server.opts.chunked:
            self.send_response(status)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(data) // 2
            for part, ext in ((data[:half], b";part=one"), (data[half:], b"")):
                if part:
                    self.wfile.write(b"%x%s\r\n%s\r\n" % (len(part), ext, part))
            self.wfile.write(b"0\r\nX-Checksum: none\r\nX-Other: t\r\n\r\n")
            self.wfile.flush()
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data) + (10 if truncate else 0)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if truncate:
            self.close_connection = True

    def hostile_answer(self, opts):
        """True when a hostile option answered (or is still answering)."""
        self.flood_sent = 0
        try:
            if opts.flood:
                first, block = FLOODS[opts.flood]
                self.wfile.write(first)
                block = block * (1048576 // len(block))
                while True:
                    self.wfile.write(block)
                    self.flood_sent += len(block)
            if opts.huge:
                data = opts.answer.encode("latin-1", "replace")
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(opts.huge))
                self.end_headers()
                self.wfile.write(data)
                left = opts.huge - len(data)
                chunk = b"x" * 65536
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
                return True
            if opts.trickle_body:
                data = opts.answer.encode("latin-1", "replace") + b" " * 100000
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.flush()
                for b in data:
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(opts.trickle_body)
                return True
            if opts.trickle_headers:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                self.wfile.flush()
                while True:
                    self.wfile.write(b"a")
                    self.wfile.flush()
                    time.sleep(opts.trickle_headers)
        except OSError:
            # The client gave up, as it should.
            self.close_connection = True
            if opts.flood:
                # The bytes of the flood the client was sent, counted here.
                sent = os.path.join(opts.store, "flood.sent")
                with open(sent + ".tmp", "w") as f:
                    f.write("%d\n" % self.flood_sent)
                os.rename(sent + ".tmp", sent)
            return True
        return False

    def do_POST(self):
        opts = self.server.opts
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.answer(411, "status=ERROR;reason=length required")
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.answer(411, "status=ERROR;reason=length required")
            return
        body = self.rfile.read(length) if length > 0 else b""
        files = {"request.txt": self.raw_head(), "body.bin": body, "head.raw": self.rfile.head}
        if self.path != REPORT_PATH:
            files["result.txt"] = b"error: wrong path"
            self.server.store.save(files)
            self.answer(404, "status=ERROR;reason=not found")
            return
        values, reason = parse_body(body)
        if values is None:
            files["result.txt"] = ("error: " + reason).encode()
        else:
            files["result.txt"] = b"ok"
            files["product.bin"], files["version.bin"], files["xml.bin"] = values
        self.server.store.save(files)
        if opts.hang:
            threading.Event().wait()
            return
        if values is not None and self.hostile_answer(opts):
            return
        if values is None:
            self.answer(400, "status=ERROR;reason=" + reason)
        else:
            self.answer(opts.http_status, opts.answer, opts.truncate)

    def do_GET(self):
        self.answer(405, "status=ERROR;reason=POST only")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, opts, context):
        self.address_family = family
        self.opts = opts
        self.context = context
        self.store = Store(opts.store)
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a stuck client blocks no one.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                sys.stderr.write("report_receiver: handshake failed: %s\n" % e)
                return
        super().finish_request(request, client_address)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind", default="127.0.0.1", choices=LOOPBACK)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--store", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--answer", default="status=OK;id=1")
    p.add_argument("--http-status", type=int, default=200)
    p.add_argument("--hang", action="store_true")
    p.add_argument("--truncate", action="store_true")
    p.add_argument("--chunked", action="store_true")
    p.add_argument("--huge", type=int, default=0)
    p.add_argument("--trickle-body", type=float, default=0)
    p.add_argument("--trickle-headers", type=float, default=0)
    p.add_argument("--flood", choices=sorted(FLOODS))
    opts = p.parse_args()

    os.makedirs(opts.store, exist_ok=True)
    context = None
    if opts.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts.cert, opts.key)
    family = socket.AF_INET6 if ":" in opts.bind else socket.AF_INET
    server = Server((opts.bind, opts.port), family, opts, context)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
