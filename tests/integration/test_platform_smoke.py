"""A short run of the whole program, also used to check a cross-built binary under emulation:
the banner, the configuration display, a plain relay and a TLS handshake."""
import hashlib
import ssl

import peers


def test_version_and_build(run):
    """--version prints the banner with version 1.1 and build 6137."""
    res = run(["--version", "--mono"], expect=0)
    assert b"Veltrane (version 1.1, build 6137)" in res.stdout


def test_showcfg_reads_the_file(run, tmp_path):
    """--showcfg shows the file's own settings with the configured port."""
    cfg = tmp_path / "c.json"
    cfg.write_text('{"user": "nobody", "tunnels": [{"listen": {"port": 65000}, "connect": {"port": 1}}]}')
    res = run(["--showcfg", "--mono", "--config", str(cfg)], expect=0)
    assert b'"port": 65000' in res.stdout and b'"user": "nobody"' in res.stdout


def test_plain_relay_moves_bytes_unchanged(daemon, echo_server, port):
    """A few MiB through a plain tunnel come back byte for byte."""
    daemon({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                         "connect": {"address": "127.0.0.1", "port": echo_server}}]}, ports=[port])
    payload = peers.random_bytes(4 << 20)
    with peers.connect(port) as s:
        got = peers.exchange(s, payload)
    assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()


def test_tls_listener_handshakes(daemon, echo_server, port, pki):
    """A TLS tunnel completes a verified handshake and relays a message."""
    daemon({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                    "certs": [{"cert": pki.path("server-ec.pem"), "key": pki.path("server-ec.key")}]},
                         "connect": {"address": "127.0.0.1", "port": echo_server}}]}, ports=[port])
    with peers.tls_connect(port, cafile=pki.ca) as s:
        assert s.version() in ("TLSv1.2", "TLSv1.3")
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
    assert isinstance(s, ssl.SSLSocket)
