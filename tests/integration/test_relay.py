"""Plain tunnels: the relay, the backend dial and its time-out, listeners that fail, and the
accept loop under descriptor exhaustion."""
import concurrent.futures
import hashlib
import os
import shutil
import signal
import re
import socket
import subprocess
import threading

import pytest

import peers
from conftest import TIMEOUT, base_env, Daemon, free_port, listening, wait_until, write_config


def tunnel(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1", **connect):
    return {"listen": {"address": listen_addr, "port": listen_port},
            "connect": {"address": connect_addr, "port": connect_port, **connect}}


def name(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1"):
    return f"<{listen_addr}:{listen_port} -> {connect_addr}:{connect_port}>"


class OneShotBackend:
    """Accepts one connection and runs serve(conn) on it in a thread; records what it read."""

    def __init__(self, serve):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = bytearray()
        self.saw_end = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(serve,), daemon=True)
        self.thread.start()

    def _run(self, serve):
        self.sock.settimeout(TIMEOUT)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(TIMEOUT)
            serve(self, conn)

    def read_to_end(self, conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                self.received.extend(data)
        except OSError:
            pass
        self.saw_end.set()

    def close(self):
        self.sock.close()
        self.thread.join(TIMEOUT)


def read_to_end(sock):
    """Everything the socket delivers until its end (a reset counts as the end)."""
    got = bytearray()
    try:
        while True:
            data = sock.recv(1 << 20)
            if not data:
                break
            got.extend(data)
    except ConnectionResetError:
        pass
    return bytes(got)


@pytest.mark.parametrize("listen_addr,client_host", [("127.0.0.1", "127.0.0.1"), ("::1", "::1"), ("", "127.0.0.1"),
                                                     ("", "::1"), ("localhost", "127.0.0.1")])
def test_listen_addresses(daemon, echo_server, listen_addr, client_host):
    """A tunnel listens on an IPv4 or IPv6 literal, a host name, or the wildcard (empty address),
    and relays to its backend."""
    if client_host == "::1" and not socket.has_ipv6:
        pytest.skip("no IPv6")
    port = free_port("::1" if listen_addr == "::1" else "127.0.0.1")
    daemon({"tunnels": [tunnel(port, echo_server, listen_addr=listen_addr)]}, ports=[port])
    with peers.connect(port, host=client_host) as s:
        assert peers.exchange(s, b"ping through the tunnel") == b"ping through the tunnel"


def test_large_transfer_each_way_unchanged(daemon, echo_server):
    """64 MiB of random bytes go through a plain tunnel to an echo backend and come back
    unchanged and in order."""
    port = free_port()
    daemon({"tunnels": [tunnel(port, echo_server)]}, ports=[port])
    payload = os.urandom(64 << 20)
    with peers.connect(port) as s:
        got = peers.exchange(s, payload, chunk=1 << 20)
    assert len(got) == len(payload)
    assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()


def test_concurrent_connections_each_unchanged(daemon, echo_server):
    """200 connections open at once each get exactly their own bytes back."""
    port = free_port()
    daemon({"tunnels": [tunnel(port, echo_server)]}, ports=[port])
    socks = [peers.connect(port) for _ in range(200)]
    try:
        payloads = [os.urandom(32 << 10) + i.to_bytes(4, "big") for i in range(len(socks))]
        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            results = list(pool.map(peers.exchange, socks, payloads))
        bad = [i for i, (got, want) in enumerate(zip(results, payloads)) if got != want]
        assert bad == []
    finally:
        for s in socks:
            s.close()


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss")
def test_both_sockets_keep_alive(daemon, echo_server):
    """The accepted client socket and the dialled backend socket both carry TCP keep-alive, with
    its first probe due within 15 seconds."""
    port = free_port()
    daemon({"tunnels": [tunnel(port, echo_server)]}, ports=[port])
    with peers.connect(port) as s:
        assert peers.exchange(s, b"alive") == b"alive"

        def timers():
            out = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{port} or dport = :{echo_server} )"],
                                 capture_output=True, text=True, timeout=TIMEOUT).stdout
            return re.findall(r"timer:\(keepalive,(?:(\d+)min)?(\d+(?:\.\d+)?)(m?s)ec", out), out
        assert wait_until(lambda: len(timers()[0]) == 2), timers()[1]
        for minutes, value, unit in timers()[0]:
            seconds = int(minutes or 0) * 60 + float(value) / (1000 if unit == "ms" else 1)
            assert seconds <= 15


@pytest.mark.parametrize("timeout", [0, 5, 2147483647])
def test_timeouts_that_let_the_dial_run(daemon, echo_server, timeout):
    """A time-out of 0 (none), a few seconds, or the largest 32-bit value (no overflow into the past)
    lets a dial to a live backend succeed."""
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, echo_server, timeout=timeout)]}, ports=[port])
    with peers.connect(port) as s:
        assert peers.exchange(s, b"hello") == b"hello"
    assert "WARNING" not in d.stderr


@pytest.mark.parametrize("timeout", [-1, -2147483648])
def test_negative_timeout_fails_at_once(daemon, echo_server, timeout):
    """A negative time-out is a deadline already passed: every connection gets the dial warning with
    a time-out error and is closed, although the backend is up."""
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, echo_server, timeout=timeout)]}, ports=[port])
    with peers.connect(port) as s:
        assert read_to_end(s) == b""
    want = (f"WARNING: Failed to dial to backend server: {name(port, echo_server)}.\n"
            f"         Error: connect 127.0.0.1:{echo_server}: connection timed out.\n")
    assert wait_until(lambda: want in d.stderr), d.stderr


def test_backend_down_warns_and_closes_client(daemon):
    """With nothing listening at the backend, each client is accepted, the dial warning names the
    tunnel and the refusal, and the client is closed; the tunnel goes on serving."""
    port, backend = free_port(), free_port()
    d = daemon({"tunnels": [tunnel(port, backend, timeout=5)]}, ports=[port])
    want = (f"WARNING: Failed to dial to backend server: {name(port, backend)}.\n"
            f"         Error: connect 127.0.0.1:{backend}: connection refused.\n")
    for attempt in range(1, 3):
        with peers.connect(port) as s:
            assert read_to_end(s) == b""
        assert wait_until(lambda: d.stderr.count(want) == attempt), d.stderr


def test_two_tunnels_on_one_port(daemon, echo_server):
    """Of two tunnels on the same address and port, one serves and the other reports that it failed
    to start; the process keeps running."""
    port = free_port()
    second_backend = peers.EchoServer()
    try:
        d = daemon({"tunnels": [tunnel(port, echo_server), tunnel(port, second_backend.port)]}, ports=[port])
        assert wait_until(lambda: "Failed to start tunnel" in d.stderr), d.stderr
        names = [name(port, echo_server), name(port, second_backend.port)]
        failed = [n for n in names if f"WARNING: Failed to start tunnel: {n}.\n" in d.stderr]
        assert len(failed) == 1, d.stderr
        assert f"127.0.0.1:{port}: address already in use.\n" in d.stderr
        with peers.connect(port) as s:
            assert peers.exchange(s, b"still served") == b"still served"
        assert d.proc.poll() is None
        assert "ABORTED" not in d.stderr
    finally:
        second_backend.close()


def test_every_tunnel_failing_aborts(run, tmp_path):
    """When every tunnel fails to listen (an address in brackets, an address not on this host),
    each reports its own warning, and the last one ends the process with "No tunnels were
    activated." and exit status 4."""
    cfg = {"tunnels": [tunnel(443, 1, listen_addr="[::1]"), tunnel(0, 1, listen_addr="192.0.2.1")]}
    path = write_config(tmp_path / "all-fail.json", cfg)
    res = run(["--foreground", "--mono", "--config", path], expect=4)
    err = res.stderr.decode()
    assert f"WARNING: Failed to start tunnel: {name(443, 1, listen_addr='[::1]')}.\n" \
           "         Error: listen [[::1]]:443: " in err
    assert f"WARNING: Failed to start tunnel: {name(0, 1, listen_addr='192.0.2.1')}.\n" \
           "         Error: bind 192.0.2.1:0: cannot assign requested address.\n" in err
    assert err.endswith("ABORTED: No tunnels were activated.\n"), err
    assert err.count("ABORTED") == 1
    assert res.stdout.endswith(b"\n")


def test_client_half_close_ends_both(daemon):
    """A client that sends a request and half-closes ends the relay: the backend sees the request
    and then its end, and the client is closed although the backend never answered."""
    backend = OneShotBackend(OneShotBackend.read_to_end)
    port = free_port()
    daemon({"tunnels": [tunnel(port, backend.port)]}, ports=[port])
    try:
        with peers.connect(port) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            assert read_to_end(s) == b""
        assert backend.saw_end.wait(TIMEOUT)
        assert bytes(backend.received) == b"GET / HTTP/1.0\r\n\r\n"
    finally:
        backend.close()


def test_backend_reply_then_close_arrives_whole(daemon):
    """A backend that sends a reply and closes gets the whole reply delivered to the client before
    the client's connection is closed."""
    reply = os.urandom(8 << 20)

    def answer(_, conn):
        conn.sendall(reply)

    backend = OneShotBackend(answer)
    port = free_port()
    daemon({"tunnels": [tunnel(port, backend.port)]}, ports=[port])
    try:
        with peers.connect(port) as s:
            got = read_to_end(s)
        assert len(got) == len(reply)
        assert got == reply
    finally:
        backend.close()


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit")
def test_accept_out_of_descriptors_recovers(veltrane, tmp_path, echo_server):
    """When the process runs out of descriptors, accepting is reported as a warning (not a busy
    loop that ends the tunnel), and connections are served again once descriptors are free."""
    port = free_port()
    path = write_config(tmp_path / "few-fds.json", {"tunnels": [tunnel(port, echo_server)]})
    env = base_env(str(tmp_path), out_of_descriptors=True)
    d = Daemon(["prlimit", "--nofile=160:160", "--", veltrane, "--foreground", "--mono", "--config", path], env,
               str(tmp_path))
    held = []
    try:
        d.wait_for("Start successfully.")
        assert wait_until(lambda: listening(port)), d.stderr  # the message does not wait for listeners
        # Hold connections open (each costs a client and a backend descriptor) until the
        # limit bites; the rest wait in the listen queue.
        for _ in range(120):
            s = peers.connect(port)
            held.append(s)
            if "too many open files" in d.stderr:
                break
        assert wait_until(lambda: "too many open files" in d.stderr), d.stderr
        assert ("WARNING: Failed to build connect from client: " in d.stderr
                or "WARNING: Failed to dial to backend server: " in d.stderr)
        for s in held:
            s.close()
        held.clear()
        assert d.proc.poll() is None

        assert wait_until(lambda: peers.plain_echo_ok(port, b"back again", timeout=2)), d.stderr
    finally:
        for s in held:
            s.close()
        d.stop(signal.SIGKILL)
