"""Secrets stay where they belong over a whole run: a start by root that asks for a key's pass
phrase on a terminal, hands off to a daemon copy running as nobody, and relays TLS traffic.
Every byte any process of the run writes (traced with strace), everything that appears on the
terminal, and what the client receives hold neither the pass phrase nor the key, except for
the writes into the hand-off file; and that file is gone once the daemon copy serves."""
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import uuid

import pytest

import peers
from conftest import TIMEOUT, base_env, echo_on, free_port, listening, read_pty, wait_until, write_config
from pki import PASS

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="the hand-off changes users: run as root"),
              pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")]

MARK = "VELTRANE_SECRETS_TEST"
WRITES = ("write", "writev", "pwrite64", "pwritev", "pwritev2", "sendto", "sendmsg", "sendmmsg")
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(\w+)(?: resumed>|\()(.*)$")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unescape(text):
    """The bytes of a string as strace -xx writes it (every byte as \\xHH, a few as \\n etc.)."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, '"': 34, "\\": 92}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            if nxt in simple:
                out.append(simple[nxt])
                i += 2
                continue
            if nxt.isdigit():
                j = i + 1
                while j < len(text) and j < i + 4 and text[j].isdigit():
                    j += 1
                out.append(int(text[i + 1:j], 8))
                i = j
                continue
        out.extend(c.encode())
        i += 1
    return bytes(out)


def traced_writes(trace, handoff_dir):
    """(bytes written anywhere but into a hand-off file, bytes written into hand-off files)."""
    opened = {}  # (pid, fd) -> path
    elsewhere, handoff = bytearray(), bytearray()
    for line in trace.splitlines():
        m = CALL.match(line)
        if not m:
            continue
        pid, call, rest = m.groups()
        if call in ("openat", "open"):
            path = STRING.search(rest)
            ret = re.search(r"= (\d+)", rest)
            if path and ret:
                opened[(pid, ret.group(1))] = unescape(path.group(1)).decode(errors="replace")
            continue
        if call not in WRITES:
            continue
        fd = re.match(r"(\d+)", rest)
        data = b"".join(unescape(s) for s in STRING.findall(rest))
        path = opened.get((pid, fd.group(1) if fd else ""), "")
        if path.startswith(os.path.join(handoff_dir, "veltrane-")):
            handoff.extend(data)
        else:
            elsewhere.extend(data)
    return bytes(elsewhere), bytes(handoff)


def secrets_of(pki):
    """The pass phrase, and pieces of the key in every form it takes: the encrypted file's
    lines, the decrypted key's PEM lines, and a stretch of its DER bytes."""
    key = pki.path("server-rsa.legacy.key")
    plain_pem = subprocess.run(["openssl", "pkey", "-in", key, "-passin", f"pass:{PASS}"], capture_output=True,
                               check=True, timeout=TIMEOUT).stdout
    der = subprocess.run(["openssl", "pkey", "-in", key, "-passin", f"pass:{PASS}", "-outform", "DER"],
                         capture_output=True, check=True, timeout=TIMEOUT).stdout
    lines = [ln for text in (open(key, "rb").read(), plain_pem) for ln in text.splitlines()
             if len(ln) >= 40 and not ln.startswith(b"-----") and b":" not in ln]
    return {"pass phrase": [PASS.encode()], "key text": lines, "key bytes": [der[40:104], der[-64:]]}


def leaks(data, secrets):
    return sorted(name for name, pieces in secrets.items() if any(p in data for p in pieces))


def copies(mark):
    """The live daemon copies of this test (the tracer carries the mark too, but no --daemon)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    env = f.read().split(b"\0")
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                with open(f"/proc/{name}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                if f"{MARK}={mark}".encode() in env and b"--daemon" in args and state not in "ZX":
                    found.append(int(name))
            except OSError:
                pass
    return found


def test_whole_run_shows_no_secret(veltrane, pki):
    """Over a start with a pass phrase prompt, a hand-off to a daemon copy and TLS traffic, no
    process writes the pass phrase or the key anywhere but into the hand-off file (which does get
    them), the terminal never shows them, nor does the copy's command line or environment; the
    hand-off file is gone once the copy serves."""
    base = tempfile.mkdtemp(prefix="veltrane-secrets-test-")
    os.chmod(base, 0o755)
    tmpdir = os.path.join(base, "tmp")
    os.mkdir(tmpdir)
    os.chmod(tmpdir, 0o1777)
    # The key and certificate are root's: the copy must get them through the hand-off alone.
    backend = peers.EchoServer()
    port = free_port()
    cfg = write_config(os.path.join(base, "v.json"), {
        "user": "nobody",
        "tunnels": [{"listen": {"address": "127.0.0.1", "port": port,
                                "certs": [{"cert": pki.path("server-rsa.pem"), "key": pki.path("server-rsa.legacy.key")}]},
                     "connect": {"address": "127.0.0.1", "port": backend.port}}]})
    os.chmod(cfg, 0o644)
    mark = uuid.uuid4().hex
    env = {**base_env(base), "TMPDIR": tmpdir, MARK: mark}
    trace_path = os.path.join(base, "trace")
    master, slave = pty.openpty()
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-s", "16777216", "-xx", "-o", trace_path,
                               "-e", "trace=open,openat," + ",".join(WRITES), veltrane, "--mono", "--config", cfg],
                              stdin=slave, stdout=slave, stderr=slave, env=env, cwd=base, start_new_session=True)
    seen = bytearray()
    secrets = secrets_of(pki)
    try:
        prompt = f"Enter {pki.path('server-rsa.legacy.key')} pass phrase: "
        assert read_pty(master, prompt, seen), bytes(seen)
        # Typed before echo is off, the answer would show, as with any program.
        assert wait_until(lambda: not echo_on(slave))
        os.write(master, f"{PASS}\n".encode())
        assert read_pty(master, "Start successfully.", seen), bytes(seen)
        assert wait_until(lambda: len(copies(mark)) == 1 and listening(port)), bytes(seen)
        [copy] = copies(mark)
        assert [n for n in os.listdir(tmpdir) if n.startswith("veltrane-")] == []

        with peers.tls_connect(port, cafile=pki.ca) as s:
            assert peers.echoed(s, os.urandom(1 << 16))

        for name in ("cmdline", "environ"):
            with open(f"/proc/{copy}/{name}", "rb") as f:
                assert leaks(f.read(), secrets) == [], name
        os.kill(copy, signal.SIGTERM)
        tracer.wait(TIMEOUT)
        read_pty(master, "\0", seen, timeout=0.5)  # whatever is left on the terminal
    finally:
        if tracer.poll() is None:
            tracer.kill()
            tracer.wait(TIMEOUT)
        for pid in copies(mark):
            os.kill(pid, signal.SIGKILL)
        os.close(master)
        os.close(slave)
        backend.close()

    with open(trace_path) as f:
        trace = f.read()
    shutil.rmtree(base, ignore_errors=True)
    elsewhere, handoff = traced_writes(trace, tmpdir)
    print(f"\ntraced {len(elsewhere)} bytes written outside the hand-off file and {len(handoff)} into it; "
          f"the terminal showed {len(seen)} bytes")
    # The trace really holds the run: the prompt, the success message and the hand-off text.
    assert b"pass phrase: " in elsewhere and b"Start successfully." in elsewhere
    assert "key text" in leaks(handoff, secrets)
    assert leaks(elsewhere, secrets) == []
    assert leaks(bytes(seen), secrets) == []
