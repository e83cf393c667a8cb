"""Shared session ticket keys: a ticket from one instance opens on another that reads the same file,
older keys still open tickets and get them renewed, the file is a secret (checked, carried to the
daemon copy, never shown), and sessions do not cross listeners that check clients differently."""
import base64
import os
import socket
import ssl
import subprocess

import pytest

from conftest import TIMEOUT, free_port, listening, wait_until, write_config
from peers import EchoServer, echoed
from tls_peers import client_context, pair, tunnel

VERSIONS = [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3]


def new_key():
    return base64.b64encode(os.urandom(80)).decode()


def keys_file(directory, name, keys, mode=0o600, comment=True):
    """A ticket keys file of the given base64 lines, first line first."""
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        if comment:
            f.write("# newest first\n")
        f.write("\n".join(keys) + "\n")
    os.chmod(path, mode)
    return path


def server_side(pki, **extra):
    return {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))], **extra}


def instance(daemon, backend, pki, keys_path, cfg_name, listen=None):
    """One veltrane process with one TLS listener; returns its port."""
    port = free_port()
    cfg = {"tunnels": [tunnel(port, backend, listen=listen or server_side(pki))]}
    if keys_path is not None:
        cfg["ticket-keys"] = keys_path
    daemon(cfg, ports=[port], cfg_name=cfg_name)
    return port


def visit(port, ctx, session=None):
    """One connection with an echo (a TLS 1.3 ticket arrives with it); returns (reused, session)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            assert echoed(s, b"ticket please")
            return s.session_reused, s.session


def context(pki, version, **extra):
    return client_context(cafile=pki.ca, minimum_version=version, maximum_version=version, **extra)


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_session_resumes_on_another_instance_with_the_same_file(daemon, echo_server, pki, tmp_path, version):
    """Two processes that read the same ticket keys file resume each other's sessions; a process
    with another file, or with none, serves the client in full instead."""
    shared = keys_file(tmp_path, "shared.keys", [new_key(), new_key()])
    first = instance(daemon, echo_server, pki, shared, "first.json")
    second = instance(daemon, echo_server, pki, shared, "second.json")
    other = instance(daemon, echo_server, pki, keys_file(tmp_path, "other.keys", [new_key()]), "other.json")
    unkeyed = instance(daemon, echo_server, pki, None, "unkeyed.json")
    ctx = context(pki, version)
    reused, session = visit(first, ctx)
    assert not reused
    assert visit(second, ctx, session)[0], "the same keys open the ticket"
    assert visit(first, ctx, session)[0]
    assert not visit(other, ctx, session)[0], "other keys do not"
    assert not visit(unkeyed, ctx, session)[0], "nor a process's own keys"


@pytest.mark.parametrize("keyed", [False, True], ids=["own keys", "keys file"])
def test_each_resumption_brings_a_fresh_ticket(daemon, echo_server, pki, tmp_path, keyed):
    """A TLS 1.3 ticket is for one use (OpenSSL's client drops a session once it has resumed), so
    every resumption must bring the client a new ticket, with a keys file as without one, or every
    other connection of such a client is a full handshake: three resumptions in a row, each with
    the ticket the one before brought."""
    keys = keys_file(tmp_path, "fresh.keys", [new_key()]) if keyed else None
    port = instance(daemon, echo_server, pki, keys, "fresh.json")
    ctx = context(pki, ssl.TLSVersion.TLSv1_3)
    _, session = visit(port, ctx)
    for _ in range(3):
        reused, fresh = visit(port, ctx, session)
        assert reused
        assert fresh.id != session.id, "no new ticket came with the resumption"
        session = fresh


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_rotation_keeps_old_tickets_and_renews_them(daemon, echo_server, pki, tmp_path, version):
    """After a new key is put on top, a ticket under the old key still resumes, and the ticket the
    client gets then is under the new key: it resumes where only the new key is left."""
    key_a, key_b = new_key(), new_key()
    before = instance(daemon, echo_server, pki, keys_file(tmp_path, "a.keys", [key_a]), "a.json")
    rotated = instance(daemon, echo_server, pki, keys_file(tmp_path, "ba.keys", [key_b, key_a]), "ba.json")
    after = instance(daemon, echo_server, pki, keys_file(tmp_path, "b.keys", [key_b]), "b.json")
    ctx = context(pki, version)
    _, under_a = visit(before, ctx)
    assert not visit(after, ctx, under_a)[0], "a ticket under A does not open under B alone"
    reused, renewed = visit(rotated, ctx, under_a)
    assert reused, "the old key still opens its tickets"
    assert visit(after, ctx, renewed)[0], "the renewed ticket is under the new key"


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_sessions_stay_with_listeners_that_check_clients_alike(daemon, echo_server, pki, tmp_path, version):
    """One key set serves every listener, but a session made where the client's certificate was
    checked against one CA never resumes where another CA is required: that client is asked for
    its certificate there and refused. Listeners that check alike do resume each other's sessions."""
    other_ca, _ = pki.self_signed("other-ca", cn="Other CA", sans="DNS:other-ca")
    ports = [free_port() for _ in range(3)]
    required = {"client-auth": "required"}
    listens = [server_side(pki, ca=[pki.ca], **required), server_side(pki, ca=[pki.ca], **required),
               server_side(pki, ca=[other_ca], **required)]
    cfg = {"ticket-keys": keys_file(tmp_path, "one.keys", [new_key()]),
           "tunnels": [tunnel(p, echo_server, listen=listen) for p, listen in zip(ports, listens)]}
    daemon(cfg, ports=ports)
    ctx = context(pki, version, cert=None)
    ctx.load_cert_chain(pki.path("client.pem"), pki.path("client.key"))
    _, session = visit(ports[0], ctx)
    assert visit(ports[1], ctx, session)[0]
    with pytest.raises((ssl.SSLError, OSError, AssertionError)):
        visit(ports[2], ctx, session)


@pytest.mark.parametrize("mode, tail", [
    (0o640, "is readable by group or others (mode 0640): let only its owner read it"),
    (0o604, "is readable by group or others (mode 0604): let only its owner read it"),
])
def test_readable_file_is_refused(run, tmp_path, echo_server, pki, mode, tail):
    """A ticket keys file that its group or others may read ends the start with 2 before any listener
    opens, naming the file."""
    keys_file(tmp_path, "loose.keys", [new_key()], mode=mode)
    port = free_port()
    write_config(tmp_path / "veltrane.json",
                 {"ticket-keys": "loose.keys", "tunnels": [tunnel(port, echo_server, listen=server_side(pki))]})
    res = run(["--foreground", "--mono", "--config", "veltrane.json"], expect=2)
    err = res.stderr.decode()
    assert "Failed to read ticket keys file: loose.keys." in err, err
    assert f"Error: ticket keys file loose.keys {tail}." in err, err
    assert "Start successfully." not in err


@pytest.mark.parametrize("content, tail", [
    ("not base64 at all!\n", "line 1 is not base64"),
    (base64.b64encode(os.urandom(48)).decode() + "\n", "line 1 holds 48 bytes, a key is 80"),
    ("# nothing yet\n", "it holds no key"),
], ids=["garbage", "short-key", "no-key"])
def test_bad_file_is_refused_without_showing_it(run, tmp_path, echo_server, pki, content, tail):
    """A file that does not parse ends the start with 2; the message names the line, never its text."""
    path = tmp_path / "bad.keys"
    path.write_text(content)
    os.chmod(path, 0o600)
    write_config(tmp_path / "veltrane.json", {"ticket-keys": str(path),
                                              "tunnels": [tunnel(free_port(), echo_server, listen=server_side(pki))]})
    res = run(["--foreground", "--mono", "--config", "veltrane.json"], expect=2)
    err = res.stderr.decode()
    assert f"ticket keys file {path}: {tail}" in err, err
    assert content.strip() not in err or content.startswith("#"), err


def test_directory_and_nul_in_the_path_are_refused(run, tmp_path, echo_server, pki):
    """A directory is not a keys file (2); a NUL inside the path is a decoding error (3)."""
    listen = server_side(pki)
    write_config(tmp_path / "dir.json", {"ticket-keys": str(tmp_path),
                                         "tunnels": [tunnel(free_port(), echo_server, listen=listen)]})
    err = run(["--foreground", "--mono", "--config", "dir.json"], expect=2).stderr.decode()
    assert f"ticket keys file {tmp_path} is not a regular file" in err, err
    keys_file(tmp_path, "k", [new_key()])
    write_config(tmp_path / "nul.json", '{"ticket-keys": "k\\u0000.old", "tunnels": []}')
    err = run(["--foreground", "--mono", "--config", "nul.json"], expect=3).stderr.decode()
    assert "ticket-keys" in err and "NUL" in err, err


def test_display_shows_the_path_and_never_a_key(run, tmp_path, echo_server, pki):
    """--showcfg shows the ticket keys file as configured and none of its keys."""
    key = new_key()
    keys_file(tmp_path, "fleet.keys", [key])
    write_config(tmp_path / "veltrane.json", {"ticket-keys": "fleet.keys",
                                              "tunnels": [tunnel(free_port(), echo_server, listen=server_side(pki))]})
    out = run(["--showcfg", "--mono", "--config", "veltrane.json"], expect=0)
    text = (out.stdout + out.stderr).decode()
    assert '"ticket-keys": "fleet.keys"' in text, text
    assert key[:16] not in text, text


def test_daemon_copy_serves_the_keys_it_was_handed(veltrane, echo_server, pki, tmp_path, daemon):
    """A start by root hands the keys to the copy that runs as nobody, which cannot read the file
    (in a directory only root may enter): the copy resumes a session made by a foreground instance
    with the same file."""
    from test_handoff import Handoff, wait_serving
    import shutil
    import tempfile
    base = tempfile.mkdtemp(prefix="veltrane-tickets-test-")
    os.chmod(base, 0o755)
    secret_dir = os.path.join(base, "secret")
    os.mkdir(secret_dir, 0o700)
    h = Handoff(veltrane, base)
    try:
        keys = keys_file(secret_dir, "fleet.keys", [new_key()])
        # The starter (root) reads the certificates; the copy gets them in its hand-off file.
        port = free_port()
        cfg = h.config({"user": "nobody", "ticket-keys": keys,
                        "tunnels": [tunnel(port, echo_server, listen=server_side(pki))]})
        rc, _, err = h.start(["--mono", "--config", cfg])
        assert rc == 0, open(err).read()
        wait_serving(err, port)
        h.copy_pid()
        foreground = instance(daemon, echo_server, pki, keys, "foreground.json")
        ctx = context(pki, ssl.TLSVersion.TLSv1_3)
        _, session = visit(foreground, ctx)
        assert visit(port, ctx, session)[0]
    finally:
        h.close()
        shutil.rmtree(base, ignore_errors=True)


class CountingEcho(EchoServer):
    """An echo backend that counts the connections it accepted."""

    def __init__(self):
        self.count = 0
        super().__init__()

    def accepted(self, conn):
        self.count += 1
        super().accepted(conn)


@pytest.fixture
def balancer(tmp_path):
    """balancer(ports) runs HAProxy in TCP mode, round robin over the ports; returns its port."""
    procs = []

    def _start(ports):
        port = free_port()
        servers = "".join(f"  server s{i} 127.0.0.1:{p}\n" for i, p in enumerate(ports))
        cfg = write_config(tmp_path / "haproxy.cfg",
                           "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                           f"frontend f\n  bind 127.0.0.1:{port}\n  default_backend b\n"
                           f"backend b\n  balance roundrobin\n{servers}")
        procs.append(subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        assert wait_until(lambda: listening(port))
        return port

    yield _start
    for p in procs:
        p.terminate()
        p.wait(TIMEOUT)


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_resumes_through_a_round_robin_balancer(daemon, pki, tmp_path, balancer, version):
    """Behind HAProxy sending each connection to the next of three instances with one keys file,
    a client that offers its last session resumes on every connection after the first, although
    no two in a row reach the same instance."""
    shared = keys_file(tmp_path, "fleet.keys", [new_key()])
    backends = [CountingEcho() for _ in range(3)]
    try:
        ports = [instance(daemon, b.port, pki, shared, f"fleet{i}.json") for i, b in enumerate(backends)]
        front = balancer(ports)
        ctx = context(pki, version)
        session, resumed, rounds = None, 0, 9
        for _ in range(rounds):
            reused, session = visit(front, ctx, session)
            resumed += reused
        print(f"connections {rounds}, resumed on another instance {resumed}, "
              f"per instance {[b.count for b in backends]}")
        assert resumed == rounds - 1
        assert [b.count for b in backends] == [3, 3, 3]
    finally:
        for b in backends:
            b.close()
