#!/usr/bin/env python3
"""TLS peer for the service's TLS tests: does one thing to the service on 127.0.0.1:PORT and
prints what it saw on one line. Usage: tls_peer.py COMMAND PORT"""
import base64
import socket
import ssl
import sys
import time

BASIC = base64.b64encode(b"kormelbistan:h3vq#%8")
LOGIN_BODY = b"email=demo%40tarnvale.test&password=demo-password"
LOGIN = (b"POST /client/login HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + BASIC +
         b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         str(len(LOGIN_BODY)).encode() + b"\r\n\r\n" + LOGIN_BODY)


def context(version=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version:
        ctx.minimum_version = version
        ctx.maximum_version = version
    if ciphers:
        ctx.set_ciphers(ciphers)
    return ctx


def connect(port, **kw):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return context(**kw).wrap_socket(raw, suppress_ragged_eofs=False)


def answer(sock):
    """Reads one answer with a Content-Length body; returns its status line and body."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            return b"<closed>", b""
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(65536)
    return head.split(b"\r\n")[0], body


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    if command in ("tls1.2", "tls1.3"):
        version = ssl.TLSVersion.TLSv1_2 if command == "tls1.2" else ssl.TLSVersion.TLSv1_3
        s = connect(port, version=version)
        s.sendall(LOGIN)
        status, body = answer(s)
        print(s.version(), s.cipher()[0], status.decode(), b"<status>1</status>" in body)
    elif command == "bytewise":
        # Every byte of the request its own TLS record, then a request cut in two records in
        # the middle of a header line, on the same connection.
        s = connect(port)
        for i in range(len(LOGIN)):
            s.send(LOGIN[i:i + 1])
        first, body1 = answer(s)
        cut = LOGIN.index(b"Basic") + 3
        s.send(LOGIN[:cut])
        time.sleep(0.2)
        s.send(LOGIN[cut:])
        second, body2 = answer(s)
        print(first.decode(), b"<status>1</status>" in body1, "|", second.decode(),
              b"<status>1</status>" in body2)
    elif command == "close-notify":
        s = connect(port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        status, _ = answer(s)
        try:
            while s.recv(65536):
                pass
            print(status.decode(), "close_notify")
        except ssl.SSLEOFError:
            print(status.decode(), "no close_notify")
    elif command == "weak-suite":
        try:
            s = connect(port, version=ssl.TLSVersion.TLSv1_2, ciphers="AES128-SHA")
            print("accepted", s.cipher()[0])
        except ssl.SSLError as e:
            print("refused", e.reason)
    elif command == "half-header":
        s = connect(port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        try:
            got = s.recv(65536)
            outcome = "answered" if got else "closed"
        except (ssl.SSLError, OSError):
            outcome = "closed"
        print(outcome, "%.1f" % (time.monotonic() - started))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
