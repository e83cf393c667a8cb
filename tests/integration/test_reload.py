"""Reloading on SIGHUP in the foreground: new certificates, tunnels added and removed, open
connections untouched, and a broken configuration that leaves the running one serving."""
import os
import pty
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import SANITIZER_ENV, TIMEOUT, base_env, echo_on, free_port, listening, read_pty, wait_until, write_config
import load_peers
import peers
from pki import PASS
from tls_peers import pair, tunnel

SANITIZER = any(k in os.environ for k in SANITIZER_ENV)
RELOADED = "SUCCESS: Reloaded the configuration.\n"
FAILED = "WARNING: Failed to reload the configuration; the running one goes on.\n"


def reloaded(d, n):
    """Sends SIGHUP and waits until the n-th outcome (of either kind) has been written."""
    d.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: d.stderr.count(RELOADED) + d.stderr.count(FAILED) >= n), d.stderr


def served_cn(port, cafile):
    """The CN of the certificate a new TLS client of port is shown (verified against cafile)."""
    ctx = peers.client_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            cert = s.getpeercert()
            return dict(x[0] for x in cert["subject"])["commonName"]


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT):
            return False
    except ConnectionRefusedError:
        return True


class Traffic:
    """Clients that relay continuously until stop(): each opens a connection, sends a few
    chunks of random bytes, checks every echoed byte, and starts over. Counts what it saw."""

    def __init__(self, connect, clients=2, rounds_per_connection=8, chunk=16 * 1024):
        self.connect = connect
        self.rounds = rounds_per_connection
        self.chunk = chunk
        self.stopping = threading.Event()
        self.ok = 0
        self.failures = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self):
        deadline = time.monotonic() + 10 * TIMEOUT
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                with self.connect() as s:
                    for _ in range(self.rounds):
                        payload = peers.random_bytes(self.chunk)
                        if not peers.echoed(s, payload):
                            raise AssertionError("the echo differs from what was sent")
                with self.lock:
                    self.ok += 1
            except Exception as e:  # every failure counts, whatever raised it
                with self.lock:
                    self.failures.append(repr(e))

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(TIMEOUT)
        assert not any(t.is_alive() for t in self.threads)


@pytest.fixture(scope="module")
def rotation(pki):
    """Two server certificates of the test CA for localhost, told apart by their CN."""
    return [pki.issue(f"rotate-{i}", f"rotation {i}", sans="DNS:localhost,IP:127.0.0.1") for i in range(2)]


def test_twenty_reloads_under_load(daemon, tmp_path, pki, rotation):
    """Under steady plain and TLS traffic, 20 reloads in a row that each rotate the server
    certificate (rewriting its files), add one tunnel and remove another: no connection fails
    or loses a byte, new clients see the new certificate after each reload, a connection of the
    removed tunnel keeps flowing, and descriptors and memory stay flat across the reloads."""
    backend = load_peers.EchoProcess()
    try:
        plain_port, tls_port, a_port, b_port = (free_port() for _ in range(4))
        cert, key = str(tmp_path / "server.pem"), str(tmp_path / "server.key")

        def rotate(i):
            shutil.copy(rotation[i % 2][0], cert)
            shutil.copy(rotation[i % 2][1], key)

        def config(i):
            moving = a_port if i % 2 == 0 else b_port
            return {"tunnels": [
                tunnel(plain_port, backend.port),
                tunnel(tls_port, backend.port, listen={"certs": [pair(cert, key)]}),
                tunnel(moving, backend.port),
            ]}

        path = tmp_path / "veltrane.json"
        rotate(0)
        write_config(path, config(0))
        d = daemon(path, ports=[plain_port, tls_port, a_port])
        tls_ctx = peers.client_context(cafile=pki.ca)

        def tls_client():
            raw = socket.create_connection(("127.0.0.1", tls_port), timeout=TIMEOUT)
            return tls_ctx.wrap_socket(raw, server_hostname="localhost")

        plain = Traffic(lambda: socket.create_connection(("127.0.0.1", plain_port), timeout=TIMEOUT))
        secure = Traffic(tls_client)
        figures = []
        try:
            for i in range(1, 21):
                old, new = (a_port, b_port) if i % 2 == 1 else (b_port, a_port)
                held = socket.create_connection(("127.0.0.1", old), timeout=TIMEOUT)
                with held:
                    assert peers.echoed(held, b"before the reload")
                    rotate(i)
                    write_config(path, config(i))
                    reloaded(d, i)
                    assert d.stderr.count(RELOADED) == i, d.stderr
                    assert served_cn(tls_port, pki.ca) == f"rotation {i % 2}"
                    assert wait_until(lambda: refused(old))
                    assert peers.plain_echo_ok(new)
                    assert peers.echoed(held, peers.random_bytes(64 * 1024)), "the removed tunnel's connection"
                if i in (5, 20):
                    figures.append((i, load_peers.fd_count(d.proc.pid), load_peers.rss_kib(d.proc.pid)))
        finally:
            plain.stop()
            secure.stop()
        print(f"\nreloads: plain connections {plain.ok}, TLS connections {secure.ok}; "
              + "; ".join(f"after {i}: {fds} descriptors, {rss} KiB" for i, fds, rss in figures))
        assert plain.failures == [] and secure.failures == []
        assert plain.ok > 0 and secure.ok > 0
        (_, fds5, rss5), (_, fds20, rss20) = figures
        assert fds20 <= fds5 + load_peers.pipe_stock(), figures
        if not SANITIZER:  # a sanitizer keeps freed blocks in quarantine and grows its shadow maps
            assert rss20 - rss5 < 16 * 1024, figures
        assert FAILED not in d.stderr
        assert d.stop(signal.SIGTERM) == 0
    finally:
        backend.close()


BROKEN = [
    pytest.param(lambda p, cfg: p.write_text("{\"tunnels\": [}"), "configuration file", id="bad JSON"),
    pytest.param(lambda p, cfg: write_config(p, cfg(key="other")), "Failed to load server certificate", id="key does not match"),
    pytest.param(lambda p, cfg: write_config(p, cfg(custom="minVersion: tls1.4")), "listen settings is invalid",
                 id="bad custom text"),
]


@pytest.mark.parametrize("breakage,why", BROKEN)
def test_broken_reload_keeps_the_running_configuration(daemon, echo_server, tmp_path, pki, rotation, breakage, why):
    """A reload of a broken configuration changes nothing: the warning says why, the running
    tunnels serve on with their certificate, and the next good reload still works."""
    port, extra = free_port(), free_port()
    other_key = rotation[1][1]

    def cfg(key=None, custom=None, more=False):
        listen = {"certs": [pair(rotation[0][0], other_key if key == "other" else rotation[0][1])]}
        if custom:
            listen["custom"] = custom
        tunnels = [tunnel(port, echo_server, listen=listen)]
        if more:
            tunnels.append(tunnel(extra, echo_server))
        return {"tunnels": tunnels}

    path = tmp_path / "veltrane.json"
    write_config(path, cfg())
    d = daemon(path, ports=[port])
    held = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    tls = peers.client_context(cafile=pki.ca).wrap_socket(held, server_hostname="localhost")
    with tls:
        assert peers.echoed(tls, b"before")
        breakage(path, cfg)
        reloaded(d, 1)
        assert FAILED in d.stderr, d.stderr
        reason = d.stderr.split(FAILED, 1)[1]
        assert reason.startswith("         Error: ") and why in reason.splitlines()[0], d.stderr
        assert served_cn(port, pki.ca) == "rotation 0"
        assert peers.echoed(tls, b"after the failed reload")
        write_config(path, cfg(more=True))
        reloaded(d, 2)
        assert RELOADED in d.stderr, d.stderr
        assert wait_until(lambda: listening(extra))
        assert peers.plain_echo_ok(extra)
        assert peers.echoed(tls, b"after the good reload")
    assert d.stop(signal.SIGTERM) == 0


def test_removed_tunnel_ends_its_connections_after_the_drain_time(daemon, echo_server, tmp_path):
    """With "drain-timeout", the connections of a tunnel that a reload removed flow on until that
    time has passed and are then ended; those of a kept tunnel go on."""
    kept, removed = free_port(), free_port()

    def cfg(both):
        return {"drain-timeout": 1,
                "tunnels": [tunnel(kept, echo_server)] + ([tunnel(removed, echo_server)] if both else [])}

    path = tmp_path / "veltrane.json"
    write_config(path, cfg(True))
    d = daemon(path, ports=[kept, removed])
    with peers.connect(kept) as k, peers.connect(removed) as r:
        assert peers.echoed(k, b"kept") and peers.echoed(r, b"removed")
        write_config(path, cfg(False))
        reloaded(d, 1)
        assert RELOADED in d.stderr, d.stderr
        assert wait_until(lambda: refused(removed))
        assert peers.echoed(r, b"within the drain time")
        began = time.monotonic()
        try:
            assert r.recv(16) == b""
        except ConnectionResetError:
            pass
        assert 0.5 <= time.monotonic() - began < TIMEOUT
        assert peers.echoed(k, b"the kept tunnel goes on")
    assert d.stop(signal.SIGTERM) == 0


def encrypted_copy(pki, key, out, phrase):
    subprocess.run(["openssl", "pkcs8", "-topk8", "-in", key, "-v2", "aes-256-cbc", "-passout", f"pass:{phrase}",
                    "-out", out], check=True, timeout=TIMEOUT, capture_output=True)


def test_typed_pass_phrase_opens_the_same_key_file_again(veltrane, pki, rotation, tmp_path):
    """A pass phrase typed at the start opens the same key file on a reload, also once the file
    holds a new key under that pass phrase; a key file that no pass phrase opened before fails
    the reload with a clear reason, since nobody can be asked."""
    port = free_port()
    cert, key = str(tmp_path / "server.pem"), str(tmp_path / "server.key")
    shutil.copy(rotation[0][0], cert)
    encrypted_copy(pki, rotation[0][1], key, PASS)
    path = tmp_path / "v.json"
    write_config(path, {"tunnels": [tunnel(port, 9, listen={"certs": [pair(cert, key)]})]})
    master, slave = pty.openpty()
    proc = subprocess.Popen([veltrane, "--foreground", "--mono", "--config", str(path)], stdin=slave, stdout=slave,
                            stderr=slave, env=base_env(str(tmp_path)), cwd=str(tmp_path), start_new_session=True)
    seen = bytearray()
    try:
        assert read_pty(master, "pass phrase: ", seen), seen
        assert wait_until(lambda: not echo_on(slave))
        os.write(master, f"{PASS}\n".encode())
        assert read_pty(master, "Start successfully.", seen), seen
        assert wait_until(lambda: listening(port))

        shutil.copy(rotation[1][0], cert)
        encrypted_copy(pki, rotation[1][1], key, PASS)
        proc.send_signal(signal.SIGHUP)
        assert read_pty(master, RELOADED.strip(), seen), seen
        assert served_cn(port, pki.ca) == "rotation 1"

        other_cert, other = str(tmp_path / "other.pem"), str(tmp_path / "other.key")
        shutil.copy(rotation[0][0], other_cert)
        encrypted_copy(pki, rotation[0][1], other, PASS)
        write_config(path, {"tunnels": [tunnel(port, 9, listen={"certs": [pair(other_cert, other)]})]})
        proc.send_signal(signal.SIGHUP)
        assert read_pty(master, "none opened this key file before.", seen), seen
        assert FAILED.strip().encode() in seen
        assert served_cn(port, pki.ca) == "rotation 1"
        assert PASS.encode() not in seen
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(TIMEOUT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(TIMEOUT)
        os.close(master)
        os.close(slave)


@pytest.mark.skipif(SANITIZER, reason="a sanitizer build does not sandbox itself")
def test_confined_reload_reads_only_where_the_start_read(daemon, echo_server, pki, rotation, tmp_path,
                                                          tmp_path_factory):
    """In the sandbox a reload reads beneath the directories the start read from and nowhere
    else: a certificate moved to another directory fails the reload with the system's refusal,
    and the running configuration serves on."""
    port = free_port()
    path = tmp_path / "veltrane.json"
    write_config(path, {"tunnels": [tunnel(port, echo_server, listen={"certs": [pair(*rotation[0])]})]})
    d = daemon(path, ports=[port])
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    cert, key = str(elsewhere / "s.pem"), str(elsewhere / "s.key")
    shutil.copy(rotation[1][0], cert)
    shutil.copy(rotation[1][1], key)
    write_config(path, {"tunnels": [tunnel(port, echo_server, listen={"certs": [pair(cert, key)]})]})
    reloaded(d, 1)
    assert FAILED in d.stderr, d.stderr
    assert f"Failed to read server certificate file: {cert}: open {cert}: permission denied" in d.stderr, d.stderr
    assert served_cn(port, pki.ca) == "rotation 0"


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3], ids=["tls1.2", "tls1.3"])
def test_ticket_keys_are_read_again(daemon, echo_server, pki, tmp_path, version):
    """A reload reads the ticket keys file again: a ticket under a key the new file still holds
    resumes (and comes back under the new first key), one under a key the file no longer holds
    does not, and the renewed ticket resumes after the old key has gone."""
    from test_ticket_keys import context, keys_file, new_key, visit
    old_key, new_key_ = new_key(), new_key()
    keys_path = keys_file(tmp_path, "tickets.keys", [old_key])
    port = free_port()
    path = tmp_path / "veltrane.json"
    write_config(path, {"ticket-keys": keys_path, "tunnels": [
        tunnel(port, echo_server, listen={"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]})]})
    d = daemon(path, ports=[port])
    ctx = context(pki, version)
    _, under_old = visit(port, ctx)
    keys_file(tmp_path, "tickets.keys", [new_key_, old_key])
    reloaded(d, 1)
    resumed, renewed = visit(port, ctx, under_old)
    assert resumed, "the old key still opens its tickets"
    keys_file(tmp_path, "tickets.keys", [new_key_])
    reloaded(d, 2)
    assert d.stderr.count(RELOADED) == 2, d.stderr
    assert not visit(port, ctx, under_old)[0], "a ticket under a key the file dropped"
    assert visit(port, ctx, renewed)[0], "the ticket renewed under the new first key"
