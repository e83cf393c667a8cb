"""Soak (make soak, not part of the normal run): steady traffic through a plain and a TLS tunnel
for VELTRANE_SOAK_SECONDS; every byte comes back, the daemon warns of nothing, its memory stays
flat after the warm-up and its descriptors return to where they were."""
import asyncio
import os
import ssl
import time

import pytest

from conftest import free_port, wait_until
from load_peers import EchoProcess, fd_count, raise_nofile, rss_kib, wait_steady
from tls_peers import pair, tunnel

SECONDS = int(os.environ.get("VELTRANE_SOAK_SECONDS", "0"))
CLIENTS = 64  # connections in flight at any time, half of them TLS
# Memory the daemon may gain after the warm-up (allocator growth, not a leak).
FLAT_KIB = 8192

pytestmark = pytest.mark.skipif(SECONDS <= 0, reason="make soak sets VELTRANE_SOAK_SECONDS")


def test_steady_traffic_keeps_memory_flat(daemon, pki):
    """Connections opened, used and closed without pause for minutes: no byte lost or changed, no
    warning, memory flat after the first fifth of the run, descriptors back to the baseline."""
    raise_nofile()
    backend = EchoProcess()
    plain, tls = free_port(), free_port()
    certs = [pair(pki.path("server-ec.pem"), pki.path("server-ec.key"))]
    d = daemon({"tunnels": [tunnel(plain, backend.port), tunnel(tls, backend.port, listen={"certs": certs})]},
               ports=[plain, tls])
    pid = d.proc.pid
    ctx = ssl.create_default_context(cafile=pki.ca)
    stats = {"connections": 0, "bytes": 0, "failures": []}
    samples = []  # (seconds since start, RSS KiB, descriptors)

    async def client(n, deadline):
        rounds = 0
        while time.monotonic() < deadline and rounds < 10_000_000:
            rounds += 1
            use_tls = n % 2 == 1
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", tls if use_tls else plain, ssl=ctx if use_tls else None,
                    server_hostname="localhost" if use_tls else None), 20)
                payload = os.urandom(1024 + (rounds * 7919 + n * 104729) % (256 << 10))
                writer.write(payload)
                got = await asyncio.wait_for(reader.readexactly(len(payload)), 20)
                writer.close()
                await asyncio.wait_for(writer.wait_closed(), 20)
                if got != payload:
                    stats["failures"].append((n, rounds, "corrupted"))
                stats["connections"] += 1
                stats["bytes"] += len(payload)
            except Exception as e:
                stats["failures"].append((n, rounds, repr(e)))
                if len(stats["failures"]) > 20:
                    return

    async def sampler(start, deadline):
        while time.monotonic() < deadline:
            samples.append((time.monotonic() - start, rss_kib(pid), fd_count(pid)))
            await asyncio.sleep(min(5, SECONDS / 20))

    async def main():
        start = time.monotonic()
        deadline = start + SECONDS
        await asyncio.gather(sampler(start, deadline), *(client(n, deadline) for n in range(CLIENTS)))

    warm = wait_steady(lambda: fd_count(pid))
    asyncio.run(main())
    backend.close()
    for t, rss, fds in samples:
        print(f"t={t:6.1f}s RSS {rss} KiB, {fds} descriptors")
    print(f"{stats['connections']} connections, {stats['bytes']} bytes checked each way in {SECONDS} s")
    assert stats["failures"] == [], stats["failures"][:10]
    assert "WARNING" not in d.stderr, d.stderr[-2000:]
    after_warmup = [rss for t, rss, _ in samples if t >= SECONDS / 5]
    assert after_warmup and max(after_warmup) - after_warmup[0] <= FLAT_KIB, samples
    assert wait_until(lambda: fd_count(pid) <= warm + 3 * len(os.sched_getaffinity(0)) + 16), (fd_count(pid), warm)
