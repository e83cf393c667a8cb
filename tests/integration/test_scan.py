"""TLS listeners seen by the scanners a security review uses (sslscan, testssl.sh): a listener with
the default settings and a hardened one (TLS 1.3 only). Neither offers SSLv2, SSLv3, TLS 1.0 or
1.1, NULL, export, RC4, DES, 3DES or anonymous suites; every TLS 1.2 suite has forward secrecy;
there is no compression; renegotiation is secure or absent; there is no Heartbleed; and the
certificate chain sent is the one configured.

sslscan takes a second and runs with the other integration tests. testssl.sh takes about a
minute per listener and runs only when VELTRANE_SCAN=1 (make test-scan)."""
import json
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

import peers
from conftest import free_port
from tls_peers import pair, tunnel
from pki import _ossl

WEAK = re.compile(r"NULL|EXP|RC4|DES|MD5|ADH|AECDH|anon|PSK|SRP|IDEA|SEED", re.I)
FORWARD_SECRET = ("ECDHE-", "DHE-")


@pytest.fixture(scope="module")
def chains(pki):
    """An intermediate CA under the test CA, and RSA and ECDSA server certificates issued by it;
    each chain file holds the leaf and then the intermediate."""
    d = pki.dir
    with open(os.path.join(d, "inter.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
    _ossl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "inter.key",
          "-out", "inter.csr", "-subj", "/CN=Veltrane Test Intermediate", cwd=d)
    _ossl("x509", "-req", "-in", "inter.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
          "-out", "inter.pem", "-days", "30", "-extfile", "inter.ext", cwd=d)
    out = {}
    for kind in ("rsa", "ec"):
        leaf, key = pki.issue(f"scan-{kind}", "localhost", key=kind, sans="DNS:localhost,IP:127.0.0.1",
                              ca="inter.pem", ca_key="inter.key")
        chain = pki.path(f"scan-{kind}-chain.pem")
        with open(chain, "w") as f:
            f.write(open(leaf).read() + open(pki.path("inter.pem")).read())
        out[kind] = (chain, key)
    return out


LISTENERS = {"default": None, "hardened": "minVersion: tls1.3"}


@pytest.fixture(params=sorted(LISTENERS))
def listener(request, daemon, chains):
    """A daemon with one TLS listener (RSA and ECDSA chains) in front of an echo backend."""
    backend = peers.EchoServer()
    port = free_port()
    listen = {"certs": [pair(*chains["rsa"]), pair(*chains["ec"])]}
    if LISTENERS[request.param]:
        listen["custom"] = LISTENERS[request.param]
    daemon({"tunnels": [tunnel(port, backend.port, listen=listen)]}, ports=[port])
    yield request.param, port
    backend.close()


def pem_blocks(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)


def wanted_protocols(kind):
    return {"TLSv1.3"} if kind == "hardened" else {"TLSv1.2", "TLSv1.3"}


@pytest.mark.skipif(shutil.which("sslscan") is None, reason="needs sslscan (make deps)")
def test_sslscan_findings(listener):
    """sslscan finds only TLS 1.2 and 1.3 (1.3 alone when hardened), no weak suite, forward secrecy
    on every TLS 1.2 suite, no insecure renegotiation and no Heartbleed."""
    kind, port = listener
    res = subprocess.run(["sslscan", "--xml=-", "--no-colour", f"127.0.0.1:{port}"], capture_output=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    test = ET.fromstring(res.stdout).find("ssltest")
    offered = {f"{'SSLv' if p.get('type') == 'ssl' else 'TLSv'}{p.get('version')}"
               for p in test.iter("protocol") if p.get("enabled") == "1"}
    ciphers = [(c.get("sslversion"), c.get("cipher")) for c in test.iter("cipher")]
    reneg = test.find("renegotiation")
    bleeds = [h.get("vulnerable") for h in test.iter("heartbleed")]
    print(f"\nsslscan {kind}: protocols {sorted(offered)}; {len(ciphers)} suites: "
          f"{', '.join(f'{v} {c}' for v, c in ciphers)}; renegotiation supported={reneg.get('supported')} "
          f"secure={reneg.get('secure')}; heartbleed vulnerable={bleeds}")
    assert offered == wanted_protocols(kind)
    assert {v for v, _ in ciphers} == wanted_protocols(kind)
    assert [c for _, c in ciphers if WEAK.search(c)] == []
    assert [c for v, c in ciphers if v == "TLSv1.2" and not c.startswith(FORWARD_SECRET)] == []
    assert reneg.get("supported") == "0" or reneg.get("secure") == "1"
    assert bleeds and set(bleeds) == {"0"}


@pytest.mark.parametrize("kind", ["rsa", "ec"])
def test_chain_as_configured_without_compression(daemon, chains, pki, kind):
    """The server sends exactly the configured chain (leaf, then intermediate), which verifies
    against the root CA, and uses no compression."""
    backend = peers.EchoServer()
    port = free_port()
    daemon({"tunnels": [tunnel(port, backend.port, listen={"certs": [pair(*chains["rsa"]),
                                                                         pair(*chains["ec"])]})]}, ports=[port])
    sigalgs = "RSA-PSS+SHA256:RSA+SHA256" if kind == "rsa" else "ECDSA+SHA256"
    res = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
                          "-showcerts", "-CAfile", pki.ca, "-sigalgs", sigalgs, "-tls1_2"],
                         input=b"", capture_output=True, timeout=30)
    out = res.stdout.decode(errors="replace")
    backend.close()
    assert pem_blocks(out) == pem_blocks(open(chains[kind][0]).read())
    assert "Verify return code: 0 (ok)" in out
    assert "Compression: NONE" in out


@pytest.mark.skipif(os.environ.get("VELTRANE_SCAN") != "1", reason="testssl.sh takes minutes: make test-scan")
@pytest.mark.skipif(shutil.which("testssl") is None, reason="needs testssl.sh (make test-scan)")
def test_testssl_findings(listener, pki, tmp_path):
    """testssl.sh, on protocols, cipher categories, forward secrecy, server defaults, Heartbleed,
    CRIME and renegotiation, rates nothing as a weakness but the test certificates' own
    properties (short life, no revocation URL), and finds the chain of trust to the test CA."""
    kind, port = listener
    report = tmp_path / "testssl.json"
    res = subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "one",
                          "--add-ca", pki.ca, "--jsonfile", str(report), "-p", "-s", "-f", "-S", "-H", "-C", "-R",
                          f"127.0.0.1:{port}"], capture_output=True, timeout=600)
    assert report.exists(), res.stdout.decode(errors="replace")[-2000:]
    findings = {e["id"]: e for e in json.loads(report.read_text())}

    def finding(key):
        return findings[key]["finding"]
    print(f"\ntestssl.sh {kind}: " + "; ".join(f"{k}: {finding(k)}" for k in (
        "SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3", "cipherlist_NULL", "cipherlist_aNULL",
        "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA", "PFS", "heartbleed", "CRIME_TLS",
        "secure_renego", "secure_client_renego") if k in findings)
          + "; " + "; ".join(f"{k}: {e['finding']}" for k, e in findings.items() if k.startswith("cert_chain_of_trust")))
    for key in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT",
                "cipherlist_LOW", "cipherlist_3DES_IDEA"):
        assert finding(key).startswith("not offered"), (key, finding(key))
    assert finding("TLS1_3").startswith("offered")
    assert finding("TLS1_2").startswith("not offered" if kind == "hardened" else "offered")
    assert finding("PFS").startswith("offered")
    assert finding("heartbleed").startswith("not vulnerable")
    assert finding("CRIME_TLS").startswith(("not vulnerable", "TLS 1.3 only"))  # 1.3 has no compression
    assert findings["secure_client_renego"]["severity"] == "OK"
    assert finding("secure_renego").startswith(("supported", "not supported", "TLS 1.3 only"))
    # One finding per certificate ("cert_chain_of_trust <hostCert#1>" ...) when there are several.
    trust = {k: e["finding"] for k, e in findings.items() if k.startswith("cert_chain_of_trust")}
    assert trust and all(f.startswith("passed") for f in trust.values()), trust
    # The test certificates live 30 days and name no revocation URL; everything else is fine.
    own = ("cert_expirationStatus", "cert_notAfter", "cert_revocation", "cert_trust", "DNS_CAArecord")
    bad = {k: (e["severity"], e["finding"]) for k, e in findings.items()
           if e["severity"] in ("MEDIUM", "HIGH", "CRITICAL") and not k.startswith(own)}
    assert bad == {}


@pytest.mark.parametrize("custom, served", [(None, False), ("cipherSuites: rsa-aes_128_gcm_sha256", True)])
def test_static_rsa_suites_only_when_listed(daemon, chains, custom, served):
    """A TLS 1.2 client that offers only a suite with RSA key transport (no forward secrecy) is
    refused by a listener with the default suites, and served when the operator lists that suite."""
    backend = peers.EchoServer()
    port = free_port()
    listen = {"certs": [pair(*chains["rsa"])]}
    if custom:
        listen["custom"] = custom
    daemon({"tunnels": [tunnel(port, backend.port, listen=listen)]}, ports=[port])
    res = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2",
                          "-cipher", "AES128-GCM-SHA256"], input=b"", capture_output=True, timeout=30)
    backend.close()
    out = res.stdout.decode(errors="replace")
    assert ("Cipher is AES128-GCM-SHA256" in out) == served, out[-1500:]
