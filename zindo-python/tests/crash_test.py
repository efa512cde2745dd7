"""A writer killed with SIGKILL: after reopening, modes aof and disk hold
every key the writer saw acknowledged; mode hybrid every key acknowledged at
least two sync intervals before the kill."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from engine_util import engine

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
        # CLOCK_MONOTONIC is the same clock in every process of the machine.
        print(key, time.monotonic(), flush=True)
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
    time.sleep(3.5)
    os.kill(writer.pid, signal.SIGKILL)
    killed_at = time.monotonic()
    reader.join(timeout=30)
    assert writer.wait(timeout=30) == -signal.SIGKILL

    acked = []
    for line in lines:
        parts = line.split()
        if len(parts) == 2:  # the last line may be cut short by the kill
            acked.append((parts[0], float(parts[1])))
    grace = 2 * SYNC_MS / 1000 if mode == "hybrid" else 0.0
    must_survive = [key for key, at in acked if at <= killed_at - grace]
    assert len(must_survive) > 1000

    e = engine(data_dir, mode)
    missing = [k for k in must_survive if e.get(k) != k.encode() * 3]
    assert missing == []
    # Nothing beyond what was written can appear.
    assert len(e.keys()) <= len(acked) + 1
