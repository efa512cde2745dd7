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


# Writes after close(), then (once the log's fsyncs hang) one key after
# another; every write is printed once it returned.
LATE_WRITER = textwrap.dedent("""
    import sys, time
    import zindo_python as z
    mode, data_dir, flag = sys.argv[1], sys.argv[2], sys.argv[3]
    e = z.PyEngine(z.PyEngineConfig(None, None, mode, data_dir, None, 1000, None, None))
    e.set("before-close", b"1")
    e.close()
    e.set("after-close", b"2")
    print("after-close", flush=True)
    open(flag, "w").close()
    i = 0
    while True:
        key = f"key-{i}"
        e.set(key, key.encode())
        print(key, flush=True)
        i += 1
        if i % 64 == 0:
            time.sleep(0.001)
""")


def test_hybrid_keeps_its_promise_after_close_and_under_a_slow_fsync(tmp_path):
    # A write made after close(), and writes made while every fsync of the
    # log hangs, reach the file all the same (the write-out never waits for
    # an fsync), so a SIGKILL then loses none of them.
    shim = fsync_shim.build(tmp_path)
    data_dir = tmp_path / "data"
    log = data_dir / "zindo.aof"
    env = dict(os.environ, LD_PRELOAD=str(shim), FSYNC_SHIM_SLOW_FLAG=str(tmp_path / "slow"),
               FSYNC_SHIM_SLOW_SECONDS="3600")
    writer = subprocess.Popen(
        [sys.executable, "-c", LATE_WRITER, "hybrid", str(data_dir), str(tmp_path / "slow")],
        stdout=subprocess.PIPE, text=True, env=env)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(writer.stdout))
    reader.start()
    try:
        # Far into the writes made while the fsyncs hang, one key must reach
        # the log.
        assert wait_until(lambda: len(lines) > 2000, 60), "the writer made no progress"
        line = f'{{"Set":{{"key":"{lines[2000][:-1]}",'.encode()
        assert wait_until(lambda: log.exists() and line in log.read_bytes(), 60), \
            "the write-out waits for the hanging fsync"
    finally:
        os.kill(writer.pid, signal.SIGKILL)
    reader.join(timeout=30)
    assert writer.wait(timeout=30) == -signal.SIGKILL

    acked = [line[:-1] for line in lines if line.endswith("\n")]
    assert acked[0] == "after-close"
    e = engine(data_dir, "hybrid")
    assert e.get("before-close") == b"1"
    assert e.get("after-close") == b"2"
    assert [k for k in acked[1:2001] if e.get(k) != k.encode()] == []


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
