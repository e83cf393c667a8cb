"""Peers for the load, fault and soak tests: an asyncio echo backend in a process of its own (so
that its descriptors do not count against the test's), an asyncio client that holds many
connections at once, and readings of a process's descriptors, memory and CPU time from /proc."""
import asyncio
import os
import resource
import subprocess
import sys
import time

from conftest import TIMEOUT

# Run as a script, this module is the echo backend: it prints its port and echoes every
# connection until its standard input closes.
ECHO_BACKEND = os.path.abspath(__file__)


def raise_nofile():
    """Raises this process's descriptor limit to the hard limit (children inherit it); returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def pipe_stock():
    """Descriptors the daemon may keep after traffic without holding any connection: each worker
    thread (one per CPU at most) keeps up to eight empty splice pipes for reuse."""
    return 2 * 8 * len(os.sched_getaffinity(0))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def cpu_seconds(pid):
    """User plus system CPU time of the process, all threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class EchoProcess:
    """The asyncio echo backend as a child process; `port` once it listens."""

    def __init__(self):
        raise_nofile()
        self.proc = subprocess.Popen([sys.executable, ECHO_BACKEND], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line, "the echo backend did not start"
        self.port = int(line)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(TIMEOUT)


def hold_and_exchange(port, count, sizes, ssl_ctx=None, server_name=None, before_send=None, while_held=None,
                      connect_parallel=200, timeout=120):
    """Opens `count` connections to 127.0.0.1:port and holds them all; then calls before_send(),
    sends each its own random bytes (sizes(i) of them) while reading the echo, checks every byte,
    calls while_held() with all of them still open, and closes them.
    Returns (connections that were held at once, bytes checked each way, list of failures)."""

    async def main():
        opened = 0
        failures = []
        checked = 0
        all_open = asyncio.Event()
        release = asyncio.Event()
        gate = asyncio.Semaphore(connect_parallel)
        done = asyncio.Event()
        finished = 0

        async def one(i):
            nonlocal opened, checked, finished
            writer = None
            try:
                async with gate:
                    reader, writer = await asyncio.open_connection(
                        "127.0.0.1", port, ssl=ssl_ctx, server_hostname=server_name if ssl_ctx else None)
                opened += 1
                if opened == count:
                    all_open.set()
                await all_open.wait()
                payload = os.urandom(sizes(i))

                async def send():
                    view = memoryview(payload)
                    for off in range(0, len(view), 16384):
                        writer.write(view[off:off + 16384])
                        await writer.drain()
                sender = asyncio.ensure_future(send())
                got = await reader.readexactly(len(payload))
                await sender
                if got != payload:
                    failures.append((i, "corrupted"))
                else:
                    checked += len(payload)
            except Exception as e:  # every kind of failure is a failed connection of the test
                failures.append((i, repr(e)))
                if opened < count:
                    all_open.set()  # do not wait for a connection that never came
            finally:
                finished += 1
                if finished == count:
                    done.set()
                await release.wait()
                if writer is not None:
                    writer.close()
                    try:
                        await writer.wait_closed()
                    except Exception:
                        pass

        tasks = [asyncio.ensure_future(one(i)) for i in range(count)]
        try:
            await asyncio.wait_for(all_open.wait(), timeout)
            if before_send:
                await asyncio.get_running_loop().run_in_executor(None, before_send)
            await asyncio.wait_for(done.wait(), timeout)
            held = opened
            if while_held:
                await asyncio.get_running_loop().run_in_executor(None, while_held)
        finally:
            release.set()
            await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), timeout)
        return held, checked, failures

    return asyncio.run(main())


def _serve_echo():
    async def echo(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
        print(server.sockets[0].getsockname()[1], flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)  # until the test closes our input
        server.close()

    raise_nofile()
    asyncio.run(main())


def wait_steady(read, settle=0.5, timeout=TIMEOUT):
    """Polls read() until two readings `settle` seconds apart agree; returns the last one."""
    end = time.monotonic() + timeout
    last = read()
    while time.monotonic() < end:
        time.sleep(settle)
        now = read()
        if now == last:
            return now
        last = now
    return last


if __name__ == "__main__":
    _serve_echo()
