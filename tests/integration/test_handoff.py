"""The hand-off to a daemon copy: the private hand-off file, the copy's command line and process
attributes, and the failures that end the starting process with 4."""
import grp
import json
import os
import pwd
import pty
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import TIMEOUT, base_env, Daemon, free_port, listening, read_pty, wait_until, write_config
import peers

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the hand-off changes users: run as root")

NOBODY = pwd.getpwnam("nobody")
CAP_SETS = ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")
MARK = "VELTRANE_HANDOFF_TEST"


def tunnel(listen_port, backend_port):
    return {"listen": {"address": "127.0.0.1", "port": listen_port},
            "connect": {"address": "127.0.0.1", "port": backend_port}}


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def alive(pid):
    try:
        return status_fields(pid).get("State", "Z").split()[0] not in ("Z", "X")
    except OSError:
        return False


def marked_pids(mark):
    """Every live process whose environment carries this test's mark."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if f"{MARK}={mark}".encode() in env and alive(int(name)):
            found.append(int(name))
    return found


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


class Handoff:
    """Runs starting processes with their output in files (the daemon copy keeps writing there
    after the starter has ended) and finds their daemon copies by a mark in the environment."""

    def __init__(self, veltrane, base):
        self.veltrane = veltrane
        self.base = base
        self.mark = uuid.uuid4().hex
        self.runs = 0
        self.tmpdir = os.path.join(base, "tmp")
        os.mkdir(self.tmpdir)
        os.chmod(self.tmpdir, 0o1777)  # the run-as user reads and removes its file here

    def env(self, **extra):
        env = {**base_env(self.base), "TMPDIR": self.tmpdir,
               MARK: self.mark}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def config(self, cfg, name="veltrane.json"):
        path = write_config(os.path.join(self.base, name), cfg)
        os.chmod(path, 0o644)
        return path

    def start(self, args, env=None, argv0=None, cwd=None, **popen):
        """Runs the starting process to its end; returns (exit status, stdout path, stderr path)."""
        self.runs += 1
        out = os.path.join(self.base, f"out{self.runs}")
        err = os.path.join(self.base, f"err{self.runs}")
        with open(out, "wb") as fo, open(err, "wb") as fe:
            popen.setdefault("executable", self.veltrane)
            proc = subprocess.Popen([argv0 or self.veltrane] + list(args),
                                    stdin=subprocess.DEVNULL, stdout=fo, stderr=fe, env=env or self.env(),
                                    cwd=cwd or self.base, **popen)
            rc = proc.wait(TIMEOUT)
        return rc, out, err

    def copy_pid(self):
        """The one daemon copy started by this test, once it runs. The starter carries the mark
        too and may still wait for the copy's outcome (or not have started the copy yet), so a
        copy is a marked process started with --daemon."""
        def copies():
            return [p for p in marked_pids(self.mark) if "--daemon" in (cmdline(p) or [])]
        assert wait_until(lambda: len(copies()) == 1), (marked_pids(self.mark), copies())
        return copies()[0]

    def handoff_files(self):
        return [n for n in os.listdir(self.tmpdir) if n.startswith("veltrane-")]

    def close(self):
        for pid in marked_pids(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_until(lambda: not alive(pid))


def _interrupted(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@pytest.fixture
def handoff(veltrane):
    base = tempfile.mkdtemp(prefix="veltrane-handoff-test-")
    os.chmod(base, 0o755)  # the unprivileged starter reads its configuration here
    h = Handoff(veltrane, base)
    # Daemon copies are nobody's children here: a runner ended by SIGTERM still has to end them.
    old = signal.signal(signal.SIGTERM, _interrupted)
    try:
        yield h
    finally:
        h.close()
        signal.signal(signal.SIGTERM, old)
        shutil.rmtree(base, ignore_errors=True)


def wait_serving(err_path, port):
    assert wait_until(lambda: "Start successfully." in read_text(err_path)), read_text(err_path)
    assert wait_until(lambda: listening(port)), read_text(err_path)


def echo_through(port):
    payload = peers.random_bytes(1 << 16)
    with peers.connect(port) as s:
        assert peers.exchange(s, payload) == payload


@pytest.mark.parametrize("spelling", ["", "/", None], ids=["plain", "trailing-slash", "unset"])
def test_daemon_copy_serves_as_run_as_user(handoff, echo_server, spelling):
    """A start by root hands the tunnels to a copy running as the run-as user and its own groups
    only; the starter ends with 0, and the copy removes its hand-off file (in TMPDIR, however it
    is written, or in /tmp) and serves."""
    port = free_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server)]})
    tmpdir = None if spelling is None else handoff.tmpdir + spelling
    rc, out, err = handoff.start(["--mono", "--config", cfg], env=handoff.env(TMPDIR=tmpdir),
                                 extra_groups=[0, 4, 27])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    echo_through(port)

    st = status_fields(pid)
    assert st["Uid"].split() == [str(NOBODY.pw_uid)] * 4
    assert st["Gid"].split() == [str(NOBODY.pw_gid)] * 4
    assert sorted(int(g) for g in st["Groups"].split()) == sorted(set(os.getgrouplist("nobody", NOBODY.pw_gid)))
    args = cmdline(pid)
    assert args[1:3] == ["--daemon", "--config"]
    assert args[3].startswith((handoff.tmpdir if tmpdir else "/tmp") + "/veltrane-") and "//" not in args[3]
    assert not os.path.exists(args[3])
    assert "WARNING" not in read_text(err)


def free_low_port():
    """A free port below 1024, where only privileged processes may listen."""
    for candidate in range(1000, 900, -1):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", candidate))
            except OSError:
                continue
            return candidate
    pytest.skip("no free port below 1024")


def test_copy_started_by_root_listens_below_1024(handoff, echo_server):
    """A copy that root hands the tunnels to may still listen on a port below 1024 (such as 443):
    it has the right to bind those ports while it opens its listeners, and once it serves it
    holds no capability at all, in any set."""
    port = free_low_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server)]})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    echo_through(port)
    st = status_fields(pid)
    assert st["Uid"].split() == [str(NOBODY.pw_uid)] * 4
    assert {k: int(st[k], 16) for k in CAP_SETS} == dict.fromkeys(CAP_SETS, 0)
    assert st["NoNewPrivs"] == "1"


def peeking_copy(handoff):
    """An executable that stands in for the daemon copy: it records the mode, owner and text of
    the hand-off file as the copy finds it, then runs the real copy in its place."""
    seen = os.path.join(handoff.base, "seen")
    os.mkdir(seen)
    os.chmod(seen, 0o777)
    script = os.path.join(handoff.base, "peek")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nstat -c "%a %u %g" "$3" > {seen}/stat\ncat "$3" > {seen}/text\n'
                f'exec {handoff.veltrane} "$@"\n')
    os.chmod(script, 0o755)
    return script, seen


@pytest.mark.parametrize("writable", [True, False], ids=["tmpdir-writable", "tmpdir-read-only"])
def test_handoff_file_is_private_and_removed(handoff, echo_server, writable):
    """The hand-off file is created 0600 and owned by the run-as user and group, and is gone once
    the start has ended: the copy removes it, and where the copy may not write to the temporary
    directory the starter (root) removes it, without a warning."""
    if not writable:
        os.chmod(handoff.tmpdir, 0o755)
    port = free_port()
    cfg = handoff.config({"user": "nobody", "group": "nogroup", "tunnels": [tunnel(port, echo_server)]})
    script, seen = peeking_copy(handoff)
    rc, out, err = handoff.start(["--mono", "--config", cfg], argv0=script)
    assert rc == 0, read_text(err)
    assert handoff.handoff_files() == []
    pid = handoff.copy_pid()
    assert cmdline(pid)[3].startswith(handoff.tmpdir + "/veltrane-")
    assert read_text(os.path.join(seen, "stat")).split() == ["600", str(NOBODY.pw_uid),
                                                             str(grp.getgrnam("nogroup").gr_gid)]
    text = read_text(os.path.join(seen, "text"))
    assert json.loads(text)["user"] == "nobody"
    assert text.startswith('{\n "user": "nobody",\n "group": "nogroup",\n "tunnels": [\n  {') and text.endswith("}")
    assert read_text(err) == "SUCCESS: Start successfully.\n"
    echo_through(port)


@pytest.mark.parametrize("invocation", ["absolute", "path-search", "relative"])
def test_copy_arguments_and_pid(handoff, echo_server, invocation):
    """The copy is started from the own executable's absolute path however it was invoked, with
    --mono and --show-pid passed on in that order, and prints its own process id."""
    port = free_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server)]})
    bindir = os.path.dirname(handoff.veltrane)
    exe = os.path.basename(handoff.veltrane)
    argv0, env, cwd = {"absolute": (handoff.veltrane, handoff.env(), None),
                       "path-search": (exe, handoff.env(PATH=bindir + ":/usr/bin:/bin"), None),
                       "relative": ("./" + exe, handoff.env(), bindir)}[invocation]
    rc, out, err = handoff.start(["--show-pid", "--config", cfg, "--mono"], argv0=argv0, env=env, cwd=cwd)
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    args = cmdline(pid)
    assert os.path.isabs(args[0]) and os.path.realpath(args[0]) == os.path.realpath(handoff.veltrane), args
    assert args[1:] == ["--daemon", "--config", args[3], "--mono", "--show-pid"]
    assert wait_until(lambda: f"\nVeltrane PID: {pid}\n" in read_text(out)), read_text(out)
    assert "\033" not in read_text(out) + read_text(err)


def test_copy_keeps_only_standard_descriptors(handoff, echo_server, tmp_path):
    """Inheritable descriptors of the starter (a file and a pipe) do not reach the daemon copy:
    apart from 0-2 it holds only what it opened itself, and no file at all."""
    port = free_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server)]})
    leak = tmp_path / "leak"
    leak.write_text("x")
    fd = os.open(leak, os.O_RDONLY)
    r, w = os.pipe()
    pipe = f"pipe:[{os.fstat(r).st_ino}]"
    try:
        rc, out, err = handoff.start(["--mono", "--config", cfg], pass_fds=[fd, r, w])
    finally:
        for d in (fd, r, w):
            os.close(d)
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    targets = {}
    for n in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[int(n)] = os.readlink(f"/proc/{pid}/fd/{n}")
        except FileNotFoundError:
            pass  # closed since the listing: a descriptor the copy used while it started
    assert {0, 1, 2} <= set(targets)
    extra = {n: t for n, t in targets.items() if n > 2}
    assert str(leak) not in extra.values() and pipe not in extra.values(), extra
    assert not any(t.startswith("/") for t in extra.values()), extra


@pytest.mark.parametrize("where", ["outside", "dot-dot"])
def test_copy_by_hand_leaves_outside_file(handoff, veltrane, echo_server, where):
    """A daemon copy started by hand on a file outside the temporary directory, also one reached
    through "..", reads it, leaves it in place and raises no warning."""
    port = free_port()
    path = handoff.config({"tunnels": [tunnel(port, echo_server)]}, name="handmade.json")
    given = path if where == "outside" else handoff.tmpdir + "/../handmade.json"
    d = Daemon([veltrane, "--daemon", "--mono", "--config", given], handoff.env(), handoff.base)
    try:
        d.wait_for("Start successfully.")
        assert wait_until(lambda: listening(port)), d.stderr
        echo_through(port)
        assert os.path.exists(path)
        assert "WARNING" not in d.stderr
    finally:
        d.stop(signal.SIGKILL)


@pytest.mark.parametrize("content", ['{"user": "nobody", "tunnels": [', '{"user": 5}'], ids=["syntax", "type"])
def test_corrupt_handoff_file_removed_after_abort(handoff, veltrane, content):
    """A daemon copy that cannot decode its hand-off file aborts with 3 and removes the file, so no
    secret stays behind; a corrupt file outside the temporary directory stays."""
    inside = os.path.join(handoff.tmpdir, "veltrane-corrupt")
    outside = os.path.join(handoff.base, "corrupt.json")
    for path in (inside, outside):
        with open(path, "w") as f:
            f.write(content)
        res = subprocess.run([veltrane, "--daemon", "--mono", "--config", path], capture_output=True,
                             env=handoff.env(), cwd=handoff.base, timeout=TIMEOUT)
        assert res.returncode == 3, (res.stdout, res.stderr)
        assert b"ABORTED: " in res.stderr
        assert os.path.exists(path) == (path == outside), path


@pytest.mark.parametrize("mode", [[], ["--foreground"]], ids=["handoff", "foreground"])
def test_unknown_run_as_user(handoff, mode):
    """A run-as user that does not exist ends the start with 4 before any file is written, also in
    the foreground."""
    cfg = handoff.config({"user": "no-such-user-x", "tunnels": []})
    rc, out, err = handoff.start(mode + ["--mono", "--config", cfg])
    assert rc == 4
    assert read_text(err) == ("ABORTED: Failed to get user no-such-user-x information.\n"
                              "         Error: unknown user no-such-user-x.\n")
    assert read_text(out).endswith("\n\n")
    assert handoff.handoff_files() == []
    assert marked_pids(handoff.mark) == []


@pytest.mark.parametrize("key", ["user", "group"])
def test_overlong_run_as_name(run, tmp_path, key):
    """A run-as user or group of 5 MB is unknown without a lookup (a database module aborts on such a
    name): the start ends with 4 and the lookup failure, not with a crash."""
    cfg = {"user": "nobody", "tunnels": []}
    cfg[key] = "a" * 5_000_000
    path = tmp_path / "big.json"
    path.write_text(json.dumps(cfg))
    res = run(["--foreground", "--mono", "--config", str(path)], expect=4)
    assert res.stderr.decode().split("\n")[1] == (
        f"         Error: unknown {key}: a name of 5000000 bytes is longer than any {key} name.")


def test_unknown_run_as_group(handoff):
    """A run-as group that does not exist is a failure of the run-as user's lookup."""
    cfg = handoff.config({"user": "nobody", "group": "no-such-group-x", "tunnels": []})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 4
    assert read_text(err) == ("ABORTED: Failed to get user nobody information.\n"
                              "         Error: unknown group no-such-group-x.\n")
    assert handoff.handoff_files() == []


@pytest.mark.parametrize("user, message", [
    (None, "ABORTED: Failed to get current user.\n         Error: unknown user id 54321.\n"),
    ("no-such-user-x", "ABORTED: Failed to get user no-such-user-x information.\n"
                       "         Error: unknown user no-such-user-x.\n"),
], ids=["no-USER", "USER"])
def test_current_user_without_entry(handoff, user, message):
    """A starter whose uid has no user entry and whose configuration names no user is taken to be
    USER (with HOME set); without USER the current user cannot be found. Both end with 4."""
    cfg = handoff.config({"tunnels": []})
    rc, out, err = handoff.start(["--mono", "--config", cfg], env=handoff.env(USER=user), user=54321, group=54321,
                                 extra_groups=[])
    assert rc == 4
    assert read_text(err) == message
    assert handoff.handoff_files() == []


def test_unprivileged_starter_cannot_give_file_away(handoff):
    """An unprivileged starter whose configuration names root fails at the change of owner: the
    file is removed and the start ends with 4."""
    cfg = handoff.config({"user": "root", "tunnels": []})
    rc, out, err = handoff.start(["--mono", "--config", cfg], user=NOBODY.pw_uid, group=NOBODY.pw_gid,
                                 extra_groups=[])
    text = read_text(err)
    assert rc == 4, text
    assert text.startswith("ABORTED: Failed to create temporary file.\n         Error: chown " + handoff.tmpdir +
                           "/veltrane-"), text
    assert text.endswith(": operation not permitted.\n"), text
    assert handoff.handoff_files() == []
    assert marked_pids(handoff.mark) == []


def test_unprivileged_starter_runs_copy_as_itself(handoff, echo_server):
    """An unprivileged starter that names no run-as user gets a copy under its own ids, with its
    supplementary groups left as they were."""
    port = free_port()
    cfg = handoff.config({"tunnels": [tunnel(port, echo_server)]})
    rc, out, err = handoff.start(["--mono", "--config", cfg], user=NOBODY.pw_uid, group=NOBODY.pw_gid,
                                 extra_groups=[])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    st = status_fields(pid)
    assert st["Uid"].split() == [str(NOBODY.pw_uid)] * 4
    assert st["Gid"].split() == [str(NOBODY.pw_gid)] * 4
    assert st["Groups"].split() == []
    assert handoff.handoff_files() == []
    echo_through(port)


def test_own_executable_not_found(handoff):
    """When the program's name cannot be found as a command, the file is removed and the start ends
    with 4."""
    cfg = handoff.config({"user": "nobody", "tunnels": []})
    rc, out, err = handoff.start(["--mono", "--config", cfg], argv0="veltrane-nowhere-x",
                                 env=handoff.env(PATH="/nonexistent"))
    text = read_text(err)
    assert rc == 4, text
    assert text.startswith("ABORTED: Failed to fetch veltrane exectable path.\n         Error: "), text
    assert handoff.handoff_files() == []
    assert marked_pids(handoff.mark) == []


def test_copy_that_cannot_start(handoff):
    """When the run-as user may not run the executable, the failed exec in the new process comes
    back to the starter, which removes the file and ends with 4."""
    private = os.path.join(handoff.base, "private")
    os.mkdir(private, 0o700)
    exe = os.path.join(private, "veltrane")
    shutil.copy2(handoff.veltrane, exe)
    cfg = handoff.config({"user": "nobody", "tunnels": []})
    rc, out, err = handoff.start(["--mono", "--config", cfg], argv0=exe, executable=exe)
    assert rc == 4, read_text(err)
    assert read_text(err) == ("ABORTED: Failed to start daemon process.\n"
                              f"         Error: fork/exec {exe}: permission denied.\n")
    assert handoff.handoff_files() == []
    assert marked_pids(handoff.mark) == []


def held_port():
    """A socket that holds a loopback port so that a tunnel cannot listen there."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


@pytest.mark.parametrize("case", ["serves", "one-of-two", "none-listens", "no-tunnels", "bad-custom"])
def test_start_ends_with_copys_outcome(handoff, echo_server, case):
    """The starter waits until the copy has tried every listener: it ends with 0 once a tunnel
    serves (the copy's messages already written, the port already listening), and otherwise with
    the copy's own exit status after the copy's messages, leaving no copy and no file behind."""
    held = held_port()
    taken = tunnel(held.getsockname()[1], echo_server)
    port = free_port()
    good = tunnel(port, echo_server)
    bad_custom = {"listen": {"address": "127.0.0.1", "port": port},
                  "connect": {"address": "127.0.0.1", "port": echo_server, "tls": True, "custom": "foo: bar"}}
    tunnels, code = {"serves": ([good], 0), "one-of-two": ([taken, good], 0), "none-listens": ([taken], 4),
                     "no-tunnels": ([], 0), "bad-custom": ([bad_custom], 2)}[case]
    cfg = handoff.config({"user": "nobody", "tunnels": tunnels})
    try:
        rc, out, err = handoff.start(["--mono", "--config", cfg])
        text = read_text(err)  # read at once: whatever the copy says comes before the starter ends
        assert rc == code, text
        assert handoff.handoff_files() == []
        if code == 0:
            # A tunnel task may report its listener before or after the run loop's success
            # message: status messages come from any task at any time.
            assert "SUCCESS: Start successfully." in text.splitlines(), text
            assert ("WARNING: Failed to start tunnel: <127.0.0.1:%d" % held.getsockname()[1] in text) == \
                (case == "one-of-two"), text
            if tunnels:
                assert listening(port)
                echo_through(port)
            assert read_text(out).endswith("\n\n\n")
        else:
            assert "ABORTED: " in text, text
            if case == "none-listens":
                assert text.endswith("ABORTED: No tunnels were activated.\n"), text
            assert wait_until(lambda: marked_pids(handoff.mark) == [])
    finally:
        held.close()


def ignores_sighup(pid):
    """Whether the process ignores SIGHUP; only os calls, for a forked child."""
    try:
        fd = os.open(f"/proc/{pid}/status", os.O_RDONLY)
    except OSError:
        return False
    try:
        text = os.read(fd, 65536)
    finally:
        os.close(fd)
    for line in text.split(b"\n"):
        if line.startswith(b"SigIgn:"):
            return int(line.split()[1], 16) & (1 << (signal.SIGHUP - 1)) != 0
    return False


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name: state, ppid, pgrp, session, tty_nr."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


@pytest.mark.parametrize("writable", [True, False], ids=["tmpdir-writable", "tmpdir-read-only"])
def test_start_from_terminal_that_hangs_up(handoff, echo_server, writable):
    """A start from a terminal whose session leader ends at once (a closed ssh session, which hangs
    the terminal up) leaves a serving copy in a session of its own, without a controlling
    terminal, with standard input from the null device and its output and errors left on the
    terminal, and no hand-off file behind, also where only root may remove it."""
    if not writable:
        os.chmod(handoff.tmpdir, 0o755)
    port = free_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server)]})
    args = [handoff.veltrane, "--mono", "--config", cfg]
    env = handoff.env()
    leader, master = pty.fork()
    if leader == 0:  # the session leader: starts veltrane and ends as soon as it runs
        try:
            starter = os.fork()
            if starter == 0:
                os.execve(handoff.veltrane, args, env)
            # Ended before the starter's first instruction, the leader would test the exec; it
            # waits until veltrane runs (it ignores SIGHUP), well before the copy has started.
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end and not ignores_sighup(starter):
                pass
        finally:
            os._exit(0)
    try:
        os.waitpid(leader, 0)
        pid = handoff.copy_pid()
        assert wait_until(lambda: listening(port))
        assert wait_until(lambda: handoff.handoff_files() == []), handoff.handoff_files()
        fields = proc_stat(pid)
        assert int(fields[3]) == pid, fields  # the session's leader itself
        assert int(fields[4]) == 0, fields    # no controlling terminal
        assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"
        assert all(os.readlink(f"/proc/{pid}/fd/{n}").startswith("/dev/pts/") for n in (1, 2))
        echo_through(port)
    finally:
        os.close(master)


def test_sighup_leaves_copy_serving(handoff, echo_server):
    """SIGHUP never ends the daemon copy, which cannot read its files: the warning points to
    --reload and the tunnels go on."""
    port = free_port()
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server)]})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    for n in (1, 2):
        os.kill(pid, signal.SIGHUP)
        assert wait_until(lambda: read_text(err).count(
            "WARNING: Ignored SIGHUP: run veltrane --reload to hand the serving process a new configuration.\n")
            == n), read_text(err)
    assert alive(pid)
    echo_through(port)


def test_copy_writes_and_removes_its_pid_file(handoff, echo_server):
    """A root start with a pid file relative to the configuration: the daemon copy, as the run-as
    user, writes its own PID into a directory that user may write, and removes the file when a
    signal ends it."""
    port = free_port()
    run = os.path.join(handoff.base, "run")
    os.mkdir(run)
    os.chown(run, NOBODY.pw_uid, NOBODY.pw_gid)
    cfg = handoff.config({"user": "nobody", "pid-file": "run/veltrane.pid", "tunnels": [tunnel(port, echo_server)]})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    path = os.path.join(run, "veltrane.pid")
    assert wait_until(lambda: os.path.exists(path) and read_text(path) == f"{pid}\n"), read_text(err)
    st = os.stat(path)
    assert (st.st_uid, st.st_mode & 0o7777) == (NOBODY.pw_uid, 0o644)
    echo_through(port)
    os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not alive(pid))
    assert not os.path.exists(path)
    assert "WARNING" not in read_text(err) and "ERROR" not in read_text(err), read_text(err)
