"""What an operator gets besides the daemon: the staged install tree, the manual page and the
example configurations, each checked against the built binary."""
import filecmp
import glob
import os
import re
import shutil
import subprocess

import pytest

from conftest import TIMEOUT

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


@pytest.mark.parametrize("method", ["cmake", "make"])
def test_staged_install_tree(veltrane, tmp_path, method):
    """A DESTDIR install, through cmake --install or make install PREFIX=..., holds the binary in
    sbin/, the manual page in share/man/man8/ and the examples in share/doc/veltrane/examples/,
    and nothing else; the installed binary runs and the installed files are the sources."""
    build = build_dir(veltrane)
    dest = tmp_path / "stage"
    prefix = "/usr/local" if method == "cmake" else "/opt/veltrane"
    env = dict(os.environ, DESTDIR=str(dest))
    if method == "cmake":
        cmd = ["cmake", "--install", build, "--prefix", prefix]
    else:
        cmd = ["make", "-s", "-C", ROOT, "install", f"BUILD={build}", f"PREFIX={prefix}", f"DESTDIR={dest}"]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr

    top = str(dest) + prefix
    expected = sorted(["sbin/veltrane", "share/man/man8/veltrane.8"] +
                      [f"share/doc/veltrane/examples/{name}" for name in EXAMPLE_FILES])
    assert tree(str(dest)) == sorted(os.path.relpath(os.path.join(top, p), dest) for p in expected)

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
    described in the manual page."""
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
