"""The engine's data directory through PyEngine: one owner at a time, fixed
at construction, values of any accepted size come back, and a log of many
overwrites is rewritten to the live data in the background."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

from engine_util import PERSISTENT, engine, wait_until

LOG_MODES = ["aof", "hybrid"]


@pytest.mark.parametrize("mode", PERSISTENT)
def test_second_engine_on_a_data_dir_in_use_is_refused(tmp_path, mode):
    first = engine(tmp_path, mode)
    first.set("k", b"v")
    first.flush()
    with pytest.raises(ValueError, match="is in use by another engine"):
        engine(tmp_path, mode)
    assert first.get("k") == b"v"
    del first
    gc.collect()
    assert engine(tmp_path, mode).get("k") == b"v"


@pytest.mark.parametrize("mode", PERSISTENT)
def test_data_dir_with_a_nul_character_is_refused(tmp_path, mode):
    # The system calls would stop at the NUL and use "x" instead.
    with pytest.raises(ValueError) as raised:
        engine(str(tmp_path / "x") + "\0y", mode)
    assert str(raised.value) == (
        "Internal error: Failed to create data directory: the path contains a NUL character"
    )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("mode", PERSISTENT)
def test_engine_in_another_process_is_respected(tmp_path, mode):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys
            import zindo_python as z
            c = z.PyEngineConfig(*[None] * 8)
            c.persistence_mode = {mode!r}
            c.data_dir = {str(tmp_path)!r}
            e = z.PyEngine(c)
            print("open", flush=True)
            sys.stdin.readline()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(ValueError, match="is in use by another engine"):
            engine(tmp_path, mode)
    finally:
        holder.communicate("\n", timeout=30)
    engine(tmp_path, mode).close()


@pytest.mark.parametrize("mode", PERSISTENT)
def test_relative_data_dir_is_fixed_at_construction(tmp_path, monkeypatch, mode):
    (tmp_path / "first").mkdir()
    (tmp_path / "second").mkdir()
    monkeypatch.chdir(tmp_path / "first")
    e = engine("data", mode)
    monkeypatch.chdir(tmp_path / "second")
    e.set("k", b"v")
    e.flush()
    assert not (tmp_path / "second" / "data").exists()
    del e
    gc.collect()
    monkeypatch.chdir(tmp_path / "first")
    assert engine("data", mode).get("k") == b"v"


@pytest.mark.parametrize("mode", LOG_MODES)
def test_large_value_comes_back(tmp_path, mode):
    value = os.urandom(32 << 20)
    e = engine(tmp_path, mode)
    e.set("big", value)
    e.close()
    del e
    gc.collect()
    assert engine(tmp_path, mode).get("big") == value


@pytest.mark.parametrize("mode", LOG_MODES)
def test_log_of_many_overwrites_is_rewritten(tmp_path, mode):
    # 100,000 overwrites of 500 keys with 256-byte values: about 95 MB of log
    # lines, past the 64 MiB at which the log is rewritten to the live data.
    values = [os.urandom(256) for _ in range(500)]
    e = engine(tmp_path, mode)
    for i in range(100_000):
        e.set(f"key:{i % 500}", values[(i * 7) % 500])
    e.flush()
    log = tmp_path / "zindo.aof"
    appended = 100_000 * 960
    assert wait_until(lambda: log.stat().st_size < appended // 2, 60), log.stat().st_size
    # The new log is the file the engine checks at each sync from now on.
    e.set("key:0", values[0])
    e.flush()
    # The last write of key k was write 99,500 + k, but key:0 was written again just now.
    want = {f"key:{k}": values[((99_500 + k) * 7) % 500] for k in range(500)}
    want["key:0"] = values[0]
    assert {f"key:{i}": e.get(f"key:{i}") for i in range(500)} == want
    del e
    gc.collect()
    again = engine(tmp_path, mode)
    assert {f"key:{i}": again.get(f"key:{i}") for i in range(500)} == want
    assert not (tmp_path / "zindo.aof.rewrite").exists()


# (mode that wrote the directory, mode that reopens it, the refusal or None)
MIXED = [
    ("disk", "aof", "holds a disk-mode database (zindo.db); open it in mode disk"),
    ("disk", "hybrid", "holds a disk-mode database (zindo.db); open it in mode disk"),
    ("aof", "disk", "holds an append-only log (zindo.aof); open it in mode aof or hybrid"),
    ("hybrid", "disk", "holds an append-only log (zindo.aof); open it in mode aof or hybrid"),
    ("aof", "hybrid", None),
    ("hybrid", "aof", None),
]


@pytest.mark.parametrize("first,then,refusal", MIXED)
def test_a_directory_of_another_mode_is_refused(tmp_path, first, then, refusal):
    e = engine(tmp_path, first)
    e.set("k", b"v")
    e.close()
    del e
    gc.collect()
    before = sorted(os.listdir(tmp_path))
    if refusal is None:  # aof and hybrid share the log
        assert engine(tmp_path, then).get("k") == b"v"
        return
    with pytest.raises(ValueError) as raised:
        engine(tmp_path, then)
    assert str(raised.value) == (
        f"Internal error: Failed to open data directory: {tmp_path} {refusal}")
    assert sorted(os.listdir(tmp_path)) == before
    assert engine(tmp_path, first).get("k") == b"v"


def test_a_directory_holding_both_opens_in_every_mode(tmp_path):
    # Earlier versions could leave both beside each other; neither is stranded.
    e = engine(tmp_path, "disk")
    e.set("in-db", b"1")
    e.close()
    del e
    gc.collect()
    (tmp_path / "zindo.aof").write_text('{"Set":{"key":"in-log","value":[50]}}\n')
    for mode, key, value in [("aof", "in-log", b"2"), ("hybrid", "in-log", b"2"),
                             ("disk", "in-db", b"1")]:
        e = engine(tmp_path, mode)
        assert e.get(key) == value, mode
        del e
        gc.collect()


SET_A = b'{"Set":{"key":"a","value":[49]}}\n'  # 33 bytes


@pytest.mark.parametrize("log,error", [
    (SET_A + b"\n" + b'{"Set":{"key":"b"}}\n',
     'Failed to parse AOF entry: {log} line 3 (byte offset 34): missing member "value"'),
    (SET_A + b'{"Delete":{"key":"\xff"}}\n',
     "Failed to read AOF line: {log} line 2 (byte offset 33): not valid UTF-8"),
    (SET_A + SET_A + b"[]\n" + SET_A,
     "Failed to parse AOF entry: {log} line 3 (byte offset 66): "
     "expected an object with exactly one member, Set, Delete, Expire or Persist"),
])
@pytest.mark.parametrize("mode", LOG_MODES)
def test_a_bad_log_line_is_named_by_place(tmp_path, mode, log, error):
    path = tmp_path / "zindo.aof"
    path.write_bytes(log)
    with pytest.raises(ValueError) as raised:
        engine(tmp_path, mode)
    assert str(raised.value) == "Internal error: " + error.format(log=path)
