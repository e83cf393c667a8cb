"""--check: the configuration and its files checked as a start would read them, one line per finding
naming the tunnel, a summary, exit 0 without errors and 2 with; nothing listens, nothing is handed off."""
import base64
import copy
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import TIMEOUT, base_env, free_port, write_config
from pki import PASS, _ossl


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA valid for a year, a server certificate it signs for a year, one that expired yesterday, one
    that ends in ten days, a key of another certificate, and an encrypted copy of the good key."""
    d = str(tmp_path_factory.mktemp("check-pki"))
    _ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
          "-out", "ca.pem", "-days", "365", "-subj", "/CN=Check CA", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    for name, days in (("good", "365"), ("expired", "-1"), ("soon", "10"), ("other", "365")):
        _ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=d)
        _ossl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}.test", cwd=d)
        _ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", f"{name}.pem", "-days", days, "-extfile", "server.ext", cwd=d)
    # An intermediate CA, a leaf it issues, and the leaf's file with its intermediate after it,
    # and before it.
    with open(os.path.join(d, "inter.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    _ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "inter.key", cwd=d)
    _ossl("req", "-new", "-key", "inter.key", "-out", "inter.csr", "-subj", "/CN=Check Intermediate", cwd=d)
    _ossl("x509", "-req", "-in", "inter.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
          "-out", "inter.pem", "-days", "365", "-extfile", "inter.ext", cwd=d)
    _ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "deep.key", cwd=d)
    _ossl("req", "-new", "-key", "deep.key", "-out", "deep.csr", "-subj", "/CN=deep.test", cwd=d)
    _ossl("x509", "-req", "-in", "deep.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-CAcreateserial",
          "-out", "deep-leaf.pem", "-days", "365", "-extfile", "server.ext", cwd=d)
    def text(name):
        with open(os.path.join(d, name)) as f:
            return f.read()
    with open(os.path.join(d, "deep.pem"), "w") as f:
        f.write(text("deep-leaf.pem") + text("inter.pem"))
    with open(os.path.join(d, "deep-reversed.pem"), "w") as f:
        f.write(text("deep-leaf.pem") + text("ca.pem") + text("inter.pem"))
    _ossl("pkcs8", "-topk8", "-in", "good.key", "-v2", "aes-256-cbc", "-passout", f"pass:{PASS}",
          "-out", "good.p8.key", cwd=d)
    for name in os.listdir(d):
        os.chmod(os.path.join(d, name), 0o644)
    return d


def good_config(certs):
    """A TLS listener with a CA-signed certificate and pinned client certificates, and a plain tunnel."""
    tls_port, plain_port = free_port(), free_port()
    return {
        "tunnels": [
            {"listen": {"address": "127.0.0.1", "port": tls_port,
                        "certs": [{"cert": os.path.join(certs, "good.pem"), "key": os.path.join(certs, "good.key")}],
                        "client-auth": "required", "ca": [os.path.join(certs, "ca.pem")],
                        "custom": "minVersion: tls1.2"},
             "connect": {"address": "127.0.0.1", "port": 8080, "timeout": 5}},
            {"listen": {"address": "localhost", "port": plain_port},
             "connect": {"address": "localhost", "port": 8081, "tls": True, "server-verify": "cert",
                         "ca": [os.path.join(certs, "ca.pem")], "custom": "maxVersion: tls1.3"}},
        ]
    }


def name_of(tunnel):
    listen, connect = tunnel["listen"], tunnel["connect"]
    return f"<{listen['address']}:{listen['port']} -> {connect['address']}:{connect['port']}>"


def lines_of(res, kind):
    prefix = f"{kind}:".ljust(9)
    return [line[len(prefix):] for line in res.stdout.decode().splitlines() if line.startswith(prefix)]


def check(run, tmp_path, cfg, expect, input=None, env=None):
    path = write_config(tmp_path / "check.json", cfg)
    return run(["--check", "--mono", "--config", path], expect=expect, input=input, env=env)


def test_good_configuration(run, tmp_path, certs):
    """A good configuration: exit 0, no error line, the certificate's names, issuer and expiry, the chain
    verified against the CA files, and the summary as a success message. The check hands nothing off
    (no file in TMPDIR), and a port that another process already listens on does not matter to it."""
    cfg = good_config(certs)
    tls = cfg["tunnels"][0]
    holder_dir = tmp_path / "tmpdir"
    holder_dir.mkdir()
    import socket
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", tls["listen"]["port"]))
        busy.listen()
        res = check(run, tmp_path, cfg, 0, env={"TMPDIR": str(holder_dir)})
    assert lines_of(res, "ERROR") == []
    info = lines_of(res, "INFO")
    name = name_of(tls)
    assert f"{name}: tunnel 0, TLS listener, plain TCP backend" in info
    assert any(line.startswith(f"{name}: listen certificate 0 ({certs}/good.pem): subject \"CN=good.test\", "
                               "issuer \"CN=Check CA\", names localhost, 127.0.0.1, valid until ") for line in info)
    assert (f"{name}: listen certificate 0 ({certs}/good.pem): the chain (leaf and 0 intermediates) "
            "verifies against the CA files") in info
    assert res.stderr.startswith(b"SUCCESS: Configuration check: no errors and 0 warning(s) in 2 tunnel(s).\n")
    assert os.listdir(holder_dir) == []


def set_in(cfg, path, value):
    node = cfg
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value


def cert_pair(certs, cert, key):
    return [{"cert": os.path.join(certs, cert), "key": os.path.join(certs, key)}]


@pytest.mark.parametrize("label, tunnel, path, value, finding", [
    ("expired certificate", 0, ["listen", "certs"], ("expired.pem", "expired.key"),
     "listen certificate 0 (@/expired.pem) expired on "),
    ("key of another certificate", 0, ["listen", "certs"], ("good.pem", "other.key"),
     "Failed to load server certificate: @/good.pem. Error: "),
    ("missing key file", 0, ["listen", "certs"], ("good.pem", "absent.key"),
     "Failed to read server private key file: @/absent.key. Error: "),
    ("bad listen custom text", 0, ["listen", "custom"], "minVersion: tls1.4",
     'listen custom settings are invalid: Invalid custom setting: "minVersion: tls1.4"'),
    ("bad connect custom text", 1, ["connect", "custom"], "curvePreferences: P-256",
     'connect custom settings are invalid: Invalid custom setting: "CurvePreferences: P-256"'),
    ("duplicate port", 1, ["listen"], "same-as-0", "listens on the same address and port as <127.0.0.1:"),
    ("wildcard on the port of another tunnel", 1, ["listen"], "wildcard-as-0",
     "listens on the same address and port as <127.0.0.1:"),
    ("connect port out of range", 0, ["connect", "port"], 70000, "connect port 70000 is out of range (1 to 65535)"),
    ("listen port out of range", 1, ["listen", "port"], -1, "listen port -1 is out of range (0 to 65535)"),
    ("listen address that does not resolve", 1, ["listen", "address"], "no-such-host.invalid",
     "the listen address does not resolve: "),
    ("unknown client-auth mode", 0, ["listen", "client-auth"], "requierd",
     'client-auth "requierd" is not a known mode; clients are not asked for a certificate'),
    ("client-auth without CA files", 0, ["listen", "ca"], [],
     "The CA certificate is required to validate client certificates: 0:"),
    ("client-verify cert without CA files", 0, ["listen"], "pin-without-ca",
     'client-verify "cert" without CA certificates: every client fails'),
    ("server-verify cert without CA files", 1, ["connect", "ca"], None,
     'server-verify "cert" without CA certificates: every dial fails'),
    ("unknown key", 0, ["listen", "adress"], "127.0.0.2",
     'Tunnel <127.0.0.1:@port -> 127.0.0.1:8080>: unknown key "tunnels[0].listen.adress" in line '),
    ("server-verify value that means nothing", 1, ["connect", "server-verify"], "certs",
     'Tunnel <localhost:@port -> localhost:8081> server-verify "certs" is not a known mode'),
    ("client-verify value that means nothing", 0, ["listen", "client-verify"], "pin",
     'Tunnel <127.0.0.1:@port -> 127.0.0.1:8080> client-verify "pin" is not a known mode'),
    ("unknown PROXY header version to accept", 0, ["listen", "proxy-protocol"], "v3",
     'proxy-protocol "v3" is not a known value'),
    ("unknown PROXY header version to send", 1, ["connect", "proxy-protocol"], "any",
     'proxy-protocol "any" is not a known value'),
])
def test_each_problem_is_an_error(run, tmp_path, certs, label, tunnel, path, value, finding):
    """Each kind of problem gives exit 2, an error line that starts with the tunnel's display name and
    names the problem, and the summary as the aborting message."""
    cfg = good_config(certs)
    if value in ("same-as-0", "wildcard-as-0"):
        value = copy.deepcopy(cfg["tunnels"][0]["listen"])
        value.pop("certs")
        if label.startswith("wildcard"):
            if not sys.platform.startswith("linux"):
                pytest.skip("only Linux keeps a wildcard's port from the specific addresses")
            value["address"] = ""
    elif value == "pin-without-ca":
        value = dict(cfg["tunnels"][0]["listen"], **{"client-auth": "request", "client-verify": "cert", "ca": []})
    elif isinstance(value, tuple):
        value = cert_pair(certs, *value)
    set_in(cfg["tunnels"][tunnel], path, value)
    res = check(run, tmp_path, cfg, 2)
    name = name_of(cfg["tunnels"][tunnel])
    errors = lines_of(res, "ERROR")
    port = str(cfg["tunnels"][tunnel]["listen"]["port"])
    want = f"{name}: " + finding.replace("@port", port).replace("@", certs)
    assert any(line.startswith(want) for line in errors), (want, errors)
    assert b"ABORTED: Configuration check: " in res.stderr
    assert res.stdout.endswith(b"\n\n")


def test_misspelt_tunnel_list(run, tmp_path, certs):
    """"tunnel" for "tunnels" is an error of the whole configuration, and the empty tunnel list a warning."""
    cfg = {"tunnel": good_config(certs)["tunnels"]}
    res = check(run, tmp_path, cfg, 2)
    errors = lines_of(res, "ERROR")
    assert any(line.startswith('the configuration: Unknown key "tunnel" in line 2, column 3 of file ')
               for line in errors), errors
    assert "the configuration: there are no tunnels: a start serves nothing" in lines_of(res, "WARNING")
    assert b"ABORTED: Configuration check: 1 error(s) and 1 warning(s) in 0 tunnel(s)." in res.stderr


def test_chain_with_an_intermediate(run, tmp_path, certs):
    """The chain as served: the leaf and its intermediate each described, the chain verified against
    the CA files through the intermediate; intermediates out of issuing order are a warning."""
    cfg = good_config(certs)
    cfg["tunnels"][0]["listen"]["certs"] = cert_pair(certs, "deep.pem", "deep.key")
    res = check(run, tmp_path, cfg, 0)
    name, what = name_of(cfg["tunnels"][0]), f"listen certificate 0 ({certs}/deep.pem)"
    info = lines_of(res, "INFO")
    assert any(line.startswith(f'{name}: {what}: subject "CN=deep.test", issuer "CN=Check Intermediate"')
               for line in info), info
    assert any(line.startswith(f'{name}: {what}, intermediate 1: subject "CN=Check Intermediate", '
                               'issuer "CN=Check CA"') for line in info), info
    assert f"{name}: {what}: the chain (leaf and 1 intermediates) verifies against the CA files" in info
    assert lines_of(res, "WARNING") == []

    cfg["tunnels"][0]["listen"]["certs"] = cert_pair(certs, "deep-reversed.pem", "deep.key")
    res = check(run, tmp_path, cfg, 0)
    what = f"listen certificate 0 ({certs}/deep-reversed.pem)"
    assert f"{name}: {what}: the intermediates are not in issuing order" in lines_of(res, "WARNING")


def test_certificate_that_ends_soon_is_a_warning(run, tmp_path, certs):
    """A certificate that ends within 30 days is a warning: the check still ends with 0."""
    cfg = good_config(certs)
    cfg["tunnels"][0]["listen"]["certs"] = cert_pair(certs, "soon.pem", "soon.key")
    res = check(run, tmp_path, cfg, 0)
    name = name_of(cfg["tunnels"][0])
    warnings = lines_of(res, "WARNING")
    assert any(line.startswith(f"{name}: listen certificate 0 ({certs}/soon.pem) expires in 9 days, on ")
               or line.startswith(f"{name}: listen certificate 0 ({certs}/soon.pem) expires in 10 days, on ")
               for line in warnings), warnings
    assert b"SUCCESS: Configuration check: no errors and 1 warning(s) in 2 tunnel(s)." in res.stderr


def test_pass_phrase_is_asked_as_a_start_asks(run, tmp_path, certs):
    """An encrypted key without its pass phrase is asked for as a start asks; the right answer loads it."""
    cfg = good_config(certs)
    cfg["tunnels"][0]["listen"]["certs"] = [{"cert": os.path.join(certs, "good.pem"),
                                             "key": os.path.join(certs, "good.p8.key")}]
    res = check(run, tmp_path, cfg, 0, input=(PASS + "\n").encode())
    assert f"Enter {certs}/good.p8.key pass phrase: ".encode() in res.stderr
    assert lines_of(res, "ERROR") == []


@pytest.mark.parametrize("content, mode, expect, finding", [
    (PASS + "\n", 0o600, 0, None),
    ("not the pass phrase\n", 0o600, 2, "Failed to load server certificate: "),
    (PASS + "\n", 0o644, 2, "Failed to load server certificate: "),
])
def test_pass_phrase_file(run, tmp_path, certs, content, mode, expect, finding):
    """A pass phrase file is read as a start reads it, without a prompt: the right one loads the
    key, a wrong one or a file others may read is an error of the tunnel."""
    secret = tmp_path / "pass.txt"
    secret.write_text(content)
    os.chmod(secret, mode)
    cfg = good_config(certs)
    cfg["tunnels"][0]["listen"]["certs"] = [{"cert": os.path.join(certs, "good.pem"),
                                             "key": os.path.join(certs, "good.p8.key"),
                                             "passphrase-file": str(secret)}]
    res = check(run, tmp_path, cfg, expect, input=b"")
    assert b"pass phrase: " not in res.stderr
    errors = lines_of(res, "ERROR")
    if finding is None:
        assert errors == []
    else:
        name = name_of(cfg["tunnels"][0])
        assert any(line.startswith(f"{name}: {finding}") for line in errors), errors
        assert "not the pass phrase" not in res.stdout.decode() + res.stderr.decode()


@pytest.mark.parametrize("mode, expect", [(0o600, 0), (0o640, 2)])
def test_ticket_keys_file(run, tmp_path, certs, mode, expect):
    """The ticket keys file is read as a start reads it: a private file passes, one its group may
    read is an error of the whole configuration that names the file and shows no key."""
    key = base64.b64encode(os.urandom(80)).decode()
    keys = tmp_path / "fleet.keys"
    keys.write_text(key + "\n")
    os.chmod(keys, mode)
    cfg = good_config(certs)
    cfg["ticket-keys"] = str(keys)
    res = check(run, tmp_path, cfg, expect)
    errors = lines_of(res, "ERROR")
    if expect == 0:
        assert errors == []
    else:
        assert any(line.startswith(f"the configuration: Failed to read ticket keys file: {keys}.") and
                   "is readable by group or others (mode 0640)" in line for line in errors), errors
    assert key[:16] not in res.stdout.decode() + res.stderr.decode()


def test_certificate_names_cannot_reach_the_terminal(run, tmp_path):
    """A name in a certificate holding control characters is shown quoted and escaped, never as it is."""
    _ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "esc.key",
          "-out", "esc.pem", "-days", "365", "-subj", "/CN=esc",
          "-addext", "subjectAltName=DNS:ok.test,DNS:bad\x1b[31m.test", cwd=str(tmp_path))
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port(),
                                   "certs": [{"cert": "esc.pem", "key": "esc.key"}]},
                        "connect": {"address": "127.0.0.1", "port": 8080}}]}
    res = check(run, tmp_path, cfg, 0)
    assert b"\x1b" not in res.stdout
    assert any('names ok.test, "bad\\x1b[31m.test", valid until' in line for line in lines_of(res, "INFO"))


def test_coloured_report_lines(run, tmp_path, certs):
    """Without --mono an error line carries the colours of an aborting message, its arguments coloured."""
    cfg = good_config(certs)
    cfg["tunnels"][1]["connect"]["port"] = 0
    path = write_config(tmp_path / "check.json", cfg)
    res = run(["--check", "--config", path], expect=2)
    assert (b"\x1b[38;5;124;1mERROR:   \x1b[0;38;5;9m\x1b[38;5;32m" + name_of(cfg["tunnels"][1]).encode()
            + b"\x1b[38;5;9m: connect port \x1b[38;5;36m0\x1b[38;5;9m is out of range (1 to 65535)\x1b[0m\n") in res.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the check as another user")
def test_unprivileged_user(veltrane, certs):
    """The check works as an unprivileged user (nobody) when the configuration and its files are readable."""
    nobody = pwd.getpwnam("nobody")
    work = tempfile.mkdtemp(prefix="veltrane-check-")
    try:
        os.chmod(work, 0o755)
        pki_copy = os.path.join(work, "pki")
        shutil.copytree(certs, pki_copy)
        os.chmod(pki_copy, 0o755)
        cfg = good_config(pki_copy)
        path = write_config(os.path.join(work, "check.json"), cfg)
        os.chmod(path, 0o644)

        def drop():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        env = base_env(work)
        res = subprocess.run([veltrane, "--check", "--mono", "--config", path], capture_output=True, env=env,
                             cwd=work, timeout=TIMEOUT, preexec_fn=drop)
        assert res.returncode == 0, (res.stdout, res.stderr)
        assert b"ERROR:" not in res.stdout
        assert b"SUCCESS: Configuration check: no errors" in res.stderr
    finally:
        shutil.rmtree(work)
