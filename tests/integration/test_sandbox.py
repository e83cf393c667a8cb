"""What the serving process gives up once its listeners are open: every capability, new
privileges, core dumps and tracing; and its sandbox (Landlock, seccomp), which leaves it the
resolver's files and the calls serving makes, and ends it on anything else."""
import base64
import os
import pwd
import signal
import subprocess

import pytest

from conftest import SANITIZER_ENV, TIMEOUT, base_env, Daemon, free_port, listening, wait_until, write_config
import peers
from test_handoff import CAP_SETS, Handoff, free_low_port, read_text, status_fields  # noqa: F401
from test_handoff import handoff  # noqa: F401  (the fixture)

SANITIZER = any(k in os.environ for k in SANITIZER_ENV)
no_sandbox_build = pytest.mark.skipif(SANITIZER, reason="a sanitizer build does not sandbox itself")
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="changes users: run as root")


def tunnel(listen_port, backend_port, backend="127.0.0.1"):
    return {"listen": {"address": "127.0.0.1", "port": listen_port},
            "connect": {"address": backend, "port": backend_port}}


def core_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max core file size"))
    return line.split()[4:6]


@pytest.fixture
def trial(veltrane):
    """The test build of the program that tries one forbidden act once it has confined itself."""
    path = os.path.join(os.path.dirname(veltrane), "veltrane-trial")
    if not os.access(path, os.X_OK):
        pytest.skip("no veltrane-trial beside the binary")
    return path


@pytest.fixture
def serve(tmp_path):
    """serve(exe, cfg, ports, env) runs exe --foreground --mono until the ports listen."""
    started = []

    def _serve(exe, cfg, ports=(), env=None):
        path = write_config(tmp_path / "veltrane.json", cfg)
        full_env = base_env(tmp_path)
        full_env.update(env or {})
        d = Daemon([exe, "--foreground", "--mono", "--config", path], full_env, str(tmp_path))
        started.append(d)
        d.wait_for("Start successfully.")
        for p in ports:
            assert wait_until(lambda: listening(p) or d.proc.poll() is not None), d.stderr
        return d

    yield _serve
    for d in started:
        d.stop(signal.SIGKILL)


@no_sandbox_build
@pytest.mark.parametrize("backend", ["127.0.0.1", "localhost"], ids=["address", "host-name"])
def test_serving_process_is_sandboxed(veltrane, serve, echo_server, backend):
    """By default the serving process runs under a seccomp filter with no new privileges, and
    still resolves a backend given by host name for every connection."""
    port = free_port()
    d = serve(veltrane, {"tunnels": [tunnel(port, echo_server, backend)]}, [port])
    for _ in range(3):
        assert peers.plain_echo_ok(port)
    st = status_fields(d.proc.pid)
    assert (st["Seccomp"], st["NoNewPrivs"]) == ("2", "1")
    assert core_limit(d.proc.pid) == ["0", "0"]
    assert "WARNING" not in d.stderr


def test_sandbox_false_turns_it_off(veltrane, serve, echo_server):
    """"sandbox": false serves without the filter (for debugging); cores stay off."""
    port = free_port()
    d = serve(veltrane, {"sandbox": False, "tunnels": [tunnel(port, echo_server, "localhost")]}, [port])
    assert peers.plain_echo_ok(port)
    st = status_fields(d.proc.pid)
    assert st["Seccomp"] == "0"
    assert core_limit(d.proc.pid) == ["0", "0"]


@no_sandbox_build
@pytest.mark.parametrize("act", ["exec", "fork", "ptrace"])
def test_forbidden_call_kills_the_process(trial, serve, echo_server, act):
    """Starting a program, a process, or tracing another one ends the serving process at once
    (SIGSYS), before any connection is served."""
    port = free_port()
    d = serve(trial, {"tunnels": [tunnel(port, echo_server)]}, env={"VELTRANE_TRIAL": act})
    d.proc.wait(TIMEOUT)
    assert d.proc.returncode == -signal.SIGSYS, d.stderr
    assert "trial:" not in d.stderr


@no_sandbox_build
@pytest.mark.parametrize("path,outcome", [
    ("/etc/passwd", "Permission denied"),      # world-readable, outside the allowed set
    ("/etc/ssl/openssl.cnf", "Permission denied"),
    ("/etc/hosts", "opened"),                  # the resolver's own
    ("/etc/resolv.conf", "opened"),
], ids=["passwd", "openssl-cnf", "hosts", "resolv-conf"])
def test_only_resolver_files_can_be_opened(trial, serve, echo_server, path, outcome):
    """Landlock leaves the serving process the files name resolution reads and nothing else;
    the process goes on serving after a refused open."""
    if not os.path.exists(path):
        pytest.skip(f"{path} does not exist here")
    port = free_port()
    d = serve(trial, {"tunnels": [tunnel(port, echo_server)]}, [port], env={"VELTRANE_TRIAL": "open:" + path})
    assert wait_until(lambda: "trial: open" in d.stderr), d.stderr
    assert f"trial: open {path}: {outcome}" in d.stderr
    assert peers.plain_echo_ok(port)


def test_open_without_sandbox(trial, serve, echo_server):
    """With "sandbox": false the same trial opens the file: the refusal above is the sandbox's."""
    port = free_port()
    d = serve(trial, {"sandbox": False, "tunnels": [tunnel(port, echo_server)]}, [port],
              env={"VELTRANE_TRIAL": "open:/etc/passwd"})
    assert wait_until(lambda: "trial: open" in d.stderr), d.stderr
    assert "trial: open /etc/passwd: opened" in d.stderr


@as_root
@pytest.mark.parametrize("low", [False, True], ids=["high-port", "port-below-1024"])
def test_daemon_copy_serves_without_any_privilege(handoff, echo_server, low):  # noqa: F811
    """A daemon copy started by root serves with every capability set empty (inheritable,
    permitted, effective, bounding, ambient), no new privileges, not dumpable (its /proc files
    belong to root, not to the run-as user) and no core; with a listener below 1024 as well."""
    port = free_low_port() if low else free_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server, "localhost")]})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    assert wait_until(lambda: "Start successfully." in read_text(err) and listening(port)), read_text(err)
    assert peers.plain_echo_ok(port)
    st = status_fields(pid)
    assert st["Uid"].split()[0] == str(pwd.getpwnam("nobody").pw_uid)
    assert {k: int(st[k], 16) for k in CAP_SETS} == dict.fromkeys(CAP_SETS, 0)
    assert st["NoNewPrivs"] == "1"
    if not SANITIZER:
        assert st["Seccomp"] == "2"
    assert os.stat(f"/proc/{pid}/fd").st_uid == 0  # not dumpable
    assert core_limit(pid) == ["0", "0"]
    assert "WARNING" not in read_text(err)


def test_serving_process_is_not_dumpable(trial, serve, echo_server):
    """The process that holds the keys cannot be dumped or traced by its user, with the sandbox
    on or off, and has no core size left."""
    port = free_port()
    d = serve(trial, {"sandbox": False, "tunnels": [tunnel(port, echo_server)]}, [port],
              env={"VELTRANE_TRIAL": "dumpable"})
    assert wait_until(lambda: "trial: dumpable" in d.stderr), d.stderr
    assert "trial: dumpable 0" in d.stderr
    assert core_limit(d.proc.pid) == ["0", "0"]


def anonymous_memory_counts(pid, needles):
    """How often each needle occurs in the process's anonymous memory (heap, stacks and every
    block freed there); the mapped files are the program and its libraries."""
    found = dict.fromkeys(needles, 0)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5].startswith("/")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue
            for n in needles:
                found[n] += data.count(n)
    return found


@as_root
@pytest.mark.skipif(any(k in os.environ for k in SANITIZER_ENV),
                    reason="a sanitizer's quarantine keeps freed blocks unwiped and its shadow maps are too large to scan")
@pytest.mark.parametrize("mode", ["foreground", "daemon-copy"])
def test_no_pass_phrase_or_listen_key_text_kept(pki, serve, handoff, echo_server, mode):  # noqa: F811
    """Once a listener's context holds its key, the serving process keeps neither the pass
    phrase nor the key's PEM text anywhere in its memory, freed blocks included: the file
    texts, the hand-off text and the records are wiped. Nor the text of its ticket keys."""
    port = free_port()
    phrase = b"Zebra-Quokka-4711 " + os.urandom(4).hex().encode()
    subprocess.run(["openssl", "pkcs8", "-topk8", "-in", pki.path("server-rsa.key"), "-v2", "aes-256-cbc",
                    "-passout", b"pass:" + phrase, "-out", str(handoff.base) + "/k.pem"],
                   check=True, timeout=TIMEOUT, capture_output=True)
    key = os.path.join(handoff.base, "k.pem")
    with open(key, "rb") as f:
        body = f.read().splitlines()[1]  # a line of the encrypted key's base64
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                   "certs": [{"cert": pki.path("server-rsa.pem"), "key": key,
                                              "passphrase": phrase.decode()}]},
                        "connect": {"address": "127.0.0.1", "port": echo_server}}]}
    ticket_key = base64.b64encode(os.urandom(80))  # the parsed key stays; its text does not
    cfg["ticket-keys"] = os.path.join(handoff.base, "tickets.keys")
    with open(cfg["ticket-keys"], "wb") as f:
        f.write(ticket_key + b"\n")
    os.chmod(cfg["ticket-keys"], 0o600)
    if mode == "foreground":
        pid = serve(os.path.join(handoff.veltrane), cfg, [port]).proc.pid
    else:
        cfg["user"] = "nobody"
        rc, out, err = handoff.start(["--mono", "--config", handoff.config(cfg)])
        assert rc == 0, read_text(err)
        pid = handoff.copy_pid()
        assert wait_until(lambda: listening(port)), read_text(err)
    with peers.tls_connect(port, cafile=pki.ca) as s:
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
    assert anonymous_memory_counts(pid, [phrase, body, ticket_key]) == {phrase: 0, body: 0, ticket_key: 0}
