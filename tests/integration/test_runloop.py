"""The run loop: the success message, the PID line, and the three signals that end it."""
import os
import signal
import socket
import sys

import pytest

from conftest import TIMEOUT, Daemon, wait_until, write_config

BANNER_PLAIN = b"\nVeltrane (version 1.1, build 6137)\n"
STARTED = "SUCCESS: Start successfully.\n"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_signal_ends_with_empty_line(daemon, echo_server, port, sig):
    """SIGINT, SIGTERM and SIGQUIT each end a --foreground run loop that serves a tunnel (its worker
    threads running) with one empty line on standard output and exit status 0."""
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"address": "127.0.0.1", "port": echo_server}}]}
    d = daemon(cfg, ports=[port])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        c.sendall(b"ping")
        got = b""
        while len(got) < 4:  # at most four reads: each one brings a byte or ends the loop
            chunk = c.recv(4 - len(got))
            if not chunk:
                break
            got += chunk
        assert got == b"ping"
    assert d.stop(sig) == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n" + b"\n"
    assert d.stderr == STARTED


@pytest.mark.parametrize("cfg", [{"tunnels": []}, {}, {"tunnels": None}])
def test_no_tunnels_still_waits(daemon, cfg):
    """A configuration with an empty or absent tunnel list reports the start and then waits for a
    signal: the process is still running after the message, with nothing more written."""
    d = daemon(cfg)
    assert d.proc.poll() is None
    assert d.stderr == STARTED
    assert wait_until(lambda: d.stdout.encode() == BANNER_PLAIN + b"\n"), d.stdout
    assert d.stop(signal.SIGTERM) == 0


def test_show_pid_reaches_pipe_while_running(daemon):
    """--show-pid with --mono writes an empty line and "Veltrane PID: <pid>" before the success message,
    and the line can be read from a pipe while the run loop still waits."""
    d = daemon({"tunnels": []}, args=["--show-pid"])
    want = BANNER_PLAIN + b"\n" + f"\nVeltrane PID: {d.proc.pid}\n".encode()
    assert wait_until(lambda: d.stdout.encode() == want), d.stdout
    assert d.proc.poll() is None
    assert d.stop(signal.SIGINT) == 0


def test_show_pid_coloured(veltrane, tmp_path):
    """Without --mono the PID line is coloured."""
    path = write_config(tmp_path / "veltrane.json", {"tunnels": []})
    d = Daemon([veltrane, "--foreground", "--show-pid", "--config", path],
               {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)}, str(tmp_path))
    try:
        d.wait_for("Start successfully.")
        want = f"\n\x1b[38;5;27;1mVeltrane PID: \x1b[0m\x1b[38;5;13m{d.proc.pid}\x1b[0m\n"
        assert wait_until(lambda: d.stdout.endswith(want)), d.stdout
        assert d.stderr == "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n"
    finally:
        assert d.stop(signal.SIGTERM) == 0


def test_daemon_copy_deletes_handoff_file_and_serves(veltrane, tmp_path):
    """A daemon copy prints no banner but the dispatch's empty line, deletes its configuration file when it
    lies in the temporary directory, and serves until a signal, which ends it with "\\n" and 0."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    path = write_config(tmp / "veltrane-handoff", {"user": "root", "tunnels": []})
    d = Daemon([veltrane, "--daemon", "--mono", "--config", path],
               {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TMPDIR": str(tmp)},
               str(tmp_path))
    try:
        d.wait_for("Start successfully.")
        assert not os.path.exists(path)
        assert d.stderr == STARTED
        assert wait_until(lambda: d.stdout == "\n"), d.stdout
    finally:
        assert d.stop(signal.SIGQUIT) == 0
    assert d.stdout == "\n\n"


def test_ignored_signal_still_ends_run_loop(veltrane, tmp_path):
    """A run loop started with SIGINT ignored (as a shell leaves it for background jobs) still ends on
    SIGINT with "\\n" and 0."""
    path = write_config(tmp_path / "veltrane.json", {"tunnels": []})
    ignore_then_exec = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                        "os.execv(sys.argv[1], sys.argv[1:])")
    d = Daemon([sys.executable, "-c", ignore_then_exec, veltrane, "--foreground", "--mono", "--config", path],
               {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)}, str(tmp_path))
    try:
        d.wait_for("Start successfully.")
    finally:
        assert d.stop(signal.SIGINT) == 0
    assert d.stdout.encode() == BANNER_PLAIN + b"\n\n"


def test_sighup_never_ends_the_run_loop(daemon, echo_server, port):
    """SIGHUP reloads the configuration of a --foreground process, each time with one status
    message, and the tunnels go on serving; a later SIGTERM still ends the process with 0."""
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"address": "127.0.0.1", "port": echo_server}}]}
    d = daemon(cfg, ports=[port])
    warning = "SUCCESS: Reloaded the configuration.\n"
    for n in (1, 2):
        d.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: d.stderr.count(warning) == n), d.stderr
    assert d.proc.poll() is None
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        c.sendall(b"ping")
        got = b""
        while len(got) < 4:  # at most four reads: each one brings a byte or ends the loop
            chunk = c.recv(4 - len(got))
            if not chunk:
                break
            got += chunk
        assert got == b"ping"
    assert d.stop(signal.SIGTERM) == 0
    assert d.stderr == STARTED + warning * 2
