"""How relayed connections end beyond the first direction's end: the idle time-out, the opt-in
half-close, and a client that leaves while the backend has stopped reading."""
import os
import select
import socket
import ssl
import struct
import threading
import time

import pytest

import peers
from conftest import TIMEOUT, free_port, wait_until, write_config
from tls_peers import Listener, client_context, pair, tunnel


# ---- Peers ----

class Backend(Listener):
    """Runs serve(conn) in a thread for every connection; conn is a TLS connection when a server
    context is given. Keeps what each connection read and when it saw its end."""

    def __init__(self, serve, ctx=None):
        self.serve, self.ctx = serve, ctx
        self.conns = []
        self.lock = threading.Lock()
        super().__init__(backlog=256)

    def accepted(self, raw):
        with self.lock:
            self.conns.append(raw)
        threading.Thread(target=self._run, args=(raw,), daemon=True).start()

    def _run(self, raw):
        raw.settimeout(TIMEOUT)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True) if self.ctx else raw
            self.serve(conn)
        except (OSError, ssl.SSLError):
            pass
        raw.close()

    def close(self):
        super().close()
        with self.lock:
            for c in self.conns:
                c.close()


def read_to_end(sock):
    """What the socket delivers until its end; a reset or a TLS end without close_notify counts
    as the end."""
    got = bytearray()
    try:
        while True:
            data = sock.recv(1 << 20)
            if not data:
                break
            got.extend(data)
    except (ConnectionResetError, ssl.SSLError):
        pass
    return bytes(got)


class TlsClient:
    """A TLS client over memory buffers, so that it can send its close_notify and still read what
    comes after it (a TLS half-close)."""

    def __init__(self, port, cafile):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = client_context(cafile).wrap_bio(self.inc, self.out, server_hostname="localhost")
        self._step(self.obj.do_handshake)

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            self.inc.write_eof()
        else:
            self.inc.write(data)

    def _step(self, call, *args):
        for _ in range(100000):  # bounded: every round moves bytes or ends
            try:
                result = call(*args)
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()

    def sendall(self, data):
        self._step(self.obj.write, data)

    def half_close(self):
        """Sends close_notify without waiting for the peer's."""
        try:
            self.obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def read_to_end(self):
        got = bytearray()
        for _ in range(100000):
            try:
                data = self._step(self.obj.read, 1 << 16)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                break
            if not data:
                break
            got.extend(data)
        return bytes(got)

    def close(self):
        self.sock.close()


def server_context(pki):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.path("server-ec.pem"), pki.path("server-ec.key"))
    # Tickets sent late would reach a connection the relay has just closed and make the kernel
    # reset it, cutting off the request still on its way: a backend that speaks while it is
    # being closed always risks that, and these tests are about the ends, not about that race.
    ctx.num_tickets = 0
    return ctx


def open_descriptors(pid, kind=""):
    """The process's open descriptors, or those whose target starts with kind ("socket:")."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith(kind)
        except FileNotFoundError:
            pass
    return count


# The sides of a tunnel: a plain or TLS listener, a plain or TLS backend. Plain to plain is
# relayed through splice(2), every pair with TLS by copying.
SIDES = {
    "plain-plain": (False, False),
    "tls-plain": (True, False),
    "plain-tls": (False, True),
    "tls-tls": (True, True),
}


def make_tunnel(pki, port, backend_port, listen_tls, connect_tls, **keys):
    listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]} if listen_tls else {}
    connect = {"tls": True, "ca": [pki.ca], "server-name": "localhost"} if connect_tls else {}
    t = tunnel(port, backend_port, listen, connect)
    t.update(keys)
    return t


def connect_client(pki, port, tls):
    return TlsClient(port, pki.ca) if tls else peers.connect(port)


# ---- Values ----

@pytest.mark.parametrize("value", [-1, -2147483648])
def test_negative_idle_timeout_ends_the_start(run, tmp_path, value):
    """An idle-timeout below 0 ends the start with status 2 and a message naming the tunnel, the key
    and the value, before any listener is opened."""
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": 1},
                        "connect": {"address": "127.0.0.1", "port": 2}, "idle-timeout": value}]}
    write_config(tmp_path / "veltrane.json", cfg)
    res = run(["--foreground", "--mono", "--config", "veltrane.json"], expect=2)
    assert res.stderr.decode() == f"ABORTED: Tunnel <127.0.0.1:1 -> 127.0.0.1:2> idle-timeout {value} is out of range.\n"


def test_wrong_type_is_a_decoding_error(run, tmp_path):
    """A half-close that is not true or false is a decoding error of the configuration (status 3)."""
    write_config(tmp_path / "veltrane.json", {"tunnels": [{"half-close": "yes"}]})
    res = run(["--foreground", "--mono", "--config", "veltrane.json"], expect=3)
    assert b"half-close" in res.stderr


# ---- Half-close ----

@pytest.mark.parametrize("half_close", [True, False], ids=["half-close", "default"])
@pytest.mark.parametrize("sides", list(SIDES), ids=list(SIDES))
def test_request_then_half_close(daemon, pki, sides, half_close):
    """A client that sends a request and half-closes (close_notify on TLS) gets the whole reply with
    half-close on, sent by a backend that answers only after it saw the request's end; without the
    key the client's end closes both connections and no reply comes, as before."""
    listen_tls, connect_tls = SIDES[sides]
    request, reply = os.urandom(3 << 20), os.urandom(5 << 20)
    got_request = []

    def serve(conn):
        got_request.append(read_to_end(conn))
        conn.sendall(reply)
        if connect_tls:
            conn.unwrap()

    backend = Backend(serve, server_context(pki) if connect_tls else None)
    port = free_port()
    keys = {"half-close": True} if half_close else {}
    daemon({"tunnels": [make_tunnel(pki, port, backend.port, listen_tls, connect_tls, **keys)]}, ports=[port])
    client = connect_client(pki, port, listen_tls)
    try:
        client.sendall(request)
        if listen_tls:
            client.half_close()
        else:
            client.shutdown(socket.SHUT_WR)
        got = read_to_end(client) if not listen_tls else client.read_to_end()
        assert wait_until(lambda: got_request)
        assert got_request[0] == request
        if half_close:
            assert len(got) == len(reply) and got == reply
        else:
            assert got == b""
    finally:
        client.close()
        backend.close()


@pytest.mark.parametrize("sides", ["plain-plain", "tls-plain"])
def test_backend_half_close_then_upload(daemon, pki, sides):
    """With half-close on, a backend that greets and ends its direction still gets everything the
    client uploads after that greeting, up to the client's own end."""
    listen_tls, _ = SIDES[sides]
    upload = os.urandom(8 << 20)
    received = []

    def serve(conn):
        conn.sendall(b"ready\n")
        conn.shutdown(socket.SHUT_WR)
        time.sleep(0.3)  # a slow reader: the relay waits on it with the client's end behind
        received.append(read_to_end(conn))

    backend = Backend(serve)
    port = free_port()
    daemon({"tunnels": [make_tunnel(pki, port, backend.port, listen_tls, False, **{"half-close": True})]}, ports=[port])
    client = connect_client(pki, port, listen_tls)
    try:
        greeting = client.read_to_end() if listen_tls else read_to_end(client)
        assert greeting == b"ready\n"
        client.sendall(upload)
        if listen_tls:
            client.half_close()
        else:
            client.shutdown(socket.SHUT_WR)
        assert wait_until(lambda: received)
        assert len(received[0]) == len(upload) and received[0] == upload
    finally:
        client.close()
        backend.close()


def upload_while_reading(client, tls, upload):
    """Sends upload while reading whatever comes, until the other side's end. Returns what was
    read and whether the end was clean: a FIN (on TLS after close_notify), not a reset."""
    raw = client.sock if tls else client
    raw.setblocking(False)
    pending, sent, got = b"", 0, bytearray()
    notified = False  # TLS: the close_notify has come; only the socket's end is awaited
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if not pending and sent < len(upload) and not notified:
            chunk = upload[sent:sent + (1 << 16)]
            sent += len(chunk)
            if tls:
                client.obj.write(chunk)
                pending = client.out.read()
            else:
                pending = chunk
        readable, writable, _ = select.select([raw], [raw] if pending else [], [], 0.5)
        if writable:
            try:
                pending = pending[raw.send(pending):]
            except BlockingIOError:
                pass
            except OSError:
                return bytes(got), False
        if not readable:
            continue
        try:
            data = raw.recv(1 << 16)
        except BlockingIOError:
            continue
        except OSError:
            return bytes(got), False
        if not data:
            return bytes(got), notified or not tls
        if not tls:
            got.extend(data)
            continue
        if notified:
            continue  # nothing may follow close_notify: the test looks only for the end
        client.inc.write(data)
        while True:
            try:
                plain = client.obj.read(1 << 16)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                plain = b""
            if not plain:  # the close_notify (Python returns it as an empty read or raises)
                notified = True
                pending = b""
                break
            got.extend(plain)
    return bytes(got), False


@pytest.mark.parametrize("sides", ["plain-plain", "tls-plain"])
def test_client_still_uploading_gets_the_whole_reply(daemon, pki, sides):
    """A backend that answers an upload early and ends (as a server refusing a request body too
    large does): the client, still sending, gets the whole reply and then a clean end, never a
    reset that would throw the reply's end away, five times in a row."""
    listen_tls, _ = SIDES[sides]
    reply = os.urandom(300 << 10)

    def serve(conn):
        seen = 0
        while seen < 1 << 16:  # a part of the upload, then the answer
            data = conn.recv(1 << 16)
            if not data:
                return
            seen += len(data)
        conn.sendall(reply)
        conn.shutdown(socket.SHUT_WR)
        read_to_end(conn)  # drops the rest until the relay closes this side

    backend = Backend(serve)
    port = free_port()
    daemon({"tunnels": [make_tunnel(pki, port, backend.port, listen_tls, False)]}, ports=[port])
    try:
        for attempt in range(5):
            client = connect_client(pki, port, listen_tls)
            try:
                got, clean = upload_while_reading(client, listen_tls, os.urandom(8 << 20))
            finally:
                client.close()
            assert len(got) == len(reply) and got == reply, f"attempt {attempt}: {len(got)} of {len(reply)} bytes"
            assert clean, f"attempt {attempt}: the connection was reset"
    finally:
        backend.close()


# ---- Idle time-out ----

@pytest.mark.parametrize("sides", ["plain-plain", "tls-plain"])
def test_idle_connection_closed_busy_one_kept(daemon, pki, sides):
    """With idle-timeout 1 an idle connection is closed after 1 to 2 s (backend and client see its
    end), while one that moves a byte every 0.2 s outlives several limits."""
    listen_tls, _ = SIDES[sides]
    ended = {}

    def serve(conn):
        conn.settimeout(TIMEOUT)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        ended[threading.get_ident()] = time.monotonic()

    backend = Backend(serve)
    port = free_port()
    d = daemon({"tunnels": [make_tunnel(pki, port, backend.port, listen_tls, False, **{"idle-timeout": 1})]},
               ports=[port])
    # Sockets only: a worker keeps a few empty pipes for its next bursts.
    baseline = open_descriptors(d.proc.pid, "socket:")
    idle, busy = connect_client(pki, port, listen_tls), connect_client(pki, port, listen_tls)
    try:
        for c in (idle, busy):
            c.sendall(b"x")
        started = time.monotonic()
        until = started + 3.5
        while time.monotonic() < until:
            busy.sendall(b"y")
            time.sleep(0.2)
        # The idle one ended within its limit and one sweep; the busy one is still served.
        gone = idle.read_to_end() if listen_tls else read_to_end(idle)
        assert gone == b"x"
        assert wait_until(lambda: len(ended) == 1)
        assert 1.0 <= min(ended.values()) - started < 3.0  # the limit, one sweep, and slack
        busy.sendall(b"z")
        if listen_tls:
            busy.half_close()  # no half-close on this tunnel: the end closes both after the echo
            echoed = busy.read_to_end()
        else:
            busy.shutdown(socket.SHUT_WR)
            echoed = read_to_end(busy)
        assert echoed.startswith(b"x")
        assert wait_until(lambda: len(ended) == 2)
        assert wait_until(lambda: open_descriptors(d.proc.pid, "socket:") <= baseline)
    finally:
        idle.close()
        busy.close()
        backend.close()


# ---- A client that leaves ----

def flood_then_reset(client, tls):
    """Sends until the way to the stalled backend is full, then goes away with a reset."""
    raw = client.sock if tls else client
    raw.settimeout(0.5)
    chunk = os.urandom(1 << 16)
    try:
        for _ in range(100000):  # bounded: buffers hold a few MiB
            if tls:
                client.sendall(chunk)
            else:
                client.send(chunk)
    except (socket.timeout, BlockingIOError):
        pass
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.close()


@pytest.mark.parametrize("sides", ["plain-plain", "tls-plain"])
def test_clients_that_leave_a_stalled_backend_free_their_descriptors(daemon, pki, sides):
    """20 clients flood a backend that has stopped reading and then go away: the daemon notices
    although no direction was reading from them, and its descriptors are back at the baseline
    within 2 s."""
    listen_tls, _ = SIDES[sides]
    backend = Backend(lambda conn: time.sleep(TIMEOUT))  # accepts and never reads
    port = free_port()
    d = daemon({"tunnels": [make_tunnel(pki, port, backend.port, listen_tls, False)]}, ports=[port])
    baseline = open_descriptors(d.proc.pid)
    clients = [connect_client(pki, port, listen_tls) for _ in range(20)]
    try:
        threads = [threading.Thread(target=flood_then_reset, args=(c, listen_tls)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        assert wait_until(lambda: len(backend.conns) == 20)
        left = time.monotonic()
        assert wait_until(lambda: open_descriptors(d.proc.pid) <= baseline, timeout=TIMEOUT)
        assert time.monotonic() - left < 2.0
    finally:
        backend.close()


@pytest.mark.parametrize("listen_tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("delay", [0, 0.05], ids=["at-once", "later"])
def test_backend_that_speaks_first_is_heard(daemon, pki, listen_tls, delay):
    """A backend that greets as soon as it accepts (or a moment later) is heard by a client that
    sends nothing: the relay starts waiting on a freshly connected backend without reading it
    first, and the greeting, whenever it comes, ends that wait. Many connections in a row, so that
    greetings land on each side of the connect's readiness."""
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(64)
    stop = threading.Event()

    def greet():
        while not stop.is_set():
            try:
                conn, _ = backend.accept()
            except OSError:
                return
            with conn:
                if delay:
                    time.sleep(delay)
                conn.sendall(b"220 ready\r\n")
                conn.settimeout(TIMEOUT)
                try:
                    conn.recv(1)  # until the client's side goes
                except OSError:
                    pass

    threading.Thread(target=greet, daemon=True).start()
    port = free_port()
    listen = {"certs": [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]} if listen_tls else None
    daemon({"tunnels": [tunnel(port, backend.getsockname()[1], listen=listen)]}, ports=[port])
    try:
        for _ in range(20 if delay else 60):
            raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            s = client_context(cafile=pki.ca).wrap_socket(raw, server_hostname="localhost") if listen_tls else raw
            with s:
                got = b""
                while not got.endswith(b"\r\n"):
                    chunk = s.recv(64)
                    assert chunk, f"the connection ended after {got!r}"
                    got += chunk
                assert got == b"220 ready\r\n"
    finally:
        stop.set()
        backend.close()
