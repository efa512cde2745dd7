"""A writer killed with SIGKILL: after reopening, modes aof and disk hold
every key the writer saw acknowledged; mode hybrid every key acknowledged
before one that its sync task had written out to the log when the kill
came (what the log file holds survives the process)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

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
