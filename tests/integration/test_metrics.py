"""The metrics endpoint: GET /metrics in the Prometheus text format, read by a strict parser of
our own; GET /status as JSON; the counters against the traffic the tests drove; everything else
refused; all of it with the sandbox on."""
import json
import math
import signal
import os
import re
import socket
import ssl
import time
import urllib.error
import urllib.request

import pytest

from conftest import SANITIZER_ENV, TIMEOUT, free_port, listening, wait_until, write_config
from peers import plain_echo_ok
from pki import PASS
from test_handoff import handoff, read_text  # noqa: F401  (the fixture)
from tls_peers import client_context, echo_ok, pair, tunnel

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
SAMPLE = re.compile(rf"^({NAME})(\{{.*\}})? (\S+)$")


def parse_labels(text):
    """{a="x",b="y"} with only the escapes \\\\, \\" and \\n; anything else fails."""
    labels = {}
    i = 1
    while text[i] != "}":
        m = re.compile(LABEL).match(text, i)
        assert m, f"bad label name in {text!r}"
        name = m.group(0)
        i = m.end()
        assert text[i:i + 2] == '="', f"bad label syntax in {text!r}"
        i += 2
        value = []
        while text[i] != '"':
            if text[i] == "\\":
                esc = text[i + 1]
                assert esc in '\\"n', f"bad escape in {text!r}"
                value.append("\n" if esc == "n" else esc)
                i += 2
            else:
                assert text[i] != "\n"
                value.append(text[i])
                i += 1
        i += 1
        assert name not in labels, f"label {name} twice in {text!r}"
        labels[name] = "".join(value)
        if text[i] == ",":
            i += 1
    assert i == len(text) - 1, f"text after the labels in {text!r}"
    return labels


def family_of(name, types):
    if name in types:
        return name
    for suffix in ("_bucket", "_sum", "_count"):
        base = name[: -len(suffix)]
        if name.endswith(suffix) and types.get(base) == "histogram":
            return base
    raise AssertionError(f"sample {name} has no TYPE line before it")


def parse_exposition(text):
    """Checks the text format strictly and returns ({(name, labels...): value}, {family: type})."""
    assert text.endswith("\n")
    types, helps, samples, done = {}, {}, {}, set()
    current = None
    for line in text.splitlines():
        assert line, "empty line in the exposition"
        if line.startswith("# HELP "):
            name, _, doc = line[7:].partition(" ")
            assert re.fullmatch(NAME, name) and doc, line
            assert name not in helps, f"second HELP for {name}"
            helps[name] = doc
            continue
        if line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            assert re.fullmatch(NAME, name) and kind in TYPES, line
            assert name not in types, f"second TYPE for {name}"
            types[name] = kind
            continue
        assert not line.startswith("#"), line
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, value = m.group(1), m.group(2), m.group(3)
        fam = family_of(name, types)
        # A family's samples stand together, after its TYPE line.
        if fam != current:
            assert fam not in done, f"samples of {fam} are not together"
            if current:
                done.add(current)
            current = fam
        lab = parse_labels(labels) if labels else {}
        v = float(value)
        assert not math.isnan(v)
        key = (name, tuple(sorted(lab.items())))
        assert key not in samples, f"sample twice: {line}"
        samples[key] = v
        if types[fam] == "counter":
            assert name.endswith("_total") and v >= 0 and v == int(v), line
    check_histograms(samples, types)
    return samples, types


def check_histograms(samples, types):
    for fam, kind in types.items():
        if kind != "histogram":
            continue
        series = {}
        for (name, labels), v in samples.items():
            if name == fam + "_bucket":
                rest = tuple(kv for kv in labels if kv[0] != "le")
                le = dict(labels)["le"]
                series.setdefault(rest, []).append((math.inf if le == "+Inf" else float(le), v))
        for rest, buckets in series.items():
            buckets.sort()
            counts = [v for _, v in buckets]
            assert buckets[-1][0] == math.inf, f"{fam} {rest} has no +Inf bucket"
            assert counts == sorted(counts), f"{fam} {rest} buckets are not cumulative"
            assert samples[(fam + "_count", rest)] == counts[-1]
            assert (fam + "_sum", rest) in samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def http(port, path, method="GET"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def scrape(port):
    status, headers, body = http(port, "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return parse_exposition(body)[0]


def raw_request(port, data, timeout=TIMEOUT):
    """Sends data as it is and returns everything the endpoint answers before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def start(daemon, cfg, tunnel_ports=()):
    mport = free_port()
    cfg = {**cfg, "metrics": {"port": mport}}
    d = daemon(cfg, ports=[*tunnel_ports, mport])
    return d, mport


# ---- the parser itself: it must refuse what a scraper would refuse ----

@pytest.mark.parametrize("text", [
    "a_total 1\n",                                                   # no TYPE line
    "# TYPE a_total counter\n# TYPE a_total counter\na_total 1\n",   # TYPE twice
    "# TYPE a gauge\na{x=\"1\\t\"} 1\n",                             # unknown escape
    "# TYPE a gauge\na{x=1} 1\n",                                    # unquoted value
    "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"y\"} 2\n",     # family split
    "# TYPE a counter\na 1\n",                                       # counter without _total
    "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 0\nh_count 1\n",
])
def test_the_parser_refuses_bad_expositions(text):
    with pytest.raises(AssertionError):
        parse_exposition(text)


# ---- what the counters count ----

def test_plain_tunnel_counts_connections_bytes_and_dial_failures(daemon, echo_server):
    """N relayed connections with known payloads, M dials to a refused backend: the counters say
    exactly that, the active gauge returns to 0, and no counter goes down between scrapes."""
    port, dead_port, dead = free_port(), free_port(), free_port()
    d, mport = start(daemon, {"tunnels": [{**tunnel(port, echo_server), "name": "echo"},
                                          {**tunnel(dead_port, dead), "name": "dead"}]}, [port, dead_port])
    first = scrape(mport)
    payloads = [b"x" * n for n in (1, 1000, 65536, 300000, 7)]
    for p in payloads:
        assert plain_echo_ok(port, p)
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", dead_port), timeout=TIMEOUT) as s:
            assert s.recv(1) == b""
    total = sum(len(p) for p in payloads)

    def settled():
        s = scrape(mport)
        return (value(s, "veltrane_connections_ended_total", tunnel="echo", reason="client-closed") == len(payloads)
                and value(s, "veltrane_connections_ended_total", tunnel="dead", reason="dial-failed") == 3)
    assert wait_until(settled), scrape(mport)
    s = scrape(mport)
    assert value(s, "veltrane_connections_accepted_total", tunnel="echo") == len(payloads)
    assert value(s, "veltrane_connections_active", tunnel="echo") == 0
    assert value(s, "veltrane_bytes_in_total", tunnel="echo") == total
    assert value(s, "veltrane_bytes_out_total", tunnel="echo") == total
    assert value(s, "veltrane_dial_duration_seconds_count", tunnel="echo") == len(payloads)
    assert value(s, "veltrane_backend_dial_failures_total", tunnel="dead") == 3
    assert value(s, "veltrane_backend_dial_failures_total", tunnel="echo") == 0
    assert value(s, "veltrane_connections_accepted_total", tunnel="dead") == 3
    for key, v in first.items():
        if key[0].endswith("_total") or key[0].endswith("_count") or key[0].endswith("_bucket"):
            assert s[key] >= v, key
    assert value(s, "veltrane_workers") >= 1
    assert 0 < value(s, "process_open_fds") <= value(s, "process_max_fds")
    assert value(s, "veltrane_reloads_total", result="ok") == 0
    assert value(s, "veltrane_log_lines_dropped_total") == 0
    assert d.proc.poll() is None, d.stderr


def test_active_gauge_counts_open_connections(daemon, echo_server):
    port = free_port()
    d, mport = start(daemon, {"tunnels": [{**tunnel(port, echo_server), "name": "echo"}]}, [port])
    socks = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(4)]
    try:
        for s in socks:
            s.sendall(b"a")
            assert s.recv(1) == b"a"
        assert value(scrape(mport), "veltrane_connections_active", tunnel="echo") == 4
    finally:
        for s in socks:
            s.close()
    assert wait_until(lambda: value(scrape(mport), "veltrane_connections_active", tunnel="echo") == 0)


@pytest.fixture
def tls_tunnels(daemon, echo_server, pki):
    """One daemon, one tunnel per way a client handshake can end; returns (ports by name, metrics port)."""
    server = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]}
    stranger = pki.self_signed("metrics-stranger", cn="stranger", sans="DNS:stranger")
    listens = {
        "mtls": {**server, "client-auth": "required", "ca": [pki.ca]},
        "pinned": {**server, "client-auth": "required", "client-verify": "cert", "ca": [pki.ca]},
        "modern": {**server, "custom": "minVersion: tls1.3"},
        "ciphers": {**server, "custom": "cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384; maxVersion: tls1.2"},
        "slow": {**server, "handshake-timeout": 1},
    }
    ports = {name: free_port() for name in listens}
    tunnels = [{**tunnel(ports[n], echo_server, listen=listens[n]), "name": n} for n in listens]
    d, mport = start(daemon, {"tunnels": tunnels}, list(ports.values()))
    return ports, mport, stranger, d


def test_handshakes_counted_by_reason(tls_tunnels, pki):
    """Each refused handshake is counted under its reason and ends its connection as a failed
    (or timed-out) handshake; completed ones and their durations are counted too."""
    ports, mport, stranger, d = tls_tunnels
    client = {"cert": pki.path("client.pem"), "key": pki.path("client.key")}
    assert echo_ok(ports["mtls"], client_context(cafile=pki.ca, **client))
    assert not echo_ok(ports["mtls"], client_context(cafile=pki.ca))
    assert not echo_ok(ports["mtls"], client_context(cafile=pki.ca))
    assert not echo_ok(ports["mtls"], client_context(cafile=pki.ca, cert=stranger[0], key=stranger[1]))
    # Without roots of its own the client sends its leaf alone, which matches no pin.
    assert not echo_ok(ports["pinned"], client_context(verify=False, **client))
    assert not echo_ok(ports["modern"], client_context(cafile=pki.ca, maximum_version=ssl.TLSVersion.TLSv1_2))
    old = client_context(cafile=pki.ca, maximum_version=ssl.TLSVersion.TLSv1_2)
    old.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
    assert not echo_ok(ports["ciphers"], old)
    assert raw_request(ports["modern"], b"GET / HTTP/1.0\r\n\r\n").find(b"200") < 0
    with socket.create_connection(("127.0.0.1", ports["slow"]), timeout=TIMEOUT) as s:
        assert s.recv(1) == b""  # closed by the time-out

    want = {("mtls", "no-certificate"): 2, ("mtls", "unknown-ca"): 1, ("pinned", "pinning"): 1,
            ("modern", "protocol-version"): 1, ("modern", "other"): 1, ("ciphers", "no-shared-cipher"): 1,
            ("slow", "timeout"): 1}

    def failures(s):
        return {(dict(k[1])["tunnel"], dict(k[1])["reason"]): v for k, v in s.items()
                if k[0] == "veltrane_handshakes_failed_total" and v > 0}
    assert wait_until(lambda: failures(scrape(mport)) == want), failures(scrape(mport))
    s = scrape(mport)
    assert value(s, "veltrane_handshakes_completed_total", tunnel="mtls") == 1
    assert value(s, "veltrane_handshake_duration_seconds_count", tunnel="mtls") == 1
    assert value(s, "veltrane_connections_ended_total", tunnel="mtls", reason="handshake-failed") == 3
    assert value(s, "veltrane_connections_ended_total", tunnel="slow", reason="handshake-timeout") == 1
    assert value(s, "veltrane_connections_ended_total", tunnel="slow", reason="handshake-failed") == 0
    for name in ports:
        assert value(s, "veltrane_connections_active", tunnel=name) == 0
    assert d.proc.poll() is None, d.stderr


def test_resumed_handshakes_and_certificate_expiry(daemon, echo_server, pki):
    """A client that offers its earlier session is counted as resumed; the server certificate's
    remaining validity is shown under its subject."""
    port = free_port()
    listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]}
    d, mport = start(daemon, {"tunnels": [{**tunnel(port, echo_server, listen=listen), "name": "web"}]}, [port])
    ctx = client_context(cafile=pki.ca, maximum_version=ssl.TLSVersion.TLSv1_2)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"a")
            assert s.recv(1) == b"a"
            session = s.session
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            assert s.session_reused
    assert wait_until(lambda: value(scrape(mport), "veltrane_handshakes_completed_total", tunnel="web") == 2)
    s = scrape(mport)
    assert value(s, "veltrane_handshakes_resumed_total", tunnel="web") == 1
    left = value(s, "veltrane_certificate_expiry_seconds", tunnel="web", subject="CN=localhost")
    assert 29 * 86400 < left <= 30 * 86400


def test_label_values_are_escaped(daemon, echo_server):
    """A tunnel name with a quote, a backslash and a line feed comes back unchanged through the
    label escapes, and stays one line."""
    port = free_port()
    name = 'a "b" \\ c\nd'
    d, mport = start(daemon, {"tunnels": [{**tunnel(port, echo_server), "name": name}]}, [port])
    assert plain_echo_ok(port)
    assert wait_until(lambda: value(scrape(mport), "veltrane_connections_ended_total", tunnel=name,
                                    reason="client-closed") == 1)
    assert json.loads(http(mport, "/status")[2])["tunnels"][0]["tunnel"] == name


# ---- the status document ----

def test_status_is_json_with_the_counters_and_no_secrets(daemon, echo_server, pki):
    """/status holds the same counters as /metrics and the running tunnels, without a key, a pass
    phrase or any PEM text."""
    port = free_port()
    listen = {"certs": [pair(pki.path("server-rsa.pem"), pki.path("server-rsa.legacy.key"), PASS)]}
    d, mport = start(daemon, {"tunnels": [{**tunnel(port, echo_server, listen=listen), "name": "web"}]}, [port])
    assert echo_ok(port, client_context(cafile=pki.ca))
    assert wait_until(lambda: value(scrape(mport), "veltrane_connections_active", tunnel="web") == 0)
    status, headers, body = http(mport, "/status")
    assert status == 200 and headers["Content-Type"] == "application/json"
    doc = json.loads(body)
    assert doc["status"] == "serving"
    t = doc["tunnels"][0]
    assert t["tunnel"] == "web"
    assert t["connections"]["accepted"] == 1 and t["connections"]["active"] == 0
    assert sum(t["connections"]["ended"].values()) == 1, t["connections"]
    assert t["handshakes"]["completed"] == 1
    assert t["bytes"]["in"] == t["bytes"]["out"] == len(b"ping through the tunnel")
    assert t["configuration"]["listen"]["port"] == port
    assert t["configuration"]["listen"]["certs"] == [{"cert": pki.path("server-rsa.pem"),
                                                      "key": pki.path("server-rsa.legacy.key")}]
    assert t["certificates"][0]["subject"] == "CN=localhost"
    assert doc["process"]["workers"] >= 1 and doc["process"]["open_fds"] > 0
    for secret in (PASS, "BEGIN", "passphrase", "key_pem", "cert_pem"):
        assert secret not in body
    m = scrape(mport)
    assert value(m, "veltrane_handshakes_completed_total", tunnel="web") == t["handshakes"]["completed"]


# ---- everything else is refused ----

@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404),
    (b"GET / HTTP/1.1\r\n\r\n", 404),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405),
    (b"DELETE /status HTTP/1.1\r\n\r\n", 405),
    (b"HEAD /metrics HTTP/1.1\r\n\r\n", 405),
    (b"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200),
    (b"nonsense\r\n\r\n", 400),
    (b"GET /metrics HTTP/2.0\r\n\r\n", 505),
    (b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431),
])
def test_requests_other_than_the_two_gets_are_refused(daemon, request_bytes, status):
    d, mport = start(daemon, {"tunnels": []})
    got = raw_request(mport, request_bytes)
    assert got.startswith(f"HTTP/1.1 {status} ".encode()), got[:200]
    if status == 405:
        assert b"\r\nAllow: GET\r\n" in got
    assert d.proc.poll() is None, d.stderr


def test_endless_and_slow_requests_are_cut_off(daemon):
    """A head that never ends is refused once it passes the limit, and a client that sends part
    of a head and then nothing is answered with 408 and closed; the endpoint serves on."""
    d, mport = start(daemon, {"tunnels": []})
    with socket.create_connection(("127.0.0.1", mport), timeout=TIMEOUT) as s:
        try:
            for _ in range(64):
                s.sendall(b"X-Long: " + b"a" * 1000 + b"\r\n")
        except OSError:
            pass  # closed while it still sent: the refusal came first
        got = s.recv(100)
        assert got == b"" or got.startswith(b"HTTP/1.1 431 ")
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", mport), timeout=TIMEOUT) as s:
        s.sendall(b"GET /metr")
        got = s.recv(100)
        assert got.startswith(b"HTTP/1.1 408 "), got
    assert time.monotonic() - began < TIMEOUT
    assert http(mport, "/status")[0] == 200


def test_clients_beyond_the_limit_are_closed_at_once(daemon):
    """Sixteen clients are served at once: with fifteen idle ones the next request is answered,
    with sixteen it is closed unanswered at once; once the idle ones are cut off by the
    time-out, requests are answered again. The backlog hands clients over in order."""
    d, mport = start(daemon, {"tunnels": []})
    idle = [socket.create_connection(("127.0.0.1", mport), timeout=TIMEOUT) for _ in range(15)]
    try:
        # Read to the end: the endpoint counts a client until it has closed it, and a reply read
        # by its length alone can leave that client counted when the sixteenth idle one arrives.
        assert raw_request(mport, b"GET /status HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200 ")
        idle.append(socket.create_connection(("127.0.0.1", mport), timeout=TIMEOUT))
        began = time.monotonic()
        try:
            assert raw_request(mport, b"GET /status HTTP/1.1\r\n\r\n") == b""
        except ConnectionResetError:
            pass
        assert time.monotonic() - began < 4  # well before the idle clients' time-out
        assert wait_until(lambda: http_or_none(mport) == 200, timeout=TIMEOUT, step=0.5)
    finally:
        for s in idle:
            s.close()
    assert d.proc.poll() is None, d.stderr


def http_or_none(port):
    try:
        return http(port, "/status")[0]
    except OSError:
        return None


# ---- configuration ----

@pytest.mark.parametrize("metrics, shown", [
    ({"port": 70000}, "70000"),
    ({"port": 0, "address": "127.0.0.1"}, "0"),
    ({"port": -1}, "-1"),
])
def test_a_metrics_port_out_of_range_ends_the_start(run, tmp_path, metrics, shown):
    path = write_config(tmp_path / "v.json", {"metrics": metrics, "tunnels": []})
    res = run(["--foreground", "--mono", "--config", path], expect=2)
    assert f"The configuration's metrics.port {shown} is out of range." in res.stderr.decode()


def test_a_metrics_port_in_use_ends_the_start(run, tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as busy:
        path = write_config(tmp_path / "v.json", {"metrics": {"port": busy.getsockname()[1]}, "tunnels": []})
        res = run(["--foreground", "--mono", "--config", path], expect=4)
    err = res.stderr.decode()
    assert "Failed to open the metrics endpoint." in err and "Start successfully." not in err


def test_metrics_listens_on_loopback_by_default(daemon):
    d, mport = start(daemon, {"tunnels": []})
    assert listening(mport)
    with socket.socket() as s:
        s.settimeout(1)
        ips = {a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET)} - {"127.0.0.1"}
        for ip in ips:
            assert s.connect_ex((ip, mport)) != 0


# ---- with the sandbox on, in the foreground and in a daemon copy ----

SANITIZER = any(k in os.environ for k in SANITIZER_ENV)


@pytest.mark.skipif(SANITIZER, reason="a sanitizer build does not sandbox itself")
def test_served_from_inside_the_sandbox(daemon, echo_server, pki):
    """The endpoint answers from the confined process: the descriptor count works without /proc,
    and repeated scrapes with traffic between them never trip the filter."""
    port = free_port()
    listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]}
    d, mport = start(daemon, {"tunnels": [{**tunnel(port, echo_server, listen=listen), "name": "web"}]}, [port])
    with open(f"/proc/{d.proc.pid}/status") as f:
        assert "Seccomp:\t2\n" in f.read()
    for i in range(3):
        assert echo_ok(port, client_context(cafile=pki.ca))
        s = scrape(mport)
        assert value(s, "process_open_fds") > 0
        assert http(mport, "/status")[0] == 200
    assert d.proc.poll() is None, d.stderr
    assert "WARNING" not in d.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="changes users: run as root")
def test_daemon_copy_serves_metrics_without_privilege(handoff, echo_server):  # noqa: F811
    """The "metrics" object goes through the hand-off: the daemon copy, running as nobody, serves
    the endpoint it opened before it gave everything up."""
    port, mport = free_port(), free_port()
    cfg = handoff.config({"user": "nobody", "metrics": {"port": mport},
                          "tunnels": [{**tunnel(port, echo_server), "name": "bg"}]})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    assert wait_until(lambda: listening(port) and listening(mport)), read_text(err)
    assert plain_echo_ok(port)
    assert wait_until(lambda: value(scrape(mport), "veltrane_connections_accepted_total", tunnel="bg") == 1)


# ---- across a reload ----

def test_counters_survive_a_reload_of_the_same_tunnel(daemon, echo_server, tmp_path):
    """A tunnel reloaded under the same name counts on where it stopped; the reloads are counted
    by outcome, a broken configuration as failed; /status shows the configuration that serves."""
    port = free_port()
    mport = free_port()
    cfg = {"metrics": {"port": mport}, "tunnels": [{**tunnel(port, echo_server), "name": "web"}]}
    d = daemon(cfg, ports=[port, mport])
    path = tmp_path / "veltrane.json"
    for _ in range(2):
        assert plain_echo_ok(port)
    write_config(path, {**cfg, "tunnels": [{**tunnel(port, echo_server), "name": "web", "idle-timeout": 7}]})
    d.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: "Reloaded the configuration." in d.stderr), d.stderr
    assert plain_echo_ok(port)
    path.write_text("{ not json")
    d.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: "Failed to reload the configuration" in d.stderr), d.stderr
    assert wait_until(lambda: value(scrape(mport), "veltrane_connections_ended_total", tunnel="web",
                                    reason="client-closed") == 3), scrape(mport)
    s = scrape(mport)
    assert value(s, "veltrane_connections_accepted_total", tunnel="web") == 3
    assert value(s, "veltrane_reloads_total", result="ok") == 1
    assert value(s, "veltrane_reloads_total", result="failed") == 1
    doc = json.loads(http(mport, "/status")[2])
    assert [t["tunnel"] for t in doc["tunnels"]] == ["web"]
    assert doc["tunnels"][0]["configuration"]["idle-timeout"] == 7
