"""Extended configuration files read through the binary: comments, includes and continued strings."""
import os
import pathlib

import pytest

from conftest import free_port, write_config
import peers

CUSTOM_FIRST = '        "custom": "minVersion: tls1.2; \\'
# The continued text resumes just after the opening quote of the value on the first line.
RESUME = len('        "custom": "')


def write_tree(root, listen_port, backend_port, tunnel_text=None):
    """A main file with comments that includes tunnels/echo.json; returns the main file's path."""
    os.makedirs(root / "tunnels", exist_ok=True)
    if tunnel_text is None:
        tunnel_text = "\n".join([
            "# the echo tunnel",
            "{",
            '    "listen": {',
            '        "address": "127.0.0.1",',
            f'        "port": {listen_port},',
            CUSTOM_FIRST,
            " " * RESUME + 'maxVersion: tls1.3"',
            "    },",
            "    // the backend",
            f'    "connect": {{"address": "127.0.0.1", "port": {backend_port}, "timeout": 5}}',
            "}",
            "",
        ])
    write_config(root / "tunnels" / "echo.json", tunnel_text)
    return write_config(root / "veltrane.json", "\n".join([
        "# test configuration",
        "{",
        "    // run as the current user",
        '    "user": "",',
        '    "tunnels": [',
        "        %tunnels/echo.json",
        "    ]",
        "}",
        "",
    ]))


def test_showcfg_shows_the_joined_file(run, tmp_path):
    """--showcfg shows the included tunnel with its continued custom string joined, and no comment."""
    path = write_tree(tmp_path, 4430, 4431)
    res = run(["--showcfg", "--mono", "--config", path], expect=0)
    out = res.stdout.decode()
    assert '"custom": "minVersion: tls1.2;maxVersion: tls1.3"' in out, out
    assert '"port": 4430' in out and '"port": 4431' in out, out
    assert "#" not in out and "//" not in out, out


def test_foreground_serves_the_included_tunnel(daemon, tmp_path, echo_server):
    """A tunnel that exists only in an included file is started and relays bytes."""
    listen = free_port()
    path = write_tree(tmp_path, listen, echo_server)
    daemon(pathlib.Path(path), ports=[listen])
    with peers.connect(listen) as s:
        payload = b"through an included tunnel\n" * 100
        assert peers.exchange(s, payload) == payload


@pytest.mark.parametrize("tunnel_text, expected", [
    pytest.param("{\n\"listen\": {}\n\"connect\": {}\n}\n",
                 'Invalid quotatine mark (") in line 3 of file {dir}/tunnels/echo.json', id="checker-error"),
    pytest.param("# comment\n%../missing.json\n",
                 "{dir}/missing.json: no such file or directory", id="missing-include"),
    pytest.param("%../veltrane.json\n",
                 "Include cycle in line 1 of file {dir}/tunnels/echo.json: {dir}/veltrane.json", id="cycle"),
    pytest.param('{\n  "listen": {"custom": "a \\\n  b"}\n}\n',
                 "Line 3 of file {dir}/tunnels/echo.json ends before column", id="short-continuation"),
])
def test_errors_name_the_included_file_and_line(run, tmp_path, tunnel_text, expected):
    """An error inside an included file ends start-up with 3 and names that file and its own line."""
    path = write_tree(tmp_path, 4430, 4431, tunnel_text)
    res = run(["--foreground", "--mono", "--config", path], expect=3)
    err = res.stderr.decode()
    assert "Failed to read configuration file: " + path in err, err
    assert expected.format(dir=str(tmp_path)) in err, err


def test_candidate_with_missing_include_is_passed_over(run, tmp_path):
    """A discovered file whose include names a missing file counts as missing, unlike a broken one."""
    assert not os.path.exists("/etc/veltrane/config.json")
    write_config(tmp_path / "veltrane.json", "{\n%tunnels.json\n}\n")
    res = run(["--foreground", "--mono"], expect=2)
    assert "Cannot find configuration file." in res.stderr.decode(), res.stderr

    write_config(tmp_path / "tunnels.json", '"user": "x",\n"user": \n')
    res = run(["--foreground", "--mono"], expect=3)
    err = res.stderr.decode()
    main = str(tmp_path / "veltrane.json")
    assert "Failed to read configuration file: " + main in err, err
    assert "Invalid right delimiter (}]) in line 3 of file " + main in err, err
