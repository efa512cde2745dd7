"""Expiries kept across restarts in modes aof, hybrid and disk: a time to
live comes back after a close or a SIGKILL, a key whose time passed while the
store was closed is gone for good, every change of an expiry stays made, and
a log written before expiries existed replays as it always did."""

import gc
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from engine_util import PERSISTENT, engine, wait_until

FIXTURES = Path(__file__).parent / "fixtures"


def reopen(holder, data_dir, mode, **settings):
    """Closes and releases the engine in holder[0], then opens the directory
    again in its place."""
    holder[0].close()
    holder[0] = None
    gc.collect()
    holder[0] = engine(data_dir, mode, **settings)
    return holder[0]


CHILD = textwrap.dedent("""
    import sys
    import zindo_python as z
    mode, data_dir = sys.argv[1], sys.argv[2]
    e = z.PyEngine(z.PyEngineConfig(None, None, mode, data_dir, None, 1000, None, None))
    e.set("k", b"v")
    assert e.expire("k", 100)
    if sys.argv[3] == "close":
        e.close()
    print("done", flush=True)
    sys.stdin.read()  # until killed, or until the parent closes the pipe
""")


@pytest.mark.parametrize("ending", ["close", "sigkill"])
@pytest.mark.parametrize("mode", PERSISTENT)
def test_a_time_to_live_survives_the_end_of_the_process(tmp_path, mode, ending):
    child = subprocess.Popen([sys.executable, "-c", CHILD, mode, str(tmp_path), ending],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "done\n"
    if ending == "sigkill":
        if mode == "hybrid":
            # The write-out of the next sync round, which the kill must follow.
            log = tmp_path / "zindo.aof"
            assert wait_until(lambda: log.exists() and b'"Expire"' in log.read_bytes(), 60)
        child.send_signal(signal.SIGKILL)
        assert child.wait(timeout=30) == -signal.SIGKILL
    else:
        child.stdin.close()
        assert child.wait(timeout=30) == 0
    e = engine(tmp_path, mode)
    assert e.get("k") == b"v"
    assert 97 <= e.ttl("k") <= 100
    assert e.keys_with_ttl() == ["k"]
    assert e.stats().ttl_entries == 1


@pytest.mark.parametrize("mode", PERSISTENT)
def test_a_key_that_expired_while_closed_is_gone(tmp_path, mode):
    held = [engine(tmp_path, mode, ttl_enabled=False)]
    e = held[0]
    e.set("sess", b"secret")
    e.set("kept", b"v")
    assert e.expire("sess", 1)
    e.close()
    del e
    time.sleep(1.5)
    e = reopen(held, tmp_path, mode, ttl_enabled=False)
    assert e.get("sess") is None
    assert e.exists("sess") is False
    assert e.keys() == ["kept"]
    assert e.keys_with_ttl() == []
    assert e.ttl("sess") is None
    assert e.persist("sess") is False
    # Deleted, not merely hidden: a later engine does not find it either.
    del e
    e = reopen(held, tmp_path, mode)
    assert e.get("sess") is None and e.keys() == ["kept"]
    assert e.stats().ttl_entries == 0


def _expire_then_persist(e):
    assert e.expire("k", 100) and e.persist("k")


def _expire_delete_set(e):
    assert e.expire("k", 100) and e.delete("k")
    e.set("k", b"w")


def _expire_clear(e):
    assert e.expire("k", 100)
    e.clear()


def _expire_clear_set(e):
    assert e.expire("k", 100)
    e.clear()
    e.set("k", b"w")


def _set_after_the_expiry_passed(e):
    assert e.expire("k", 0)
    e.set("k", b"w")


def _set_none(e):
    assert e.expire("k", 100)
    e._set("k", b"w", None)


HISTORIES = [
    (_expire_then_persist, b"v"),
    (_expire_delete_set, b"w"),
    (_expire_clear, None),
    (_expire_clear_set, b"w"),
    (_set_after_the_expiry_passed, b"w"),
    (_set_none, b"w"),
]


@pytest.mark.parametrize("history, value", HISTORIES, ids=[h.__name__.strip("_") for h, _ in HISTORIES])
@pytest.mark.parametrize("mode", PERSISTENT)
def test_a_dropped_expiry_stays_dropped_after_reopen(tmp_path, mode, history, value):
    held = [engine(tmp_path, mode, ttl_enabled=False)]
    held[0].set("k", b"v")
    history(held[0])
    for reopened in (False, True):
        if reopened:
            reopen(held, tmp_path, mode, ttl_enabled=False)
        e = held[0]
        assert e.get("k") == value
        assert e.ttl("k") is None
        assert e.keys_with_ttl() == []
        assert e.keys() == ([] if value is None else ["k"])
        del e


@pytest.mark.parametrize("mode", PERSISTENT)
def test_set_writes_the_value_and_its_expiry(tmp_path, mode):
    held = [engine(tmp_path, mode)]
    e = held[0]
    assert e._set("a", b"1", 60) is None
    e._set("b", bytearray(b"2"), 0)  # expired at once
    e.set("c", b"3")
    assert e.expire("c", 60)
    e._set("c", b"4", None)
    assert e.get("a") == b"1" and e.ttl("a") in (59, 60)
    assert e.get("b") is None and e.ttl("b") is None
    assert e.get("c") == b"4" and e.ttl("c") is None
    del e
    e = reopen(held, tmp_path, mode)
    assert e.get("a") == b"1" and e.ttl("a") in (58, 59, 60)
    assert sorted(e.keys()) == ["a", "c"]
    assert e.keys_with_ttl() == ["a"]


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e._set("k", b"v"), TypeError,
     "PyEngine._set() missing 1 required positional argument: 'seconds'"),
    (lambda e: e._set("k", b"v", -1), OverflowError, None),
    (lambda e: e._set("k", b"v", 1.5), TypeError, "argument 'seconds': "),
    (lambda e: e._set("k", "text", 1), TypeError, "argument 'value': "),
])
def test_set_arguments(tmp_path, call, error, message):
    e = engine(tmp_path, "memory")
    with pytest.raises(error) as raised:
        call(e)
    if message:
        assert str(raised.value).startswith(message)
    assert e.keys() == []


# A log as every version before expiries wrote it: Set and Delete lines only,
# escaped keys, empty and binary values, a key set twice.
FIXTURE_DATA = {
    "user:1": b"ada",
    'quote"back\\slash': b"",
    "line\nfeed\ttab": bytes(range(256)),
    "ключ": b"\x00\xff",
    "twice": b"second",
}


@pytest.mark.parametrize("mode", ["aof", "hybrid"])
def test_a_log_written_before_expiries_replays_unchanged(tmp_path, mode):
    fixture = (FIXTURES / "log_before_expiries.aof").read_bytes()
    shutil.copyfile(FIXTURES / "log_before_expiries.aof", tmp_path / "zindo.aof")
    e = engine(tmp_path, mode)
    assert {k: e.get(k) for k in e.keys()} == FIXTURE_DATA
    assert e.keys_with_ttl() == [] and e.stats().ttl_entries == 0
    # A store that does not use expiries goes on writing the lines it did.
    e.set("new", b"hi")
    assert e.delete("user:1")
    assert e.expire("absent", 10) is False and e.persist("twice") is False
    e.close()
    assert (tmp_path / "zindo.aof").read_bytes() == (
        fixture + b'{"Set":{"key":"new","value":[104,105]}}\n' + b'{"Delete":{"key":"user:1"}}\n')
