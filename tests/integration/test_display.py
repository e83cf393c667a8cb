"""The configuration display of --showcfg: layout, colours, masking and the pass phrase rule."""
import os
import shutil
import stat
import tempfile

import pytest

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")
NOBODY = 65534

MAIN_FILE = r"""# Two tunnels; the second one comes from an include.
{
    "user": "nobody",
    "group": "nogroup",
    // The first tunnel terminates TLS for a plain backend.
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 8443,
                "certs": [
                    {
                        "cert": "server.pem",
                        "key": "server.key",
                        "passphrase": " s3cret ",
                        "key_pem": "not shown"
                    }
                ],
                "client-auth": "required",
                "client-verify": "cert",
                "ca": ["ca.pem", "more-ca.pem"],
                "custom": "minVersion: tls1.2\ncurves: x25519 & p256 <fast>"
            },
            "connect": {
                "address": "::1",
                "port": 8080,
                "timeout": 5
            }
        },
%second.json
    ]
}
"""

SECOND_FILE = r"""        {
            "listen": {"address": "::", "port": 9000},
            "connect": {
                "address": "backend.example",
                "port": 443,
                "timeout": 10,
                "tls": true,
                "server-name": "backend.example",
                "certs": [
                    {"cert": "client.pem", "key": "client.key", "passphrase": "pässword"},
                    {"cert": "c2.pem", "key": "c2.key", "passphrase": "   "}
                ],
                "server-verify": "cert",
                "ca": ["ca.pem"],
                "custom": "cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, ecdhe_ecdsa-aes_128_gcm_sha256, \
                            ecdhe_rsa-aes_256_gcm_sha384, ecdhe_ecdsa-aes_256_gcm_sha384; minVersion: tls1.2"
            }
        }
"""


def golden(name):
    """A hand-written expected screen; "\\e" in the file stands for the escape character."""
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
        return f.read().replace("\\e", "\x1b").encode()


@pytest.fixture
def shared_dir():
    """A directory that an unprivileged user can read, removed at teardown."""
    d = tempfile.mkdtemp(prefix="veltrane-display-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)
    return path


@pytest.fixture
def two_tunnels(shared_dir):
    write(shared_dir, "veltrane.json", MAIN_FILE)
    write(shared_dir, "second.json", SECOND_FILE)
    return shared_dir


@pytest.fixture
def banner(run):
    """What the program prints before the screen of a mode: the banner and its empty line."""
    def _banner(mono):
        out = run(["--version"] + (["--mono"] if mono else []), expect=0).stdout
        return out[:-1]
    return _banner


def unprivileged():
    """Run-as arguments for an unprivileged user (the current one when not root)."""
    if os.geteuid() != 0:
        return {}
    return {"user": NOBODY, "group": NOBODY, "extra_groups": []}


@pytest.mark.parametrize("mono,name", [(True, "showcfg_mono.txt"), (False, "showcfg_colour.txt")])
def test_showcfg_screen(run, banner, two_tunnels, mono, name):
    """--showcfg shows the file after comments and includes are resolved, every member in record
    order, absent lists as [], masked pass phrases, escapes as characters, split and wrapped
    strings, and the kept path as given, byte for byte in both forms."""
    args = ["--showcfg", "--config", "veltrane.json"] + (["--mono"] if mono else [])
    res = run(args, expect=0, cwd=two_tunnels)
    assert res.stderr == b""
    assert res.stdout == banner(mono) + golden(name) + b"\n"


def test_passphrase_shown_to_root(run, banner, two_tunnels):
    """With --passphrase, root sees the pass phrases exactly as the file has them."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    res = run(["--showcfg", "--passphrase", "--mono", "--config", "veltrane.json"], expect=0, cwd=two_tunnels)
    expected = golden("showcfg_mono.txt")
    expected = expected.replace(b'"********"', b'" s3cret "')
    expected = expected.replace(b'"*********"', '"p\u00e4ssword"'.encode())
    assert res.stdout == banner(True) + expected + b"\n"


@pytest.mark.parametrize("mono", [True, False])
def test_passphrase_refused_to_other_users(run, banner, two_tunnels, mono):
    """With --passphrase and a non-blank pass phrase in the file, a user other than root gets the
    abort and exit code 3, and nothing of the display is written."""
    args = ["--showcfg", "--passphrase", "--config", "veltrane.json"] + (["--mono"] if mono else [])
    res = run(args, expect=3, cwd=two_tunnels, **unprivileged())
    assert res.stdout == banner(mono) + b"\n"
    if mono:
        assert res.stderr == b"ABORTED: Displaying pass phrases requires running as root.\n"
    else:
        assert res.stderr == (b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m"
                              b"Displaying pass phrases requires running as root.\x1b[0m\n")


BLANK_PHRASES = """{
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 7000,
                "certs": [{"cert": "a & b.pem", "key": "a.key", "passphrase": " \\t "}]
            },
            "connect": {"address": "127.0.0.1", "port": 7001, "certs": [{"cert": "c.pem", "key": "c.key"}]}
        }
    ]
}
"""

BLANK_SCREEN = """Configuration file: veltrane.json
{
    "user": "",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 7000,
                "certs": [
                    {
                        "cert": "a & b.pem",
                        "key": "a.key",
                        "passphrase": " \\t "
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 7001,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [
                    {
                        "cert": "c.pem",
                        "key": "c.key",
                        "passphrase": ""
                    }
                ],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
"""


@pytest.mark.parametrize("passphrase", [False, True])
def test_blank_passphrases_shown_to_anyone(run, banner, shared_dir, passphrase):
    """White-space-only and empty pass phrases are shown unmasked, with or without --passphrase,
    and never call for root."""
    write(shared_dir, "veltrane.json", BLANK_PHRASES)
    args = ["--showcfg", "--mono", "--config", "veltrane.json"] + (["--passphrase"] if passphrase else [])
    res = run(args, expect=0, cwd=shared_dir, **unprivileged())
    assert res.stderr == b""
    assert res.stdout == banner(True) + BLANK_SCREEN.encode() + b"\n"


@pytest.mark.parametrize("text", ['{"user": "u"}', '{"user": "u", "tunnels": null}'])
def test_missing_tunnels_shown_as_null(run, banner, shared_dir, text):
    """A file without tunnels (or with null) shows the member as null, plain and coloured."""
    write(shared_dir, "veltrane.json", text)
    res = run(["--showcfg", "--mono", "--config", "veltrane.json"], expect=0, cwd=shared_dir)
    assert res.stdout == banner(True) + (b"Configuration file: veltrane.json\n"
                                         b"{\n"
                                         b'    "user": "u",\n'
                                         b'    "group": "",\n'
                                         b'    "tunnels": null\n'
                                         b"}\n"
                                         b"\n")
    res = run(["--showcfg", "--config", "veltrane.json"], expect=0, cwd=shared_dir)
    assert res.stdout == banner(False) + (
        b"\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19mveltrane.json\x1b[0m\n"
        b"\x1b[35;1m{\x1b[0m\n"
        b'\x1b[34m    "user"\x1b[31;1m: \x1b[0m\x1b[38;5;33m"u"\x1b[0m\x1b[31;1m,\x1b[0m\n'
        b'\x1b[34m    "group"\x1b[31;1m: \x1b[0m\x1b[38;5;33m""\x1b[0m\x1b[31;1m,\x1b[0m\n'
        b'\x1b[34m    "tunnels"\x1b[31;1m: \x1b[0m\x1b[38;5;209mnull\x1b[0m\x1b[31;1m\x1b[0m\n'
        b"\x1b[35;1m}\x1b[0m\n"
        b"\n"
        b"\n")


TUNNEL_KEYS = """{"tunnels": [{"listen": {"port": 1}, "connect": {"port": 2}%s}]}"""


@pytest.mark.parametrize("keys,shown", [
    (', "idle-timeout": 0, "half-close": false', ""),
    (', "IDLE-TIMEOUT": 30', ',\n            "idle-timeout": 30'),
    (', "half-close": true, "idle-timeout": 5',
     ',\n            "idle-timeout": 5,\n            "half-close": true'),
])
def test_tunnel_extension_keys_shown_only_when_set(run, banner, shared_dir, keys, shown):
    """The tunnel's idle-timeout and half-close are shown after its connect side, in that order and
    only with a value other than their default; at the default the screen is the one of a file
    without them, byte for byte."""
    write(shared_dir, "veltrane.json", TUNNEL_KEYS % "")
    plain = run(["--showcfg", "--mono", "--config", "veltrane.json"], expect=0, cwd=shared_dir).stdout
    write(shared_dir, "veltrane.json", TUNNEL_KEYS % keys)
    res = run(["--showcfg", "--mono", "--config", "veltrane.json"], expect=0, cwd=shared_dir)
    assert res.stdout.startswith(banner(True))
    end_of_connect = b'                "custom": ""\n            }\n        }'
    assert plain.count(end_of_connect) == 1
    assert res.stdout == plain.replace(end_of_connect, end_of_connect[:-10] + shown.encode() + end_of_connect[-10:])


@pytest.mark.parametrize("written", ["\u2028\u2029", "\\u2028\\u2029"], ids=["as-characters", "as-escapes"])
def test_line_and_paragraph_separators_shown_as_themselves(run, banner, shared_dir, written):
    """U+2028 and U+2029 in a text, written as characters or as escapes, are shown as the characters
    themselves, not as escapes."""
    write(shared_dir, "veltrane.json", '{"user": "a%sb"}' % written)
    res = run(["--showcfg", "--mono", "--config", "veltrane.json"], expect=0, cwd=shared_dir)
    assert res.stdout == banner(True) + ("Configuration file: veltrane.json\n{\n"
                                         '    "user": "a\u2028\u2029b",\n'
                                         '    "group": "",\n'
                                         '    "tunnels": null\n}\n\n').encode()
