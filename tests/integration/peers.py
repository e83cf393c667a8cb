"""Test peers on loopback: a threaded echo backend, and helpers for plain and TLS clients."""
import os
import socket
import ssl
import threading

TIMEOUT = 20  # seconds; bounds every wait in the integration tests


class Listener:
    """A TCP listener on loopback (its port in self.port) whose thread hands every accepted
    connection to self.accepted(conn) until close(). A subclass sets up its own state before
    it calls this __init__, so that no connection meets a half-built peer."""

    def __init__(self, host="127.0.0.1", backlog=128):
        self.sock = socket.create_server((host, 0), backlog=backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            self.accepted(conn)

    def accepted(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class EchoServer(Listener):
    """Echoes every byte back until the client closes; one thread per connection."""

    def __init__(self, host="127.0.0.1"):
        super().__init__(host, backlog=1024)

    def accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        conn.settimeout(TIMEOUT)
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return


class CountingEcho(EchoServer):
    """An echo backend that counts the connections it accepted, those open now, and the most that
    were open at once."""

    def __init__(self, host="127.0.0.1"):
        self.accepted_count = 0
        self.open = 0
        self.most_open = 0
        self._lock = threading.Lock()
        super().__init__(host)

    def accepted(self, conn):
        with self._lock:
            self.accepted_count += 1
            self.open += 1
            self.most_open = max(self.most_open, self.open)
        threading.Thread(target=self._count_serve, args=(conn,), daemon=True).start()

    def _count_serve(self, conn):
        try:
            self._serve(conn)
        finally:
            with self._lock:
                self.open -= 1


def exchange(sock, payload, chunk=65536):
    """Sends payload while reading the echo; returns what came back (len(payload) bytes or fewer).
    For plain sockets only: an ssl.SSLSocket must not be read and written from two threads."""
    got = bytearray()
    err = []

    def reader():
        try:
            while len(got) < len(payload):
                data = sock.recv(chunk)
                if not data:
                    return
                got.extend(data)
        except OSError as e:
            err.append(e)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    view = memoryview(payload)
    for i in range(0, len(payload), chunk):
        sock.sendall(view[i:i + chunk])
    t.join(TIMEOUT)
    return bytes(got)


def echoed(s, payload):
    """Sends payload on s and whether exactly it comes back before the end of stream."""
    s.sendall(payload)
    got = b""
    while len(got) < len(payload):
        data = s.recv(65536)
        if not data:
            return False
        got += data
    return got == payload


def plain_echo_ok(port, payload=b"ping through the tunnel", timeout=TIMEOUT):
    """Whether a plain client gets its bytes echoed through the tunnel; timeout bounds each
    step, so that a caller polling with wait_until stays within its own bound."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            return echoed(s, payload)
    except OSError:
        return False


def connect(port, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    return s


def client_context(cafile=None, cert=None, key=None, verify=True, **opts):
    """A Python ssl client context: verifying against cafile (the system's roots when None) or
    not at all, with an optional client certificate, and further attributes set from opts."""
    ctx = ssl.create_default_context(cafile=cafile) if verify else ssl._create_unverified_context()
    if cert:
        ctx.load_cert_chain(cert, key)
    for k, v in opts.items():
        setattr(ctx, k, v)
    return ctx


def tls_connect(port, cafile=None, server_name="localhost", host="127.0.0.1", cert=None, key=None,
                verify=True, **ctx_opts):
    """A Python ssl client connected and handshaken through the tunnel."""
    ctx = client_context(cafile, cert, key, verify, **ctx_opts)
    raw = socket.create_connection((host, port), timeout=TIMEOUT)
    return ctx.wrap_socket(raw, server_hostname=server_name)


def random_bytes(n):
    return os.urandom(n)
