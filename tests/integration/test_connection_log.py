"""The connection log: one line per ended connection, as key=value text and as JSON, with how it
ended (driven by real peers for every reason), the bytes each way, the client's address (from the
PROXY header when the listener takes one) and the TLS facts."""
import ast
import json
import os
import re
import signal
import socket
import time

import pytest

from conftest import TIMEOUT, free_port, wait_until
from tls_peers import Listener, client_context, echoed, pair, s_client, tunnel

CONN_LINE = re.compile(r'(time=\S+ )?tunnel=|\{')  # not a status message
PAIR = re.compile(r'([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ ]*)(?: |$)')


def parse_text(line):
    """The pairs of a text line; quoted values unquoted. Every byte of the line is in a pair."""
    pairs, at = {}, 0
    for m in PAIR.finditer(line):
        assert m.start() == at, f"stray text at {at}: {line!r}"
        value = m.group(2)
        pairs[m.group(1)] = ast.literal_eval(value) if value.startswith('"') else value
        at = m.end()
    assert at == len(line), line
    return pairs


def parse(line, fmt):
    if fmt == "json":
        facts = json.loads(line)
        return {k: (json.dumps(v) if isinstance(v, bool) else str(v)) for k, v in facts.items()}
    return parse_text(line)


class ConnLog:
    """The log file of a daemon with the connection log on, read line by line."""

    def __init__(self, path, fmt):
        self.path, self.fmt = path, fmt

    def lines(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [line for line in f.read().splitlines() if CONN_LINE.match(line)]
        except FileNotFoundError:
            return []

    def wait(self, count=1):
        """The first count connection lines, parsed, once they are written."""
        assert wait_until(lambda: len(self.lines()) >= count), f"lines: {self.lines()!r}"
        return [parse(line, self.fmt) for line in self.lines()[:count]]


@pytest.fixture(params=["text", "json"])
def logged(request, daemon, tmp_path):
    """logged(tunnel_record, port) starts a daemon with the connection log on in the format of the
    test's parameter, written to a file; returns the ConnLog. logged.start_with(top-level keys,
    tunnel_record, port) does the same with more keys and returns the daemon and the ConnLog."""
    fmt = request.param

    path = tmp_path / "conn.log"

    def start_with(top, record, port, **log):
        cfg = {**top, "log": {"connections": True, "format": fmt, "target": str(path), **log}, "tunnels": [record]}
        return daemon(cfg, ports=[port]), ConnLog(path, fmt)

    def _start(record, port, **log):
        return start_with({}, record, port, **log)[1]

    _start.start_with = start_with
    return _start


@pytest.fixture(scope="module")
def certs(pki):
    """The server pair, the CA's client, and a self-signed stranger with no tie to the CA."""
    stranger = pki.self_signed("log-stranger", cn="stranger", sans="DNS:stranger")
    return {"server": pair(pki.path("server-ec.pem"), pki.path("server-ec.key")), "stranger": stranger,
            "client": (pki.path("client.pem"), pki.path("client.key")), "ca": pki.ca}


class Closer(Listener):
    """A backend that answers each connection with a greeting and closes it."""

    def accepted(self, conn):
        with conn:
            conn.sendall(b"bye\n")


def wait_closed(sock):
    """Reads until the daemon closes the connection; True when it did within the bound."""
    sock.settimeout(TIMEOUT)
    try:
        for _ in range(10000):
            if not sock.recv(65536):
                return True
    except OSError:
        return True
    return False


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


# ---- the ends of a connection ----
# Each case: (name, listen keys, tunnel keys, backend kind, client action, end, handshake failure).

def plain_close(port, c):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"hello")


def plain_reset(port, c):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert echoed(s, b"hello")
    reset(s)


def backend_close(port, c):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert wait_closed(s)


def plain_idle(port, c):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"hello")
        assert wait_closed(s)


def silent_tls(port, c):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert wait_closed(s)


def tls_client(*args):
    def run(port, c):
        extra = [a(c) if callable(a) else a for a in args]
        s_client(port, "-servername", "localhost", *extra, data=b"")  # the line says how it went
    return run


def proxy_garbage(port, c):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert wait_closed(s)


CASES = [
    ("client-closed", None, {}, "echo", plain_close, "client-closed", None),
    ("backend-closed", None, {}, "closer", backend_close, "backend-closed", None),
    ("client-reset", None, {}, "echo", plain_reset, "client-reset", None),
    ("idle-timeout", None, {"idle-timeout": 1}, "echo", plain_idle, "idle-timeout", None),
    ("dial-failed", None, {}, "refused", backend_close, "dial-failed", None),
    ("proxy-refused", {"proxy-protocol": "v1"}, {}, "echo", proxy_garbage, "proxy-header-refused", None),
    ("handshake-timeout", {"handshake-timeout": 1}, {}, "echo", silent_tls, "handshake-timeout", None),
    ("no-certificate", {"client-auth": "required"}, {}, "echo", tls_client(), "handshake-failed", "no-certificate"),
    ("unknown-ca", {"client-auth": "required"}, {}, "echo",
     tls_client("-cert", lambda c: c["stranger"][0], "-key", lambda c: c["stranger"][1]),
     "handshake-failed", "unknown-ca"),
    ("pinning", {"client-auth": "request", "client-verify": "cert", "ca": "stranger"}, {}, "echo",
     tls_client("-cert", lambda c: c["client"][0], "-key", lambda c: c["client"][1]),
     "handshake-failed", "pinning"),
    ("protocol-version", {}, {}, "echo", tls_client("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"),
     "handshake-failed", "protocol-version"),
    ("no-shared-cipher", {"custom": "maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384"}, {}, "echo",
     tls_client("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"), "handshake-failed", "no-shared-cipher"),
]


@pytest.mark.parametrize("name, listen, keys, backend, act, end, failure", CASES, ids=[c[0] for c in CASES])
def test_each_end_reason_is_logged(logged, echo_server, certs, name, listen, keys, backend, act, end, failure):
    """Every way a connection ends gives one line that names it (and, for a refused handshake, why);
    the client address is the peer's and the backend the tunnel's."""
    port = free_port()
    closer = Closer() if backend == "closer" else None
    backend_port = {"echo": echo_server, "closer": closer and closer.port, "refused": free_port()}[backend]
    listen = dict(listen) if listen is not None else None
    tls = listen is not None and "proxy-protocol" not in listen
    if tls:
        listen.setdefault("certs", [certs["server"]])
        if "client-auth" in listen:
            listen["ca"] = [certs["stranger"][0] if listen.get("ca") == "stranger" else certs["ca"]]
    record = {"name": "t-" + name, **tunnel(port, backend_port, listen=listen), **keys}
    log = logged(record, port)
    try:
        act(port, certs)
        (line,) = log.wait(1)
    finally:
        if closer:
            closer.close()
    assert line["tunnel"] == "t-" + name
    assert line["end"] == end, line
    assert line.get("handshake_failure") == failure, line
    assert re.fullmatch(r"127\.0\.0\.1:\d+", line["client"]), line
    assert line["backend"] == f"127.0.0.1:{backend_port}", line
    assert float(line["duration_ms"]) >= 0
    if end == "idle-timeout":
        assert float(line["duration_ms"]) >= 1000, line
    if end in ("client-closed", "client-reset", "idle-timeout"):
        assert (line["bytes_up"], line["bytes_down"]) == ("5", "5"), line
    if end == "backend-closed":
        assert (line["bytes_up"], line["bytes_down"]) == ("0", "4"), line
    if end == "dial-failed":
        assert "refused" in line["error"] and "dial_ms" in line, line
    if end == "proxy-header-refused":
        assert line["error"], line
    if failure:
        assert line["error"], line
        assert "tls_version" not in line and "resumed" not in line, line
    # Only one line per connection, however it ended.
    time.sleep(0.2)
    assert len(log.lines()) == 1, log.lines()


def test_tls_facts_and_exact_bytes(logged, echo_server, certs):
    """A TLS client with a certificate, a server name and ALPN: the line carries the version, cipher,
    SNI, ALPN and the certificate's subject, the bytes each way exactly, the handshake and dial
    times; the same client resuming its TLS 1.3 session is seen as resumed."""
    port = free_port()
    listen = {"certs": [certs["server"]], "client-auth": "required", "ca": [certs["ca"]], "custom": "nextProtos: h2"}
    log = logged({"name": "tls", **tunnel(port, echo_server, listen=listen)}, port)
    ctx = client_context(cafile=certs["ca"], cert=certs["client"][0], key=certs["client"][1])
    ctx.set_alpn_protocols(["h2"])
    up = os.urandom(300000)
    session = None
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                for at in range(0, len(up), 30000):  # each piece echoed before the next
                    assert echoed(s, up[at:at + 30000])
                session = s.session
                cipher = s.cipher()[0]
    first, second = log.wait(2)
    for line in (first, second):
        assert line["end"] == "client-closed", line
        assert (line["bytes_up"], line["bytes_down"]) == (str(len(up)), str(len(up))), line
        assert line["tls_version"] == "TLSv1.3" and line["cipher"] == cipher, line
        assert line.get("sni") == "localhost" and line.get("alpn") == "h2", json.dumps(line)
        assert line["client_subject"] == "CN=test client", line
        assert float(line["handshake_ms"]) > 0 and float(line["dial_ms"]) >= 0, line
    assert (first["resumed"], second["resumed"]) == ("false", "true")


V1_HEADER = b"PROXY TCP4 203.0.113.7 198.51.100.1 50000 443\r\n"


def test_client_address_comes_from_the_proxy_header(logged, echo_server):
    """Behind a balancer the line names the client of the PROXY header, not the balancer; the
    header's own bytes are not counted as the client's."""
    port = free_port()
    log = logged(tunnel(port, echo_server, listen={"proxy-protocol": "v1"}), port)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(V1_HEADER)
        assert echoed(s, b"0123456789")
    (line,) = log.wait(1)
    assert line["client"] == "203.0.113.7:50000", line
    assert (line["bytes_up"], line["bytes_down"]) == ("10", "10"), line
    assert line["end"] == "client-closed"


def test_an_ipv6_client_is_named_in_brackets(logged, echo_server):
    """A client over IPv6 is logged as "[address]:port", so that its port stays apart, and an
    IPv4 client of a dual-stack listener by its IPv4 address."""
    port = free_port()
    log = logged(tunnel(port, echo_server, listen={"address": "::"}), port)
    with socket.create_connection(("::1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"six")
        mine = s.getsockname()[1]
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"four")
        theirs = s.getsockname()[1]
    lines = log.wait(2)
    clients = {line["client"] for line in lines}
    assert clients == {f"[::1]:{mine}", f"127.0.0.1:{theirs}"}, lines


def test_timestamps_and_the_display_name(logged, echo_server):
    """With timestamps each line starts with the time in RFC 3339 UTC with milliseconds; a tunnel
    without a name is logged under its display name."""
    port = free_port()
    log = logged(tunnel(port, echo_server), port, timestamps=True)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"x")
    (line,) = log.wait(1)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", line["time"]), line
    assert line["tunnel"] == f"<127.0.0.1:{port} -> 127.0.0.1:{echo_server}>", line
    assert list(line)[0] == "time"


def test_standard_error_target_keeps_the_status_messages(daemon, echo_server):
    """To standard error the connection lines follow the status messages, which stay as they are."""
    port = free_port()
    d = daemon({"log": {"connections": True}, "tunnels": [tunnel(port, echo_server)]}, ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"abc")
    d.wait_for("end=client-closed")
    assert d.stderr.startswith("SUCCESS: Start successfully.\n"), d.stderr
    (line,) = [line for line in d.stderr.splitlines() if "end=" in line]
    assert parse_text(line)["bytes_up"] == "3"


def test_without_the_connection_log_nothing_is_written(daemon, echo_server, tmp_path):
    """A log target without "connections" gets the status messages only."""
    port = free_port()
    path = tmp_path / "v.log"
    d = daemon({"log": {"target": str(path)}, "tunnels": [tunnel(port, echo_server)]}, ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"abc")
    d.stop()
    assert path.read_text() == "SUCCESS: Start successfully.\n"
    assert "end=" not in d.stderr


def test_a_reload_turns_the_connection_log_on_and_off(daemon, echo_server, tmp_path):
    """SIGHUP with "connections" changed: connections accepted from then on follow the new
    configuration, in its format, to the log opened at the start."""
    port = free_port()
    path = tmp_path / "v.log"

    def config(connections, fmt="text"):
        return {"log": {"target": str(path), "connections": connections, "format": fmt},
                "tunnels": [tunnel(port, echo_server)]}

    cfg = tmp_path / "veltrane.json"
    cfg.write_text(json.dumps(config(False)))
    d = daemon(cfg, ports=[port])
    log = ConnLog(path, "json")

    def one(payload):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            assert echoed(s, payload)

    def reload(n, connections, fmt="text"):
        cfg.write_text(json.dumps(config(connections, fmt)))
        d.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: d.stderr.count("Reloaded the configuration.") == n), d.stderr

    one(b"before")
    reload(1, True, "json")
    one(b"after")
    (line,) = log.wait(1)
    assert line["bytes_up"] == "5"  # the connection before the reload wrote nothing
    reload(2, False)
    one(b"off again")
    time.sleep(0.2)
    assert len(log.lines()) == 1, log.lines()


def test_a_drain_that_runs_out_ends_each_open_connection_with_its_line(logged, echo_server):
    """Connections still open when the drain time has passed end with the process, each with a
    line that says it was drained and what it had moved; the process ends as without the log."""
    port = free_port()
    d, log = logged.start_with({"drain-timeout": 1}, tunnel(port, echo_server), port)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        assert echoed(s, b"held open")
        d.proc.send_signal(signal.SIGTERM)
        assert d.proc.wait(TIMEOUT) == 0
        assert wait_closed(s)
    (line,) = log.wait(1)
    assert line["end"] == "drained", line
    assert (line["bytes_up"], line["bytes_down"]) == ("9", "9"), line
    assert float(line["duration_ms"]) >= 1000, line
