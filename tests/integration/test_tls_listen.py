"""The TLS listening side: certificates chosen per handshake, client authentication, pinning of
client certificates, custom settings seen by clients, and the start-time warnings and aborts."""
import json
import socket
import ssl
import subprocess

import pytest

from conftest import TIMEOUT, free_port
from peers import EchoServer, echoed
from tls_peers import client_context, echo_ok, pair, plain_echo_ok, s_client, subject_cn, tunnel


@pytest.fixture(scope="module")
def names(pki):
    """Two ECDSA certificates for two names, and a self-signed client with no tie to the CA."""
    alpha = pki.issue("alpha", "alpha.test", key="ec", sans="DNS:alpha.test")
    beta = pki.issue("beta", "beta.test", key="ec", sans="DNS:beta.test")
    stranger = pki.self_signed("stranger", cn="stranger", sans="DNS:stranger")
    # A client that presents its own leaf followed by the public CA certificate.
    with open(pki.path("stranger-with-ca.pem"), "w") as f:
        f.write(open(stranger[0]).read() + open(pki.ca).read())
    # A client issued by the CA that also presents the CA certificate.
    with open(pki.path("client-with-ca.pem"), "w") as f:
        f.write(open(pki.path("client.pem")).read() + open(pki.ca).read())
    return {"alpha": alpha, "beta": beta, "stranger": stranger}


def start(daemon, backend, listen, port=None):
    port = port or free_port()
    d = daemon({"tunnels": [tunnel(port, backend, listen=listen)]}, ports=[port])
    return port, d


@pytest.mark.parametrize("sigalgs, want", [("ECDSA+SHA256", "ECDSA"), ("RSA-PSS+SHA256", "RSA-PSS")])
def test_key_type_the_client_supports(daemon, echo_server, pki, sigalgs, want):
    """With an RSA and an ECDSA pair on one listener, each client gets the certificate whose key it
    can verify, whichever pair is listed first."""
    for first, second in (("server-rsa", "server-ec"), ("server-ec", "server-rsa")):
        port, d = start(daemon, echo_server, {"certs": [pair(pki.path(f"{first}.pem"), pki.path(f"{first}.key")),
                                                        pair(pki.path(f"{second}.pem"), pki.path(f"{second}.key"))]})
        code, out = s_client(port, "-servername", "localhost", "-sigalgs", sigalgs, "-CAfile", pki.ca)
        assert code == 0, out
        assert f"Signature type: {want}" in out, out
        d.stop()


@pytest.mark.parametrize("server_name, want", [("beta.test", "beta.test"), ("alpha.test", "alpha.test"),
                                               ("unknown.test", "alpha.test"), (None, "alpha.test")])
def test_certificate_by_server_name(daemon, echo_server, names, server_name, want):
    """The certificate whose names match the client's server name is served; without a match, or without
    a server name, the first one."""
    port, _ = start(daemon, echo_server, {"certs": [pair(*names["alpha"]), pair(*names["beta"])]})
    args = ["-noservername"] if server_name is None else ["-servername", server_name]
    code, out = s_client(port, *args)
    assert code == 0, out
    assert subject_cn(out) == want, out


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_single_certificate_serves_and_resumes(daemon, echo_server, pki, version):
    """A listener with one certificate serves it to a verifying client, and a second connection
    resumes the first one's session."""
    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]})
    ctx = client_context(cafile=pki.ca, minimum_version=version, maximum_version=version)
    session = None
    for round_ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                assert echoed(s, b"ping")  # a TLS 1.3 ticket arrives with the echo
                assert s.session_reused == (round_ == 1)
                session = s.session


class GreetingServer(EchoServer):
    """A backend that speaks first, as mail and chat servers do, then echoes."""

    GREETING = b"220 backend ready\r\n"

    def accepted(self, conn):
        conn.sendall(self.GREETING)
        super().accepted(conn)


def test_backend_that_speaks_first(daemon, pki):
    """A backend's greeting sent before the client has said anything waits for the client's
    handshake and then arrives whole, ahead of the echo of what the client sends."""
    backend = GreetingServer()
    try:
        port, _ = start(daemon, backend.port, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]})
        ctx = client_context(cafile=pki.ca)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                got = b""
                while len(got) < len(GreetingServer.GREETING):
                    data = s.recv(65536)
                    assert data, got
                    got += data
                assert got == GreetingServer.GREETING
                assert echoed(s, b"EHLO client\r\n")
    finally:
        backend.close()


# Client-authentication modes against clients with no certificate, a certificate the CA issued,
# and a self-signed stranger's certificate; the CA file is the test CA.
AUTH_TABLE = [
    ("", (True, True, True)),
    ("no", (True, True, True)),
    ("request", (True, True, True)),
    ("any", (False, True, True)),
    ("optional", (True, True, False)),
    ("required", (False, True, False)),
    ("Required", (False, True, False)),
]


@pytest.mark.parametrize("mode, outcomes", AUTH_TABLE)
def test_client_auth_modes(daemon, counting_echo, pki, names, mode, outcomes):
    """Each client-auth mode asks for, requires and verifies client certificates as its table says; a
    refused client gets no bytes through, the others are relayed. The backend is dialled only for a
    client that passed: a refused one never costs it a connection."""
    port, _ = start(daemon, counting_echo.port, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))],
                                                 "client-auth": mode, "ca": [pki.ca]})
    clients = [client_context(cafile=pki.ca),
               client_context(cafile=pki.ca, cert=pki.path("client.pem"), key=pki.path("client.key")),
               client_context(cafile=pki.ca, cert=names["stranger"][0], key=names["stranger"][1])]
    assert tuple(echo_ok(port, c) for c in clients) == outcomes
    assert counting_echo.accepted_count == sum(outcomes)


def test_unknown_client_auth_warns(daemon, echo_server, pki):
    """A client-auth value that names no mode asks for no certificate, and the start warns about it,
    naming the tunnel and the value."""
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, echo_server, listen={
        "certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))],
        "client-auth": "requierd", "ca": [pki.ca]})]}, ports=[port])
    assert echo_ok(port, client_context(cafile=pki.ca))
    assert f"<127.0.0.1:{port} -> 127.0.0.1:{echo_server}>" in d.stderr
    assert '"requierd"' in d.stderr and "WARNING: " in d.stderr


# Pinning ("client-verify": "cert"): (mode, CA files, client certificate file or None, accepted).
PIN_TABLE = [
    # The client's own self-signed certificate is stored in the CA files.
    ("request", ["stranger.pem"], "stranger", True),
    ("request", ["stranger.pem"], None, False),
    ("request", ["stranger.pem"], "client", False),
    ("no", ["stranger.pem"], None, True),
    # Only the leaf counts where nothing verified the chain: the public CA certificate appended
    # to a chain does not let a stranger in.
    ("request", ["ca.pem"], "stranger-with-ca", False),
    ("any", ["ca.pem"], "stranger-with-ca", False),
    ("request", ["ca.pem"], "client-with-ca", False),
    # Where the chain verified, a presented certificate of that chain counts.
    ("required", ["ca.pem", "client.pem"], "client", True),
    ("required", ["ca.pem"], "client", False),
    ("required", ["ca.pem"], "client-with-ca", True),
    ("optional", ["ca.pem"], None, False),
    ("optional", ["ca.pem"], "stranger-with-ca", False),
]


@pytest.mark.parametrize("mode, cas, client, ok", PIN_TABLE)
def test_pinning(daemon, counting_echo, pki, names, mode, cas, client, ok):
    """With client-verify "cert", a client passes only when a certificate that counts is stored byte for
    byte in the CA files: the leaf alone in "request" and "any", any presented certificate of the
    verified chain in "optional" and "required"; a client without a certificate fails, and a client
    that fails never causes a backend connection."""
    port, _ = start(daemon, counting_echo.port, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))],
                                                 "client-auth": mode, "client-verify": "cert",
                                                 "ca": [pki.path(c) for c in cas]})
    keys = {"stranger": names["stranger"][1], "stranger-with-ca": names["stranger"][1],
            "client": pki.path("client.key"), "client-with-ca": pki.path("client.key")}
    # Without trust roots of its own the client sends exactly the chain in its file (OpenSSL would
    # otherwise complete it from its roots).
    ctx = client_context(verify=False) if client is None else client_context(
        verify=False, cert=pki.path(f"{client}.pem"), key=keys[client])
    assert echo_ok(port, ctx) == ok
    assert counting_echo.accepted_count == int(ok)


CUSTOM_TABLE = [
    ("maxVersion: tls1.2", {}, lambda s: s.version() == "TLSv1.2"),
    ("minVersion: tls1.3", {}, lambda s: s.version() == "TLSv1.3"),
    ("cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384; maxVersion: tls1.2", {},
     lambda s: s.cipher()[0] == "ECDHE-ECDSA-AES256-GCM-SHA384"),
    ("nextProtos: h2, http/1.1", {"alpn": ["http/1.1", "h2"]}, lambda s: s.selected_alpn_protocol() == "h2"),
    ("nextProtos: h2", {}, lambda s: s.selected_alpn_protocol() is None),
]


@pytest.mark.parametrize("custom, client, check", CUSTOM_TABLE)
def test_custom_settings_seen_by_clients(daemon, echo_server, pki, custom, client, check):
    """The listen side's custom text sets the versions, suites and ALPN choice a client negotiates."""
    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))],
                                          "custom": custom})
    ctx = client_context(cafile=pki.ca)
    if "alpn" in client:
        ctx.set_alpn_protocols(client["alpn"])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            assert check(s), (s.version(), s.cipher(), s.selected_alpn_protocol())


@pytest.mark.parametrize("custom, client_args, ok, want", [
    ("minVersion: tls1.3", ["-tls1_2"], False, None),
    ("maxVersion: tls1.2", ["-tls1_3"], False, None),
    ("curvePreferences: p384", ["-groups", "P-256:P-384"], True, "secp384r1"),
    ("curvePreferences: x25519", ["-groups", "P-256:X25519"], True, "X25519"),
    ("nextProtos: h2", ["-alpn", "xmpp-client"], False, None),
    # TLS 1.0 is served only when the custom text asks for it explicitly.
    ("minVersion: tls1.0", ["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], True, "TLSv1\n"),
    ("", ["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], False, None),
])
def test_custom_settings_with_s_client(daemon, echo_server, pki, custom, client_args, ok, want):
    """Curves, version limits and ALPN mismatches as openssl s_client sees them."""
    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))],
                                          "custom": custom})
    code, out = s_client(port, "-servername", "localhost", *client_args)
    assert ("CONNECTION ESTABLISHED" in out) == ok, out
    if want:
        assert want in out, out


@pytest.mark.parametrize("version", ["-tls1_1", "-tls1"])
@pytest.mark.parametrize("key", ["server-ec", "server-rsa"])
def test_old_protocol_refused_with_protocol_version_alert(daemon, echo_server, pki, version, key):
    """A listener without custom settings has TLS 1.2 as its minimum: a client that offers
    only TLS 1.1 or 1.0 gets the "protocol version" alert (70), not "internal error" (80),
    and a custom minVersion still lets such a client in."""
    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path(f"{key}.pem"), pki.path(f"{key}.key"))]})
    code, out = s_client(port, "-servername", "localhost", version, "-cipher", "DEFAULT@SECLEVEL=0")
    assert code != 0 and "CONNECTION ESTABLISHED" not in out, out
    assert "alert protocol version" in out and "alert number 70" in out, out
    assert "internal error" not in out, out

    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path(f"{key}.pem"), pki.path(f"{key}.key"))],
                                          "custom": "minVersion: tls1.0"})
    code, out = s_client(port, "-servername", "localhost", version, "-cipher", "DEFAULT@SECLEVEL=0")
    assert "CONNECTION ESTABLISHED" in out, out


def test_invalid_listen_custom_ends_with_2(run, tmp_path, pki, echo_server):
    """An invalid listen custom text ends the process with exit status 2 at tunnel start, and the port
    never opens."""
    port = free_port()
    cfg = tmp_path / "bad.json"
    cfg.write_text(json.dumps({"tunnels": [tunnel(port, echo_server, listen={
        "certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))], "custom": "minVersion: tls1.4"})]}))
    res = run(["--foreground", "--mono", "--config", str(cfg)], expect=2)
    err = res.stderr.decode()
    assert f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:{echo_server}> listen settings is invalid." in err
    assert 'Invalid custom setting: "minVersion: tls1.4"' in err


def test_plain_listener_ignores_tls_settings(daemon, echo_server):
    """A listen side without certificates is plain TCP; its client-auth, CA and custom settings are not
    looked at, so an invalid custom text is no error."""
    port, _ = start(daemon, echo_server, {"client-auth": "required", "custom": "bogus: 1"})
    assert plain_echo_ok(port)


def test_client_ca_pool_advertised(daemon, echo_server, pki):
    """When the listener asks for a client certificate, the certificates of its CA files are named
    to the client as the acceptable issuers."""
    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))],
                                          "client-auth": "request", "ca": [pki.ca]})
    res = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"],
                         input=b"", capture_output=True, timeout=TIMEOUT)
    out = res.stdout.decode(errors="replace")
    assert "Acceptable client certificate CA names\nCN = Veltrane Test CA\n" in out, out


def handshake_with_hello_in_parts(port, ctx, cuts, payload=b"after a hello in parts"):
    """A TLS client whose ClientHello leaves in parts, cut at each offset of cuts (a negative one
    counts from its end): before each later part the daemon must have answered nothing (it waits
    for the whole hello), then the handshake ends and the payload is echoed. Returns the echo."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        with pytest.raises(ssl.SSLWantReadError):
            tls.do_handshake()
        hello = outgoing.read()
        edges = [0, *sorted(c % len(hello) for c in cuts), len(hello)]
        for begin, end in zip(edges, edges[1:]):
            raw.sendall(hello[begin:end])
            if end < len(hello):
                raw.settimeout(0.3)
                with pytest.raises(socket.timeout):
                    raw.recv(1)  # nothing answers part of a hello
                raw.settimeout(TIMEOUT)

        def take():
            data = raw.recv(65536)
            if not data:
                raise ConnectionError("closed by the daemon")
            incoming.write(data)

        for _ in range(50):  # each round takes at least one flight of the server's
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                take()
        raw.sendall(outgoing.read())
        tls.write(payload)
        raw.sendall(outgoing.read())
        got = b""
        for _ in range(50):
            if len(got) >= len(payload):
                break
            try:
                got += tls.read(65536)
            except ssl.SSLWantReadError:
                take()
        return got


@pytest.mark.parametrize("cuts", [(1,), (3,), (5,), (-1,), (1, 5, -1)],
                         ids=["first-byte", "inside-header", "header-alone", "all-but-last", "four-parts"])
def test_hello_in_parts_is_served_once_whole(daemon, echo_server, pki, cuts):
    """A ClientHello that comes in parts, each after the daemon has looked at what came before, is
    answered only once it is whole, and the connection is then served like any other."""
    port, _ = start(daemon, echo_server, {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]})
    ctx = client_context(cafile=pki.ca)
    assert handshake_with_hello_in_parts(port, ctx, cuts) == b"after a hello in parts"
