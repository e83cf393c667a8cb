"""The control socket and --reload: where the socket is and who owns it, who is served, what a
malformed request gets, and what --reload reports when nothing serves or the configuration is
broken."""
import os
import pty
import pwd
import re
import socket
import ssl
import stat
import struct
import subprocess

import pytest

from conftest import TIMEOUT, base_env, echo_on, free_port, read_pty, wait_until, write_config
import peers
from pki import PASS
from test_handoff import MARK, free_low_port, handoff, read_text, status_fields, wait_serving  # noqa: F401

NOBODY = pwd.getpwnam("nobody")
DAEMON_USER = pwd.getpwnam("daemon")


def tunnel(listen_port, backend_port, **listen):
    return {"listen": {"address": "127.0.0.1", "port": listen_port, **listen},
            "connect": {"address": "127.0.0.1", "port": backend_port}}


def frame(body):
    return struct.pack(">I", len(body)) + body


def read_answer(s):
    """One framed answer of the control socket: (first line, the rest)."""
    data = b""
    while len(data) < 4:
        chunk = s.recv(4 - len(data))
        assert chunk, "the control socket closed without an answer"
        data += chunk
    size = struct.unpack(">I", data)[0]
    body = b""
    while len(body) < size:
        chunk = s.recv(size - len(body))
        assert chunk, "the answer was cut short"
        body += chunk
    word, _, rest = body.partition(b"\n")
    return word.decode(), rest.decode()


def ask(path, raw, fds=(), uid=None):
    """Sends raw bytes (fds beside the first of them) to the control socket at path, as uid when
    given (a child process that changes its user first), and returns the answer."""
    if uid is not None:
        code = ("import os, socket, struct, sys\n"
                f"os.setgid({NOBODY.pw_gid}); os.setuid({uid})\n"
                "s = socket.socket(socket.AF_UNIX); s.settimeout(%r)\n"
                "s.connect(sys.argv[1]); s.sendall(bytes.fromhex(sys.argv[2]))\n"
                "d = b''\n"
                "while True:\n"
                "    c = s.recv(65536)\n"
                "    if not c: break\n"
                "    d += c\n"
                "sys.stdout.write(d[4:].decode())\n") % TIMEOUT
        res = subprocess.run(["/usr/bin/python3", "-c", code, path, raw.hex()], capture_output=True, timeout=TIMEOUT)
        assert res.returncode == 0, res.stderr
        word, _, rest = res.stdout.decode().partition("\n")
        return word, rest
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(TIMEOUT)
        s.connect(path)
        if fds:
            socket.send_fds(s, [raw[:1]], list(fds))
            s.sendall(raw[1:])
        else:
            s.sendall(raw)
        return read_answer(s)


def listening_addresses(path):
    word, rest = ask(path, frame(b"listening"))
    assert word == "ok", rest
    return rest.split()


def reload_cmd(handoff, cfg, *extra):
    return handoff.start(["--reload", "--mono", "--config", cfg, *extra])


@pytest.fixture
def serving(handoff, echo_server):
    """A daemon copy started by root as nobody with a control socket of its own; returns
    (config path, socket path, listen port)."""
    port = free_port()
    sock = os.path.join(handoff.base, "control.sock")
    cfg = handoff.config({"user": "nobody", "control-socket": "control.sock", "tunnels": [tunnel(port, echo_server)]})
    rc, _, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    wait_serving(err, port)
    assert wait_until(lambda: os.path.exists(sock))
    return cfg, sock, port


def echo_ok(port):
    with peers.connect(port) as s:
        payload = peers.random_bytes(4096)
        assert peers.exchange(s, payload) == payload


@pytest.mark.parametrize("configured", [True, False], ids=["configured", "built-in"])
def test_control_socket_belongs_to_run_as_user(handoff, echo_server, configured):
    """A root start that hands off makes the control socket, mode 0600 and owned by the run-as
    user, at the configured path or under /run/veltrane without one; the daemon copy holds it
    open and answers with the addresses it listens on."""
    port = free_port()
    cfg_body = {"user": "nobody", "tunnels": [tunnel(port, echo_server)]}
    if configured:
        cfg_body["control-socket"] = "ctl/veltrane.sock"
        os.mkdir(os.path.join(handoff.base, "ctl"))
    cfg = handoff.config(cfg_body)
    rc, _, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    wait_serving(err, port)
    if configured:
        path = os.path.join(handoff.base, "ctl", "veltrane.sock")
    else:
        before = set(os.listdir("/run/veltrane"))
        # The name comes from the configuration's path: another start of the same file finds it.
        path = [os.path.join("/run/veltrane", n) for n in before
                if os.stat(os.path.join("/run/veltrane", n)).st_uid == NOBODY.pw_uid and
                listening_ok(os.path.join("/run/veltrane", n), port)][0]
    st = os.lstat(path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (NOBODY.pw_uid, NOBODY.pw_gid)
    assert listening_addresses(path) == [f"127.0.0.1:{port}"]
    assert "WARNING" not in read_text(err)


def listening_ok(path, port):
    try:
        return listening_addresses(path) == [f"127.0.0.1:{port}"]
    except OSError:
        return False


def test_reload_without_serving_process(run, tmp_path):
    """--reload with nothing serving at the control socket ends with 4 and says where it looked;
    a socket file left by an ended process is no serving process either."""
    cfg = write_config(tmp_path / "v.json", {"control-socket": "gone.sock", "tunnels": []})
    res = run(["--reload", "--mono", "--config", cfg], expect=4)
    path = str(tmp_path / "gone.sock")
    assert res.stderr.decode() == (f"ABORTED: Failed to reach the serving process at {path}.\n"
                                   f"         Error: dial unix {path}: no such file or directory.\n")
    with socket.socket(socket.AF_UNIX) as left:
        left.bind(path)  # bound and never listening: what an ended process leaves behind
        res = run(["--reload", "--mono", "--config", cfg], expect=4)
        assert "connection refused" in res.stderr.decode()


def test_non_root_reload_needs_a_configured_socket(handoff):
    """Without "control-socket" only a start by root has a control socket, so --reload by
    another user says so instead of guessing a path."""
    cfg = handoff.config({"user": "nobody", "tunnels": []})
    rc, _, err = handoff.start(["--reload", "--mono", "--config", cfg], user=NOBODY.pw_uid, group=NOBODY.pw_gid,
                               extra_groups=[])
    assert rc == 4
    assert read_text(err).startswith("ABORTED: Failed to reach the serving process.\n         Error: the configuration "
                                     "names no \"control-socket\"")


def test_peer_of_another_user_is_refused(handoff, echo_server):
    """Only root and the run-as user are served: with the run-as user "daemon", a peer running as
    nobody gets "permission denied" even where the file would let it connect, and --reload as
    nobody cannot even reach the socket; the copy serves on."""
    port = free_port()
    cfg = handoff.config({"user": "daemon", "control-socket": "control.sock", "tunnels": [tunnel(port, echo_server)]})
    rc, _, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    wait_serving(err, port)
    path = os.path.join(handoff.base, "control.sock")
    assert os.stat(path).st_uid == DAEMON_USER.pw_uid
    rc, _, rerr = handoff.start(["--reload", "--mono", "--config", cfg], user=NOBODY.pw_uid, group=NOBODY.pw_gid,
                                extra_groups=[])
    assert rc == 4 and "permission denied" in read_text(rerr), read_text(rerr)
    os.chmod(path, 0o666)  # past the file's own guard: the process checks the peer itself
    assert ask(path, frame(b"listening"), uid=NOBODY.pw_uid) == ("error", "permission denied")
    assert ask(path, frame(b"listening"), uid=DAEMON_USER.pw_uid) == ("ok", f"127.0.0.1:{port}\n")
    echo_ok(port)


def _reload_with_pipe():
    r, w = os.pipe()
    return r, w


@pytest.mark.parametrize("raw, fds, error", [
    (b"\xff\xff\xff\xff", 0, "malformed request: request of 4294967295 bytes is too large"),
    (frame(b"status please"), 0, "unknown request"),
    (frame(b"listening\nmore"), 0, "unknown request"),
    (frame(b"reload\n"), 0, "malformed request: no configuration"),
    (frame(b"reload\nsocket\n\n{}"), 0, "malformed request: a line that names no socket"),
    (frame(b"reload\nsocket 127.0.0.1:1\n\n{}"), 0, "malformed request: 0 descriptors for 1 sockets"),
    (frame(b"reload\n\n{}"), 1, "malformed request: 1 descriptors for 0 sockets"),
    (frame(b"reload\nsocket 127.0.0.1:1\n\n{}"), 1, "malformed request: a descriptor that is no listening TCP socket"),
    (frame(b'reload\n\n{"tunnels": ['), 0, "malformed configuration: "),
    (frame(b'reload\n\n{"drain-timeout": -1}'), 0, "The configuration's drain-timeout -1 is out of range."),
    (struct.pack(">I", 100) + b"reload\n", 0, "malformed request: "),
], ids=["oversize", "unknown", "listening-with-more", "no-blank-line", "empty-socket-line", "missing-descriptor",
        "extra-descriptor", "pipe-descriptor", "bad-json", "out-of-range", "cut-short"])
def test_malformed_request_changes_nothing(serving, raw, fds, error):
    """A request that is not well formed gets an error answer and changes nothing: the copy
    serves on with its tunnels and answers the next request."""
    _, path, port = serving
    opened = [os.pipe() for _ in range(fds)]
    try:
        if raw.startswith(struct.pack(">I", 100)):
            # Cut short: the peer stops sending and half-closes before the request is whole.
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(TIMEOUT)
                s.connect(path)
                s.sendall(raw)
                s.shutdown(socket.SHUT_WR)
                word, rest = read_answer(s)
        else:
            word, rest = ask(path, raw, fds=[r for r, _ in opened])
    finally:
        for r, w in opened:
            os.close(r)
            os.close(w)
    assert word == "error"
    assert rest.startswith(error), rest
    assert listening_addresses(path) == [f"127.0.0.1:{port}"]
    echo_ok(port)


def test_stalled_peer_is_dropped(serving):
    """A peer that connects and sends nothing is answered with an error once its time is up, and
    the socket serves the next peer after it."""
    _, path, port = serving
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(TIMEOUT)
        s.connect(path)
        s.sendall(b"\x00\x00")  # half a length, then nothing
        word, rest = read_answer(s)
    assert (word, rest) == ("error", "malformed request: control socket: connection timed out")
    assert listening_addresses(path) == [f"127.0.0.1:{port}"]


@pytest.mark.parametrize("broken, code, reason", [
    ('{"user": "nobody", "control-socket": "control.sock", "tunnels": [', 3, None),
    ("mismatch", 2, "Failed to load server certificate"),
    ("custom", 4, "ABORTED: The serving process kept its configuration.\n         Error: tunnel <127.0.0.1:"),
], ids=["bad-json", "key-mismatch", "bad-custom"])
def test_broken_configuration_is_never_handed_over(serving, handoff, pki, broken, code, reason):
    """--reload reads and loads the configuration as a start does: a file that a start would
    refuse ends --reload with the start's exit status before anything is handed over; one the
    serving process cannot build (a bad custom text) is refused there and --reload ends with 4
    and the reason. Either way the copy serves on with the old configuration."""
    cfg, path, port = serving
    if broken == "custom":
        body = ('{"user": "nobody", "control-socket": "control.sock", "tunnels": ['
                f'{{"listen": {{"address": "127.0.0.1", "port": {port}, "certs": [{{"cert": '
                f'"{pki.path("server-ec.pem")}", "key": "{pki.path("server-ec.key")}"}}], "custom": "minversion: tls9"}}, '
                f'"connect": {{"address": "127.0.0.1", "port": 9}}}}]}}')
    elif broken == "mismatch":
        other_port = free_port()
        body = ('{"user": "nobody", "control-socket": "control.sock", "tunnels": ['
                f'{{"listen": {{"address": "127.0.0.1", "port": {other_port}, "certs": [{{"cert": '
                f'"{pki.path("server-ec.pem")}", "key": "{pki.path("server-rsa.key")}"}}]}}, '
                f'"connect": {{"address": "127.0.0.1", "port": 9}}}}]}}')
    else:
        body = broken
    with open(cfg, "w") as f:
        f.write(body)
    rc, _, err = reload_cmd(handoff, cfg)
    assert rc == code, read_text(err)
    if reason:
        assert reason in read_text(err)
    assert listening_addresses(path) == [f"127.0.0.1:{port}"]
    echo_ok(port)


def test_configured_socket_in_the_foreground(daemon, tmp_path, echo_server):
    """A process serving in the foreground makes the configured control socket itself, 0600,
    and replaces one an ended process left behind; it has none without the key."""
    port = free_port()
    path = str(tmp_path / "fg.sock")
    with socket.socket(socket.AF_UNIX) as left:
        left.bind(path)
    daemon({"control-socket": "fg.sock", "tunnels": [tunnel(port, echo_server)]}, ports=[port])
    st = os.lstat(path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.geteuid()
    assert listening_addresses(path) == [f"127.0.0.1:{port}"]


@pytest.mark.parametrize("occupant", ["file", "live"])
def test_control_socket_never_takes_anothers_place(run, tmp_path, echo_server, occupant):
    """A file that is no socket, or a socket another process listens on, is never replaced: the
    start ends with 4 naming the socket, and the file stays."""
    path = tmp_path / "taken.sock"
    holder = None
    if occupant == "file":
        path.write_text("an operator's file")
    else:
        holder = socket.socket(socket.AF_UNIX)
        holder.bind(str(path))
        holder.listen(1)
    try:
        cfg = write_config(tmp_path / "v.json", {"control-socket": str(path), "tunnels": [tunnel(free_port(), echo_server)]})
        res = run(["--foreground", "--mono", "--config", cfg], expect=4)
        assert f"ABORTED: Failed to open control socket {path}." in res.stderr.decode()
        if occupant == "file":
            assert path.read_text() == "an operator's file"
        else:
            assert stat.S_ISSOCK(os.lstat(path).st_mode)
    finally:
        if holder:
            holder.close()


def test_overlong_control_socket_name(run, tmp_path):
    """A name too long for a socket address ends the start with 2 before anything opens."""
    name = "/tmp/" + "s" * 120
    cfg = write_config(tmp_path / "v.json", {"control-socket": name, "tunnels": []})
    res = run(["--foreground", "--mono", "--config", cfg], expect=2)
    assert res.stderr.decode() == f"ABORTED: The configuration's control-socket \"{name}\" is too long for a socket name.\n"


def served_certificate(port):
    with peers.tls_connect(port, cafile=None, verify=False) as s:
        return s.getpeercert(binary_form=True)


def der(pem_path):
    with open(pem_path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def tls_tunnel(port, backend, pki, name):
    return {"listen": {"address": "127.0.0.1", "port": port,
                       "certs": [{"cert": pki.path(f"{name}.pem"), "key": pki.path(f"{name}.key")}]},
            "connect": {"address": "127.0.0.1", "port": backend}}


def keepalive_timers(port):
    """The keep-alive timers of the sockets that accepted connections on port, in seconds."""
    out = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, timeout=TIMEOUT).stdout
    found = re.findall(r"timer:\(keepalive,(?:(\d+)min)?(\d+(?:\.\d+)?)(m?s)ec", out)
    return [int(m or 0) * 60 + float(v) / (1000 if unit == "ms" else 1) for m, v, unit in found]


def test_reload_rotates_certificate_and_adds_privileged_tunnel(handoff, pki, echo_server):
    """A daemon copy started by root as nobody takes a new configuration from --reload: new
    clients see the new certificate at once while a connection made before goes on; a tunnel
    added on a port below 1024 serves through the listener --reload opened, although the copy
    holds no capability; and --reload exits 0 only then."""
    port = free_port()
    low = free_low_port()
    body = {"user": "nobody", "control-socket": "control.sock", "tunnels": [tls_tunnel(port, echo_server, pki, "server-ec")]}
    cfg = handoff.config(body)
    rc, _, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    wait_serving(err, port)
    assert served_certificate(port) == der(pki.path("server-ec.pem"))
    before = peers.tls_connect(port, cafile=pki.ca)
    try:
        assert peers.echoed(before, b"before")
        body["tunnels"] = [tls_tunnel(port, echo_server, pki, "server-rsa"),
                           {"listen": {"address": "127.0.0.1", "port": low},
                            "connect": {"address": "127.0.0.1", "port": echo_server}}]
        handoff.config(body)
        rc, _, rerr = handoff.start(["--reload", "--mono", "--config", cfg])
        assert rc == 0, read_text(rerr)
        assert read_text(rerr) == "SUCCESS: Reloaded the configuration.\n"
        assert served_certificate(port) == der(pki.path("server-rsa.pem"))
        assert peers.echoed(before, peers.random_bytes(1 << 14))  # the old connection keeps flowing
        echo_ok(low)
        with peers.connect(low) as held:
            # The accepted socket of the listener --reload passed over has keep-alive as every
            # accepted socket does, without the connection setting it.
            assert peers.exchange(held, b"alive") == b"alive"
            assert wait_until(lambda: [t for t in keepalive_timers(low) if t <= 15]), keepalive_timers(low)
    finally:
        before.close()
    pid = handoff.copy_pid()
    fields = status_fields(pid)
    assert fields["Uid"].split()[0] == str(NOBODY.pw_uid)
    assert int(fields["CapEff"], 16) == 0 and int(fields["CapPrm"], 16) == 0
    assert sorted(listening_addresses(os.path.join(handoff.base, "control.sock"))) == sorted(
        [f"127.0.0.1:{port}", f"127.0.0.1:{low}"])
    assert "SUCCESS: Reloaded the configuration.\n" in read_text(err)


def test_reload_asks_for_a_pass_phrase_on_its_terminal(handoff, pki, echo_server):
    """An encrypted key without its pass phrase is asked for on --reload's own terminal, with echo
    off, as a start asks; the key reaches the serving process, which serves it."""
    port = free_port()
    body = {"user": "nobody", "control-socket": "control.sock", "tunnels": [tls_tunnel(port, echo_server, pki, "server-ec")]}
    cfg = handoff.config(body)
    rc, _, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    wait_serving(err, port)
    key = pki.path("server-rsa.legacy.key")
    body["tunnels"][0]["listen"]["certs"] = [{"cert": pki.path("server-rsa.pem"), "key": key}]
    handoff.config(body)
    master, slave = pty.openpty()
    proc = subprocess.Popen([handoff.veltrane, "--reload", "--mono", "--config", cfg], stdin=slave, stdout=slave,
                            stderr=slave, env=handoff.env(), cwd=handoff.base, start_new_session=True)
    try:
        seen = bytearray()
        prompt = f"Enter {key} pass phrase: "
        assert read_pty(master, prompt, seen), seen
        assert wait_until(lambda: not echo_on(slave)), "echo stayed on while the prompt waited"
        os.write(master, f"{PASS}\n".encode())
        assert read_pty(master, "Reloaded the configuration.", seen), seen
        assert proc.wait(TIMEOUT) == 0
        assert PASS.encode() not in seen
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(TIMEOUT)
        os.close(master)
        os.close(slave)
    assert served_certificate(port) == der(pki.path("server-rsa.pem"))
