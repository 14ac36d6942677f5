#!/usr/bin/python3
"""A misbehaving HTTP client for the server's robustness tests, plain or TLS, loopback only.

    tqhttpprobe.py [--ca CAFILE] PORT send HEX [PAD]
        Sends the bytes (followed by PAD bytes "x"), then reads until the server ends the
        connection; writes what it read.
    tqhttpprobe.py [--ca CAFILE] PORT trickle HEX INTERVAL_MS
        Sends one byte per interval until the server answers or closes, then reads to the end.
    tqhttpprobe.py [--ca CAFILE] PORT stall HEX GOFILE
        Sends the bytes with a small receive buffer and reads nothing; prints "sent", waits for GOFILE
        to exist, then reads to the end of the connection and prints "ended after N bytes".
    tqhttpprobe.py [--ca CAFILE] PORT drop COUNT GOFILE
        Opens COUNT connections, each stopping in the middle of a request (inside the head, inside a
        plain body, inside a multipart file part, inside a chunked body); prints "sent", waits for
        GOFILE to exist, then drops them all, half with a reset; prints "dropped".

With --ca the connection is TLS, checked against CAFILE for the name "localhost". Every wait is
bounded (at most five minutes).
"""

import os
import socket
import ssl
import struct
import sys
import time

HOST = "127.0.0.1"


def connect(port, ca, receive_buffer=0):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(20)
    raw.connect((HOST, port))
    if not ca:
        return raw
    context = ssl.create_default_context(cafile=ca)
    return context.wrap_socket(raw, server_hostname="localhost")


def read_to_end(conn, deadline):
    out = bytearray()
    while time.monotonic() < deadline:
        conn.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = conn.recv(65536)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionResetError, BrokenPipeError):
            break
        except (socket.timeout, TimeoutError):
            break
        except ssl.SSLError:
            break
        if not data:
            break
        out += data
    return bytes(out)


def send(port, ca, payload):
    conn = connect(port, ca)
    try:
        conn.sendall(payload)
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        pass
    sys.stdout.buffer.write(read_to_end(conn, time.monotonic() + 20))


def trickle(port, ca, payload, interval_ms):
    conn = connect(port, ca)
    deadline = time.monotonic() + 60
    for i in range(len(payload)):
        conn.settimeout(interval_ms / 1000.0)
        try:
            first = conn.recv(65536)
        except (socket.timeout, TimeoutError):
            first = None
        except (ssl.SSLError, ConnectionResetError):
            first = b""
        if first is not None:
            sys.stdout.buffer.write(first + (read_to_end(conn, deadline) if first else b""))
            return
        try:
            conn.sendall(payload[i:i + 1])
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            break
    sys.stdout.buffer.write(read_to_end(conn, deadline))


def stall(port, ca, payload, go_file):
    conn = connect(port, ca, receive_buffer=4096)
    conn.sendall(payload)
    print("sent", flush=True)
    deadline = time.monotonic() + 300
    while not os.path.exists(go_file) and time.monotonic() < deadline:
        time.sleep(0.01)
    received = read_to_end(conn, time.monotonic() + 60)
    print("ended after %d bytes" % len(received), flush=True)
    conn.close()


def partial_requests(count):
    multipart_head = (b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
                      b"Content-Type: application/octet-stream\r\n\r\n")
    kinds = [
        b"GET /count HTTP/1.1\r\nHost: t\r\nX-Unfinished: ",
        b"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + b"p" * 3000,
        (b"POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         b"Content-Length: 100000\r\n\r\n" + multipart_head + b"m" * 5000),
        b"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + b"c" * 100,
    ]
    return [kinds[i % len(kinds)] for i in range(count)]


def drop(port, ca, count, go_file):
    conns = []
    for payload in partial_requests(count):
        conn = connect(port, ca)
        conn.sendall(payload)
        conns.append(conn)
    print("sent", flush=True)
    deadline = time.monotonic() + 300
    while not os.path.exists(go_file) and time.monotonic() < deadline:
        time.sleep(0.01)
    for i, conn in enumerate(conns):
        if i % 2:
            # A reset instead of an orderly end.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if ca:
            os.close(conn.detach())
        else:
            conn.close()
    print("dropped", flush=True)


def main(argv):
    ca = None
    if argv and argv[0] == "--ca":
        ca = argv[1]
        argv = argv[2:]
    port = int(argv[0])
    mode = argv[1]
    if mode == "send":
        pad = int(argv[3]) if len(argv) > 3 else 0
        send(port, ca, bytes.fromhex(argv[2]) + b"x" * pad)
    elif mode == "trickle":
        trickle(port, ca, bytes.fromhex(argv[2]), int(argv[3]))
    elif mode == "stall":
        stall(port, ca, bytes.fromhex(argv[2]), argv[3])
    elif mode == "drop":
        drop(port, ca, int(argv[2]), argv[3])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv[1:])
