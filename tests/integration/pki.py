"""A small PKI built with the openssl command: a CA, RSA and ECDSA server certificates,
a client certificate, and keys encrypted in the legacy and the PKCS #8 forms."""
import os
import subprocess

PASS = "s3cret pass"


def _ossl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Pki:
    def __init__(self, root):
        self.dir = str(root)
        d = self.dir
        self.ca_key, self.ca = self.path("ca.key"), self.path("ca.pem")
        _ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
              "-out", "ca.pem", "-days", "30", "-subj", "/CN=Veltrane Test CA", cwd=d)
        self.issue("server-rsa", "localhost", key="rsa", sans="DNS:localhost,IP:127.0.0.1")
        self.issue("server-ec", "localhost", key="ec", sans="DNS:localhost,IP:127.0.0.1")
        self.issue("client", "test client", key="ec", client=True)
        # Legacy PEM encryption (DEK-Info) and encrypted PKCS #8 copies of the RSA server key.
        _ossl("rsa", "-in", "server-rsa.key", "-aes256", "-traditional", "-passout", f"pass:{PASS}",
              "-out", "server-rsa.legacy.key", cwd=d)
        _ossl("pkcs8", "-topk8", "-in", "server-rsa.key", "-v2", "aes-256-cbc", "-passout", f"pass:{PASS}",
              "-out", "server-rsa.p8.key", cwd=d)

    def path(self, name):
        return os.path.join(self.dir, name)

    def issue(self, name, cn, key="ec", sans=None, client=False, ca=None, ca_key=None):
        """Issues name.pem/name.key signed by the CA (or by ca/ca_key); returns (cert, key) paths."""
        d = self.dir
        if key == "rsa":
            _ossl("genrsa", "-out", f"{name}.key", "2048", cwd=d)
        else:
            _ossl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=d)
        _ossl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn}", cwd=d)
        ext = [f"subjectAltName={sans}"] if sans else []
        ext.append("extendedKeyUsage=" + ("clientAuth" if client else "serverAuth"))
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write("\n".join(ext) + "\n")
        _ossl("x509", "-req", "-in", f"{name}.csr", "-CA", ca or "ca.pem", "-CAkey", ca_key or "ca.key",
              "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile", f"{name}.ext", cwd=d)
        return self.path(f"{name}.pem"), self.path(f"{name}.key")

    def self_signed(self, name, cn="localhost", sans="DNS:localhost,IP:127.0.0.1"):
        _ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              f"{name}.key", "-out", f"{name}.pem", "-days", "30", "-subj", f"/CN={cn}", "-addext",
              f"subjectAltName={sans}", cwd=self.dir)
        return self.path(f"{name}.pem"), self.path(f"{name}.key")
