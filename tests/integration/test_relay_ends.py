"""How relayed connections end beyond the first direction's end: the idle time-out, the opt-in
half-close, and a peer that leaves while the other side has stopped reading."""
import pytest

from conftest import write_config
from peers import TIMEOUT  # noqa: F401


@pytest.mark.parametrize("value", [-1, -2147483648])
def test_negative_idle_timeout_ends_the_start(run, tmp_path, value):
    """An idle-timeout below 0 ends the start with status 2 and a message naming the tunnel, the key
    and the value, before any listener is opened."""
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": 1},
                        "connect": {"address": "127.0.0.1", "port": 2}, "idle-timeout": value}]}
    write_config(tmp_path / "veltrane.json", cfg)
    res = run(["--foreground", "--mono", "--config", "veltrane.json"], expect=2)
    assert res.stderr.decode() == f"ABORTED: Tunnel <127.0.0.1:1 -> 127.0.0.1:2> idle-timeout {value} is out of range.\n"
    assert b"Start successfully." not in res.stderr


def test_wrong_type_is_a_decoding_error(run, tmp_path):
    """A half-close that is not true or false is a decoding error of the configuration (status 3)."""
    write_config(tmp_path / "veltrane.json", {"tunnels": [{"half-close": "yes"}]})
    res = run(["--foreground", "--mono", "--config", "veltrane.json"], expect=3)
    assert b"half-close" in res.stderr
