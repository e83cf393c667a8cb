"""The TLS connecting side: verification modes, server names, client certificates, custom settings,
the dial's time-out, and a byte-exact bulk relay through chained TLS tunnels."""
import json
import socket

import pytest

from conftest import TIMEOUT, free_port, wait_until
from tls_peers import (SilentServer, TlsEchoServer, client_context, echo_ok, pair, plain_echo_ok,
                       stream_both_ways, tunnel)


@pytest.fixture(scope="module")
def certs(pki):
    """Backend certificates: self-signed for localhost, a CA-issued one valid only for its DNS name, and
    a self-signed one for 127.0.0.1 only."""
    return {
        "self": pki.self_signed("backend-self", cn="localhost", sans="DNS:localhost"),
        "dns-only": pki.issue("backend-dns", "localhost", key="ec", sans="DNS:localhost"),
        "ip-only": pki.issue("backend-ip", "127.0.0.1", key="ec", sans="IP:127.0.0.1"),
    }


@pytest.fixture
def backend():
    started = []

    def _start(*args, **kw):
        srv = TlsEchoServer(*args, **kw)
        started.append(srv)
        return srv

    yield _start
    for s in started:
        s.close()


def relay(daemon, backend_port, connect):
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, backend_port, connect={"tls": True, **connect})]}, ports=[port])
    return port, d


DIAL_FAILED = "WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> 127.0.0.1:{backend}>."

# (backend certificate, connect settings, relayed)
VERIFY_TABLE = [
    # "skip": any certificate, and no root pool even when CA files are listed.
    ("self", {"server-verify": "skip"}, True),
    ("self", {"server-verify": "skip", "ca": ["ca.pem"]}, True),
    # Ordinary verification against the CA files, by host name or by IP address.
    ("dns-only", {"ca": ["ca.pem"], "server-name": "localhost"}, True),
    ("dns-only", {"ca": ["ca.pem"], "server-name": "wrong.test"}, False),
    ("dns-only", {"ca": ["ca.pem"]}, False),  # the name is the address 127.0.0.1
    ("ip-only", {"ca": ["ca.pem"]}, True),
    ("self", {"ca": ["ca.pem"], "server-name": "localhost"}, False),
    # Without CA files the default trust roots apply, which know none of these.
    ("dns-only", {"server-name": "localhost"}, False),
    # "cert": the chain verifies and a presented certificate is in the CA files.
    ("self", {"server-verify": "cert", "ca": ["backend-self.pem"], "server-name": "localhost"}, True),
    ("dns-only", {"server-verify": "cert", "ca": ["ca.pem"], "server-name": "localhost"}, False),
    ("dns-only", {"server-verify": "cert", "ca": ["ca.pem", "backend-dns.pem"], "server-name": "localhost"}, True),
    ("self", {"server-verify": "cert", "ca": ["backend-self.pem"], "server-name": "wrong.test"}, False),
]


@pytest.mark.parametrize("cert, connect, ok", VERIFY_TABLE)
def test_server_verification(daemon, backend, pki, certs, cert, connect, ok):
    """The backend's certificate is skipped, verified against the CA files or the default roots for the
    server name (ServerName, else the address), or pinned with "cert"; a failed dial is reported and the
    client connection closed."""
    srv = backend(*certs[cert])
    connect = dict(connect)
    if "ca" in connect:
        connect["ca"] = [pki.path(c) for c in connect["ca"]]
    port, d = relay(daemon, srv.port, connect)
    assert plain_echo_ok(port) == ok
    if not ok:
        assert wait_until(lambda: DIAL_FAILED.format(port=port, backend=srv.port) in d.stderr), d.stderr
    if connect.get("server-verify") == "cert" and not ok and connect.get("server-name") == "localhost":
        assert "Failed to verify server certificate" in d.stderr


def test_server_name_sent_only_for_host_names(daemon, backend, pki, certs):
    """The server name goes out as SNI when it is a host name; an IP address is never sent."""
    srv = backend(*certs["self"])
    by_name, _ = relay(daemon, srv.port, {"server-verify": "skip", "server-name": "localhost"})
    assert plain_echo_ok(by_name)
    by_ip, _ = relay(daemon, srv.port, {"server-verify": "skip"})
    assert plain_echo_ok(by_ip)
    assert srv.names == ["localhost", None]


def test_client_certificates_presented(daemon, backend, pki, certs):
    """Client certificates of the connect side are offered to a backend that requires them; without them
    the backend refuses the dial."""
    srv = backend(*certs["ip-only"], cafile=pki.ca, require_client=True)
    with_cert, _ = relay(daemon, srv.port, {"ca": [pki.ca], "certs": [pair(pki.path("client.pem"),
                                                                           pki.path("client.key"))]})
    assert plain_echo_ok(with_cert)
    assert srv.seen[-1]["client"] == {"commonName": "test client"}
    without, d = relay(daemon, srv.port, {"ca": [pki.ca]})
    assert not plain_echo_ok(without)


@pytest.mark.parametrize("custom, alpn, check", [
    ("maxVersion: tls1.2", None, lambda s: s["version"] == "TLSv1.2"),
    ("nextProtos: h2, http/1.1", ["http/1.1", "h2"], lambda s: s["alpn"] == "http/1.1"),
])
def test_connect_custom_seen_by_backend(daemon, backend, pki, certs, custom, alpn, check):
    """The connect side's custom text shapes the handshake the backend sees."""
    srv = backend(*certs["ip-only"], alpn=alpn)
    port, _ = relay(daemon, srv.port, {"ca": [pki.ca], "custom": custom})
    assert plain_echo_ok(port)
    assert check(srv.seen[-1]), srv.seen


def test_invalid_connect_custom_ends_with_2(run, tmp_path):
    """An invalid connect custom text ends the process with exit status 2 at tunnel start, whether or not
    anyone connects."""
    port = free_port()
    cfg = tmp_path / "bad.json"
    cfg.write_text(json.dumps({"tunnels": [tunnel(port, 9, connect={"tls": True, "custom": "foo: bar"})]}))
    res = run(["--foreground", "--mono", "--config", str(cfg)], expect=2)
    err = res.stderr.decode()
    assert f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> connect settings is invalid." in err
    assert 'Unknown custom setting: "foo"' in err


def test_handshake_bounded_by_timeout(daemon):
    """A backend that accepts TCP but never answers the handshake fails the dial once the connect
    time-out has passed; the client connection is closed."""
    silent = SilentServer()
    try:
        port = free_port()
        d = daemon({"tunnels": [tunnel(port, silent.port, connect={"tls": True, "timeout": 1,
                                                                   "server-verify": "skip"})]}, ports=[port])
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            assert s.recv(16) == b""
        assert wait_until(lambda: DIAL_FAILED.format(port=port, backend=silent.port) in d.stderr), d.stderr
    finally:
        silent.close()


def test_chained_tunnels_relay_64_mib_each_way(daemon, echo_server, pki):
    """A plain-to-TLS tunnel chained into a TLS-to-plain tunnel relays 64 MiB each way byte for byte."""
    outer, inner = free_port(), free_port()
    cfg = {"tunnels": [
        tunnel(inner, echo_server, listen={"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]}),
        tunnel(outer, inner, connect={"tls": True, "ca": [pki.ca], "server-name": "localhost"}),
    ]}
    daemon(cfg, ports=[outer, inner])
    total = 64 << 20
    with socket.create_connection(("127.0.0.1", outer), timeout=TIMEOUT) as s:
        sent, got, count = stream_both_ways(s, total)
    assert count == total
    assert got == sent


def test_tls_client_through_both_sides(daemon, echo_server, pki):
    """A TLS client reaches a TLS-to-TLS tunnel chain and back with its bytes unchanged."""
    outer, inner = free_port(), free_port()
    server_pair = [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]
    cfg = {"tunnels": [
        tunnel(inner, echo_server, listen={"certs": server_pair}),
        tunnel(outer, inner, listen={"certs": server_pair},
               connect={"tls": True, "ca": [pki.ca], "server-name": "localhost"}),
    ]}
    daemon(cfg, ports=[outer, inner])
    assert echo_ok(outer, client_context(cafile=pki.ca), payload=bytes(range(256)) * 1000)
