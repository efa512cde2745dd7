"""A writer killed with SIGKILL: after reopening, modes aof and disk hold
every key the writer saw acknowledged; mode hybrid every key acknowledged
before one that its sync task had written out to the log when the kill
came (what the log file holds survives the process), also when the write
came after close() and while fsync hangs."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import fsync_shim
from engine_util import engine, wait_until

SYNC_MS = 1000

WRITER = textwrap.dedent("""
    import sys, time
    import zindo_python as z
    mode, data_dir, sync_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
    e = z.PyEngine(z.PyEngineConfig(None, None, mode, data_dir, None, sync_ms, None, None))
    print("ready", flush=True)
    i = 0
    while True:
        key = f"key-{i}"
        e.set(key, key.encode() * 3)
        print(key, flush=True)
        i += 1
        if i % 64 == 0:
            time.sleep(0.001)
""")


@pytest.mark.parametrize("mode", ["aof", "disk", "hybrid"])
def test_acknowledged_writes_survive_sigkill(tmp_path, mode):
    data_dir = tmp_path / "data"
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, mode, str(data_dir), str(SYNC_MS)],
        stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "ready\n"
    # Read as the writer goes, so that it never waits on a full pipe.
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(writer.stdout))
    reader.start()
    try:
        assert wait_until(lambda: len(lines) > 2000, 60), "the writer made no progress"
        # In mode hybrid, the key acknowledged last by now must reach the log
        # by the sync task's work before the kill.
        if mode == "hybrid":
            log = data_dir / "zindo.aof"
            line = f'{{"Set":{{"key":"{lines[2000][:-1]}",'.encode()
            assert wait_until(lambda: log.exists() and line in log.read_bytes(), 60), \
                "never written out"
    finally:
        os.kill(writer.pid, signal.SIGKILL)
    reader.join(timeout=30)
    assert writer.wait(timeout=30) == -signal.SIGKILL

    # The last line may be cut short by the kill.
    acked = [line[:-1] for line in lines if line.endswith("\n")]
    must_survive = acked[:2001] if mode == "hybrid" else acked
    assert len(must_survive) > 2000

    e = engine(data_dir, mode)
    missing = [k for k in must_survive if e.get(k) != k.encode() * 3]
    assert missing == []
    # Nothing beyond what was written can appear.
    assert len(e.keys()) <= len(acked) + 1


# Writes after close(), then one key after another, each printed once set
# returned; prints "held" as soon as it sees that an fsync of the log hangs
# (the shim's marker), so every key printed after that was set after it, and
# stops writing a hundred keys later (far from a full buffer, which the
# writer would write out itself).
LATE_WRITER = textwrap.dedent("""
    import os, sys, time
    import zindo_python as z
    mode, data_dir, held = sys.argv[1], sys.argv[2], sys.argv[3]
    e = z.PyEngine(z.PyEngineConfig(None, None, mode, data_dir, None, 1000, None, None))
    e.set("before-close", b"1")
    e.close()
    e.set("after-close", b"2")
    print("after-close", flush=True)
    seen_at = None
    i = 0
    while seen_at is None or i < seen_at + 100:
        key = f"key-{i}"
        e.set(key, key.encode())
        print(key, flush=True)
        i += 1
        if i % 64 == 0:
            if seen_at is None and os.path.exists(held):
                seen_at = i
                print("held", flush=True)
            time.sleep(0.001)
    time.sleep(3600)
""")


def test_hybrid_writes_out_after_close_and_while_an_fsync_hangs(tmp_path):
    # A write made after close() is written out by the sync task, and so are
    # writes made while the log's fsync hangs: the write-out never waits for
    # it. Once such a write is in the file, a SIGKILL loses nothing before it.
    shim = fsync_shim.build(tmp_path)
    data_dir = tmp_path / "data"
    hold = tmp_path / "hold"
    env = dict(os.environ, LD_PRELOAD=str(shim), FSYNC_SHIM_HOLD_FLAG=str(hold))
    writer = subprocess.Popen(
        [sys.executable, "-c", LATE_WRITER, "hybrid", str(data_dir), str(tmp_path / "hold.held")],
        stdout=subprocess.PIPE, text=True, env=env)
    assert writer.stdout.readline() == "after-close\n"
    hold.touch()  # from now on every fsync of the log hangs
    lines, held_at = [], []

    def read():
        for line in writer.stdout:
            if line == "held\n" and not held_at:
                held_at.append(len(lines))
            lines.append(line)

    reader = threading.Thread(target=read)
    reader.start()
    log = data_dir / "zindo.aof"
    try:
        # A key set after an fsync began to hang must still be written out.
        assert wait_until(lambda: held_at and len(lines) > held_at[0] + 1, 60), \
            "no fsync was asked for"
        key = lines[held_at[0] + 1][:-1]
        line = f'{{"Set":{{"key":"{key}",'.encode()
        assert wait_until(lambda: line in log.read_bytes(), 60), "the write-out waits for fsync"
    finally:
        os.kill(writer.pid, signal.SIGKILL)
        hold.unlink()
    reader.join(timeout=30)
    assert writer.wait(timeout=30) == -signal.SIGKILL

    e = engine(data_dir, "hybrid")
    assert (e.get("before-close"), e.get("after-close")) == (b"1", b"2")
    must_survive = [f"key-{i}" for i in range(int(key.removeprefix("key-")) + 1)]
    assert [k for k in must_survive if e.get(k) != k.encode()] == []


SYNC_AFTER_CLOSE = textwrap.dedent("""
    import sys, time
    import zindo_python as z
    mode, data_dir, synced = sys.argv[1], sys.argv[2], sys.argv[3]
    def syncs():
        with open(synced) as f:
            return len(f.readlines())
    e = z.PyEngine(z.PyEngineConfig(None, None, mode, data_dir, None, 1000, None, None))
    e.set("before-close", b"1")
    e.close()
    at_close = syncs()
    e.set("after-close", b"2")
    deadline = time.monotonic() + 30
    while syncs() == at_close and time.monotonic() < deadline:
        time.sleep(0.02)
    print(syncs() - at_close)
""")


@pytest.mark.parametrize("mode", ["aof", "hybrid"])
def test_a_write_after_close_is_synced(tmp_path, mode):
    shim = fsync_shim.build(tmp_path)
    synced = tmp_path / "synced"
    env = dict(os.environ, LD_PRELOAD=str(shim), FSYNC_SHIM_LOG=str(synced))
    run = subprocess.run(
        [sys.executable, "-c", SYNC_AFTER_CLOSE, mode, str(tmp_path / "data"), str(synced)],
        capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) > 0, "no fsync of the log after the write that followed close()"
