"""Finding the configuration: --config, the home directory, the executable's directory, the fixed
path, and the home directory lookup through HOME, getent and sh."""
import os
import shutil
import stat
import subprocess

import pytest

from conftest import TIMEOUT, base_env, write_config

FIXED = "/etc/veltrane/config.json"
NOT_FOUND = b"ABORTED: Cannot find configuration file.\n"
GOOD = {"user": "", "tunnels": []}
BROKEN = '{"tunnels": [\n'  # fails with exit code 3 wherever it is read


def header(path):
    return f"Configuration file: {path}\n".encode()


def shown(res):
    """The path named by the display's header line."""
    assert res.returncode == 0, (res.returncode, res.stdout, res.stderr)
    for line in res.stdout.decode().splitlines():
        if line.startswith("Configuration file: "):
            return line[len("Configuration file: "):]
    raise AssertionError(res.stdout)


@pytest.fixture
def copied(veltrane, tmp_path):
    """A copy of the binary in its own directory, and an empty home directory."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "veltrane"
    shutil.copy2(veltrane, exe)
    home = tmp_path / "home"
    home.mkdir()
    return exe, home


def fake_command(directory, name, script):
    """Writes an executable shell script standing in for a system command."""
    directory.mkdir(exist_ok=True)
    path = directory / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def test_home_directory_file_is_read(run, tmp_path):
    """veltrane.json in $HOME is found without --config and becomes the configuration path in use."""
    home = tmp_path / "h"
    home.mkdir()
    write_config(home / "veltrane.json", GOOD)
    res = run(["--showcfg", "--mono"], env={"HOME": str(home)}, expect=0)
    assert shown(res) == f"{home}/veltrane.json"
    assert res.stderr == b""


def test_home_with_trailing_slash_is_joined_cleanly(run, tmp_path):
    """A HOME written with trailing slashes still yields one clean candidate path."""
    home = tmp_path / "h"
    home.mkdir()
    write_config(home / "veltrane.json", GOOD)
    res = run(["--showcfg", "--mono"], env={"HOME": f"{home}//"}, expect=0)
    assert shown(res) == f"{home}/veltrane.json"


@pytest.mark.parametrize("how", ["absolute", "relative", "through PATH"])
def test_executable_directory_file_is_read(run, tmp_path, copied, how):
    """With nothing in the home directory, veltrane.json beside the executable is read, whether the
    program was started by an absolute path, a relative path or a bare name found along PATH."""
    exe, home = copied
    write_config(exe.parent / "veltrane.json", GOOD)
    env = {"HOME": str(home)}
    if how == "absolute":
        prog = str(exe)
    elif how == "relative":
        prog = "./bin/veltrane"
    else:
        prog = "veltrane"
        env["PATH"] = f"{exe.parent}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    res = run(["--showcfg", "--mono"], env=env, exe=prog, cwd=str(tmp_path))
    assert shown(res) == f"{exe.parent}/veltrane.json"
    assert res.stderr == b""


def test_home_file_comes_before_executable_directory(run, copied):
    """When both candidates exist the home directory's file wins."""
    exe, home = copied
    write_config(home / "veltrane.json", GOOD)
    write_config(exe.parent / "veltrane.json", BROKEN)
    res = run(["--showcfg", "--mono"], env={"HOME": str(home)}, exe=str(exe))
    assert shown(res) == f"{home}/veltrane.json"


def test_home_file_with_missing_include_is_passed_over(run, copied):
    """A home file whose include line names a missing file counts as not there: no message, and the
    file beside the executable is read instead."""
    exe, home = copied
    write_config(home / "veltrane.json", '{\n%missing-part.json\n"tunnels": []\n}\n')
    write_config(exe.parent / "veltrane.json", GOOD)
    res = run(["--showcfg", "--mono"], env={"HOME": str(home)}, exe=str(exe))
    assert shown(res) == f"{exe.parent}/veltrane.json"
    assert res.stderr == b""


@pytest.mark.parametrize("kind", ["directory", "broken", "unreadable include"])
def test_home_candidate_that_exists_but_fails_aborts(run, copied, kind):
    """A home candidate that exists but cannot be read (a directory named veltrane.json, a syntax
    error, an include that is a directory) ends start-up with exit code 3 naming the candidate; the
    next candidate is not tried."""
    exe, home = copied
    cand = home / "veltrane.json"
    if kind == "directory":
        cand.mkdir()
        error = f"{cand} isn't a file"
    elif kind == "broken":
        write_config(cand, BROKEN)
        error = "json: syntax error"
    else:
        (home / "part").mkdir()
        write_config(cand, '{\n%part\n}\n')
        error = f"{home}/part isn't a file"
    write_config(exe.parent / "veltrane.json", GOOD)
    res = run(["--showcfg", "--mono"], env={"HOME": str(home)}, exe=str(exe), expect=3)
    lines = res.stderr.decode().split("\n")
    assert lines[0] == f"ABORTED: Failed to read configuration file: {cand}."
    assert lines[1].startswith("         Error: " + error), lines
    assert b"Configuration file:" not in res.stdout
    assert res.stdout.endswith(b"\n\n")


def test_nothing_found_anywhere(run, copied):
    """No file in the home directory, beside the executable or at the fixed path ends start-up with
    "Cannot find configuration file." and exit code 2."""
    if os.path.exists(FIXED):
        pytest.skip(f"{FIXED} exists on this machine")
    exe, home = copied
    res = run(["--foreground", "--mono"], env={"HOME": str(home)}, exe=str(exe), expect=2)
    assert res.stderr == NOT_FOUND


@pytest.fixture
def fakebin(tmp_path):
    return tmp_path / "fakebin"


def path_with(fakebin):
    return f"{fakebin}:{os.environ.get('PATH', '/usr/bin:/bin')}"


@pytest.mark.parametrize("home_value", [None, ""])
def test_home_from_user_database(run, tmp_path, copied, fakebin, home_value):
    """An unset or empty HOME makes the program ask `getent passwd <uid>`; the sixth field of the
    entry is the home directory. A veltrane.json in the working directory (where an empty HOME
    would point if it were used as it is) is not read."""
    exe, _ = copied
    dbhome = tmp_path / "dbhome"
    dbhome.mkdir()
    write_config(dbhome / "veltrane.json", GOOD)
    write_config(tmp_path / "veltrane.json", BROKEN)
    # The entry is printed with surrounding blanks and a seventh field holding more colons.
    fake_command(fakebin, "getent",
                 f'[ "$1" = passwd ] && [ "$2" = "{os.getuid()}" ] || exit 9\n'
                 f'printf " \\t user:x:1:1:Gecos:{dbhome}:/bin/sh:extra:fields\\r\\n\\n"\n')
    res = run(["--showcfg", "--mono"], env={"HOME": home_value, "PATH": path_with(fakebin)}, exe=str(exe),
              cwd=str(tmp_path))
    assert shown(res) == f"{dbhome}/veltrane.json"
    assert res.stderr == b""


def test_empty_home_field_means_working_directory(run, tmp_path, copied, fakebin):
    """A user database entry with an empty home field yields an empty home directory, so the first
    candidate is veltrane.json in the working directory, named as the relative path."""
    exe, _ = copied
    work = tmp_path / "work"
    work.mkdir()
    write_config(work / "veltrane.json", GOOD)
    fake_command(fakebin, "getent", "printf 'user:x:1:1:::/bin/sh\\n'\n")
    res = run(["--showcfg", "--mono"], env={"HOME": None, "PATH": path_with(fakebin)}, exe=str(exe), cwd=str(work))
    assert shown(res) == "veltrane.json"


@pytest.mark.parametrize("getent", [None, "printf 'short:entry\\n'\n", "printf ' \\n\\t'\n"])
def test_home_from_shell_when_getent_gives_nothing(run, tmp_path, copied, fakebin, getent):
    """Without getent on PATH, or with an entry of too few fields or a blank one, the home directory
    is what `sh -c "cd && pwd"` prints."""
    exe, _ = copied
    shhome = tmp_path / "shhome"
    shhome.mkdir()
    write_config(shhome / "veltrane.json", GOOD)
    if getent is not None:
        fake_command(fakebin, "getent", getent)
    fake_command(fakebin, "sh", f'[ "$1" = -c ] && [ "$2" = "cd && pwd" ] || exit 9\nprintf "  {shhome}\\n"\n')
    # Only the fake commands are on PATH, so the real getent cannot answer instead.
    res = run(["--showcfg", "--mono"], env={"HOME": None, "PATH": str(fakebin)}, exe=str(exe), cwd=str(tmp_path))
    assert shown(res) == f"{shhome}/veltrane.json"


@pytest.mark.parametrize("getent, sh, error", [
    ("exit 2\n", None, "exit status 2"),
    ("printf 'a:b\\n'\n", "exit 1\n", "exit status 1"),
    ("printf 'a:b\\n'\n", "printf ' \\n'\n", "Blank output when reading home directory."),
])
def test_home_lookup_failure_warns_and_goes_on(run, tmp_path, copied, fakebin, getent, sh, error):
    """A failed home directory lookup (getent exits non-zero, or the shell fails or prints nothing) is
    a warning with the error, and the file beside the executable is read."""
    exe, _ = copied
    write_config(exe.parent / "veltrane.json", GOOD)
    fake_command(fakebin, "getent", getent)
    if sh is not None:
        fake_command(fakebin, "sh", sh)
    res = run(["--showcfg", "--mono"], env={"HOME": None, "PATH": str(fakebin)}, exe=str(exe), cwd=str(tmp_path))
    assert shown(res) == f"{exe.parent}/veltrane.json"
    assert res.stderr.decode() == f"WARNING: Failed to fetch home path.\n         Error: {error}.\n"


def test_config_relative_path_kept_as_given(run, tmp_path):
    """--config with a relative path reads it against the working directory; the path in use (shown by
    the display) is the value as given."""
    (tmp_path / "conf").mkdir()
    write_config(tmp_path / "conf" / "t.json", GOOD)
    res = run(["--showcfg", "--mono", "--config", "conf/t.json"], cwd=str(tmp_path))
    assert shown(res) == "conf/t.json"


@pytest.mark.parametrize("content, error", [
    (None, "stat {abs}: no such file or directory"),
    (BROKEN, "json: syntax error"),
    ("dir", "{abs} isn't a file"),
])
def test_config_relative_path_failure_names_absolute_path(run, tmp_path, content, error):
    """A --config file given relatively that is missing, broken or a directory ends start-up with exit
    code 3, and the message names the absolute path; no default candidate is tried."""
    write_config(tmp_path / "veltrane.json", GOOD)  # a home candidate that must not be used
    (tmp_path / "conf").mkdir()
    absolute = f"{tmp_path}/conf/t.json"
    if content == "dir":
        os.mkdir(absolute)
    elif content is not None:
        write_config(absolute, content)
    res = run(["--foreground", "--mono", "--config", "./conf//t.json"], cwd=str(tmp_path), expect=3)
    lines = res.stderr.decode().split("\n")
    assert lines[0] == f"ABORTED: Failed to read configuration file: {absolute}."
    assert lines[1].startswith("         Error: " + error.format(abs=absolute)), lines


def test_config_without_working_directory(veltrane, tmp_path):
    """When the working directory no longer exists, a relative --config cannot be made absolute: exit
    code 1 with the value as given."""
    gone = tmp_path / "gone"
    gone.mkdir()
    env = base_env(str(tmp_path))
    res = subprocess.run(["/bin/sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" --foreground --mono --config t.json',
                          "sh", str(gone), veltrane], capture_output=True, env=env, timeout=TIMEOUT)
    assert res.returncode == 1, (res.stdout, res.stderr)
    lines = res.stderr.decode().split("\n")
    assert lines[0] == "ABORTED: Cannot get the absolute path to configuration file: t.json."
    assert lines[1].startswith("         Error: "), lines


def test_executable_path_failure_warns(run, veltrane, copied):
    """A program name that cannot be resolved as a command is a warning with the error; the search goes
    on to the fixed path."""
    if os.path.exists(FIXED):
        pytest.skip(f"{FIXED} exists on this machine")
    _, home = copied
    res = run(["--foreground", "--mono"], env={"HOME": str(home)}, exe="no-such-veltrane", executable=veltrane,
              expect=2)
    assert res.stderr == (b"WARNING: Failed to fetch executable path.\n"
                          b"         Error: exec: \"no-such-veltrane\": executable file not found in $PATH.\n"
                          + NOT_FOUND)
