#!/usr/bin/env python3
"""A real SMTP server for the service's mail delivery tests, on aiosmtpd.

    smtp_server.py --dir DIR [--port PORT] [--temp-fail N] [--reject TEXT]
                   [--tls CERT KEY | --implicit-tls CERT KEY] [--auth USER:PASSWORD]
                   [--stall]

Listens on 127.0.0.1 (a free port unless --port is given) and prints "port PORT" once it
accepts connections. Every RCPT command is logged as one line of DIR/rcpt.log:
    ADDRESS CODE tls=0|1 auth=0|1 ms=UNIX_TIME_MS
Every accepted message is written to DIR/NNNN.eml (through a temporary name), with its
envelope in DIR/NNNN.env (MAIL FROM, then one line per recipient) and its decoded text
body in DIR/NNNN.txt.

--temp-fail N   the first N RCPT commands are answered 451
--reject TEXT   RCPT commands whose address contains TEXT are answered 550, always
--tls CERT KEY  offers STARTTLS with this certificate
--implicit-tls CERT KEY  speaks TLS from the start (smtps)
--auth U:P      requires AUTH (after STARTTLS) with this user and password
--stall         accepts connections but never answers (not even the greeting)
Stops on SIGTERM or SIGINT.
"""
import argparse
import asyncio
import email
import email.policy
import logging
import os
import signal
import socket
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, args):
        self.args = args
        self.rcpt_count = 0
        self.message_count = 0

    def _log(self, line):
        with open(os.path.join(self.args.dir, "rcpt.log"), "a", encoding="utf-8") as log:
            log.write(line + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rcpt_count += 1
        if self.args.reject and self.args.reject in address:
            answer = "550 5.1.1 No such recipient here"
        elif self.rcpt_count <= self.args.temp_fail:
            answer = "451 4.3.0 Try again later"
        else:
            envelope.rcpt_tos.append(address)
            answer = "250 2.1.5 OK"
        tls = session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None
        self._log("%s %s tls=%d auth=%d ms=%d" % (address, answer[:3], tls,
                                                  bool(session.authenticated),
                                                  int(time.time() * 1000)))
        return answer

    async def handle_DATA(self, server, session, envelope):
        self.message_count += 1
        base = os.path.join(self.args.dir, "%04d" % self.message_count)
        with open(base + ".env", "w", encoding="utf-8") as env:
            env.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                env.write(rcpt + "\n")
        try:
            message = email.message_from_bytes(envelope.original_content,
                                               policy=email.policy.default)
            text = message.get_body(("plain",)).get_content()
        except Exception as e:  # noqa: BLE001 -- the test sees what went wrong
            text = "unreadable message: %s" % e
        with open(base + ".txt", "w", encoding="utf-8") as out:
            out.write(text)
        with open(base + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 2.0.0 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--temp-fail", type=int, default=0)
    parser.add_argument("--reject", default="")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--implicit-tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth", default="")
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()
    # aiosmtpd's own notes (deprecations, AUTH without STARTTLS on purpose) are noise here
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Handler(args)

    kwargs = {"hostname": "localhost", "loop": loop}
    implicit = None
    if args.tls or args.implicit_tls:
        cert, key = args.tls or args.implicit_tls
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        if args.tls:
            kwargs["tls_context"] = context
        else:
            implicit = context
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
                  and auth_data.password == password.encode())
            return AuthResult(success=ok)

        kwargs["authenticator"] = authenticator
        kwargs["auth_required"] = True
        # over implicit TLS the whole session is encrypted already
        kwargs["auth_require_tls"] = not args.implicit_tls

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    if args.stall:
        def protocol():
            return asyncio.Protocol()
    else:
        def protocol():
            return SMTP(handler, **kwargs)
    server = loop.run_until_complete(loop.create_server(protocol, sock=sock, ssl=implicit))
    print("port %d" % sock.getsockname()[1], flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    loop.run_forever()
    server.close()
    loop.run_until_complete(server.wait_closed())
    loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
