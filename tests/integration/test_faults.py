"""Hostile and broken peers: clients that say nothing, send garbage, abort a handshake, reset or
never read, and backends that reset, stall or close at once. Each harms only its own connection;
the daemon keeps serving a connection that was open before and new ones, and gives back the
descriptors of the broken connection."""
import os
import socket
import ssl
import struct
import threading

import pytest

import peers
from conftest import TIMEOUT, free_port, wait_until
from load_peers import fd_count, pipe_stock, rss_kib, wait_steady
from tls_peers import pair, tunnel


class ScriptedBackend(peers.Listener):
    """A backend that treats each connection as the next queued behaviour says (echo when none
    is queued): echo, reset (RST at once), close (FIN at once), stall (never reads nor writes),
    flood (writes without end, counting what the kernel took)."""

    def __init__(self):
        self.queue = []
        self.flooded = 0
        self.ended = threading.Event()  # set when a non-echo connection has finished
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._conns = []
        super().__init__()

    def next(self, behaviour):
        with self._lock:
            self.queue.append(behaviour)
        self.ended.clear()

    def accepted(self, conn):
        with self._lock:
            behaviour = self.queue.pop(0) if self.queue else "echo"
            self._conns.append(conn)
        threading.Thread(target=self._serve, args=(conn, behaviour), daemon=True).start()

    def _serve(self, conn, behaviour):
        conn.settimeout(TIMEOUT)
        try:
            if behaviour == "echo":
                peers.EchoServer._serve(conn)
                return
            if behaviour == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif behaviour == "stall":
                self._stop.wait(TIMEOUT * 3)
            elif behaviour == "flood":
                block = os.urandom(1 << 16)
                conn.settimeout(1)
                for _ in range(100000):  # bounded: at most 6.5 GB, far more than any buffer
                    if self._stop.is_set():
                        break
                    try:
                        self.flooded += conn.send(block)
                    except socket.timeout:
                        continue  # nobody reads: the buffers are full, as they should be
            conn.close()
        except OSError:
            pass
        finally:
            if behaviour != "echo":
                self.ended.set()

    def close(self):
        self._stop.set()
        super().close()
        with self._lock:
            for c in self._conns:
                try:
                    c.close()
                except OSError:
                    pass


def client_hello():
    """The bytes of a real TLS ClientHello for localhost."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def reset(sock):
    """Closes with a RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def ended(sock):
    """Whether the daemon has closed this connection (end of stream or reset), within TIMEOUT."""
    sock.settimeout(TIMEOUT)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def tls_ended(raw, cafile):
    """Whether a TLS client on this socket sees the daemon end the connection, in the handshake
    or after it, within TIMEOUT."""
    ctx = ssl.create_default_context(cafile=cafile)
    try:
        with ctx.wrap_socket(raw, server_hostname="localhost") as t:
            t.settimeout(TIMEOUT)
            return t.recv(1) == b""
    except socket.timeout:
        return False
    except (ssl.SSLError, OSError):
        return True


class Serving:
    """A daemon with one tunnel (plain or TLS listener) to a scripted backend, and a connection
    opened through it before any fault, which must keep working."""

    def __init__(self, daemon, pki, tls):
        self.backend = ScriptedBackend()
        self.tls = tls
        self.ca = pki.ca
        self.port = free_port()
        listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]} if tls else None
        self.d = daemon({"tunnels": [tunnel(self.port, self.backend.port, listen=listen)]}, ports=[self.port])
        self.pid = self.d.proc.pid
        # Connections go to the worker threads in turn, and each worker makes its event loop's
        # descriptors with its first one: after a round over all of them the count is steady.
        for _ in range(len(os.sched_getaffinity(0)) + 1):
            with self.connect() as s:
                self.check(s, 1024)
        self.before = self.connect()
        self.check(self.before)
        self.fds = wait_steady(lambda: fd_count(self.pid))

    def connect(self):
        if self.tls:
            return peers.tls_connect(self.port, cafile=self.ca)
        return peers.connect(self.port)

    def raw(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)

    @staticmethod
    def check(sock, size=64 << 10):
        """Sends, then reads the echo (no second thread on a TLS socket); the buffers on the way
        hold far more than this."""
        sock.settimeout(TIMEOUT)
        assert peers.echoed(sock, os.urandom(size))

    def still_serving(self):
        """The connection from before and a new one both carry bytes unchanged."""
        self.check(self.before)
        with self.connect() as s:
            self.check(s)
        assert self.d.proc.poll() is None, self.d.stderr

    def descriptors_back(self):
        """The daemon holds no descriptor of the broken connection any more."""
        assert wait_until(lambda: fd_count(self.pid) <= self.fds + pipe_stock()), (fd_count(self.pid), self.fds)

    def close(self):
        self.before.close()
        self.backend.close()


@pytest.fixture(params=[False, True], ids=["plain", "tls"])
def serving(request, daemon, pki):
    s = Serving(daemon, pki, request.param)
    yield s
    s.close()


def silent(s):
    """Connects and sends nothing: the connection stays open, costing the others nothing."""
    bad = s.raw()
    s.still_serving()
    bad.close()


def garbage(s):
    """Sends bytes that are no TLS record (on a plain tunnel they are just relayed) and closes."""
    bad = s.raw()
    bad.sendall(b"GET / HTTP/1.0\r\n\r\n" + os.urandom(4096))
    bad.shutdown(socket.SHUT_WR)
    if s.tls:
        assert ended(bad)
    bad.close()
    s.still_serving()


def half_hello(s):
    """Sends the first part of a ClientHello and resets the connection."""
    bad = s.raw()
    hello = client_hello()
    bad.sendall(hello[:len(hello) // 2])
    reset(bad)
    s.still_serving()


def reset_mid_transfer(s):
    """Sends 256 KiB, reads a little of the echo, and resets."""
    bad = s.connect()
    bad.sendall(os.urandom(256 << 10))
    bad.recv(1024)
    reset(bad)
    s.still_serving()


CLIENT_FAULTS = [silent, garbage, half_hello, reset_mid_transfer]


@pytest.mark.parametrize("fault", CLIENT_FAULTS, ids=[f.__name__ for f in CLIENT_FAULTS])
def test_hostile_client_harms_only_its_connection(serving, fault):
    """A client that sends nothing, sends garbage instead of a ClientHello, aborts mid-handshake or
    resets mid-transfer: the connection opened before and a new one are served unchanged, and
    the daemon gives the broken connection's descriptors back."""
    fault(serving)
    serving.descriptors_back()


def test_client_that_never_reads_while_backend_floods(serving):
    """A client that reads nothing while its backend writes without end: the daemon stops reading
    from that backend once the client's buffers are full (its memory stays flat), and keeps
    serving the others."""
    serving.backend.next("flood")
    bad = serving.raw() if not serving.tls else serving.connect()
    bad.sendall(b"x")  # the relay has started once the backend is accepted and writing
    rss_before = rss_kib(serving.pid)
    # The backend's writes stop once every buffer between it and the client is full.
    assert wait_until(lambda: serving.backend.flooded > 0)
    stalled = wait_steady(lambda: serving.backend.flooded, settle=1.0)
    grown = rss_kib(serving.pid) - rss_before
    print(f"\nflooding backend stalled after {stalled} bytes; daemon RSS grew {grown} KiB")
    assert stalled < 64 << 20
    assert grown < 32 << 10
    serving.still_serving()
    reset(bad)
    serving.descriptors_back()


@pytest.mark.parametrize("behaviour", ["reset", "close", "stall"])
def test_broken_backend_harms_only_its_connection(serving, behaviour):
    """A backend that resets at once or closes at once ends its client's connection; one that
    accepts and then neither reads nor writes leaves its client waiting. In every case the
    connection opened before and new ones are served unchanged."""
    serving.backend.next(behaviour)
    # A TLS client is served only once its handshake is done: a raw socket would never get the
    # backend dialled.
    bad = serving.connect() if serving.tls and behaviour == "stall" else serving.raw()
    if serving.tls and behaviour != "stall":
        # The backend is dialled right after the handshake: the end arrives then.
        assert tls_ended(bad, serving.ca)
    elif behaviour != "stall":
        bad.sendall(b"hello")
        assert ended(bad)
    else:
        bad.sendall(b"anyone there?")
        assert wait_until(lambda: not serving.backend.ended.is_set() and serving.backend.queue == [])
    serving.still_serving()
    bad.close()
    if behaviour != "stall":
        serving.descriptors_back()
