"""Small loopback tools run as their own pinned processes by the harness.

  echo.py serve PORT                       echo server (epoll, TCP_NODELAY), runs until killed
  echo.py rtt PORT COUNT TLS CA            COUNT round trips of 64 bytes on one connection;
                                           prints {"p50": us, "p99": us}
  echo.py hold PORT WARM N TLS CA          opens WARM connections, prints "WARM", then N more,
                                           each proven by an echo, prints "READY n", holds them
                                           until stdin closes
"""

import json
import os
import selectors
import socket
import ssl
import sys
import time

SERVER_NAME = "bench.test"
TIMEOUT = 30


def serve(port):
    sel = selectors.DefaultSelector()
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(4096)
    ls.setblocking(False)
    sel.register(ls, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if s is ls:
                try:
                    c, _ = ls.accept()
                except OSError:
                    continue
                c.setblocking(False)
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(c, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                continue
            try:
                s.setblocking(True)
                s.sendall(data)
                s.setblocking(False)
            except OSError:
                sel.unregister(s)
                s.close()


def connect(port, tls, ca):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        ctx = ssl.create_default_context(cafile=ca)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        s = ctx.wrap_socket(s, server_hostname=SERVER_NAME)
    return s


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed during an echo")
        buf += chunk
    return buf


def rtt(port, count, tls, ca):
    s = connect(port, tls, ca)
    msg = b"x" * 64
    for _ in range(min(50, count)):  # warm-up: first records, caches, dynamic record sizing
        s.sendall(msg)
        recv_exact(s, 64)
    times = []
    for _ in range(count):
        t0 = time.perf_counter_ns()
        s.sendall(msg)
        recv_exact(s, 64)
        times.append(time.perf_counter_ns() - t0)
    s.close()
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] / 1000.0
    print(json.dumps({"p50": pick(0.50), "p99": pick(0.99)}))


def hold(port, warm, n, tls, ca):
    held = []

    def open_some(k):
        for _ in range(k):
            s = connect(port, tls, ca)
            s.sendall(b"ping")
            if recv_exact(s, 4) != b"ping":
                raise ConnectionError("echo mismatch")
            held.append(s)

    open_some(warm)
    print("WARM", flush=True)
    try:
        open_some(n)
        print(f"READY {len(held) - warm}", flush=True)
    except OSError as e:
        print(f"READY {len(held) - warm} {e}", flush=True)
    sys.stdin.read()  # the harness closes our stdin when it has measured
    for s in held:
        s.close()


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(int(sys.argv[2]))
    elif cmd == "rtt":
        rtt(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5])
    elif cmd == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1", sys.argv[6])
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
