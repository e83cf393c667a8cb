"""The command line: banner, option syntax, the option list, exclusivity and exit statuses."""
import subprocess

import pytest

from conftest import TIMEOUT

BANNER_PLAIN = b"\nVeltrane (version 1.1, build 6137)\n"
BANNER_COLOURED = (b"\n\x1b[38;5;13;1mVeltrane \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                   b"build \x1b[38;5;33m6137\x1b[0m)\n")
EXCLUSIVE = b"Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."
NOT_FOUND = b"ABORTED: Cannot find configuration file.\n"


def option_list(program):
    return (f"Usage of {program}:\n"
            "  -check\n    \tCheck the configuration and its files, then exit.\n"
            "  -config string\n    \tSpecify a configuration file.\n"
            "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
            "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
            "  -help\n    \tDisplay the usage.\n"
            "  -mono\n    \tDisable to colorize the output.\n"
            "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
            "  -reload\n    \tHand the configuration to the serving process through its control socket.\n"
            "  -show-pid\n    \tShow process ID.\n"
            "  -showcfg\n    \tShow current configuration.\n"
            "  -version\n    \tDisplay version information.\n").encode()


@pytest.mark.parametrize("args, banner", [
    (["--version", "--mono"], BANNER_PLAIN),
    (["-mono=1", "-version"], BANNER_PLAIN),
    (["--version"], BANNER_COLOURED),
    (["--mono=false", "--version"], BANNER_COLOURED),
])
def test_version_banner(run, args, banner):
    """--version prints an empty line, the banner line and two empty lines on standard output, plain with
    --mono, coloured otherwise, and nothing on standard error; it ends with 0."""
    res = run(args, expect=0)
    assert res.stdout == banner + b"\n\n"
    assert res.stderr == b""


@pytest.mark.parametrize("no_color, plain", [("1", True), ("yes please", True), ("", False), (None, False)],
                         ids=["set", "any-text", "empty", "unset"])
def test_no_color_is_mono(run, no_color, plain):
    """NO_COLOR set to any text that is not empty writes everything as --mono does: the banner and
    the status messages, also the exclusivity message before the banner."""
    env = {"NO_COLOR": no_color}
    assert run(["--version"], expect=0, env=env).stdout == (BANNER_PLAIN if plain else BANNER_COLOURED) + b"\n\n"
    res = run(["--showcfg", "--foreground"], expect=1, env=env)
    assert (res.stderr == b"ABORTED: " + EXCLUSIVE + b"\n") == plain, res.stderr
    assert (b"\x1b[" in res.stderr) == (not plain)


@pytest.mark.parametrize("args, stderr", [
    (["--help", "--version", "--mono"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--mono", "-foreground", "-daemon"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--showcfg", "--foreground"],
     b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + EXCLUSIVE + b"\x1b[0m\n"),
    (["--check", "--showcfg", "--mono"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--mono", "--foreground", "--check"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--check", "--daemon", "--mono"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--help", "--check", "--mono"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--reload", "--foreground", "--mono"], b"ABORTED: " + EXCLUSIVE + b"\n"),
    (["--check", "--reload", "--mono"], b"ABORTED: " + EXCLUSIVE + b"\n"),
])
def test_exclusive_modes(run, args, stderr):
    """Two mode options abort with the exclusivity message and 1 before any banner: standard output
    holds only the abort's empty line."""
    res = run(args, expect=1)
    assert res.stderr == stderr
    assert res.stdout == b"\n"


@pytest.mark.parametrize("args, code, message", [
    (["-h"], 0, b""),
    (["--mono", "--h"], 0, b""),
    (["--verbose"], 2, b"flag provided but not defined: -verbose\n"),
    (["--mono", "--config"], 2, b"flag needs an argument: -config\n"),
    (["-mono=yes"], 2, b'invalid boolean value "yes" for -mono: parse error\n'),
    (["---version"], 2, b"bad flag syntax: ---version\n"),
    (["--=x"], 2, b"bad flag syntax: --=x\n"),
])
def test_parser_messages(run, veltrane, args, code, message):
    """A syntax error writes its message and the option list (program name as invoked) to standard error
    and ends with 2; -h and --h write the list alone and end with 0. Nothing reaches standard output."""
    res = run(args, expect=code)
    assert res.stderr == message + option_list(veltrane)
    assert res.stdout == b""


def test_option_list_names_program_as_invoked(veltrane, tmp_path):
    """The option list's first line carries the first process argument exactly as given."""
    res = subprocess.run(["./some/odd %s name", "-h"], executable=veltrane, capture_output=True,
                         cwd=str(tmp_path), env={"HOME": str(tmp_path)}, timeout=TIMEOUT)
    assert res.returncode == 0
    assert res.stderr == option_list("./some/odd %s name")


@pytest.mark.parametrize("args", [
    ["--mono", "false", "--version"],
    ["--mono", "start", "--version"],
    ["--mono", "--", "--version"],
    ["--mono", "-", "--version"],
])
def test_options_end_before_version(run, args):
    """A boolean never takes the next argument, and a word, "--" or "-" ends the options: the --version
    after it is ignored, so a start by the operator runs and, with no configuration file anywhere, ends
    with the not-found abort and 2 after the plain banner."""
    res = run(args, expect=2)
    assert res.stdout == BANNER_PLAIN + b"\n\n"
    assert res.stderr == NOT_FOUND


def test_config_takes_hyphen_value(run, tmp_path):
    """--config takes the next argument even when it begins with a hyphen, so "--version" here is a file
    name (relative to the working directory) and the read fails with 3."""
    res = run(["--mono", "--config", "--version"], expect=3)
    assert res.stdout.startswith(BANNER_PLAIN + b"\n")
    assert b"ABORTED: Failed to read configuration file: " + str(tmp_path / "--version").encode() in res.stderr


def test_daemon_without_config_and_no_file(run):
    """A daemon copy without --config searches the default files first; finding none ends with 2, with
    no banner but the empty line of the dispatch."""
    res = run(["--daemon", "--mono"], expect=2)
    assert res.stdout == b"\n\n"
    assert res.stderr == NOT_FOUND


def test_daemon_without_config_with_default_file(run, tmp_path):
    """When a default file exists (HOME/veltrane.json), a daemon copy without --config ends with
    "The --config option is required." and 1."""
    (tmp_path / "veltrane.json").write_text('{"tunnels": []}')
    res = run(["--daemon", "--mono"], expect=1, env={"HOME": str(tmp_path)})
    assert res.stdout == b"\n\n"
    assert res.stderr == b"ABORTED: The --config option is required.\n"
