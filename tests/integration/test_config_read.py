"""Reading the configuration file: what decodes, what is refused with exit code 3, and letter case."""
import json

import pytest

from conftest import write_config


def failed_read(res, path):
    """The two lines of the read failure: the message naming the path, and the error line."""
    assert res.returncode == 3, (res.returncode, res.stdout, res.stderr)
    lines = res.stderr.decode().split("\n")
    assert lines[0] == f"ABORTED: Failed to read configuration file: {path}."
    assert lines[1].startswith("         Error: "), lines
    assert lines[2:] == [""], lines
    assert res.stdout.endswith(b"\n\n")
    return lines[1][len("         Error: "):]


def tunnel(port, **listen):
    return {"listen": {"address": "127.0.0.1", "port": port, **listen},
            "connect": {"address": "127.0.0.1", "port": 9}}


@pytest.mark.parametrize("text, error", [
    (json.dumps({"tunnels": [tunnel("443")]}),
     'json: cannot read "tunnels[0].listen.port": a string where an integer is expected.'),
    (json.dumps({"tunnels": [tunnel(443.5)]}),
     'json: cannot read "tunnels[0].listen.port": a number with a fraction or an exponent where an integer is '
     'expected.'),
    ('{"tunnels": [{"connect": {"timeout": 1e2}}]}',
     'json: cannot read "tunnels[0].connect.timeout": a number with a fraction or an exponent where an integer is '
     'expected.'),
    (json.dumps({"tunnels": [tunnel(2147483648)]}),
     'json: cannot read "tunnels[0].listen.port": 2147483648 is outside the 32-bit integer range.'),
    ('{"tunnels": [{"connect": {"tls": "yes"}}]}',
     'json: cannot read "tunnels[0].connect.tls": a string where true or false is expected.'),
    ('{"tunnels": {}}', 'json: cannot read "tunnels": an object where a list is expected.'),
    ('{"user": ["root"]}', 'json: cannot read "user": an array where a string is expected.'),
    ("", "json: unexpected end of input: the text holds no JSON value."),
    ("# only a comment\n// and another\n", "json: unexpected end of input: the text holds no JSON value."),
    ("[]\n", "json: the configuration is an array, not an object."),
    ('{"TUNNELS": [{"Listen": {"PORT": "x"}}]}',
     'json: cannot read "TUNNELS[0].Listen.PORT": a string where an integer is expected.'),
])
def test_undecodable_file_ends_with_3(run, tmp_path, text, error):
    """A port written as a string or as 443.5, an exponent, an out-of-range integer, a non-boolean tls, an
    object where a list belongs, an empty or comment-only file and a non-object all end start-up with
    "Failed to read configuration file: %s." and exit code 3, the decoder's error naming the key as the
    file writes it (keys in another letter case are matched)."""
    path = write_config(tmp_path / "veltrane.json", text)
    res = run(["--foreground", "--mono"])
    assert failed_read(res, path) == error


def test_syntax_error_ends_with_3(run, tmp_path):
    """A JSON syntax error that gets past the line checks is reported with its position."""
    path = write_config(tmp_path / "veltrane.json", '{"user": "a" "group": "b"}')
    res = run(["--foreground", "--mono", "--config", path])
    assert failed_read(res, path).startswith("json: syntax error at line 1, column ")
