#!/usr/bin/env python3
"""HTTPS sink for bench_uplink: reads each request's body (Content-Length or chunked) and
discards it, then answers 200. Writes its port to --port-file once it listens."""
import argparse
import socket
import ssl
import threading


def read_line(conn, buf):
    while b"\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    line, _, rest = buf.partition(b"\r\n")
    return line, rest


def discard(conn, buf, length):
    view = bytearray(1 << 20)
    left = length - len(buf)
    while left > 0:
        got = conn.recv_into(view, min(len(view), left))
        if not got:
            return False
        left -= got
    return True


def handle(conn):
    try:
        buf = b""
        while True:
            line, buf = read_line(conn, buf)
            if not line:
                return
            headers = {}
            while True:
                h, buf = read_line(conn, buf)
                if h is None:
                    return
                if h == b"":
                    break
                name, _, value = h.partition(b":")
                headers[name.strip().lower()] = value.strip()
            if headers.get(b"expect", b"").lower() == b"100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            length = int(headers.get(b"content-length", b"0"))
            if not discard(conn, buf, length):
                return
            buf = b""
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.listen, 0))
    server.listen(8)
    with open(args.port_file, "w") as f:
        f.write(str(server.getsockname()[1]))
    while True:
        raw, _ = server.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
