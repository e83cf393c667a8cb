"""What an operator gets besides the daemon: the staged install tree, the manual page and the
example configurations, each checked against the built binary."""
import filecmp
import glob
import os
import pathlib
import pwd
import re
import shutil
import ssl
import subprocess

import pytest

import peers
from conftest import TIMEOUT, base_env, free_port, listening

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(ROOT, "docs", "veltrane.8")
EXAMPLES = os.path.join(ROOT, "examples")

# The example configurations as an operator finds them under share/doc/veltrane/examples.
EXAMPLE_FILES = [
    "tls-front.json",
    "tls-backend.json",
    "mutual-tls.json",
    "bridge-a.json",
    "bridge-b.json",
    "many-tunnels.json",
    "many-tunnels.d/web.json",
    "many-tunnels.d/imap.json",
    "many-tunnels.d/ldap.json",
]
# Those that are whole configurations (the rest are included by them).
CONFIGURATIONS = [name for name in EXAMPLE_FILES if "/" not in name]


def build_dir(veltrane):
    d = os.path.dirname(veltrane)
    if not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        pytest.skip(f"{veltrane} does not sit in a CMake build directory")
    return d


def tree(root):
    """Every file and symbolic link below root, as sorted relative paths."""
    found = []
    for base, _dirs, files in os.walk(root):
        for name in files:
            found.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(found)


def debug_sections(binary):
    """The symbol table and debugging sections an ELF binary carries, by name."""
    res = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True, timeout=TIMEOUT)
    assert res.returncode == 0, res.stderr
    return sorted(set(re.findall(r"\s(\.symtab|\.debug_\w+)\s", res.stdout)))


@pytest.mark.parametrize("method", ["cmake", "make"])
def test_staged_install_tree(veltrane, tmp_path, method):
    """A DESTDIR install, through cmake --install or make install PREFIX=..., holds the binary in
    sbin/, the manual page in share/man/man8/, the configuration reference, the licence and the
    examples in share/doc/veltrane/, and the systemd unit (naming the binary under the prefix),
    and nothing else; the installed binary runs and the installed files are the sources. make
    install puts in a stripped Release binary."""
    build = build_dir(veltrane)
    dest = tmp_path / "stage"
    prefix = "/usr/local" if method == "cmake" else "/opt/veltrane"
    env = dict(os.environ, DESTDIR=str(dest))
    if method == "cmake":
        cmd = ["cmake", "--install", build, "--prefix", prefix]
    else:
        cmd = ["make", "-s", "-C", ROOT, "install", f"PREFIX={prefix}", f"DESTDIR={dest}"]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr

    top = str(dest) + prefix
    expected = sorted(["sbin/veltrane", "share/man/man8/veltrane.8", "share/doc/veltrane/configuration.md",
                       "share/doc/veltrane/LICENSE", "lib/systemd/system/veltrane.service"] +
                      [f"share/doc/veltrane/examples/{name}" for name in EXAMPLE_FILES])
    assert tree(str(dest)) == sorted(os.path.relpath(os.path.join(top, p), dest) for p in expected)
    for name, source in (("share/doc/veltrane/configuration.md", "docs/configuration.md"),
                         ("share/doc/veltrane/LICENSE", "LICENSE")):
        assert filecmp.cmp(os.path.join(top, name), os.path.join(ROOT, source), shallow=False), name
    with open(os.path.join(ROOT, "contrib", "veltrane.service")) as f:
        unit = f.read()
    with open(os.path.join(top, "lib/systemd/system/veltrane.service")) as f:
        assert f.read() == unit.replace("/usr/local/sbin/veltrane", prefix + "/sbin/veltrane")
    if method == "make":
        assert debug_sections(os.path.join(top, "sbin", "veltrane")) == []

    installed = os.path.join(top, "sbin", "veltrane")
    assert os.access(installed, os.X_OK)
    run = subprocess.run([installed, "--version", "--mono"], capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode == 0 and "Veltrane (version 1.1, build " in run.stdout
    assert filecmp.cmp(os.path.join(top, "share/man/man8/veltrane.8"), MAN_PAGE, shallow=False)
    for name in EXAMPLE_FILES:
        assert filecmp.cmp(os.path.join(top, "share/doc/veltrane/examples", name), os.path.join(EXAMPLES, name),
                           shallow=False), name


def test_man_page_lint_clean():
    """mandoc's checker finds nothing at warning level or above in the manual page."""
    res = subprocess.run(["mandoc", "-Tlint", "-W", "warning", MAN_PAGE], capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert res.returncode == 0 and res.stdout == "" and res.stderr == "", res.stdout + res.stderr


def render_man():
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    res = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True, text=True, env=env,
                         timeout=TIMEOUT)
    assert res.returncode == 0 and res.stderr == "", res.stderr
    return re.sub(r".\x08", "", res.stdout)


def test_man_page_renders_without_warnings():
    """man -l renders the page with groff's warnings on and reports nothing; the page has the
    sections an operator looks for."""
    text = render_man()
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION FILE", "CLIENT AUTHENTICATION",
                    "SERVER VERIFICATION", "CUSTOM TLS SETTINGS", "SIGNALS", "ENVIRONMENT", "FILES",
                    "EXIT STATUS", "EXAMPLES"):
        assert re.search(rf"^{section}$", text, re.M), section


def test_man_page_covers_options_and_keys(run, tmp_path):
    """Every option of the option list and every key that the configuration display shows is
    described in the manual page, and every key has its row in the configuration reference."""
    listing = run(["-h"], expect=0).stderr.decode()
    names = re.findall(r"^  -(\S+)", listing, re.M)
    assert "config" in names and "showcfg" in names
    text = render_man()
    for name in names:
        assert f"--{name}" in text, name

    shown = run(["--showcfg", "--mono", "--config", os.path.join(EXAMPLES, "bridge-a.json")], expect=0)
    keys = set(re.findall(r'^\s*"([a-z-]+)": ', shown.stdout.decode(), re.M))
    assert {"user", "tunnels", "client-auth", "server-verify", "passphrase", "custom"} <= keys
    for key in keys:
        k = re.escape(key)
        assert re.search(rf"^\s+{k} \(|\({k}\)$", text, re.M), key
    with open(os.path.join(ROOT, "docs", "configuration.md")) as f:
        reference = f.read()
    for key in keys - {"listen", "connect"}:
        assert f"\n| `{key}` | " in reference, key
    assert "### listen" in reference and "### connect" in reference


def copy_examples(dest):
    for name in EXAMPLE_FILES:
        os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
        shutil.copy(os.path.join(EXAMPLES, name), os.path.join(dest, name))


# What the display of each example must show besides its tunnels: the text brought in by
# include lines and the joined continued line.
SHOWN = {
    "many-tunnels.json": ['"port": 993,', '"address": "ldap.example.net",',
                          '"custom": "minVersion: tls1.2;cipherSuites: ecdhe_rsa-aes_128_gcm_sha256,'
                          'ecdhe_rsa-aes_256_gcm_sha384"'],
    "mutual-tls.json": ['"client-auth": "any",', '"client-verify": "cert",'],
}


@pytest.mark.parametrize("name", CONFIGURATIONS)
def test_example_passes_showcfg(run, tmp_path, name):
    """Each example configuration reads cleanly with --showcfg from a copy, includes and
    continued lines resolved, and shows its tunnels without a warning."""
    copy_examples(str(tmp_path / "ex"))
    res = run(["--showcfg", "--mono", "--config", str(tmp_path / "ex" / name)], expect=0)
    out = res.stdout.decode()
    assert f"Configuration file: {tmp_path / 'ex' / name}\n" in out
    assert '"listen": {' in out and '"connect": {' in out
    for snippet in SHOWN.get(name, []):
        assert snippet in out, snippet
    assert res.stderr == b""


def test_every_example_is_listed():
    """The list of installed examples and the examples directory agree, so a new example is
    installed and checked too."""
    on_disk = {os.path.relpath(p, EXAMPLES) for p in glob.glob(os.path.join(EXAMPLES, "**", "*.json"),
                                                               recursive=True)}
    on_disk = {p for p in on_disk if not p.startswith("demo")}
    assert on_disk == set(EXAMPLE_FILES)


# ---- the examples serving, with certificates from the test PKI placed next to a copy ----

class TlsEchoServer(peers.EchoServer):
    """The echo backend behind TLS, with a server certificate of the test PKI."""

    def __init__(self, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        super().__init__()

    def _serve(self, conn):
        conn.settimeout(TIMEOUT)
        try:
            conn = self.ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        peers.EchoServer._serve(conn)


def place_example(pki, dest, name, ports, files, names=None):
    """Copies the examples into dest and rewrites the copy of name for this machine: every
    "port" value through ports, listen addresses to loopback, host names through names, the
    current user with their own group; the certificate names it uses are copied from the PKI."""
    copy_examples(dest)
    targets = [name] + [n for n in EXAMPLE_FILES if n.startswith(name.replace(".json", ".d/"))]
    for target in targets:
        path = os.path.join(dest, target)
        with open(path) as f:
            text = f.read()
        text = re.sub(r'"port": (\d+)', lambda m: f'"port": {ports[int(m.group(1))]}', text)
        for old, new in {"0.0.0.0": "127.0.0.1", "::": "127.0.0.1", **(names or {})}.items():
            text = text.replace(f'"{old}"', f'"{new}"')
        text = text.replace('"user": "veltrane"', f'"user": "{pwd.getpwuid(os.getuid()).pw_name}"')
        text = text.replace('"group": "veltrane"', '"group": ""')
        with open(path, "w") as f:
            f.write(text)
    for local, source in files.items():
        shutil.copy(pki.path(source), os.path.join(dest, local))
    return os.path.join(dest, name)


def echoes(sock, payload=b"through the example tunnel\n" * 64):
    """Whether the payload comes back whole. Written first, then read: small enough for the
    socket buffers, and one thread per TLS socket."""
    got = b""
    with sock:
        sock.sendall(payload)
        for _ in range(len(payload)):
            data = sock.recv(65536)
            if not data:
                break
            got += data
            if len(got) >= len(payload):
                break
    return got == payload


def refused(connect):
    """Whether a TLS client through the tunnel fails: at the handshake, or when no byte
    comes back because the tunnel closed the connection."""
    try:
        sock = connect()
    except (OSError, ssl.SSLError):
        return True
    try:
        with sock:
            sock.sendall(b"x")
            return sock.recv(1) == b""
    except (OSError, ssl.SSLError):
        return True


def test_example_tls_front_serves(pki, daemon, echo_server, tmp_path):
    """tls-front.json: TLS clients on the listen port reach the plain service behind it."""
    port = free_port()
    cfg = place_example(pki, str(tmp_path / "ex"), "tls-front.json", {443: port, 8080: echo_server},
                        {"server.pem": "server-ec.pem", "server.key": "server-ec.key"})
    daemon(pathlib.Path(cfg), ports=[port])
    assert echoes(peers.tls_connect(port, cafile=pki.ca))


def test_example_tls_backend_serves(pki, daemon, tmp_path):
    """tls-backend.json: a plain client reaches a TLS 1.3 backend whose certificate verifies
    against the example's CA file and name."""
    backend = TlsEchoServer(pki.path("server-rsa.pem"), pki.path("server-rsa.key"))
    try:
        port = free_port()
        cfg = place_example(pki, str(tmp_path / "ex"), "tls-backend.json", {2525: port, 465: backend.port},
                            {"ca.pem": "ca.pem"}, {"mail.example.net": "localhost"})
        daemon(pathlib.Path(cfg), ports=[port])
        assert echoes(peers.connect(port))
    finally:
        backend.close()


def test_example_mutual_tls_pins_clients(pki, daemon, echo_server, tmp_path):
    """mutual-tls.json: a client whose certificate is listed in clients.pem gets through; one
    without a certificate, or with a certificate of the same CA that is not listed, does not."""
    port = free_port()
    other_cert, other_key = pki.issue("unlisted-client", "unlisted client", client=True)
    cfg = place_example(pki, str(tmp_path / "ex"), "mutual-tls.json", {8443: port, 8080: echo_server},
                        {"server.pem": "server-ec.pem", "server.key": "server-ec.key", "clients.pem": "client.pem"})
    daemon(pathlib.Path(cfg), ports=[port])
    assert echoes(peers.tls_connect(port, cafile=pki.ca, cert=pki.path("client.pem"), key=pki.path("client.key")))
    assert refused(lambda: peers.tls_connect(port, cafile=pki.ca))
    assert refused(lambda: peers.tls_connect(port, cafile=pki.ca, cert=other_cert, key=other_key))


def test_example_bridge_serves(pki, daemon, echo_server, tmp_path):
    """bridge-a.json and bridge-b.json on one machine: plain bytes into host A's port come out
    of host B's backend, carried over TLS with a client certificate that B requires."""
    a_port, b_port = free_port(), free_port()
    files = {"bridge-ca.pem": "ca.pem", "a.pem": "client.pem", "a.key": "client.key",
             "b.pem": "server-rsa.pem", "b.key": "server-rsa.key"}
    cfg_b = place_example(pki, str(tmp_path / "b"), "bridge-b.json", {8443: b_port, 5432: echo_server}, files)
    cfg_a = place_example(pki, str(tmp_path / "a"), "bridge-a.json", {5432: a_port, 8443: b_port}, files,
                          {"b.example.net": "localhost"})
    daemon(pathlib.Path(cfg_b), ports=[b_port])
    daemon(pathlib.Path(cfg_a), ports=[a_port])
    assert echoes(peers.connect(a_port))
    # Host B refuses a TLS client without the bridge's client certificate.
    assert refused(lambda: peers.tls_connect(b_port, cafile=pki.ca))


def test_example_many_tunnels_serve(pki, daemon, echo_server, tmp_path):
    """many-tunnels.json: the three included tunnels all serve, with the certificates named in
    the included files read next to the main file."""
    backend = TlsEchoServer(pki.path("server-ec.pem"), pki.path("server-ec.key"))
    try:
        web, imap, ldap = free_port(), free_port(), free_port()
        cfg = place_example(pki, str(tmp_path / "ex"), "many-tunnels.json",
                            {443: web, 8080: echo_server, 993: imap, 143: echo_server, 389: ldap, 636: backend.port},
                            {"web.pem": "server-ec.pem", "web.key": "server-ec.key", "mail.pem": "server-rsa.pem",
                             "mail.key": "server-rsa.key", "ldap-ca.pem": "ca.pem"},
                            {"ldap.example.net": "localhost"})
        daemon(pathlib.Path(cfg), ports=[web, imap, ldap])
        assert echoes(peers.tls_connect(web, cafile=pki.ca))
        assert echoes(peers.tls_connect(imap, cafile=pki.ca, maximum_version=ssl.TLSVersion.TLSv1_2))
        assert echoes(peers.connect(ldap))
    finally:
        backend.close()


# ---- service files ----

def unit_exec_start():
    with open(os.path.join(ROOT, "contrib", "veltrane.service")) as f:
        lines = [line.strip() for line in f if line.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return lines[0][len("ExecStart="):].split()


def unit_setting(key):
    with open(os.path.join(ROOT, "contrib", "veltrane.service")) as f:
        return [line.strip()[len(key) + 1:] for line in f if line.startswith(key + "=")]


def test_systemd_unit_command_line_serves(veltrane, pki, echo_server, tmp_path):
    """The systemd unit is a forking start of the installed binary as root: its command line,
    with the configuration pointed at an example whose run-as user is nobody, ends with 0 once
    the daemon copy serves (as Type=forking needs), and the copy is the one process left. Its
    reload command hands the configuration to that copy through the built-in control socket and
    ends with 0 once it serves."""
    if os.geteuid() != 0:
        pytest.skip("the unit starts as root and hands off to the run-as user")
    assert unit_setting("Type") == ["forking"] and unit_setting("User") == []
    argv = unit_exec_start()
    assert argv[0] == "/usr/local/sbin/veltrane"
    assert "--foreground" not in argv and argv[argv.index("--config") + 1] == "/etc/veltrane/config.json"
    port = free_port()
    cfg = place_example(pki, str(tmp_path / "ex"), "tls-front.json", {443: port, 8080: echo_server},
                        {"server.pem": "server-ec.pem", "server.key": "server-ec.key"})
    with open(cfg) as f:
        text = f.read()
    with open(cfg, "w") as f:
        f.write(re.sub(r'"user": "[^"]*"', '"user": "nobody"', text))
    argv = [veltrane] + argv[1:]
    argv[argv.index("--config") + 1] = cfg
    mark = f"VELTRANE_UNIT_TEST={os.getpid()}-{port}".encode()
    env = dict(base_env(str(tmp_path)), VELTRANE_UNIT_TEST=f"{os.getpid()}-{port}")

    def copies():
        found = []
        for name in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(name))
            except OSError:
                pass
        return found

    started = []
    try:
        # Output into a file: the copy keeps writing there after the start has ended.
        with open(tmp_path / "err", "wb") as err:
            rc = subprocess.run(argv, env=env, cwd=str(tmp_path), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, timeout=TIMEOUT).returncode
        stderr = (tmp_path / "err").read_bytes()
        started = copies()
        assert rc == 0, stderr
        assert b"SUCCESS: Start successfully." in stderr
        assert len(started) == 1, started
        assert listening(port)
        assert echoes(peers.tls_connect(port, cafile=pki.ca))
        reload_lines = unit_setting("ExecReload")
        assert len(reload_lines) == 1 and reload_lines[0].startswith("+"), reload_lines
        reload_argv = reload_lines[0][1:].split()
        assert reload_argv[1:] == ["--reload"] + argv[1:argv.index("--config")] + ["--config", "/etc/veltrane/config.json"]
        reload_argv = [veltrane] + reload_argv[1:]
        reload_argv[reload_argv.index("--config") + 1] = cfg
        res = subprocess.run(reload_argv, env=env, cwd=str(tmp_path), stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT)
        assert res.returncode == 0 and res.stderr == b"SUCCESS: Reloaded the configuration.\n", res.stderr
        assert copies() == started
        assert echoes(peers.tls_connect(port, cafile=pki.ca))
    finally:
        for pid in started or copies():
            os.kill(pid, 9)


def test_systemd_unit_verifies(tmp_path):
    """systemd-analyze accepts the unit once its binary exists."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    with open(os.path.join(ROOT, "contrib", "veltrane.service")) as f:
        text = f.read()
    fake = tmp_path / "veltrane"
    fake.write_text("#!/bin/sh\nexit 0\n")
    fake.chmod(0o755)
    text = text.replace("/usr/local/sbin/veltrane", str(fake)).replace("Documentation=man:veltrane(8)\n", "")
    unit = tmp_path / "veltrane.service"
    unit.write_text(text)
    res = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)], capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert res.returncode == 0 and "veltrane.service" not in res.stderr, res.stderr


def test_rc_script_parses():
    """The FreeBSD rc.d script is valid sh and runs the installed binary as rc.subr's procname."""
    path = os.path.join(ROOT, "contrib", "veltrane.rc")
    for shell in ("sh", "dash"):
        if shutil.which(shell):
            res = subprocess.run([shell, "-n", path], capture_output=True, text=True, timeout=TIMEOUT)
            assert res.returncode == 0, res.stderr
    with open(path) as f:
        text = f.read()
    assert 'procname="/usr/local/sbin/veltrane"' in text
    assert 'command="${procname}"' in text
    # rc.subr's own reload sends SIGHUP, which a daemon copy ignores: reload runs --reload.
    assert re.search(r'^extra_commands="[^"]*\breload\b', text, re.M)
    assert re.search(r'^reload_cmd="veltrane_reload"', text, re.M)
    assert re.search(r'^\s*"\$\{procname\}" --reload --mono --config "\$\{veltrane_config\}"$', text, re.M)
    assert re.search(r'^command_args="--mono .*--config \$\{veltrane_config\}', text, re.M)


# ---- configurations quoted in the documents ----

def quoted_configuration(document, after):
    """The first JSON configuration quoted in document after the text `after`."""
    with open(os.path.join(ROOT, document)) as f:
        text = f.read()
    rest = text[text.index(after):]
    if document.endswith(".8"):
        return rest[rest.index(".Bd -literal"):].split("\n", 1)[1].split("\n.Ed", 1)[0]
    return rest.split("```json\n", 1)[1].split("```", 1)[0]


@pytest.mark.parametrize("document,after", [
    ("README.md", "## A minimal configuration"),
    ("docs/configuration.md", "### TLS in front of a plain service"),
    ("docs/veltrane.8", ".Sh EXAMPLES"),
])
def test_quoted_configuration_reads(run, tmp_path, document, after):
    """The configuration that a document quotes as an example reads cleanly with --showcfg."""
    path = tmp_path / "quoted.json"
    path.write_text(quoted_configuration(document, after))
    out = run(["--showcfg", "--mono", "--config", str(path)], expect=0).stdout.decode()
    assert '"certs": [' in out and '"cert": "server.pem",' in out
