"""Load: thousands of connections held at once through one tunnel, plain and TLS, each carrying
its own random bytes both ways; nothing is lost or changed, and the daemon's descriptors and
memory come back to where they were once the clients have gone; out of descriptors, the daemon
waits between accepts instead of spinning, measured as its CPU time over a window."""
import os
import random
import resource
import ssl
import time

import pytest

import peers
from conftest import SANITIZER_ENV, Daemon, base_env, free_port, listening, wait_until, write_config
from load_peers import EchoProcess, cpu_seconds, fd_count, hold_and_exchange, pipe_stock, raise_nofile, rss_kib, wait_steady
from tls_peers import pair, tunnel

# Sanitizer builds run the same tests with fewer connections.
PLAIN_WANTED = int(os.environ.get("VELTRANE_LOAD_PLAIN", 10000))
TLS_WANTED = int(os.environ.get("VELTRANE_LOAD_TLS", 2000))
# Descriptors the daemon keeps for itself (standard streams, listeners, event loops) on top of
# the two sockets of each relayed connection.
SPARE = 150
# Memory the allocator may keep after a round without that being a leak: arenas of the
# worker threads and the heap top it has not given back. A leak of even 100 bytes per
# connection over two rounds exceeds it.
RSS_SLACK_KIB = 4096


@pytest.fixture
def backend():
    b = EchoProcess()
    yield b.port
    b.close()


def held_count(wanted):
    """As many connections as the descriptor limit lets the daemon relay at once, up to wanted:
    each costs it a client and a backend socket."""
    limit = raise_nofile()
    return min(wanted, (limit - SPARE) // 2)


def run_rounds(d, port, count, sizes, ssl_ctx=None, rounds=2):
    """Runs `rounds` rounds of `count` connections held at once; returns the figures."""
    pid = d.proc.pid
    # A first few connections reach every worker thread, which makes its event loop's
    # descriptors once; they belong to the baseline.
    _, _, failures = hold_and_exchange(port, 64, lambda i: 1024, ssl_ctx=ssl_ctx, server_name="localhost")
    assert failures == [], failures
    fds_before = wait_steady(lambda: fd_count(pid))
    rss = [wait_steady(lambda: rss_kib(pid))]
    figures = []
    for _ in range(rounds):
        peak = {}

        def accepted():
            # All are accepted and dialled before anyone sends, so the count is the one the
            # daemon really holds at once.
            assert wait_until(lambda: fd_count(pid) >= fds_before + 2 * count, timeout=60), \
                (fd_count(pid), fds_before, count)

        def measure():
            peak["fds"], peak["rss"] = fd_count(pid), rss_kib(pid)

        held, checked, failures = hold_and_exchange(port, count, sizes, ssl_ctx=ssl_ctx, server_name="localhost",
                                                    before_send=accepted, while_held=measure)
        assert failures == [], failures[:10]
        assert held == count
        assert wait_until(lambda: fd_count(pid) <= fds_before + pipe_stock(), timeout=60), (fd_count(pid), fds_before)
        # Longer than the pause between the daemon's two trims after a load, so that every
        # round is read after both and the rounds compare like with like.
        rss.append(wait_steady(lambda: rss_kib(pid), settle=1.5))
        figures.append((held, checked, peak["fds"], peak["rss"]))
    for i, (held, checked, fds, peak_rss) in enumerate(figures):
        print(f"\nround {i + 1}: {held} connections held at once, {checked} bytes checked each way; "
              f"daemon descriptors {fds_before} before, {fds} while held, {fd_count(pid)} after; "
              f"RSS {rss[i]} KiB before, {peak_rss} KiB while held, {rss[i + 1]} KiB after")
    assert d.proc.poll() is None
    # The first round grows the heap to its working size; a second round of the same size must
    # find it there instead of taking more. Under a sanitizer the runtime's own quarantine and
    # shadow memory make RSS no measure of the program's heap.
    if not any(k in os.environ for k in SANITIZER_ENV):
        assert rss[-1] <= rss[1] + RSS_SLACK_KIB, rss
    return figures


def test_plain_connections_held_at_once(daemon, backend):
    """Up to 10,000 plain connections (as many as the descriptor limit allows) held open at once
    through one tunnel each get exactly their own random bytes back, twice over; afterwards the
    daemon holds as many descriptors as before and its memory has not grown from one round to
    the next."""
    count = held_count(PLAIN_WANTED)
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, backend)]}, ports=[port])
    rng = random.Random(7)
    sizes = [rng.randint(1, 16 << 10) for _ in range(count)]
    run_rounds(d, port, count, sizes.__getitem__)


def test_tls_connections_held_at_once(daemon, backend, pki):
    """2,000 TLS connections held open at once through one TLS listener each get exactly their own
    random bytes back, twice over; descriptors and memory as for plain connections."""
    count = held_count(TLS_WANTED)
    port = free_port()
    d = daemon({"tunnels": [tunnel(port, backend, listen={"certs": [pair(pki.path("server-ec.pem"),
                                                                            pki.path("server-ec.key"))]})]},
               ports=[port])
    ctx = ssl.create_default_context(cafile=pki.ca)
    rng = random.Random(11)
    sizes = [rng.randint(1, 64 << 10) for _ in range(count)]
    run_rounds(d, port, count, sizes.__getitem__, ssl_ctx=ctx)


@pytest.mark.parametrize("limit", [24, 96])
def test_out_of_descriptors_backs_off_then_serves(veltrane, tmp_path, limit):
    """With a low descriptor limit (also one below what an event loop per CPU would take), a storm
    of connections makes accept fail: the daemon reports it, waits between attempts instead of
    spinning (little CPU time while the storm is held), and serves new connections again once
    the storm's clients have gone."""
    backend = peers.EchoServer()
    port = free_port()
    path = write_config(tmp_path / "few.json", {"tunnels": [tunnel(port, backend.port)]})
    env = base_env(tmp_path, out_of_descriptors=True)
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    d = Daemon([veltrane, "--foreground", "--mono", "--config", path], env, str(tmp_path), preexec_fn=low_limit)
    storm = []
    try:
        d.wait_for("Start successfully.")
        assert wait_until(lambda: listening(port))
        for _ in range(limit * 2):  # more than the daemon can hold; the rest wait in the queue
            storm.append(peers.connect(port))
        assert wait_until(lambda: "too many open files" in d.stderr), d.stderr
        cpu0 = cpu_seconds(d.proc.pid)
        # A measuring window, not a wait for a condition: a daemon that retried accept without
        # pause would burn most of these two seconds as CPU time.
        time.sleep(2)
        used = cpu_seconds(d.proc.pid) - cpu0
        print(f"\nout of descriptors: {used:.3f} s CPU time in a 2 s window")
        assert used < 0.5
        assert d.proc.poll() is None, d.stderr
        for s in storm:
            s.close()
        storm.clear()

        assert wait_until(lambda: peers.plain_echo_ok(port, b"back again", timeout=2)), d.stderr
    finally:
        for s in storm:
            s.close()
        d.stop()
        backend.close()
