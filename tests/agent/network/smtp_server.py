#!/usr/bin/env python3
"""A real SMTP server for the mail tests, on 127.0.0.1 and a free port
(or the given one, to meet a server again).

Usage: smtp_server.py MODE OUTDIR [CERT KEY] [USER:PASSWORD] [port=N]
                      [size=N | refuse-over=N] [refuse-code=C]
                      [refuse-mail-over=N]
MODE: clear, ssl (TLS from the first byte) or starttls (STARTTLS required).
size=N: EHLO offers "SIZE N" and larger messages are refused with 552 (the
default offers aiosmtpd's 32 MiB). refuse-over=N: no SIZE is offered, and a
message larger than N bytes is refused with 552 at the end of data.
refuse-code=C: that refusal is given with C instead (452: out of room for
now, which is no verdict on the message's size). refuse-mail-over=N: SIZE
is offered with the default limit, but MAIL FROM with a SIZE= above N is
refused with 552, as a server whose policy is stricter than its limit.
credentials=FILE: the accounts, one a line, login and password in
hexadecimal (UTF-8) separated by a blank, instead of USER:PASSWORD; each
accepted message's login is written to <n>.login. line-limit=N: lines of
up to N bytes are read (AUTH answers may have 12288, RFC 4954), not 1001.
auth=M1,M2: only these AUTH mechanisms are offered (of LOGIN, PLAIN and
CRAM-MD5, which never succeeds); auth=none: no AUTH line at all. Every AUTH
command's mechanism is appended to OUTDIR/auth.log.
Prints the port on the first line, then serves until stdin closes. Every
message is written to OUTDIR/<n>.eml (raw content), <n>.env (envelope) and
<n>.options (the MAIL FROM parameters); each refused one to refused-<n>.env.
"""
import asyncio
import email
import email.policy
import logging
import warnings
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, outdir, refuse_over=None, refuse_code=552, refuse_mail_over=None, strip_auth=False):
        self.outdir = outdir
        self.strip_auth = strip_auth
        self.count = 0
        self.refused = 0
        self.refuse_over = refuse_over
        self.refuse_code = refuse_code
        self.refuse_mail_over = refuse_mail_over
        self.mail_refused = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.strip_auth:
            responses = [r for r in responses if not r.upper().startswith("250-AUTH")]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        sizes = [int(o[5:]) for o in mail_options if o.upper().startswith("SIZE=") and o[5:].isdigit()]
        if self.refuse_mail_over is not None and sizes and sizes[0] > self.refuse_mail_over:
            self.mail_refused += 1
            with open(os.path.join(self.outdir, "refused-mail-%d.env" % self.mail_refused), "w") as f:
                f.write("options %s\n" % " ".join(mail_options))
            return "552 5.3.4 Message too big for this sender"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_over is not None and len(envelope.original_content) > self.refuse_over:
            self.refused += 1
            with open(os.path.join(self.outdir, "refused-%d.env" % self.refused), "w") as f:
                f.write("size %d\noptions %s\n" % (len(envelope.original_content), " ".join(envelope.mail_options)))
            if self.refuse_code == 452:
                return "452 4.3.1 Insufficient system storage"
            return "552 5.3.4 Message size exceeds fixed maximum message size"
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        lines = ["from " + envelope.mail_from] + ["to " + r for r in envelope.rcpt_tos]
        lines += ["tls %d" % (server.transport.get_extra_info("ssl_object") is not None), "auth %d" % bool(session.authenticated)]
        # The message as a reader sees it: the subject and body decoded.
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        with open(base + ".subject", "w", encoding="utf-8") as f:
            f.write(str(message["subject"]))
        with open(base + ".body", "wb") as f:
            f.write(message.get_payload(decode=True) or b"")
        with open(base + ".options", "w") as f:
            f.write(" ".join(envelope.mail_options))
        with open(base + ".login", "wb") as f:
            f.write(getattr(session.auth_data, "login", None) or b"")
        with open(base + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".tmp", base + ".env")
        return "250 OK"


async def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    mode, outdir = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    port = 0
    size_limit = 33554432
    refuse_over = None
    refuse_code = 552
    refuse_mail_over = None
    accounts = None
    line_limit = None
    offered = None
    while rest and "=" in rest[-1] and ":" not in rest[-1]:
        key, value = rest.pop().split("=", 1)
        if key == "port":
            port = int(value)
        elif key == "size":
            size_limit = int(value)
        elif key == "refuse-over":
            size_limit, refuse_over = None, int(value)
        elif key == "refuse-code":
            refuse_code = int(value)
        elif key == "refuse-mail-over":
            refuse_mail_over = int(value)
        elif key == "credentials":
            with open(value) as f:
                accounts = dict(tuple(bytes.fromhex(w) for w in line.split()) for line in f if line.strip())
        elif key == "line-limit":
            line_limit = int(value)
        elif key == "auth":
            offered = [] if value == "none" else value.upper().split(",")
    context = None
    if mode != "clear":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(rest[0], rest[1])
        rest = rest[2:]
    credentials = rest[0].split(":", 1) if rest else None
    if credentials is not None:
        accounts = {credentials[0].encode(): credentials[1].encode()}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = accounts is not None and accounts.get(auth_data.login) == auth_data.password
        # Not "handled": this aiosmtpd then sends the refusal itself instead of
        # nothing to a wrong password.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None,
                          message=None if ok else "535 5.7.8 Authentication credentials invalid")

    handler = Recorder(outdir, refuse_over, refuse_code, refuse_mail_over, offered == [])
    kwargs = {"authenticator": authenticator, "auth_require_tls": mode == "starttls",
              "auth_required": accounts is not None, "data_size_limit": size_limit}
    if mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    kwargs["auth_exclude_mechanism"] = (["CRAM-MD5"] if offered is None else
                                        [m for m in ("LOGIN", "PLAIN", "CRAM-MD5") if m not in offered])
    if offered is not None and not offered:
        kwargs["auth_required"] = False

    class Server(SMTP):
        if line_limit is not None:
            line_length_limit = line_limit

        async def auth_CRAM__MD5(self, server, args):
            await self.push("535 5.7.8 not for this test")
            return AuthResult(success=False, handled=True)

        async def smtp_AUTH(self, arg):
            with open(os.path.join(outdir, "auth.log"), "a") as f:
                f.write((arg or "").split(" ")[0] + "\n")
            return await super().smtp_AUTH(arg)

    def factory():
        return Server(handler, hostname="test.server", **kwargs)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", port, ssl=context if mode == "ssl" else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
