"""Loading certificates, keys and CA files at start-up: names, messages, the pass phrase prompt."""
import grp
import os
import pty
import pwd
import signal
import subprocess

import pytest

from conftest import TIMEOUT, base_env, echo_on, listening, read_pty, wait_until, write_config
from pki import PASS

WRONG = "x509: decryption password incorrect"


def me():
    return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name


def tunnel(listen_port, certs=None, ca=None, client_auth="", connect=None):
    listen = {"address": "127.0.0.1", "port": listen_port}
    if certs is not None:
        listen["certs"] = certs
    if ca is not None:
        listen["ca"] = ca
    if client_auth:
        listen["client-auth"] = client_auth
    return {"listen": listen, "connect": connect or {"address": "127.0.0.1", "port": 9, "timeout": 5}}


def config(*tunnels):
    user, group = me()
    return {"user": user, "group": group, "tunnels": list(tunnels)}


def name(port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:9>"


def load(run, tmp_path, cfg, cfg_name="veltrane.json", **kw):
    """Runs the loader in the foreground; a load that fails ends with exit 2 on its own."""
    path = write_config(tmp_path / cfg_name, cfg)
    return run(["--foreground", "--mono", "--config", path], input=b"", timeout=TIMEOUT, **kw)


def warning(text, error=None):
    return f"WARNING: {text}\n" + (f"         Error: {error}.\n" if error is not None else "")


ABORT = "ABORTED: Failed read certiticate or private key files.\n"


def test_relative_names_resolve_against_the_configuration_directory(daemon, run, pki, tmp_path, port):
    """A relative name is taken from the configuration file's directory (a relative --config
    stays relative), an absolute one is only trimmed, and the names in messages are the
    resolved ones."""
    conf = tmp_path / "conf"
    (conf / "keys").mkdir(parents=True)
    for src, dst in (("server-ec.pem", "keys/s.pem"), ("server-ec.key", "keys/s.key")):
        with open(pki.path(src), "rb") as f, open(conf / dst, "wb") as g:
            g.write(f.read())
    good = [{"cert": " keys/s.pem ", "key": "./keys/../keys/s.key"}]
    d = daemon(config(tunnel(port, certs=good, ca=[f"  {pki.ca}\t"], client_auth="optional")),
               cfg_name="conf/veltrane.json")
    assert "WARNING" not in d.stderr
    d.stop()

    bad = [{"cert": "keys/none.pem", "key": "keys/s.key"}]
    write_config(conf / "bad.json", config(tunnel(port, certs=bad, ca=["../ca-none.pem"])))
    res = run(["--foreground", "--mono", "--config", "conf/bad.json"], input=b"", expect=2)
    err = res.stderr.decode()
    assert warning("Failed to read server certificate file: conf/keys/none.pem.") in err
    assert warning("Failed to read CA certificate file: ca-none.pem.") in err
    assert "Failed to load server certificate: keys/none.pem." in err
    assert err.endswith(ABORT)


def _read_until(fd, text):
    """Reads the pty master until text has been seen; returns what this call read."""
    seen = bytearray()
    read_pty(fd, text, seen)
    return seen.decode(errors="replace")


@pytest.mark.parametrize("key", ["server-rsa.legacy.key", "server-rsa.p8.key"])
def test_prompt_on_a_terminal_with_echo_off(veltrane, pki, tmp_path, port, key):
    """An encrypted key without its pass phrase is asked for on the terminal with echo off,
    naming the key as configured; a wrong answer asks again, the right one loads the pair,
    start-up goes on and the TLS listener opens with the key; the answer never shows."""
    key_name = " " + os.path.relpath(pki.path(key), tmp_path)  # the prompt shows it as written
    cfg = write_config(tmp_path / "v.json",
                       config(tunnel(port, certs=[{"cert": pki.path("server-rsa.pem"), "key": key_name}])))
    master, slave = pty.openpty()
    env = base_env(str(tmp_path))
    proc = subprocess.Popen([veltrane, "--foreground", "--mono", "--config", cfg], stdin=slave, stdout=slave,
                            stderr=slave, env=env, cwd=str(tmp_path), start_new_session=True)
    try:
        prompt = f"Enter {key_name} pass phrase: "
        seen = _read_until(master, prompt)
        assert prompt in seen
        assert wait_until(lambda: not echo_on(slave)), "echo stayed on while the prompt waited"
        os.write(master, b"not it\n")
        seen = _read_until(master, prompt)  # the second prompt
        assert seen.count(prompt) == 1
        assert wait_until(lambda: not echo_on(slave))
        os.write(master, f"  {PASS}  \n".encode())
        seen += _read_until(master, "Start successfully.")
        assert "Start successfully." in seen
        assert "WARNING" not in seen and PASS not in seen and "not it" not in seen
        assert echo_on(slave), "echo was not switched back on"
        # The TLS listener opens only once the stored pass phrase opens the key again.
        assert wait_until(lambda: listening(port)), "the TLS listener did not open"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(TIMEOUT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(TIMEOUT)
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("key", ["server-rsa.legacy.key", "server-rsa.p8.key"])
def test_input_at_its_end_fails_three_times(run, pki, tmp_path, port, key):
    """With standard input at its end every prompt fails at once: after three attempts the
    pair fails with the wrong-pass-phrase error and start-up ends with exit 2; the
    configured pass phrase never shows."""
    cert = pki.path("server-rsa.pem")
    pair = {"cert": cert, "key": pki.path(key), "passphrase": "configured but wrong"}
    res = load(run, tmp_path, config(tunnel(port, certs=[pair])), expect=2)
    err = res.stderr.decode()
    prompt = f"Enter {pki.path(key)} pass phrase: \n"
    assert err == prompt + prompt + warning(f"Failed to load server certificate: {cert}.", WRONG) + ABORT
    assert "configured but wrong" not in err + res.stdout.decode()


@pytest.mark.parametrize("key", ["server-rsa.legacy.key", "server-rsa.p8.key"])
def test_encrypted_key_beside_a_file_without_certificates(run, pki, tmp_path, port, key):
    """The key is unlocked before the certificates are read: an encrypted key next to a
    certificate file that holds none is still asked for, and with no answer the pair fails
    with the wrong-pass-phrase error, not with the missing certificate."""
    cert = tmp_path / "no-cert.pem"
    cert.write_text("no certificate in here\n")
    pair = {"cert": str(cert), "key": pki.path(key)}
    err = load(run, tmp_path, config(tunnel(port, certs=[pair])), expect=2).stderr.decode()
    prompt = f"Enter {pki.path(key)} pass phrase: \n"
    assert err == prompt + prompt + warning(f"Failed to load server certificate: {cert}.", WRONG) + ABORT


def test_configured_pass_phrase_opens_without_prompt(daemon, pki, port):
    """A configured pass phrase that opens the key loads it without asking."""
    pair = {"cert": pki.path("server-rsa.pem"), "key": pki.path("server-rsa.legacy.key"), "passphrase": PASS}
    d = daemon(config(tunnel(port, certs=[pair])))
    assert "pass phrase" not in d.stderr and "WARNING" not in d.stderr


def test_every_problem_of_the_tunnel_is_reported_before_the_abort(run, pki, tmp_path, port):
    """A blank "cert" gives the required warning and then the pair warning with the blank
    name; a blank key and a blank CA entry are reported too, and the later tunnel is not
    touched."""
    later = port + 1 if port < 65535 else port - 1
    pairs = [{"cert": pki.path("server-ec.pem"), "key": pki.path("server-ec.key")},
             {"cert": "  ", "key": pki.path("server-ec.key")},
             {"cert": pki.path("server-ec.pem"), "key": ""}]
    cfg = config(tunnel(port, certs=pairs, ca=[pki.ca, " "]),
                 tunnel(later, certs=[{"cert": "missing.pem", "key": "missing.key"}]))
    res = load(run, tmp_path, cfg, expect=2)
    err = res.stderr.decode()
    expected = (warning(f"The server certificate file is required: 0:{name(port)} - 1.") +
                warning("Failed to load server certificate:   .", "x509: failed to find any certificate in certificate input") +
                warning(f"The server private file is required: 0:{name(port)} - 2.") +
                warning(f"Failed to load server certificate: {pki.path('server-ec.pem')}.",
                        "x509: failed to find any PEM data in key input") +
                warning("Failed to read CA certificate file: .", "open: no such file or directory") + ABORT)
    assert err == expected
    assert "missing" not in err


@pytest.mark.parametrize("auth, warned", [(" Required ", True), ("ANY", True), ("optional", True),
                                          ("request", False), ("verify-if-given", False)])
def test_missing_ca_warning(run, daemon, pki, tmp_path, port, auth, warned):
    """A listen side with certificates and no CA files fails for the client-auth modes that
    verify ("any", "optional", "required", in any case and with blanks), not for others."""
    pair = {"cert": pki.path("server-ec.pem"), "key": pki.path("server-ec.key")}
    cfg = config(tunnel(port, certs=[pair], client_auth=auth))
    if warned:
        res = load(run, tmp_path, cfg, expect=2)
        assert res.stderr.decode() == warning(
            f"The CA certificate is required to validate client certificates: 0:{name(port)}.") + ABORT
    else:
        d = daemon(cfg, ports=[port])
        # A value that names no mode is warned about at the tunnel's start, before it listens.
        unknown = auth.strip().lower() not in ("request", "any", "optional", "required", "no", "")
        if unknown:
            assert wait_until(lambda: "WARNING" in d.stderr), d.stderr
        else:
            assert "WARNING" not in d.stderr, d.stderr
        assert "The CA certificate is required" not in d.stderr


def test_ca_files_must_hold_a_certificate(run, pki, tmp_path, port):
    """CA files of a plain listen side are still read; one holding only a key, or a
    certificate with headers, gives the warning without an error line; a good one passes."""
    with open(pki.path("ca.pem")) as f:
        ca_text = f.read()
    with_header = ca_text.replace("-----\n", "-----\nComment: x\n\n", 1)
    write_config(tmp_path / "hdr.pem", with_header)
    cfg = config(tunnel(port, ca=[pki.ca, pki.ca_key, str(tmp_path / "hdr.pem")]))
    res = load(run, tmp_path, cfg, expect=2)
    assert res.stderr.decode() == (warning(f"Falied to load CA certificate file: {pki.ca_key}.") +
                                   warning(f"Falied to load CA certificate file: {tmp_path / 'hdr.pem'}.") + ABORT)


@pytest.mark.parametrize("tls", [False, True])
def test_connect_side_loaded_only_with_tls(run, daemon, tmp_path, port, tls):
    """A connect side with "tls" false is not loaded, so missing files named there do not
    matter; with "tls" true they are read and reported with the client words."""
    connect = {"address": "127.0.0.1", "port": 9, "timeout": 5, "tls": tls,
               "certs": [{"cert": "/nonexistent/c.pem", "key": "/nonexistent/c.key"}], "ca": ["/nonexistent/ca.pem"]}
    cfg = config(tunnel(port, connect=connect))
    if not tls:
        d = daemon(cfg)
        assert "WARNING" not in d.stderr
        return
    err = load(run, tmp_path, cfg, expect=2).stderr.decode()
    nofile = "no such file or directory"
    assert err == (warning("Failed to read client certificate file: /nonexistent/c.pem.",
                           f"open /nonexistent/c.pem: {nofile}") +
                   warning("Failed to read client private key file: /nonexistent/c.key.",
                           f"open /nonexistent/c.key: {nofile}") +
                   warning("Failed to load client certificate: /nonexistent/c.pem.",
                           "x509: failed to find any certificate in certificate input") +
                   warning("Failed to read CA certificate file: /nonexistent/ca.pem.",
                           f"open /nonexistent/ca.pem: {nofile}") + ABORT)
