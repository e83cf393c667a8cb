"""The pid file and the drain: the PID written while serving and removed at a clean end, and a
stop signal that closes the listeners and lets open connections finish."""
import hashlib
import os
import signal
import socket
import threading
import time

import pytest

from conftest import TIMEOUT, free_port, wait_until, write_config
import peers

BANNER_PLAIN = b"\nVeltrane (version 1.1, build 6137)\n"
MB = 1 << 20


def plain(port, backend):
    return {"listen": {"address": "127.0.0.1", "port": port},
            "connect": {"address": "127.0.0.1", "port": backend}}


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def refused(port):
    """Whether a connection to port is refused now (one that was still taken into the backlog
    as the listener closed is reset instead)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT):
            return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        return False


class Source(peers.Listener):
    """A backend that sends `size` bytes of a fixed pattern to each client, then closes; the sha256
    of what it sends is in self.digest."""

    def __init__(self, size):
        block = bytearray(peers.random_bytes(MB))
        self.blocks = []
        digest = hashlib.sha256()
        for i in range(size // MB):
            block[:8] = i.to_bytes(8, "big")
            self.blocks.append(bytes(block))
            digest.update(self.blocks[-1])
        self.digest = digest.hexdigest()
        super().__init__()

    def accepted(self, conn):
        threading.Thread(target=self._send, args=(conn,), daemon=True).start()

    def _send(self, conn):
        conn.settimeout(TIMEOUT)
        with conn:
            try:
                for b in self.blocks:
                    conn.sendall(b)
            except OSError:
                pass


@pytest.fixture
def source():
    src = Source(50 * MB)
    yield src
    src.close()


def test_pid_file_while_serving_and_gone_after_the_end(daemon, echo_server, tmp_path):
    """A relative pid file is taken from the configuration's directory: it holds the serving
    process's PID and a newline, mode 0644, once the listeners are open, and SIGTERM removes it
    (the sandbox still lets the process remove it) before the usual empty line and 0."""
    port = free_port()
    run = tmp_path / "run"
    run.mkdir()
    d = daemon({"tunnels": [plain(port, echo_server)], "pid-file": "run/veltrane.pid"}, ports=[port])
    path = str(run / "veltrane.pid")
    assert wait_until(lambda: read_file(path) == f"{d.proc.pid}\n"), (read_file(path), d.stderr)
    assert os.stat(path).st_mode & 0o7777 == 0o644
    assert os.listdir(run) == ["veltrane.pid"]
    assert peers.plain_echo_ok(port)
    assert d.stop(signal.SIGTERM) == 0
    assert not os.path.exists(path)
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"
    assert "WARNING" not in d.stderr and "ERROR" not in d.stderr, d.stderr


def test_pid_file_that_cannot_be_written_ends_the_start(daemon, echo_server, tmp_path):
    """A pid file in a directory that does not exist ends the start with 4 and names the file."""
    port = free_port()
    path = str(tmp_path / "absent" / "veltrane.pid")
    d = daemon({"tunnels": [plain(port, echo_server)], "pid-file": path}, wait=False)
    d.proc.wait(TIMEOUT)
    assert d.proc.returncode == 4
    assert wait_until(lambda: f"Failed to write pid file {path}." in d.stderr), d.stderr


@pytest.mark.parametrize("value, code, message", [
    (-1, 2, "ABORTED: The configuration's drain-timeout -1 is out of range.\n"),
    ("5", 3, None),
], ids=["negative", "text"])
def test_bad_drain_timeout(run, tmp_path, value, code, message):
    """A negative drain time ends the start with 2 naming the configuration, the key and the value;
    a text is a decoding error."""
    path = write_config(tmp_path / "v.json", {"tunnels": [], "drain-timeout": value})
    r = run(["--foreground", "--mono", "--config", path])
    assert r.returncode == code, (r.stdout, r.stderr)
    if message:
        assert r.stderr.decode().endswith(message), r.stderr


def test_drain_lets_a_transfer_finish_and_refuses_new_connections(daemon, source, tmp_path):
    """With a drain time, SIGTERM during a 50 MB transfer refuses new connections at once, while the
    transfer goes on to its last byte, intact; the process then ends with the empty line and 0 and
    removes its pid file."""
    port = free_port()
    pid_path = str(tmp_path / "veltrane.pid")
    d = daemon({"tunnels": [plain(port, source.port)], "drain-timeout": 30, "pid-file": pid_path}, ports=[port])
    assert wait_until(lambda: os.path.exists(pid_path))
    with peers.connect(port) as c:
        got = hashlib.sha256()
        first = b""
        for _ in range(MB):  # bounded: each read brings a byte or fails the test
            if len(first) >= MB:
                break
            chunk = c.recv(MB - len(first))
            assert chunk, "the transfer ended early"
            first += chunk
        got.update(first)
        total = len(first)
        # The client reads no more for now: the rest waits in the buffers on the way.
        d.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: refused(port)), d.stderr
        assert d.proc.poll() is None
        for _ in range(50 * MB):  # bounded: each read brings a byte or ends the loop
            chunk = c.recv(4 * MB)
            if not chunk:
                break
            got.update(chunk)
            total += len(chunk)
    assert total == 50 * MB
    assert got.hexdigest() == source.digest
    d.proc.wait(TIMEOUT)
    assert d.stop(signal.SIGTERM) == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"
    assert not os.path.exists(pid_path)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_second_signal_ends_the_drain_at_once(daemon, echo_server, sig):
    """A connection that stays open keeps a long drain going; a second stop signal ends it at once,
    as the first one does without a drain time."""
    port = free_port()
    d = daemon({"tunnels": [plain(port, echo_server)], "drain-timeout": 3600}, ports=[port])
    with peers.connect(port) as c:
        assert peers.exchange(c, b"ping") == b"ping"
        d.proc.send_signal(sig)
        assert wait_until(lambda: refused(port)), d.stderr
        assert d.proc.poll() is None
        assert d.stop(sig) == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"


def test_drain_serves_what_the_kernel_had_queued(daemon, echo_server):
    """A client that the kernel had already taken into the listener's queue when the stop came
    (here held there by the connection cap) is served by the drain, not reset by the close: a
    balancer in front has counted it as connected and would not try another instance."""
    port = free_port()
    listen = {"address": "127.0.0.1", "port": port, "max-connections": 1}
    d = daemon({"tunnels": [{"listen": listen, "connect": {"address": "127.0.0.1", "port": echo_server}}],
                "drain-timeout": 60}, ports=[port])
    with peers.connect(port) as first, peers.connect(port) as queued:
        assert peers.exchange(first, b"ping") == b"ping"
        queued.sendall(b"queued")
        d.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: refused(port)), d.stderr
        got = b""
        while len(got) < len(b"queued"):
            data = queued.recv(64)
            assert data, "the queued client was cut"
            got += data
        assert got == b"queued"
        assert peers.exchange(first, b"still") == b"still"
    assert d.proc.wait(TIMEOUT) == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"


def test_drain_ends_when_its_time_has_passed(daemon, echo_server):
    """A connection that outlives the drain time does not keep the process: it ends after the drain
    time with 0."""
    port = free_port()
    d = daemon({"tunnels": [plain(port, echo_server)], "drain-timeout": 1}, ports=[port])
    with peers.connect(port) as c:
        assert peers.exchange(c, b"ping") == b"ping"
        began = time.monotonic()
        d.proc.send_signal(signal.SIGTERM)
        d.proc.wait(TIMEOUT)
        assert time.monotonic() - began >= 0.9
    assert d.stop() == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"


@pytest.mark.parametrize("extra", [{}, {"drain-timeout": 0}], ids=["no-key", "zero"])
def test_without_drain_time_a_signal_ends_at_once(daemon, echo_server, extra):
    """Without a drain time an open connection does not hold the end: SIGTERM ends the process
    with the empty line and 0 while the connection is still open."""
    port = free_port()
    d = daemon({"tunnels": [plain(port, echo_server)], **extra}, ports=[port])
    with peers.connect(port) as c:
        assert peers.exchange(c, b"ping") == b"ping"
        d.proc.send_signal(signal.SIGTERM)
        d.proc.wait(TIMEOUT)
        assert d.proc.returncode == 0
    assert d.stop() == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"
    assert d.stderr == "SUCCESS: Start successfully.\n"


def test_showcfg_carries_the_keys_after_the_original_ones(run, tmp_path):
    """The display shows the pid file as written and the drain time, after the tunnels and before
    the later keys, only when they differ from their defaults."""
    path = write_config(tmp_path / "v.json", {"sandbox": False, "drain-timeout": 7, "pid-file": "run/v.pid",
                                              "tunnels": []})
    out = run(["--showcfg", "--mono", "--config", path]).stdout.decode()
    keys = [k for k in ('"tunnels"', '"pid-file"', '"drain-timeout"', '"sandbox"') if k in out]
    assert keys == ['"tunnels"', '"pid-file"', '"drain-timeout"', '"sandbox"'], out
    assert out.index('"tunnels"') < out.index('"pid-file"') < out.index('"drain-timeout"') < out.index('"sandbox"')
    assert '"run/v.pid"' in out
    plain_cfg = write_config(tmp_path / "w.json", {"tunnels": [], "drain-timeout": 0, "pid-file": ""})
    out = run(["--showcfg", "--mono", "--config", plain_cfg]).stdout.decode()
    assert "pid-file" not in out and "drain-timeout" not in out
