"""TLS peers for the tunnel tests: tunnel records, a Python TLS echo backend that records what
each client showed it, a backend that never answers, and one-shot clients (Python ssl, s_client)."""
import hashlib
import os
import socket
import ssl
import subprocess
import threading

from conftest import TIMEOUT
from peers import Listener, client_context, echoed, plain_echo_ok  # noqa: F401  (the TLS tests take them from here)


def tunnel(listen_port, backend_port, listen=None, connect=None):
    """A tunnel record on 127.0.0.1: listen side and connect side extended by the given keys."""
    return {"listen": {"address": "127.0.0.1", "port": listen_port, **(listen or {})},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5, **(connect or {})}}


def pair(cert, key, passphrase=None):
    p = {"cert": cert, "key": key}
    if passphrase is not None:
        p["passphrase"] = passphrase
    return p


class TlsEchoServer(Listener):
    """A TLS backend on 127.0.0.1 that echoes; remembers the server name and client certificate
    of each handshake, and the protocol and ALPN choice."""

    def __init__(self, cert, key, cafile=None, require_client=False, alpn=None):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(cert, key)
        if cafile:
            self.ctx.load_verify_locations(cafile)
        if require_client:
            self.ctx.verify_mode = ssl.CERT_REQUIRED
        if alpn:
            self.ctx.set_alpn_protocols(alpn)
        self.seen = []  # one dict per completed handshake
        self.names = []  # the SNI of every hello, None when absent
        self.ctx.sni_callback = lambda s, name, c: self.names.append(name)
        self._lock = threading.Lock()
        super().__init__()

    def accepted(self, raw):
        threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(TIMEOUT)
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as conn:
                peer = conn.getpeercert()
                with self._lock:
                    self.seen.append({"version": conn.version(), "alpn": conn.selected_alpn_protocol(),
                                      "client": dict(x[0] for x in peer["subject"]) if peer else None})
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
        except (OSError, ssl.SSLError):
            return


class SilentServer(Listener):
    """Accepts TCP connections and never sends a byte (a backend that never answers a handshake)."""

    def __init__(self):
        self.conns = []
        super().__init__()

    def accepted(self, conn):
        self.conns.append(conn)

    def close(self):
        super().close()
        for c in self.conns:
            c.close()


def echo_ok(port, ctx, server_name="localhost", payload=b"ping through the tunnel"):
    """Whether a TLS client with ctx gets its bytes echoed through the tunnel (False when the
    handshake or the first exchange fails, as a refused client certificate does)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname=server_name) as s:
                return echoed(s, payload)
    except (OSError, ssl.SSLError):
        return False


def s_client(port, *args, data=b""):
    """Runs openssl s_client -brief against the port; returns (exit code, its output as text)."""
    res = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-brief", *args],
                         input=data, capture_output=True, timeout=TIMEOUT)
    return res.returncode, (res.stdout + res.stderr).decode(errors="replace")


def subject_cn(text):
    """The CN of the peer certificate line of s_client -brief output."""
    for line in text.splitlines():
        if line.startswith("Peer certificate:"):
            for part in line.split(",") + line.split("/"):
                part = part.strip()
                if "CN" in part and "=" in part:
                    return part.split("=", 1)[1].strip()
    return None


def stream_both_ways(sock, total, chunk=1 << 20):
    """Sends total pseudo-random bytes while reading the echo; returns (sent digest, received digest,
    received count)."""
    sent = hashlib.sha256()
    recv = hashlib.sha256()
    count = [0]
    errors = []

    def reader():
        try:
            while count[0] < total:
                data = sock.recv(1 << 20)
                if not data:
                    return
                recv.update(data)
                count[0] += len(data)
        except OSError as e:
            errors.append(e)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    block = os.urandom(chunk)
    off = 0
    while off < total:
        piece = block[:min(chunk, total - off)]
        # Vary the bytes per block so a misplaced block would change the digest.
        piece = (off // chunk).to_bytes(8, "big") + piece[8:]
        sent.update(piece)
        sock.sendall(piece)
        off += len(piece)
    t.join(TIMEOUT * 6)
    return sent.hexdigest(), recv.hexdigest(), count[0]
