"""Pass phrases of encrypted keys from a file or a command, for starts without a terminal:
the order of the sources, the permission rule, the command's surroundings, the errors, the
display and a root start that hands off."""
import json
import os
import time

import pytest

from conftest import TIMEOUT, free_port, write_config
from pki import PASS, _ossl
from tls_peers import TlsEchoServer, client_context, echo_ok, plain_echo_ok, tunnel
from test_handoff import NOBODY, handoff, read_text, status_fields, wait_serving  # noqa: F401 (handoff: a fixture)

WRONG = "x509: decryption password incorrect"
ABORT = "ABORTED: Failed read certiticate or private key files.\n"
KEYS = ["server-rsa.legacy.key", "server-rsa.p8.key"]


def warning(text, error):
    return f"WARNING: {text}\n         Error: {error}.\n"


def secret_file(path, text, mode=0o600):
    path = str(path)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def script(path, body):
    """An executable shell script at path; returns the path."""
    path = str(path)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o700)
    return path


def listen_pair(pki, key, **source):
    return {"cert": pki.path("server-rsa.pem"), "key": pki.path(key), **source}


def cfg_with(port, backend, pairs):
    return {"tunnels": [tunnel(port, backend, listen={"certs": pairs})]}


def source_keys(kind, tmp_path, phrase):
    """The pair keys of one source that yields phrase."""
    if kind == "file":
        return {"passphrase-file": secret_file(tmp_path / "pass", phrase + "\n")}
    # The command also speaks on standard error, which reaches the operator.
    cmd = script(tmp_path / "ask", f"echo 'asking the vault' >&2\nprintf '%s\\n' '{phrase}'\n")
    return {"passphrase-command": cmd}


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("kind", ["file", "command"])
def test_each_source_opens_each_key(daemon, echo_server, pki, tmp_path, kind, key):
    """A pass phrase file (first line) or a command (first output line) opens a legacy
    DEK-Info key and an encrypted PKCS #8 key without any prompt; the TLS listener serves with
    it, and the pass phrase is never written out."""
    port = free_port()
    pairs = [listen_pair(pki, key, **source_keys(kind, tmp_path, PASS))]
    d = daemon(cfg_with(port, echo_server, pairs), ports=[port])
    assert echo_ok(port, client_context(cafile=pki.ca))
    assert "pass phrase:" not in d.stderr and "WARNING" not in d.stderr, d.stderr
    assert PASS not in d.stderr + d.stdout
    if kind == "command":
        assert "asking the vault\n" in d.stderr


def test_client_certificate_of_the_connect_side(daemon, pki, tmp_path):
    """The sources serve the connect side's client certificates too: a backend that requires a
    client certificate accepts the one whose key came from a pass phrase file."""
    _ossl("pkcs8", "-topk8", "-in", "client.key", "-v2", "aes-256-cbc", "-passout", f"pass:{PASS}",
          "-out", "client.p8.key", cwd=pki.dir)
    backend = TlsEchoServer(pki.path("server-ec.pem"), pki.path("server-ec.key"), cafile=pki.ca, require_client=True)
    try:
        port = free_port()
        connect = {"tls": True, "server-name": "localhost", "ca": [pki.ca],
                   "certs": [{"cert": pki.path("client.pem"), "key": pki.path("client.p8.key"),
                              "passphrase-file": secret_file(tmp_path / "client-pass", PASS + "\n")}]}
        d = daemon({"tunnels": [tunnel(port, backend.port, connect=connect)]}, ports=[port])
        assert plain_echo_ok(port)
        assert backend.seen and backend.seen[-1]["client"] == {"commonName": "test client"}
        assert "WARNING" not in d.stderr, d.stderr
    finally:
        backend.close()


def test_order_of_the_sources(daemon, echo_server, pki, tmp_path):
    """A configured pass phrase comes first (the file and command are then not looked at), a
    file before a command, and a key that needs no pass phrase looks at neither."""
    port = free_port()
    failing = script(tmp_path / "fails", "exit 9\n")
    missing = str(tmp_path / "no-such-file")
    pairs = [listen_pair(pki, "server-rsa.legacy.key", passphrase=PASS, **{"passphrase-file": missing,
                                                                            "passphrase-command": failing}),
             listen_pair(pki, "server-rsa.p8.key", **{"passphrase-file": secret_file(tmp_path / "p", PASS),
                                                      "passphrase-command": failing}),
             {"cert": pki.path("server-ec.pem"), "key": pki.path("server-ec.key"),
              "passphrase-file": missing, "passphrase-command": failing}]
    d = daemon(cfg_with(port, echo_server, pairs), ports=[port])
    assert "WARNING" not in d.stderr, d.stderr


def failure_cases(tmp_path):
    """(pair keys, error line) of every source that cannot give the right pass phrase."""
    readable = secret_file(tmp_path / "readable", PASS + "\n", 0o644)
    group = secret_file(tmp_path / "group", PASS + "\n", 0o640)
    wrong_file = secret_file(tmp_path / "wrong", "not the pass phrase\n")
    fails = script(tmp_path / "fails", f"echo '{PASS}'\necho 'vault sealed' >&2\nexit 3\n")
    sleeps = script(tmp_path / "sleeps", f"printf '{PASS}'\nexec sleep 60\n")
    wrong_cmd = script(tmp_path / "wrong-cmd", "echo 'not the pass phrase'\n")
    missing = str(tmp_path / "missing")
    return {
        "file-readable-by-others": ({"passphrase-file": readable},
                                    f"pass phrase file {readable} is readable by group or others (mode 0644): "
                                    "let only its owner read it"),
        "file-readable-by-group": ({"passphrase-file": group},
                                   f"pass phrase file {group} is readable by group or others (mode 0640): "
                                   "let only its owner read it"),
        "file-missing": ({"passphrase-file": missing},
                         f"open pass phrase file {missing}: no such file or directory"),
        "file-directory": ({"passphrase-file": str(tmp_path)}, f"pass phrase file {tmp_path} is not a regular file"),
        "file-wrong": ({"passphrase-file": wrong_file}, WRONG),
        "command-fails": ({"passphrase-command": fails + " --vault x"}, f'pass phrase command "{fails}": exit status 3'),
        "command-times-out": ({"passphrase-command": sleeps}, f'pass phrase command "{sleeps}": timed out after 500 ms'),
        "command-wrong": ({"passphrase-command": wrong_cmd}, WRONG),
        "command-not-found": ({"passphrase-command": "no-such-vault-client"},
                              'pass phrase command: exec: "no-such-vault-client": executable file not found in $PATH'),
    }


CASES = ["file-readable-by-others", "file-readable-by-group", "file-missing", "file-directory", "file-wrong",
         "command-fails", "command-times-out", "command-wrong", "command-not-found"]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("case", CASES)
def test_a_source_that_fails_ends_the_start_without_a_prompt(run, pki, tmp_path, case, key):
    """Each failing source fails its pair at once with its own error (naming the file, or the
    program and its exit status) and the start ends with exit 2: no prompt follows, nothing the
    command printed on its output is shown, and what it wrote on standard error passes."""
    source, error = failure_cases(tmp_path)[case]
    pair = listen_pair(pki, key, **source)
    path = write_config(tmp_path / "v.json", cfg_with(free_port(), 9, [pair]))
    started = time.monotonic()
    res = run(["--foreground", "--mono", "--config", path], input=b"", expect=2,
              env={"VELTRANE_PASSPHRASE_TIMEOUT": "0.5"})
    err = res.stderr.decode()
    extra = "vault sealed\n" if case == "command-fails" else ""
    assert err == extra + warning(f"Failed to load server certificate: {pki.path('server-rsa.pem')}.", error) + ABORT
    assert PASS not in err + res.stdout.decode()
    assert time.monotonic() - started < TIMEOUT / 2


def test_relative_pass_phrase_file(run, pki, tmp_path):
    """A relative pass phrase file is taken from the configuration file's directory, like the
    key files."""
    conf = tmp_path / "conf"
    conf.mkdir()
    secret_file(conf / "pass", PASS + "\n")
    pair = listen_pair(pki, "server-rsa.legacy.key", **{"passphrase-file": "pass"})
    port = free_port()
    path = write_config(conf / "v.json", cfg_with(port, 9, [pair, dict(pair, cert=" ")]))
    err = run(["--foreground", "--mono", "--config", path], input=b"", expect=2).stderr.decode()
    # The first pair opened; only the second (blank certificate) fails.
    assert err.count("WARNING") == 2 and "pass phrase" not in err, err


def test_showcfg_shows_the_sources_but_never_a_pass_phrase(run, pki, tmp_path):
    """--showcfg shows "passphrase-file" and "passphrase-command" after "passphrase", as
    written, and never reads the file: the pass phrase in it shows neither masked nor with
    --passphrase."""
    pass_file = secret_file(tmp_path / "pass", PASS + "\n")
    pairs = [listen_pair(pki, "server-rsa.legacy.key", **{"passphrase-file": pass_file}),
             listen_pair(pki, "server-rsa.p8.key", passphrase="typed", **{"passphrase-command": "vault read x"})]
    path = write_config(tmp_path / "v.json", cfg_with(free_port(), 9, pairs))
    for args in (["--showcfg"], ["--showcfg", "--passphrase"]):
        if "--passphrase" in args and os.geteuid() != 0:
            continue
        out = run(args + ["--mono", "--config", path], expect=0).stdout.decode()
        assert PASS not in out
        shown = json.loads(out[out.index("{"):out.rindex("}") + 1])
        certs = shown["tunnels"][0]["listen"]["certs"]
        assert list(certs[0]) == ["cert", "key", "passphrase", "passphrase-file"]
        assert certs[0]["passphrase-file"] == pass_file and certs[0]["passphrase"] == ""
        assert list(certs[1]) == ["cert", "key", "passphrase", "passphrase-command"]
        assert certs[1]["passphrase"] == ("typed" if "--passphrase" in args else "*****")
        assert certs[1]["passphrase-command"] == "vault read x"


@pytest.mark.skipif(os.geteuid() != 0, reason="the hand-off changes users: run as root")
def test_root_start_hands_off_with_a_pass_phrase_file(handoff, echo_server, pki):
    """A start by root reads the pass phrase file (root's alone, 0600) and the encrypted key, and
    hands the opened configuration to the daemon copy, which serves TLS as the run-as user
    without ever reading the file."""
    pass_file = secret_file(os.path.join(handoff.base, "pass"), PASS + "\n")
    assert os.stat(pass_file).st_uid == 0
    port = free_port()
    pair = listen_pair(pki, "server-rsa.p8.key", **{"passphrase-file": pass_file})
    cfg = handoff.config({"user": "nobody", "tunnels": [tunnel(port, echo_server, listen={"certs": [pair]})]})
    rc, out, err = handoff.start(["--mono", "--config", cfg])
    assert rc == 0, read_text(err)
    pid = handoff.copy_pid()
    wait_serving(err, port)
    assert echo_ok(port, client_context(cafile=pki.ca))
    assert status_fields(pid)["Uid"].split()[0] == str(NOBODY.pw_uid)
    text = read_text(err)
    assert "WARNING" not in text and "pass phrase:" not in text and PASS not in text, text
    assert handoff.handoff_files() == []

