"""The log targets (a file reopened on SIGUSR1, the system log) and the limit on a warning that
repeats: standard error keeps every status message as before."""
import os
import signal
import socket
import subprocess
import threading

import pytest

from conftest import TIMEOUT, Daemon, base_env, free_port, listening, wait_until, write_config
from tls_peers import tunnel

DIAL_WARNING = "WARNING: Failed to dial to backend server: "


def refused_port():
    """A loopback port nobody listens on: every dial to it is refused at once."""
    return free_port()


def knock(port, count):
    """Opens count connections to the tunnel at once and waits until the daemon has closed each."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(count)]
    for s in socks:
        try:
            s.recv(1)
        except OSError:
            pass
        s.close()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_file_target_gets_one_line_per_status_message_and_is_reopened_on_sigusr1(daemon, tmp_path):
    """With a file target every status message is also written to the file as one line with its
    level (the error line joined); standard error keeps the two-line form. After the file is
    renamed away, SIGUSR1 makes the daemon write to a new file of the same name."""
    log = tmp_path / "veltrane.log"
    port, dead = free_port(), refused_port()
    d = daemon({"log": {"target": str(log)}, "tunnels": [tunnel(port, dead)]}, ports=[port])
    knock(port, 1)
    d.wait_for(DIAL_WARNING)
    assert wait_until(lambda: DIAL_WARNING in read(log))
    lines = read(log).splitlines()
    assert lines[0] == "SUCCESS: Start successfully."
    dial = [line for line in lines if line.startswith(DIAL_WARNING)]
    assert len(dial) == 1 and dial[0].startswith(f"{DIAL_WARNING}<127.0.0.1:{port} -> 127.0.0.1:{dead}>. Error: "), lines
    assert dial[0].endswith("refused."), lines
    # Standard error is as without a log: the error on its own indented line.
    assert f"<127.0.0.1:{port} -> 127.0.0.1:{dead}>.\n         Error: " in d.stderr

    rotated = tmp_path / "veltrane.log.1"
    os.rename(log, rotated)
    d.proc.send_signal(signal.SIGUSR1)
    # The reopen happens on the writer's next turn; each knock is a line that shows it.
    assert wait_until(lambda: knock(port, 1) or DIAL_WARNING in read(log), timeout=TIMEOUT, step=0.2), d.stderr
    assert d.proc.poll() is None, d.stderr
    assert read(rotated).startswith("SUCCESS: Start successfully.\n")
    assert "SUCCESS" not in read(log)
    assert oct(os.stat(log).st_mode & 0o777) == "0o640"


def test_sigusr1_during_a_drain_reopens_the_log_and_does_not_end_the_drain(daemon, tmp_path, echo_server):
    """A rotation while open connections drain: SIGUSR1 reopens the file; only a second stop
    signal would end the drain early."""
    log = tmp_path / "veltrane.log"
    port = free_port()
    d = daemon({"log": {"target": str(log)}, "drain-timeout": 30, "tunnels": [tunnel(port, echo_server)]},
               ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"a")
        assert s.recv(1) == b"a"
        d.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: not listening(port))
        os.rename(log, tmp_path / "veltrane.log.1")
        d.proc.send_signal(signal.SIGUSR1)
        assert wait_until(lambda: os.path.exists(log)), d.stderr  # made anew by the reopen
        s.sendall(b"b")
        assert s.recv(1) == b"b"  # still relayed: the drain goes on
        assert d.proc.poll() is None
    assert d.proc.wait(TIMEOUT) == 0


def test_log_file_that_cannot_be_opened_ends_the_start(veltrane, tmp_path):
    """A log file in a missing directory ends the start with status 2 before any listener opens."""
    port = free_port()
    cfg = write_config(tmp_path / "c.json",
                       {"log": {"target": str(tmp_path / "no" / "such.log")}, "tunnels": [tunnel(port, 9)]})
    r = subprocess.run([veltrane, "--foreground", "--mono", "--config", cfg], env=base_env(tmp_path),
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 2, r.stderr
    assert r.stderr.startswith("ABORTED: Failed to open the log file.\n         Error: open "), r.stderr
    assert "Start successfully." not in r.stderr
    assert not listening(port)


def test_without_a_file_target_sigusr1_keeps_its_default_action(daemon, echo_server):
    """Only a file target takes SIGUSR1 over; otherwise the signal ends the process as before."""
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, echo_server)]}, ports=[port])
    d.proc.send_signal(signal.SIGUSR1)
    d.proc.wait(TIMEOUT)
    assert d.proc.returncode == -signal.SIGUSR1


@pytest.mark.parametrize("target", ["stderr", "file"])
def test_a_repeated_warning_is_written_ten_times_then_held_back_and_counted(daemon, tmp_path, target):
    """A backend that refuses every dial: of many copies within a second, ten are written and one
    line at the end of the second says how many more were held back; nothing is lost from the
    count. The file target sees the same."""
    port, dead = free_port(), refused_port()
    cfg = {"tunnels": [tunnel(port, dead)]}
    log = tmp_path / "v.log"
    if target == "file":
        cfg["log"] = {"target": str(log)}
    d = daemon(cfg, ports=[port])
    total = 60
    knock(port, total)

    def tally(text):
        written = text.count(DIAL_WARNING)
        held = [line for line in text.splitlines() if "more times within a second: held back." in line]
        counted = sum(int(line.split("the same message ")[1].split(" ")[0]) for line in held)
        return written, held, counted

    assert wait_until(lambda: sum(tally(d.stderr)[::2]) == total), d.stderr
    written, held, counted = tally(d.stderr)
    assert held, d.stderr
    prefix = f"WARNING: Tunnel <127.0.0.1:{port} -> 127.0.0.1:{dead}> wrote the same message "
    assert all(line.startswith(prefix) for line in held), held
    # Ten per second at most: one second (the usual case) writes ten and holds back the rest.
    assert 10 <= written <= 10 * (len(held) + 1), d.stderr
    if target == "file":
        assert wait_until(lambda: tally(read(log)) == (written, held, counted)), read(log)
    # Each one second later is a new second: a single failure is written as before.
    assert wait_until(lambda: knock(port, 1) or tally(d.stderr)[0] > written, step=0.3)


def test_syslog_target_sends_status_messages_with_the_daemon_facility(veltrane, tmp_path, echo_server):
    """The system log target, seen through a datagram socket bound as /dev/log in a private
    mount namespace: each status message with its priority (facility daemon), the program name
    and the process ID."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    sock_path = str(tmp_path / "devlog")
    rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    rx.bind(sock_path)
    rx.settimeout(TIMEOUT)
    port = free_port()
    cfg = write_config(tmp_path / "c.json", {"log": {"target": "syslog"}, "tunnels": [tunnel(port, echo_server)]})
    old = tmp_path / "olddev"
    old.mkdir()
    # /dev is a fresh tmpfs in the namespace, with the devices a start needs bound back in.
    script = ("set -e; mount --rbind /dev \"$1\"; mount -t tmpfs none /dev; "
              "for n in null zero random urandom full tty; do [ -e \"$1/$n\" ] || continue; "
              "touch /dev/$n; mount --bind \"$1/$n\" /dev/$n; done; "
              "touch /dev/log; mount --bind \"$2\" /dev/log; shift 2; exec \"$@\"")
    d = Daemon(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(old), sock_path,
                veltrane, "--foreground", "--mono", "--config", cfg], base_env(tmp_path), str(tmp_path))
    try:
        d.wait_for("Start successfully.")
        first = rx.recv(4096).decode()
        assert first.startswith("<30>"), first  # daemon (3) * 8 + info (6)
        assert f"veltrane[{d.proc.pid}]: SUCCESS: Start successfully." in first, first
    finally:
        d.stop(signal.SIGKILL)
        rx.close()
