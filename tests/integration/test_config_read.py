"""Reading the configuration file: what decodes, what is refused with exit code 3, and letter case."""
import json
import os
import pathlib
import subprocess

import pytest

import peers
import tls_peers
from conftest import base_env, Daemon, free_port, listening, wait_until, write_config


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
     'json: cannot read "tunnels[0].listen.port" in line 1, column 58 of file {path}: a string where an integer is '
     'expected.'),
    (json.dumps({"tunnels": [tunnel(443.5)]}),
     'json: cannot read "tunnels[0].listen.port" in line 1, column 58 of file {path}: a number with a fraction or an '
     'exponent where an integer is expected.'),
    ('{"tunnels": [{"connect": {"timeout": 1e2}}]}',
     'json: cannot read "tunnels[0].connect.timeout" in line 1, column 38 of file {path}: a number with a fraction or '
     'an exponent where an integer is expected.'),
    ('{"tunnels": [{"listen": {"port": 1e400}}]}',
     'json: cannot read "tunnels[0].listen.port" in line 1, column 34 of file {path}: a number with a fraction or an '
     'exponent where an integer is expected.'),
    (json.dumps({"tunnels": [tunnel(2147483648)]}),
     'json: cannot read "tunnels[0].listen.port" in line 1, column 58 of file {path}: 2147483648 is outside the '
     '32-bit integer range.'),
    ('{"tunnels": [{"connect": {"tls": "yes"}}]}',
     'json: cannot read "tunnels[0].connect.tls" in line 1, column 34 of file {path}: a string where true or false '
     'is expected.'),
    ('{"tunnels": {}}', 'json: cannot read "tunnels" in line 1, column 13 of file {path}: an object where a list is '
     'expected.'),
    ('{"user": ["root"]}', 'json: cannot read "user" in line 1, column 10 of file {path}: an array where a string is '
     'expected.'),
    ("", "json: unexpected end of input: the text holds no JSON value."),
    ("# only a comment\n// and another\n", "json: unexpected end of input: the text holds no JSON value."),
    ("[]\n", "json: the configuration is an array, not an object."),
    ('{"TUNNELS": [{"Listen": {"PORT": "x"}}]}',
     'json: cannot read "TUNNELS[0].Listen.PORT" in line 1, column 34 of file {path}: a string where an integer is '
     'expected.'),
    ('{"tunnels": [{"listen": {"port": 1, "Port": "x"}}]}',
     'json: cannot read "tunnels[0].listen.Port" in line 1, column 45 of file {path}: a string where an integer is '
     'expected.'),
    ('{\n  "user": "nobody\\u0000root"\n}',
     'json: cannot read "user" in line 2, column 11 of file {path}: a name that holds a NUL character (\\u0000).'),
    ('\ufeff{"user": "u"}',
     "json: syntax error in line 1, column 1 of file {path}: unexpected byte-order mark (U+FEFF) where a value is "
     "expected."),
    ('{"user": "u"}\n\x00garbage',
     "json: syntax error in line 2, column 1 of file {path}: unexpected byte 0x00 after the end of the JSON value."),
])
def test_undecodable_file_ends_with_3(run, tmp_path, text, error):
    """A port written as a string, as 443.5 or 1e400, an exponent, an out-of-range integer, a non-boolean tls, an
    object where a list belongs, an empty or comment-only file, a non-object, a wrong type after a good value for
    the same field, a NUL in the user name, a byte-order mark and a NUL with garbage after the value all end
    start-up with "Failed to read configuration file: %s." and exit code 3, the decoder's error in plain words
    naming the key as the file writes it and the line, column and file where it stands."""
    path = tmp_path / "veltrane.json"
    path.write_bytes(text.encode())
    res = run(["--foreground", "--mono"])
    assert failed_read(res, path) == error.replace("{path}", str(path))


def test_deep_nesting_ends_with_3(run, tmp_path):
    """Arrays nested a hundred thousand levels deep under an unknown key are refused with a clear error
    and exit code 3, not a crash."""
    path = write_config(tmp_path / "veltrane.json", '{"x": ' + "[" * 100000 + "]" * 100000 + "}")
    res = run(["--foreground", "--mono"])
    assert failed_read(res, path) == (f"json: syntax error in line 1, column 1006 of file {path}: arrays and objects "
                                      "nested deeper than 1000 levels.")


def test_syntax_error_ends_with_3(run, tmp_path):
    """A JSON syntax error that gets past the line checks is reported with its position."""
    path = write_config(tmp_path / "veltrane.json", '{"user": "a" "group": "b"}')
    res = run(["--foreground", "--mono", "--config", path])
    assert failed_read(res, path) == (f"json: syntax error in line 1, column 14 of file {path}: unexpected '\"' "
                                      "where ',' or '}' is expected.")


def test_error_in_included_file_names_its_line(run, tmp_path):
    """The preprocessor joins every line into one; a decode error still names the included file and the line
    and column there, counting its comment lines."""
    (tmp_path / "tunnels.d").mkdir()
    (tmp_path / "tunnels.d" / "b.json").write_text(
        '// the second tunnel\n  {"listen": {"address": "127.0.0.1",\n\n      "port": "8443"},\n'
        '   "connect": {"address": "127.0.0.1", "port": 9}}\n')
    (tmp_path / "tunnels.d" / "c.json").write_text('  {\n   "listen": {"port": 1 2}}\n')
    for name, inc, error in [
            ("b", "b.json", 'json: cannot read "tunnels[1].listen.port" in line 4, column 15 of file '
                            '{dir}/tunnels.d/b.json: a string where an integer is expected.'),
            ("c", "c.json", "json: syntax error in line 2, column 25 of file {dir}/tunnels.d/c.json: unexpected '2' "
                            "where ',' or '}' is expected.")]:
        main = write_config(tmp_path / f"main-{name}.json",
                            '{\n  "tunnels": [\n    {},\n%tunnels.d/' + inc + '\n  ]\n}\n')
        res = run(["--foreground", "--mono", "--config", main])
        assert failed_read(res, main) == error.replace("{dir}", str(tmp_path))


def test_other_letter_case_and_unknown_keys_serve(daemon, echo_server):
    """Keys in another letter case fill their fields and unknown keys are ignored at every level: the
    tunnel listens on the port written as "PORT" and relays to the backend named under "Connect"."""
    port = free_port()
    cfg = {"Comment": "ignored", "TUNNELS": [{
        "Name": "web",
        "Listen": {"Address": "127.0.0.1", "PORT": port, "backlog": 5},
        "CONNECT": {"ADDRESS": "127.0.0.1", "Port": echo_server, "Timeout": 5, "TLS": False, "retry": [1]},
    }]}
    d = daemon(cfg, ports=[port])
    with peers.connect(port) as s:
        assert peers.exchange(s, b"letter case\n" * 100) == b"letter case\n" * 100
    assert d.proc.poll() is None


def test_later_key_for_the_same_field_replaces(daemon, echo_server):
    """Keys are taken in document order; one in another letter case fills the same field as the exact one,
    and the later of the two is used."""
    port = free_port()
    decoy = free_port()
    text = ('{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d, "PORT": %d},'
            ' "connect": {"address": "127.0.0.1", "port": %d}}]}') % (decoy, port, echo_server)
    d = daemon(text, ports=[port])
    with peers.connect(port) as s:
        assert peers.exchange(s, b"later") == b"later"
    assert not listening(decoy)
    assert d.proc.poll() is None


# A pass phrase that is not UTF-8, holding also a character the decoder uses for such bytes.
RAW_PASS = b"p\xe4ss \xff\xfe \xef\x9e\x80"


def json_bytes(text):
    """A JSON string literal for text (bytes), every byte outside the escapes kept as it is."""
    out = bytearray(b'"')
    for b in text:
        if b in b'"\\':
            out += b"\\" + bytes([b])
        elif b == 0x0A:
            out += b"\\n"
        elif b < 0x20:
            out += b"\\u%04x" % b
        else:
            out.append(b)
    return bytes(out + b'"')


@pytest.mark.parametrize("mode", ["--daemon", "--foreground"])
def test_pass_phrase_bytes_kept(veltrane, tmp_path, pki, echo_server, mode):
    """A pass phrase holding bytes that are not UTF-8 is read byte for byte, from a loaded file in the
    daemon copy's form (PEM texts inside) and from the operator's file (key file named): the encrypted
    key opens and the TLS listener serves."""
    pp = tmp_path / "pp"
    pp.write_bytes(RAW_PASS + b"\n")
    subprocess.run(["openssl", "rsa", "-in", pki.path("server-rsa.key"), "-aes256", "-traditional", "-passout",
                    f"file:{pp}", "-out", str(tmp_path / "enc.key")], check=True, capture_output=True, timeout=60)
    cert = pki.path("server-rsa.pem")
    port = free_port()
    if mode == "--daemon":
        pair = (b'{"cert": "/x.pem", "key": "/x.key", "cert_pem": ' + json_bytes(open(cert, "rb").read())
                + b', "key_pem": ' + json_bytes((tmp_path / "enc.key").read_bytes()) + b', "passphrase": '
                + json_bytes(RAW_PASS) + b"}")
    else:
        pair = (b'{"cert": ' + json_bytes(cert.encode()) + b', "key": "enc.key", "passphrase": '
                + json_bytes(RAW_PASS) + b"}")
    text = (b'{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d, "certs": [' % port + pair
            + b']}, "connect": {"address": "127.0.0.1", "port": %d}}]}' % echo_server)
    path = tmp_path / "loaded.json"
    path.write_bytes(text)
    env = {**base_env(str(tmp_path)), "TMPDIR": str(tmp_path / "t")}
    d = Daemon([veltrane, mode, "--mono", "--config", str(path)], env, str(tmp_path))
    try:
        d.wait_for("Start successfully.")
        assert wait_until(lambda: listening(port)), d.stderr
        assert tls_peers.echo_ok(port, tls_peers.client_context(cafile=pki.ca)), d.stderr
        assert d.proc.poll() is None
        assert path.exists()
    finally:
        d.stop()


TYPOS = """{
  "usr": "nobody",
  "tunnels": [
    {"listen": {"adress": "127.0.0.1", "port": %(port)d, "client_auth": "required"},
     "connect": {"address": "127.0.0.1", "port": %(echo)d, "server-verify": "none", "tls": false}},
%(inc)s
  ]
}
"""


def column(path, line, key):
    """The column (from 1) where the quoted key starts on that line (from 1) of the file."""
    return open(path).read().split("\n")[line - 1].index(f'"{key}"') + 1


def typo_warnings(path, inc, port, echo):
    name = f"<:{port} -> 127.0.0.1:{echo}>"
    return [
        f'WARNING: Unknown key "usr" in line 2, column 3 of file {path} is ignored.',
        f'WARNING: Tunnel {name}: unknown key "tunnels[0].listen.adress" in line 4, column 17 of file {path} is '
        'ignored.',
        f'WARNING: Tunnel {name}: unknown key "tunnels[0].listen.client_auth" in line 4, column {column(path, 4, "client_auth")} of file {path} is '
        'ignored.',
        f'WARNING: Tunnel <:0 -> :0>: unknown key "tunnels[1].conect" in line 2, column 4 of file {inc} is ignored.',
        f'WARNING: Tunnel {name} server-verify "none" is not a known mode; the backend\'s certificate is verified as '
        'usual.',
        'WARNING: Tunnel <:0 -> :0> client-verify "pinned" is not a known mode; client certificates are not pinned.',
    ]


def write_typos(tmp_path, port, echo):
    inc = tmp_path / "more.json"
    inc.write_text('    {"listen": {"client-verify": "pinned"},\n   "conect": {}}\n')
    path = write_config(tmp_path / "veltrane.json", TYPOS % {"port": port, "echo": echo, "inc": "%more.json"})
    return path, str(inc)


def test_typos_are_told_and_the_start_goes_on(daemon, tmp_path, echo_server):
    """Every key that matches no field gives one warning naming its path, line, column and file (an include's
    own), and so does a verification mode that means nothing; then the start goes on and the tunnel serves."""
    port = free_port()
    path, inc = write_typos(tmp_path, port, echo_server)
    d = daemon(pathlib.Path(path), wait=False)
    d.wait_for("Start successfully.")
    assert wait_until(lambda: listening(port)), d.stderr
    lines = d.stderr.split("\n")
    want = typo_warnings(path, inc, port, echo_server)
    assert lines[:len(want)] == want, d.stderr
    with peers.connect(port) as s:
        assert peers.exchange(s, b"typo") == b"typo"


def test_typos_are_told_with_showcfg(run, tmp_path):
    """--showcfg writes the same warnings before the display and still shows the file with exit code 0."""
    path, inc = write_typos(tmp_path, 8443, 9)
    res = run(["--showcfg", "--mono", "--config", path], expect=0)
    assert res.stderr.decode().split("\n") == typo_warnings(path, inc, 8443, 9) + [""]
    assert f"Configuration file: {path}\n".encode() in res.stdout


def test_a_file_without_typos_is_read_in_silence(run, tmp_path):
    """Keys in any letter case, the file-content keys and known modes in any case give no warning."""
    path = write_config(tmp_path / "veltrane.json", {
        "USER": "u", "tunnels": [{"Listen": {"port": 1, "client-verify": "CERT", "ca_pem": []},
                                  "connect": {"server-verify": " Skip ", "certs": [{"key_pem": ""}]}}]})
    res = run(["--showcfg", "--mono", "--config", path], expect=0)
    assert res.stderr == b""


@pytest.mark.parametrize("kind", ["device", "null-device", "fifo", "directory", "oversized"])
@pytest.mark.parametrize("as_include", [False, True], ids=["as-configuration", "as-include"])
def test_only_regular_files_are_read(run, tmp_path, kind, as_include):
    """/dev/zero, /dev/null, a FIFO, a directory and a file over 16 MiB, named as the configuration or in an include
    line, end the start at once with "Failed to read configuration file: %s." and exit code 3: nothing is read
    without end, nothing waits for a writer."""
    target = {"device": "/dev/zero", "null-device": "/dev/null", "fifo": str(tmp_path / "fifo"),
              "directory": str(tmp_path / "dir"), "oversized": str(tmp_path / "big.json")}[kind]
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "directory":
        os.mkdir(target)
    elif kind == "oversized":
        with open(target, "wb") as f:
            f.write(b"{}")
            f.truncate(16 * 1024 * 1024 + 1)
    error = {"directory": f"{target} isn't a file",
             "oversized": f"{target} is larger than 16 MiB, the most such a file may hold"}.get(
                 kind, f"{target} isn't a regular file")
    path = write_config(tmp_path / "main.json", "{\n%" + target + "\n}\n") if as_include else target
    # A bound for a hang, not a speed target: the refusal needs no reading at all.
    res = run(["--foreground", "--mono", "--config", path], timeout=10)
    assert failed_read(res, path) == error + "."
