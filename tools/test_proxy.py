#!/usr/bin/env python3
"""An HTTP proxy for tests: absolute-form requests and CONNECT, loopback targets only.

Prints the chosen port on the first line of standard output, then serves until killed.
With --require-auth USER:PASS a request without matching Basic Proxy-Authorization
gets 407. With --flood STATUS every request (CONNECT or plain) is answered with that
status line and then header lines without end, as fast as the client takes them; the
log line then says how many bytes were sent when the client went away. With
--connect-head-bytes N a CONNECT is answered with a head of exactly N bytes (its
status line, padding header lines and the blank line). With --rate N what the
client sends is passed on at about N bytes a second. With --bad-gateway every
request is answered "HTTP/1.0 502 Bad Gateway" without a length, ended by closing.
With --refuse-connect STATUS a CONNECT is answered with that status (407 with a
Proxy-Authenticate header) and an empty body, or with --endless-body length|chunked a
body that never ends (a huge Content-Length, or chunks without end), sent as fast as
the client takes it.
With --record FILE the head of each request is appended to FILE as received. Every request
is logged to --log as one line:
  <METHOD> <target> auth=<none|good|bad> -> <outcome>
Credentials are never logged.
"""
import argparse
import base64
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

LOOPBACK = ("127.0.0.1", "::1", "localhost")


class Handler(socketserver.StreamRequestHandler):
    # Unbuffered, so no byte meant for a tunnel stays behind in a read buffer.
    rbufsize = 0

    def log(self, method, target, auth, outcome):
        with self.server.log_lock:
            with open(self.server.opts.log, "a") as f:
                f.write("%s %s auth=%s -> %s\n" % (method, target, auth, outcome))

    def read_head(self):
        line = self.rfile.readline(65537)
        if not line:
            return None, []
        raw = line
        headers = []
        while True:
            h = self.rfile.readline(65537)
            raw += h
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
        if self.server.opts.record:
            with self.server.log_lock:
                with open(self.server.opts.record, "ab") as f:
                    f.write(raw)
        return line.decode("latin-1").rstrip("\r\n"), headers

    def paced_recv(self, sock, size):
        """Reads from the client, at --rate when given."""
        rate = self.server.opts.rate
        if not rate:
            return sock.recv(size)
        data = sock.recv(min(size, max(1, rate // 20)))
        time.sleep(len(data) / rate)
        return data

    def paced_read(self, length):
        body = b""
        while len(body) < length:
            data = self.paced_recv(self.connection, min(65536, length - len(body)))
            if not data:
                break
            body += data
        return body

    def check_auth(self, headers):
        given = [v for k, v in headers if k.lower() == "proxy-authorization"]
        if not given:
            return "none"
        want = self.server.opts.require_auth
        if want is None:
            return "good"
        expected = "Basic " + base64.b64encode(want.encode()).decode()
        return "good" if given[0] == expected else "bad"

    def send_simple(self, status, reason, extra=()):
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for k, v in extra:
            head += "%s: %s\r\n" % (k, v)
        head += "Content-Length: 0\r\n\r\n"
        self.wfile.write(head.encode("latin-1"))
        self.wfile.flush()

    def handle(self):
        while True:
            request_line, headers = self.read_head()
            if request_line is None:
                return
            parts = request_line.split()
            if len(parts) != 3:
                self.send_simple(400, "Bad Request")
                return
            method, target, _ = parts
            if self.server.opts.flood is not None:
                self.flood(method, target)
                return
            if self.server.opts.bad_gateway:
                self.log(method, target, "none", "502 close")
                self.wfile.write(b"HTTP/1.0 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\nno way through")
                self.wfile.flush()
                return
            auth = self.check_auth(headers)
            if self.server.opts.require_auth is not None and auth != "good":
                self.discard_body(headers)
                self.log(method, target, auth, "407")
                self.send_simple(407, "Proxy Authentication Required",
                                 [("Proxy-Authenticate", 'Basic realm="test proxy"')])
                continue
            if method == "CONNECT" and self.server.opts.refuse_connect is not None:
                self.refuse(target)
                return
            if method == "CONNECT":
                self.tunnel(target, auth)
                return
            self.forward(method, target, headers, auth)
            return

    def flood(self, method, target):
        line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
        block = line * 64
        sent = 0
        try:
            self.wfile.write(b"HTTP/1.1 %d Flood\r\n" % self.server.opts.flood)
            if self.server.opts.flood_one_line:
                self.wfile.write(b"X-Long: ")
                block = b"a" * len(block)
            while True:
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            pass
        self.log(method, target, "none", "flood %d" % sent)

    REASONS = {403: "Forbidden", 407: "Proxy Authentication Required", 502: "Bad Gateway"}

    def refuse(self, target):
        status = self.server.opts.refuse_connect
        head = "HTTP/1.1 %d %s\r\n" % (status, self.REASONS.get(status, "Refused"))
        if status == 407:
            head += 'Proxy-Authenticate: Basic realm="test proxy"\r\n'
        endless = self.server.opts.endless_body
        if endless == "length":
            head += "Content-Length: %d\r\n" % (1 << 62)
        elif endless == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        else:
            head += "Content-Length: 0\r\n"
        sent = 0
        try:
            self.wfile.write((head + "\r\n").encode("latin-1"))
            if endless:
                block = b"r" * 65536
                if endless == "chunked":
                    block = b"10000\r\n" + block + b"\r\n"
                while True:
                    self.wfile.write(block)
                    sent += len(block)
            self.wfile.flush()
        except OSError:
            pass
        self.log("CONNECT", target, "none", "%d body %d" % (status, sent))

    def connect_answer(self):
        status = b"HTTP/1.1 200 Connection established\r\n"
        size = self.server.opts.connect_head_bytes
        if size is None:
            return status + b"\r\n"
        left = size - len(status) - 2
        if left < 9 and left != 0:
            raise ValueError("a padded head takes at least %d bytes" % (len(status) + 11))
        pad = b""
        while left > 0:
            take = left if left <= 1000 else (1000 if left - 1000 >= 9 else left - 9)
            pad += b"X-Pad: " + b"p" * (take - 9) + b"\r\n"
            left -= take
        return status + pad + b"\r\n"

    def discard_body(self, headers):
        for k, v in headers:
            if k.lower() == "content-length" and v.isdigit():
                self.rfile.read(int(v))

    def connect_loopback(self, host, port):
        if host.strip("[]") not in LOOPBACK:
            return None
        try:
            return socket.create_connection((host.strip("[]"), port), timeout=30)
        except OSError:
            return None

    def tunnel(self, target, auth):
        host, _, port = target.rpartition(":")
        upstream = self.connect_loopback(host, int(port)) if port.isdigit() else None
        if upstream is None:
            self.log("CONNECT", target, auth, "502")
            self.send_simple(502, "Bad Gateway")
            return
        self.log("CONNECT", target, auth, "tunnel")
        self.wfile.write(self.connect_answer())
        self.wfile.flush()
        client = self.connection
        upstream.settimeout(None)
        socks = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(socks, [], [])
                for s in readable:
                    data = self.paced_recv(s, 65536) if s is client else s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()

    def forward(self, method, target, headers, auth):
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            self.log(method, target, auth, "400")
            self.send_simple(400, "Bad Request")
            return
        length = 0
        for k, v in headers:
            if k.lower() == "content-length" and v.isdigit():
                length = int(v)
        body = self.paced_read(length) if length else b""
        upstream = self.connect_loopback(url.hostname, url.port or 80)
        if upstream is None:
            self.log(method, target, auth, "502")
            self.send_simple(502, "Bad Gateway")
            return
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        head = "%s %s HTTP/1.1\r\n" % (method, path)
        for k, v in headers:
            if k.lower().startswith("proxy-") or k.lower() == "connection":
                continue
            head += "%s: %s\r\n" % (k, v)
        head += "Connection: close\r\n\r\n"
        self.log(method, target, auth, "forwarded")
        try:
            upstream.sendall(head.encode("latin-1") + body)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bind", default="127.0.0.1", choices=("127.0.0.1", "::1"))
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--require-auth", metavar="USER:PASS")
    p.add_argument("--flood", type=int, metavar="STATUS")
    p.add_argument("--flood-one-line", action="store_true",
                   help="with --flood: one header line without end instead of lines")
    p.add_argument("--connect-head-bytes", type=int, metavar="N")
    p.add_argument("--rate", type=int, metavar="BYTES_PER_S")
    p.add_argument("--bad-gateway", action="store_true")
    p.add_argument("--record", metavar="FILE")
    p.add_argument("--refuse-connect", type=int, metavar="STATUS")
    p.add_argument("--endless-body", choices=("length", "chunked"))
    opts = p.parse_args()
    if ":" in opts.bind:
        Server.address_family = socket.AF_INET6
    server = Server((opts.bind, opts.port), Handler)
    server.opts = opts
    server.log_lock = threading.Lock()
    open(opts.log, "a").close()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
