"""Reading the configuration file: what decodes, what is refused with exit code 3, and letter case."""
import json
import os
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


def test_deep_nesting_ends_with_3(run, tmp_path):
    """Arrays nested a hundred thousand levels deep under an unknown key are refused with a clear error
    and exit code 3, not a crash."""
    path = write_config(tmp_path / "veltrane.json", '{"x": ' + "[" * 100000 + "]" * 100000 + "}")
    res = run(["--foreground", "--mono"])
    assert failed_read(res, path) == "json: arrays and objects nested deeper than 1000 levels."


def test_syntax_error_ends_with_3(run, tmp_path):
    """A JSON syntax error that gets past the line checks is reported with its position."""
    path = write_config(tmp_path / "veltrane.json", '{"user": "a" "group": "b"}')
    res = run(["--foreground", "--mono", "--config", path])
    assert failed_read(res, path).startswith("json: syntax error at line 1, column ")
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


def test_exact_key_wins_over_other_case(daemon, echo_server):
    """Where a key is given both exactly and in another letter case, the exact one is used wherever it
    stands."""
    port = free_port()
    decoy = free_port()
    text = ('{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d, "PORT": %d},'
            ' "connect": {"address": "127.0.0.1", "port": %d}}]}') % (port, decoy, echo_server)
    d = daemon(text, ports=[port])
    with peers.connect(port) as s:
        assert peers.exchange(s, b"exact") == b"exact"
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
