"""PROXY headers: taken from a balancer in front (v1, v2 or either) before any TLS byte, and sent to
the backend before any byte, checked with our own recording backend and with HAProxy and nginx."""
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import TIMEOUT, free_port, listening, wait_until
from tls_peers import Listener, client_context, pair, tunnel

SIG = b"\r\n\r\n\x00\r\nQUIT\n"
CLIENT = ("203.0.113.7", 50000)
V1_HEADER = b"PROXY TCP4 203.0.113.7 198.51.100.1 50000 443\r\n"
V2_HEADER = SIG + b"\x21\x11" + struct.pack("!H", 12) + socket.inet_aton("203.0.113.7") + \
    socket.inet_aton("198.51.100.1") + struct.pack("!HH", 50000, 443)
V2_HEADER6 = SIG + b"\x21\x21" + struct.pack("!H", 36 + 7) + socket.inet_pton(socket.AF_INET6, "2001:db8::7") + \
    socket.inet_pton(socket.AF_INET6, "2001:db8::1") + struct.pack("!HH", 40000, 443) + b"\x04\x00\x04noop"
V2_LOCAL = SIG + b"\x20\x00\x00\x00"
V1_UNKNOWN = b"PROXY UNKNOWN\r\n"


def read_header(sock):
    """Reads one PROXY header off a raw socket, byte-exact; returns (version, source) where source
    is (host, port) or None for a header that names no ends, and the header's bytes."""
    first = sock.recv(1, socket.MSG_WAITALL)
    if first == b"P":
        line = first
        while not line.endswith(b"\r\n") and len(line) < 107:
            line += sock.recv(1)
        parts = line.decode().split()
        if parts[1] == "UNKNOWN":
            return 1, None, line
        return 1, (parts[2], int(parts[4])), line
    fixed = first + sock.recv(15, socket.MSG_WAITALL)
    assert fixed[:12] == SIG, fixed
    body = sock.recv(struct.unpack("!H", fixed[14:16])[0], socket.MSG_WAITALL)
    fam = fixed[13] >> 4
    if fam == 1:
        return 2, (socket.inet_ntoa(body[0:4]), struct.unpack("!H", body[8:10])[0]), fixed + body
    if fam == 2:
        return 2, (socket.inet_ntop(socket.AF_INET6, body[0:16]), struct.unpack("!H", body[32:34])[0]), fixed + body
    return 2, None, fixed + body


class HeaderBackend(Listener):
    """Reads the PROXY header when told to expect one, then echoes (over TLS when given a server
    context); keeps every header it read and the count of connections."""

    def __init__(self, expect_header=True, ctx=None):
        self.expect, self.ctx = expect_header, ctx
        self.headers, self.conns = [], 0
        self.lock = threading.Lock()
        super().__init__()

    def accepted(self, raw):
        with self.lock:
            self.conns += 1
        threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(TIMEOUT)
        try:
            if self.expect:
                got = read_header(raw)
                with self.lock:
                    self.headers.append(got)
            conn = self.ctx.wrap_socket(raw, server_side=True) if self.ctx else raw
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
        except (OSError, ssl.SSLError, AssertionError):
            raw.close()


@pytest.fixture
def backend():
    made = []

    def _make(**kw):
        b = HeaderBackend(**kw)
        made.append(b)
        return b

    yield _make
    for b in made:
        b.close()


def send_then_echo(port, header, payload=b"hello behind a balancer", ctx=None, split=False):
    """Connects, sends the header (byte by byte when split), then talks plain or TLS; returns the echo."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        if split:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(header)):
                s.sendall(header[i:i + 1])
        else:
            s.sendall(header)
        conn = ctx.wrap_socket(s, server_hostname="localhost") if ctx else s
        conn.sendall(payload)
        got = b""
        while len(got) < len(payload):
            data = conn.recv(65536)
            if not data:
                break
            got += data
        return got


def closed_without_data(port, data):
    """Sends data and reports whether the tunnel closed the connection without a byte back."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        try:
            s.sendall(data)
            return s.recv(65536) == b""
        except ConnectionResetError:
            return True


ACCEPTED = [
    ("v1", V1_HEADER, CLIENT),
    ("any", V1_HEADER, CLIENT),
    ("v2", V2_HEADER, CLIENT),
    ("any", V2_HEADER, CLIENT),
    ("v2", V2_HEADER6, ("2001:db8::7", 40000)),
    ("v2", V2_LOCAL, None),       # a health check: the socket's own ends
    ("v1", V1_UNKNOWN, None),
]


@pytest.mark.parametrize("version,header,source", ACCEPTED)
@pytest.mark.parametrize("split", [False, True], ids=["whole", "bytewise"])
def test_a_valid_header_gives_the_client_address_to_the_backend(daemon, port, backend, version, header, source,
                                                                split):
    b = backend()
    t = tunnel(port, b.port, {"proxy-protocol": version}, {"proxy-protocol": "v1"})
    daemon({"tunnels": [t]}, ports=[port])
    payload = b"\x16\x03\x01 bytes right after the header are the client's"
    assert send_then_echo(port, header, payload, split=split) == payload
    assert wait_until(lambda: len(b.headers) == 1)
    want = source if source else ("127.0.0.1", None)
    got = b.headers[0][1]
    assert got[0] == want[0]
    if want[1] is not None:
        assert got[1] == want[1]


REFUSED = [
    ("v1", V2_HEADER),
    ("v2", V1_HEADER),
    ("any", b"GET / HTTP/1.0\r\n\r\n"),
    ("any", b"\x16\x03\x01\x00\x05hello"),
    ("v1", b"PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n"),
    ("v1", b"PROXY TCP4 " + b"1" * 120),
    ("v2", SIG + b"\x21\x11" + struct.pack("!H", 65535) + b"x" * 64),
    ("v2", SIG + b"\x21\x11\x00\x0e" + V2_HEADER[16:] + b"\x04\x00"),  # a TLV cut short
    ("any", V1_HEADER[:20]),  # ends before the header does
]


@pytest.mark.parametrize("version,data", REFUSED)
def test_a_connection_without_a_valid_header_is_closed_and_never_relayed(daemon, port, backend, version, data):
    b = backend(expect_header=False)
    d = daemon({"tunnels": [tunnel(port, b.port, {"proxy-protocol": version})]}, ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(data)
        if data == V1_HEADER[:20]:
            s.shutdown(socket.SHUT_WR)
        try:
            assert s.recv(65536) == b""
        except ConnectionResetError:
            pass
    d.wait_for("closed a connection without a valid PROXY header")
    assert b.conns == 0
    # The tunnel still serves a client with a header.
    good = V1_HEADER if version != "v2" else V2_HEADER
    assert send_then_echo(port, good) == b"hello behind a balancer"


def test_tls_listener_reads_the_header_before_the_handshake(daemon, port, backend, pki):
    b = backend()
    listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))], "proxy-protocol": "any"}
    daemon({"tunnels": [tunnel(port, b.port, listen, {"proxy-protocol": "v2"})]}, ports=[port])
    ctx = client_context(pki.ca)
    for header in (V1_HEADER, V2_HEADER):
        assert send_then_echo(port, header, ctx=ctx) == b"hello behind a balancer"
    assert wait_until(lambda: len(b.headers) == 2)
    assert [h[:2] for h in b.headers] == [(2, CLIENT), (2, CLIENT)]


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_the_backend_gets_the_header_before_any_byte(daemon, port, backend, pki, version, tls):
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki.path("server-ec.pem"), pki.path("server-ec.key"))
    b = backend(ctx=ctx)
    connect = {"proxy-protocol": version}
    if tls:
        connect.update({"tls": True, "server-name": "localhost", "ca": [pki.ca]})
    daemon({"tunnels": [tunnel(port, b.port, None, connect)]}, ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        me = c.getsockname()
        c.sendall(b"ping")
        assert c.recv(64, socket.MSG_WAITALL) == b"ping"
    assert wait_until(lambda: len(b.headers) == 1)
    got_version, source, raw = b.headers[0]
    assert got_version == int(version[1])
    assert source == ("127.0.0.1", me[1])
    if version == "v1":
        assert raw == f"PROXY TCP4 127.0.0.1 127.0.0.1 {me[1]} {port}\r\n".encode()


def tlvs(data):
    """The TLVs of a v2 body after its addresses, by type."""
    out = {}
    while len(data) >= 3:
        n = struct.unpack("!H", data[1:3])[0]
        out[data[0]] = data[3:3 + n]
        data = data[3 + n:]
    return out


@pytest.mark.parametrize("with_cert", [True, False], ids=["client-cert", "no-cert"])
def test_v2_carries_the_tls_facts_of_the_client_side(daemon, port, backend, pki, with_cert):
    b = backend()
    listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))], "client-auth": "optional",
              "ca": [pki.ca], "custom": "nextProtos: h2, http/1.1"}
    daemon({"tunnels": [tunnel(port, b.port, listen, {"proxy-protocol": "v2"})]}, ports=[port])
    ctx = client_context(pki.ca, cert=pki.path("client.pem"), key=pki.path("client.key")) if with_cert \
        else client_context(pki.ca)
    ctx.set_alpn_protocols(["h2"])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as c:
            version, cipher = c.version(), c.cipher()[0]
            c.sendall(b"ping")
            assert c.recv(64) == b"ping"
    assert wait_until(lambda: len(b.headers) == 1)
    raw_header = b.headers[0][2]
    t = tlvs(raw_header[16 + 12:])
    assert t[0x01] == b"h2"
    assert t[0x02] == b"localhost"
    ssl_tlv = t[0x20]
    assert ssl_tlv[0] == (0x03 if with_cert else 0x01)
    assert (struct.unpack("!I", ssl_tlv[1:5])[0] == 0) == with_cert
    sub = tlvs(ssl_tlv[5:])
    assert sub[0x21] == version.encode()
    assert sub[0x23] == cipher.encode()
    assert sub.get(0x22) == (b"test client" if with_cert else None)


@pytest.mark.parametrize("side,value", [("listen", "v3"), ("listen", "V1"), ("connect", "any"), ("connect", "yes")])
def test_an_unknown_version_ends_the_start(run, tmp_path, port, side, value):
    from conftest import write_config
    t = tunnel(port, 9, **{side: {"proxy-protocol": value}})
    cfg = write_config(tmp_path / "c.json", {"tunnels": [t]})
    r = run(["--foreground", "--mono", "--config", cfg], expect=2)
    assert f"proxy-protocol \"{value}\" is not a known value" in r.stderr.decode()
    assert not listening(port)


def test_showcfg_shows_the_keys_only_when_set(run, tmp_path, port):
    from conftest import write_config
    plain = write_config(tmp_path / "a.json", {"tunnels": [tunnel(port, 9)]})
    assert "proxy-protocol" not in run(["--showcfg", "--mono", "--config", plain]).stdout.decode()
    cfg = write_config(tmp_path / "b.json", {"tunnels": [tunnel(port, 9, {"proxy-protocol": "any"},
                                                                      {"proxy-protocol": "v2"})]})
    out = run(["--showcfg", "--mono", "--config", cfg]).stdout.decode()
    assert out.count('"proxy-protocol"') == 2
    assert out.index('"any"') < out.index('"v2"')


# ---- Real receivers ----

def run_peer(args, port):
    """Starts a receiver and reads its output as it comes (peer_output), so that a test can wait
    for a log line before it stops the receiver."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    proc.collected = bytearray()

    def collect():
        for line in iter(proc.stdout.readline, b""):
            proc.collected.extend(line)

    proc.collector = threading.Thread(target=collect, daemon=True)
    proc.collector.start()
    if not wait_until(lambda: listening(port) or proc.poll() is not None) or proc.poll() is not None:
        proc.collector.join(TIMEOUT)
        pytest.fail(f"{args[0]} did not start: {bytes(proc.collected)!r}")
    return proc


def peer_output(proc):
    return bytes(proc.collected).decode(errors="replace")


def stop_peer(proc):
    proc.terminate()
    try:
        proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(TIMEOUT)
    proc.collector.join(TIMEOUT)
    return peer_output(proc)


def client_source_through(port, balancer_header):
    """Sends the header as a balancer in front would, then reads the receiver's answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(balancer_header)
        got = b""
        while True:
            data = s.recv(4096)
            if not data:
                return got
            got += data


@pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed")
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_haproxy_accept_proxy_sees_the_client(daemon, port, tmp_path, version):
    hp = free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(f"""global
  log stdout format raw local0
defaults
  mode tcp
  log global
  timeout connect 5s
  timeout client 5s
  timeout server 5s
frontend fe
  bind 127.0.0.1:{hp} accept-proxy
  log-format "SRC=%ci:%cp AUTH=%[fc_pp_authority]"
  tcp-request content reject
""")
    proc = run_peer(["haproxy", "-db", "-f", str(cfg)], hp)
    try:
        daemon({"tunnels": [tunnel(port, hp, {"proxy-protocol": "any"}, {"proxy-protocol": version})]}, ports=[port])
        header = V1_HEADER if version == "v1" else V2_HEADER
        client_source_through(port, header)
        header6 = b"PROXY TCP6 2001:db8::7 2001:db8::1 40000 443\r\n"
        client_source_through(port, header6)
        # HAProxy logs a connection once it has ended on its side too.
        wait_until(lambda: peer_output(proc).count("SRC=") >= 2)
    finally:
        out = stop_peer(proc)
    assert "SRC=203.0.113.7:50000" in out, out
    assert "SRC=2001:db8::7:40000" in out, out


@pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed")
def test_haproxy_takes_the_v2_tls_facts(daemon, port, tmp_path, pki):
    hp = free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(f"""global
  log stdout format raw local0
defaults
  mode tcp
  log global
  timeout connect 5s
  timeout client 5s
  timeout server 5s
frontend fe
  bind 127.0.0.1:{hp} accept-proxy
  log-format "SRC=%ci AUTH=%[fc_pp_authority]"
  tcp-request content reject
""")
    proc = run_peer(["haproxy", "-db", "-f", str(cfg)], hp)
    try:
        listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))], "proxy-protocol": "v1"}
        daemon({"tunnels": [tunnel(port, hp, listen, {"proxy-protocol": "v2"})]}, ports=[port])
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            raw.sendall(V1_HEADER)
            with client_context(pki.ca).wrap_socket(raw, server_hostname="localhost") as c:
                try:
                    c.recv(64)
                except (OSError, ssl.SSLError):
                    pass
        wait_until(lambda: "SRC=" in peer_output(proc))
    finally:
        out = stop_peer(proc)
    assert "SRC=203.0.113.7 AUTH=localhost" in out, out


NGINX_STREAM = "/usr/lib/nginx/modules/ngx_stream_module.so"


@pytest.mark.skipif(not shutil.which("nginx") or not __import__("os").path.exists(NGINX_STREAM),
                    reason="nginx with its stream module is not installed")
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_nginx_proxy_protocol_listener_sees_the_client(daemon, port, tmp_path, version):
    np = free_port()
    (tmp_path / "nginx").mkdir()
    conf = tmp_path / "nginx" / "nginx.conf"
    conf.write_text(f"""load_module {NGINX_STREAM};
daemon off;
master_process off;
pid {tmp_path}/nginx/nginx.pid;
error_log stderr error;
events {{ worker_connections 64; }}
stream {{
  server {{
    listen 127.0.0.1:{np} proxy_protocol;
    return "addr=$proxy_protocol_addr port=$proxy_protocol_port\\n";
  }}
}}
""")
    proc = run_peer(["nginx", "-p", str(tmp_path / "nginx"), "-c", str(conf)], np)
    try:
        daemon({"tunnels": [tunnel(port, np, None, {"proxy-protocol": version})]}, ports=[port])
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
            me = c.getsockname()
            got = b""
            while not got.endswith(b"\n"):
                data = c.recv(4096)
                if not data:
                    break
                got += data
        assert got == f"addr=127.0.0.1 port={me[1]}\n".encode()
    finally:
        stop_peer(proc)


@pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed")
def test_clients_behind_a_balancer_reach_the_backends_with_their_own_addresses(daemon, backend, tmp_path):
    """HAProxy in round robin with send-proxy-v2 in front of three instances that accept v2 and
    pass v1 on: each backend hears of exactly the clients that were routed to it, and the
    balancer's health checks (LOCAL headers) are taken too."""
    backends = [backend() for _ in range(3)]
    ports = []
    for i, b in enumerate(backends):
        p = free_port()
        daemon({"tunnels": [tunnel(p, b.port, {"proxy-protocol": "v2"}, {"proxy-protocol": "v1"})]}, ports=[p],
               cfg_name=f"fleet{i}.json")
        ports.append(p)
    front = free_port()
    servers = "".join(f"  server s{i} 127.0.0.1:{p} send-proxy-v2 check inter 100ms fall 1 rise 1\n"
                      for i, p in enumerate(ports))
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text("defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 10s\n  timeout server 10s\n"
                   f"frontend f\n  bind 127.0.0.1:{front}\n  default_backend b\n"
                   f"backend b\n  balance roundrobin\n{servers}")
    proc = run_peer(["haproxy", "-db", "-f", str(cfg)], front)
    try:
        # Each health check is a connection with a LOCAL header, relayed with its own ends.
        assert wait_until(lambda: all(len(b.headers) >= 2 for b in backends))
        clients = []
        for i in range(9):
            with socket.create_connection(("127.0.0.1", front), timeout=TIMEOUT) as c:
                clients.append(("127.0.0.1", c.getsockname()[1]))
                payload = f"client {i}".encode()
                c.sendall(payload)
                assert c.recv(64, socket.MSG_WAITALL) == payload
        per = lambda: [sum(1 for h in b.headers if h[1] in clients) for b in backends]  # noqa: E731
        assert wait_until(lambda: sum(per()) == 9)
    finally:
        stop_peer(proc)
    seen = [h[1] for b in backends for h in b.headers if h[1] in clients]
    print(f"connections {len(clients)}, client addresses checked {len(seen)}, per instance {per()}")
    assert sorted(seen) == sorted(clients)
    assert per() == [3, 3, 3]


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_header_that_never_comes_is_bounded_by_the_handshake_timeout(daemon, port, backend, pki, tls):
    """A peer that connects and sends nothing (or half a header) is closed once the listener's
    "handshake-timeout" has passed, plain listeners included, and is never relayed."""
    b = backend(expect_header=False)
    listen = {"proxy-protocol": "any", "handshake-timeout": 1}
    if tls:
        listen["certs"] = [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]
    d = daemon({"tunnels": [tunnel(port, b.port, listen)]}, ports=[port])
    for data in (b"", V1_HEADER[:20]):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(data)
            start = time.monotonic()
            try:
                assert s.recv(65536) == b""
            except ConnectionResetError:
                pass
            waited = time.monotonic() - start
        # One second allowed; far below the fixed ten seconds the header once had.
        assert 0.5 <= waited < 6, waited
    d.wait_for("no PROXY header in time")
    assert b.conns == 0


def haproxy_server_states(stats_path):
    """The status HAProxy's stats socket gives each server of backend b: {"s0": "UP", ...}."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(stats_path)
        s.sendall(b"show stat\n")
        out = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            out += data
    lines = out.decode().splitlines()
    names = lines[0].lstrip("# ").split(",")
    rows = [dict(zip(names, line.split(","))) for line in lines[1:] if line]
    return {r["svname"]: r["status"] for r in rows if r["pxname"] == "b" and r["svname"].startswith("s")}


def echo_once(conn, payload):
    conn.sendall(payload)
    return conn.recv(len(payload), socket.MSG_WAITALL) == payload


@pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed")
def test_an_instance_stopped_mid_run_loses_no_connection_of_the_fleet(daemon, backend, tmp_path):
    """Three instances with "drain-timeout" behind HAProxy (round robin, health checks, a refused
    connect dispatched to another server). One instance is stopped while clients keep coming and
    connections are open on every instance: no client that had not reached it fails, its own
    open connections keep flowing until they end, it then ends with 0, and the health check marks
    it down while the others take every new client."""
    backends = [backend() for _ in range(3)]
    ports, instances = [], []
    for i, b in enumerate(backends):
        p = free_port()
        cfg = {"drain-timeout": 60,
               "tunnels": [tunnel(p, b.port, {"proxy-protocol": "v2"}, {"proxy-protocol": "v1"})]}
        instances.append(daemon(cfg, ports=[p], cfg_name=f"fleet{i}.json"))
        ports.append(p)
    front = free_port()
    stats = str(tmp_path / "haproxy.stats")
    servers = "".join(f"  server s{i} 127.0.0.1:{p} send-proxy-v2 check inter 100ms fall 1 rise 1\n"
                      for i, p in enumerate(ports))
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(f"global\n  stats socket {stats} level admin\n"
                   "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                   "  retries 3\n  option redispatch 1\n"
                   f"frontend f\n  bind 127.0.0.1:{front}\n  default_backend b\n"
                   f"backend b\n  balance roundrobin\n{servers}")
    proc = run_peer(["haproxy", "-db", "-f", str(cfg)], front)
    held = []
    try:
        assert wait_until(lambda: os.path.exists(stats) and
                          set(haproxy_server_states(stats).values()) == {"UP"}), haproxy_server_states(stats)
        # Open connections on every instance, kept open across the stop.
        for i in range(6):
            c = socket.create_connection(("127.0.0.1", front), timeout=TIMEOUT)
            held.append(c)
            assert echo_once(c, f"held {i}".encode())
        clients = [("127.0.0.1", c.getsockname()[1]) for c in held]
        on = lambda k: [c for c, a in zip(held, clients) if a in [h[1] for h in backends[k].headers]]  # noqa: E731
        assert wait_until(lambda: [len(on(k)) for k in range(3)] == [2, 2, 2]), [len(on(k)) for k in range(3)]
        stopped, draining = instances[0], on(0)

        stopped.proc.send_signal(signal.SIGTERM)
        # Clients keep coming from the very moment of the stop; none may fail.
        # The signal is handled a moment after it is sent: a client that reached the instance
        # before its listener closed is one of its open connections and must be served too, so
        # only the clients that set out once the listener was gone must all go elsewhere.
        later, after_close, failed = [], [], 0
        for i in range(300):
            if len(later) >= 30 and len(after_close) >= 10:
                break
            closed = not listening(ports[0])
            try:
                with socket.create_connection(("127.0.0.1", front), timeout=TIMEOUT) as c:
                    later.append(("127.0.0.1", c.getsockname()[1]))
                    if closed:
                        after_close.append(later[-1])
                    failed += not echo_once(c, f"later {i}".encode())
            except OSError:
                failed += 1
        assert failed == 0
        assert wait_until(lambda: haproxy_server_states(stats).get("s0") == "DOWN"), haproxy_server_states(stats)
        # The stopped instance still relays what it had, in both directions, until its clients leave.
        assert stopped.proc.poll() is None
        for i, c in enumerate(held):
            assert echo_once(c, f"still there {i}".encode())
        for c in draining:
            c.close()
        assert stopped.proc.wait(TIMEOUT) == 0
        for c in held:
            if c not in draining:
                assert echo_once(c, b"after the stop")
        routed = [sum(1 for h in b.headers if h[1] in later) for b in backends]
        print(f"open at the stop {len(held)} (on the stopped instance {len(draining)}, all finished), "
              f"new during the stop {len(later)} ({len(after_close)} after its listener closed), "
              f"lost {failed}, routed per instance {routed}")
        assert sum(routed) == len(later)
        assert after_close and not [h for h in backends[0].headers if h[1] in after_close]
    finally:
        for c in held:
            c.close()
        stop_peer(proc)
