"""Limits on the connection path: the range checks and the written forms of "handshake-timeout" and
"max-connections", TLS clients that never finish their handshake (silent or half a ClientHello),
the connection cap, the key-exchange groups a listener accepts, and memory that comes back after
rounds of abandoned handshakes."""
import os
import selectors
import socket
import threading
import time

import pytest

from conftest import SANITIZER_ENV, TIMEOUT, free_port, listening, wait_until, write_config
from load_peers import cpu_seconds, fd_count, raise_nofile, rss_kib, wait_steady
from peers import plain_echo_ok
from test_faults import client_hello
from tls_peers import client_context, echo_ok, pair, s_client, tunnel

SANITIZED = any(k in os.environ for k in SANITIZER_ENV)
# Freed memory the worker threads' allocator caches keep, which malloc_trim cannot give back;
# what they hold after a storm varies from storm to storm (measured: 0 to 8 MiB).
THREAD_CACHES_KIB = 8192


def tls_listen(pki, **extra):
    return {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))], **extra}


@pytest.mark.parametrize("key, value", [("handshake-timeout", -1), ("max-connections", -5),
                                        ("Max-Connections", -2147483648)])
def test_out_of_range_value_ends_the_start(run, tmp_path, key, value):
    """A negative handshake time-out or connection cap ends the start with exit status 2 and a message
    naming the tunnel, the key and the value, before any listener opens."""
    port = free_port()
    path = write_config(tmp_path / "bad.json", {"tunnels": [tunnel(port, 9, listen={key: value})]})
    res = run(["--foreground", "--mono", "--config", path], expect=2)
    err = res.stderr.decode()
    assert err.startswith("ABORTED: "), err
    assert f"Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> {key.lower()} {value} is out of range." in err, err
    assert "Start successfully." not in err
    assert not listening(port)


@pytest.mark.parametrize("listen, shown", [
    ({}, []),
    ({"handshake-timeout": 30, "max-connections": 0}, []),
    ({"handshake-timeout": 0}, ['"handshake-timeout": 0']),
    ({"max-connections": 10, "handshake-timeout": 5}, ['"handshake-timeout": 5', '"max-connections": 10']),
])
def test_display_carries_the_limits_only_when_set(run, tmp_path, listen, shown):
    """--showcfg shows the added listen keys only when they differ from their defaults, after the
    original keys of the listen side and in their own order."""
    path = write_config(tmp_path / "cfg.json", {"tunnels": [tunnel(1, 2, listen={"custom": "", **listen})]})
    out = run(["--showcfg", "--mono", "--config", path], expect=0).stdout.decode()
    lines = [line.strip().rstrip(",") for line in out.splitlines()]
    custom = lines.index('"custom": ""')
    assert lines[custom + 1:custom + 1 + len(shown)] == shown, out
    if not shown:
        assert "handshake-timeout" not in out and "max-connections" not in out


def open_storm(port, silent, half):
    """Opens `silent` connections that send nothing and `half` that send half a ClientHello; returns
    [(socket, time it was open)]."""
    hello = client_hello()
    opened = []
    for i in range(silent + half):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        if i >= silent:
            s.sendall(hello[:len(hello) // 2])
        opened.append((s, time.monotonic()))
    return opened


def closing_times(opened, limit):
    """How long after it opened the daemon closed each connection (None: still open after `limit`
    seconds from now)."""
    sel = selectors.DefaultSelector()
    for i, (s, _) in enumerate(opened):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    took = [None] * len(opened)
    left = len(opened)
    end = time.monotonic() + limit
    while left and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            i = key.data
            try:
                if key.fileobj.recv(65536):
                    continue  # an alert; the end follows
            except BlockingIOError:
                continue
            except OSError:
                pass  # a reset ends it too
            took[i] = time.monotonic() - opened[i][1]
            sel.unregister(key.fileobj)
            left -= 1
    sel.close()
    return took


def test_handshake_storm_is_bounded(daemon, counting_echo, pki):
    """2,000 clients that say nothing and 2,000 that send half a ClientHello, on a TLS listener with a
    2 s handshake time-out, twice over: a normal client is served during each storm, every storm
    connection is closed by the time-out (after 2 s, within 3 s), none of them costs the backend a
    connection, and afterwards the daemon holds the descriptors it held before and most of the memory
    the storm took has come back (a second storm leaves it where the first did)."""
    raise_nofile()
    count = 300 if SANITIZED else 2000
    timeout = 2
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, counting_echo.port, listen=tls_listen(pki, **{"handshake-timeout": timeout}))]},
               ports=[port])
    pid = d.proc.pid
    ctx = client_context(cafile=pki.ca)
    assert echo_ok(port, ctx)
    fds_before = fd_count(pid)
    rss = [wait_steady(lambda: rss_kib(pid))]
    peaks = []
    for _ in range(2):
        storm = open_storm(port, count, count)
        assert echo_ok(port, ctx)  # served while the storm holds its connections
        peaks.append(rss_kib(pid))
        took = closing_times(storm, timeout + 1 + TIMEOUT)
        for s, _ in storm:
            s.close()
        assert None not in took, f"{took.count(None)} storm connections never closed"
        print(f"\n{2 * count} storm connections closed after {min(took):.3f} to {max(took):.3f} s")
        assert min(took) >= timeout - 0.25
        assert max(took) <= timeout + 1
        assert wait_until(lambda: fd_count(pid) <= fds_before), (fd_count(pid), fds_before)
        rss.append(wait_steady(lambda: rss_kib(pid), settle=1.5))
    print(f"daemon RSS {rss[0]} KiB before, {peaks} KiB in the storms, {rss[1:]} KiB after them")
    assert counting_echo.accepted_count == 3  # the normal clients alone
    if not SANITIZED:
        assert rss[1] - rss[0] <= max((peaks[0] - rss[0]) // 2, 4096), (rss, peaks)
        assert rss[2] <= rss[1] * 1.2 + THREAD_CACHES_KIB, rss
    assert echo_ok(port, ctx)


def test_handshake_timeout_zero_waits(daemon, counting_echo, pki):
    """With "handshake-timeout" 0 a silent client is not closed by any time-out of ours; a normal client
    is served beside it."""
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, counting_echo.port, listen=tls_listen(pki, **{"handshake-timeout": 0}))]},
               ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as quiet:
        quiet.settimeout(2.5)
        with pytest.raises(socket.timeout):
            quiet.recv(1)
        assert echo_ok(port, client_context(cafile=pki.ca))
    assert d.proc.poll() is None


def established_to(port):
    """The TCP connections on loopback in the established state whose far end is the port: the
    daemon's connections to a backend there (the kernel's view, so that nothing lags behind),
    as a set of their local and far ends."""
    want = f":{port:04X}"
    found = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[2].endswith(want) and parts[3] == "01":
                        found.add((parts[1], parts[2]))
        except FileNotFoundError:
            pass
    return found


class Sampler:
    """Reads the set of open connections every few milliseconds in the background and keeps the
    most that were open at one moment. One read of /proc is no snapshot: a connection that ended
    while the read went on and one that began later can both be in it. A connection that is in
    two reads in a row was open from the first to the second, so every connection of both reads
    was open at the moment between them: that is the count taken."""

    def __init__(self, read):
        self.read, self.most = read, 0
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        end = time.monotonic() + TIMEOUT * 3
        before = self.read()
        while not self._stop.is_set() and time.monotonic() < end:
            now = self.read()
            self.most = max(self.most, len(before & now))
            before = now
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self.thread.join(TIMEOUT)
        return self.most


class Held:
    """A client connection that is served once and then stays open until release() (or, with
    hold=False, ends at once)."""

    def __init__(self, port, ctx, hold=True):
        self.port, self.ctx = port, ctx
        self.served = threading.Event()
        self.ok = None
        self._release = threading.Event()
        if not hold:
            self._release.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT * 2)
            s = self.ctx.wrap_socket(raw, server_hostname="localhost") if self.ctx else raw
            with s:
                payload = os.urandom(4096)
                s.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    data = s.recv(65536)
                    if not data:
                        break
                    got += data
                self.ok = got == payload
                self.served.set()
                self._release.wait(TIMEOUT * 2)
        except OSError:
            self.ok = False
            self.served.set()

    def release(self):
        self._release.set()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_connection_cap(daemon, counting_echo, pki, tls):
    """"max-connections" 10 with 30 clients: the first 10 are served and held; the other 20 wait in the
    backlog while the daemon spends next to no CPU time; as the held ones leave the rest are served,
    never more than 10 backend connections at once, and no client is lost."""
    cap = 10
    port = free_port()
    listen = tls_listen(pki, **{"max-connections": cap}) if tls else {"max-connections": cap}
    d = daemon({"tunnels": [tunnel(port, counting_echo.port, listen=listen)]}, ports=[port])
    ctx = client_context(cafile=pki.ca) if tls else None
    backends = Sampler(lambda: established_to(counting_echo.port))
    first = [Held(port, ctx) for _ in range(cap)]
    for h in first:
        assert h.served.wait(TIMEOUT) and h.ok
    waiting = [Held(port, ctx, hold=False) for _ in range(20)]
    assert wait_until(lambda: counting_echo.accepted_count == cap)
    time.sleep(0.3)  # the waiting clients have connected and sent by now; none may be served
    cpu_before = cpu_seconds(d.proc.pid)
    time.sleep(1.0)
    cpu_at_cap = cpu_seconds(d.proc.pid) - cpu_before
    assert not any(h.served.is_set() for h in waiting)
    assert counting_echo.accepted_count == cap
    print(f"\ndaemon CPU time while waiting at the cap: {cpu_at_cap:.3f} s in 1 s")
    assert cpu_at_cap < 0.1

    for h in first:
        h.release()
    for h in waiting:
        assert h.served.wait(TIMEOUT), "a waiting client was never served"
    most = backends.stop()
    assert all(h.ok for h in first + waiting)
    assert counting_echo.accepted_count == 30
    assert most == cap, most  # the held ones were seen, and never more
    assert plain_echo_ok(port) if not tls else echo_ok(port, ctx)


# (groups the client offers, protocol version, whether the handshake succeeds). Below TLS 1.3 the
# client must also offer the curve of the server's P-256 key.
GROUP_TABLE = [
    ("ffdhe8192", "-tls1_3", False),
    ("ffdhe8192", "-tls1_2", False),
    ("ffdhe2048:ffdhe3072", "-tls1_3", False),
    ("ffdhe2048", "-tls1_2", False),
    ("X25519:P-256", "-tls1_3", True),
    ("X25519:P-256", "-tls1_2", True),
    ("P-256", "-tls1_3", True),
    ("P-384", "-tls1_3", True),
    ("ffdhe8192:X25519", "-tls1_3", True),
]


@pytest.mark.parametrize("groups, version, ok", GROUP_TABLE)
def test_default_listener_groups(daemon, echo_server, pki, groups, version, ok):
    """Without curvePreferences a listener agrees only on elliptic-curve groups: a client that offers
    nothing but finite-field groups fails the handshake, one that offers X25519 or the NIST curves
    succeeds."""
    port = free_port()
    daemon({"tunnels": [tunnel(port, echo_server, listen=tls_listen(pki))]}, ports=[port])
    code, out = s_client(port, "-groups", groups, version, "-CAfile", pki.ca, "-servername", "localhost")
    assert (code == 0) == ok, out


def test_curve_preferences_still_choose(daemon, echo_server, pki):
    """A listen side that names its curves agrees only on those."""
    port = free_port()
    daemon({"tunnels": [tunnel(port, echo_server, listen=tls_listen(pki, custom="curvePreferences: p384"))]},
           ports=[port])
    assert s_client(port, "-groups", "P-384", "-CAfile", pki.ca)[0] == 0
    assert s_client(port, "-groups", "X25519", "-CAfile", pki.ca)[0] != 0


def test_memory_comes_back_after_abandoned_handshakes(daemon, echo_server, pki):
    """Three rounds of 5,000 clients that send half a ClientHello and leave: the daemon's memory after
    the third round is within 20 % of what it was after the first (what the first round took is
    reused or given back, not kept per round), give or take what the worker threads' allocator
    caches happen to hold, which no trim reaches (up to 8 MiB here; a leak of 2 KiB per client
    exceeds it)."""
    raise_nofile()
    count = 500 if SANITIZED else 5000
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, echo_server, listen=tls_listen(pki))]}, ports=[port])
    pid = d.proc.pid
    fds_before = fd_count(pid)
    after = []
    for _ in range(3):
        storm = open_storm(port, 0, count)
        for s, _ in storm:
            s.close()
        assert wait_until(lambda: fd_count(pid) <= fds_before, timeout=TIMEOUT * 2), (fd_count(pid), fds_before)
        after.append(wait_steady(lambda: rss_kib(pid), settle=1.5))
    print(f"\ndaemon RSS after each round of {count} abandoned handshakes: {after} KiB")
    assert echo_ok(port, client_context(cafile=pki.ca))
    if not SANITIZED:
        assert after[2] <= after[0] * 1.2 + THREAD_CACHES_KIB, after
