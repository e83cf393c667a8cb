"""Backends given by name: lookups that never hold up another tunnel or another name, one query
for many connections to one name, answers kept for their time to live, and the hosts file.

The daemon runs in a private mount namespace whose /etc/resolv.conf names a DNS server of the
test on a loopback address, so the test decides how fast each name is answered."""
import concurrent.futures
import os
import random
import socket
import subprocess
import threading

import pytest

import peers
from conftest import TIMEOUT, base_env, Daemon, free_port, listening, wait_until, write_config


def namespaces_work():
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "-m", "true"], timeout=TIMEOUT).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


pytestmark = pytest.mark.skipif(not namespaces_work(), reason="needs root and unshare -m")


class DnsServer:
    """A DNS server over UDP on port 53 of a loopback address of its own. zones maps a name to
    (IPv4 addresses, time to live, seconds before the answer); other names get NXDOMAIN and AAAA
    queries of known names an empty answer. Counts the A queries per name (a retry, which keeps the
    query's ID, is the same query) and the answers sent."""

    def __init__(self, zones):
        self.zones = zones
        self.queries = {}
        self.ids = {}
        self.answered = {}
        self.lock = threading.Lock()
        for _ in range(50):
            self.host = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.sock.bind((self.host, 53))
                break
            except OSError:
                self.sock.close()
        else:
            pytest.skip("no loopback address free for port 53")
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def count(self, table, name):
        with self.lock:
            return table.get(name, 0)

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(1500)
            except socket.timeout:
                continue
            except OSError:
                return
            self._answer(query, peer)

    def _answer(self, query, peer):
        at, labels = 12, []
        while at < len(query) and query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
            at += 1 + query[at]
        if at + 5 > len(query):
            return
        name, qtype = ".".join(labels), int.from_bytes(query[at + 1:at + 3], "big")
        zone = self.zones.get(name)
        if qtype == 1:
            with self.lock:
                self.ids.setdefault(name, set()).add(query[:2])
                self.queries[name] = len(self.ids[name])
        addresses, ttl, delay = zone if zone else ([], 0, 0)
        if qtype != 1:
            addresses = []
        rcode = 0 if zone else 3
        reply = bytearray(query[:2]) + bytes([0x81, 0x80 | rcode]) + (1).to_bytes(2, "big")
        reply += len(addresses).to_bytes(2, "big") + bytes(4) + query[12:at + 5]
        for a in addresses:
            reply += b"\xc0\x0c" + (1).to_bytes(2, "big") + (1).to_bytes(2, "big") + ttl.to_bytes(4, "big")
            reply += (4).to_bytes(2, "big") + socket.inet_aton(a)

        def send():
            try:
                self.sock.sendto(bytes(reply), peer)
            except OSError:
                return
            if qtype == 1:
                with self.lock:
                    self.answered[name] = self.answered.get(name, 0) + 1
        if delay:
            threading.Timer(delay, send).start()
        else:
            send()

    def close(self):
        self.running = False
        self.sock.close()


@pytest.fixture
def dns():
    servers = []

    def _make(zones):
        servers.append(DnsServer(zones))
        return servers[-1]
    yield _make
    for s in servers:
        s.close()


@pytest.fixture
def named_daemon(veltrane, tmp_path):
    """named_daemon(cfg, dns_server, ports) runs --foreground --mono in a mount namespace whose
    resolv.conf points at the test's DNS server."""
    started = []

    def _start(cfg, server, ports):
        resolv = tmp_path / "resolv.conf"
        resolv.write_text(f"nameserver {server.host}\n")
        path = write_config(tmp_path / "veltrane.json", cfg)
        script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
        d = Daemon(["unshare", "-m", "sh", "-c", script, str(resolv), veltrane, "--foreground", "--mono",
                    "--config", path], base_env(tmp_path), str(tmp_path))
        started.append(d)
        d.wait_for("Start successfully.")
        for p in ports:
            assert wait_until(lambda: listening(p)), f"port {p} never listened; stderr: {d.stderr!r}"
        return d
    yield _start
    for d in started:
        d.stop()


def tunnel(listen_port, host, port, timeout=0):
    return {"listen": {"address": "127.0.0.1", "port": listen_port},
            "connect": {"address": host, "port": port, "timeout": timeout}}


def echo_ok(port, payload):
    with peers.connect(port) as s:
        s.settimeout(TIMEOUT)
        return peers.exchange(s, payload) == payload


def test_slow_name_holds_up_no_other_tunnel(dns, named_daemon, echo_server):
    """While one tunnel's backend name takes 8 s to answer (its dial time-out is 6 s), another
    tunnel's name-based backend serves 20 connections at once, all before the slow tunnel's dials
    give up; a backend named in the hosts file works too. The slow connections share one query
    and end with the lookup's time-out; its late answer is kept, so the next connection to that
    tunnel is served."""
    server = dns({"slow.test": (["127.0.0.1"], 60, 8), "fast.test": (["127.0.0.1"], 0, 0)})
    slow, fast, local = free_port(), free_port(), free_port()
    d = named_daemon({"tunnels": [tunnel(slow, "slow.test", echo_server, timeout=6),
                                  tunnel(fast, "fast.test", echo_server, timeout=10),
                                  tunnel(local, "localhost", echo_server, timeout=10)]},
                     server, [slow, fast, local])

    waiting = [peers.connect(slow) for _ in range(8)]
    assert wait_until(lambda: server.count(server.queries, "slow.test") >= 1), "the slow name was never asked"

    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        results = list(pool.map(lambda i: echo_ok(fast, f"through the fast tunnel {i}".encode()), range(20)))
    assert all(results), d.stderr
    assert echo_ok(local, b"through the hosts file")
    assert server.count(server.answered, "slow.test") == 0 and "slow.test" not in d.stderr, \
        "the other tunnels were served only after the slow name's lookups ended"

    warning = (f"WARNING: Failed to dial to backend server: <127.0.0.1:{slow} -> slow.test:{echo_server}>.\n"
               f"         Error: lookup slow.test:{echo_server}: connection timed out.\n")
    assert wait_until(lambda: d.stderr.count(warning) == 8), d.stderr
    for s in waiting:
        s.settimeout(TIMEOUT)
        assert s.recv(1) == b""
        s.close()
    assert server.count(server.queries, "slow.test") == 1

    assert wait_until(lambda: server.count(server.answered, "slow.test") >= 1)
    assert echo_ok(slow, b"answered late, kept for the next one")
    assert server.count(server.queries, "slow.test") == 1
    assert "WARNING" not in d.stderr.replace(warning, "")


def test_burst_to_one_name_costs_one_query(dns, named_daemon, echo_server):
    """300 connections at once to a tunnel whose backend name answers after 0.3 s with a time to
    live of 60 s: one A query serves them all, and a later connection asks nothing."""
    server = dns({"burst.test": (["127.0.0.1"], 60, 0.3)})
    port = free_port()
    d = named_daemon({"tunnels": [tunnel(port, "burst.test", echo_server, timeout=10)]}, server, [port])

    with concurrent.futures.ThreadPoolExecutor(100) as pool:
        results = list(pool.map(lambda i: echo_ok(port, b"burst %d" % i), range(300)))
    assert all(results), d.stderr
    assert echo_ok(port, b"one more")
    assert server.count(server.queries, "burst.test") == 1
    assert "WARNING" not in d.stderr
