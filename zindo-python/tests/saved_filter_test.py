"""Mode disk keeps its filter in "zindo.filter" beside the database. Whatever
became of that file (saved at close, outdated by writes after the last save
and a SIGKILL, damaged), a new process finds every acknowledged key. Each
step runs in a process of its own, as a restart would."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

COMMON = textwrap.dedent("""
    import json, sys
    import zindo_python as z
    data_dir = sys.argv[1]
    e = z.PyEngine(z.PyEngineConfig(500, None, "disk", data_dir, None, None, False, None))
    def key(i):
        return f"key-{i}"
""")

# Writes keys 0..n-1 (the filter grows several times), closes (which saves
# the filter), reports where the filter puts a sample of the keys, then
# leaves, or with "kill" goes on writing keys that no save covers until it
# is killed (the engine stays usable after close).
WRITER = COMMON + textwrap.dedent("""
    n, ending = int(sys.argv[2]), sys.argv[3]
    for i in range(n):
        e.set(key(i), key(i).encode())
    e.close()
    print(json.dumps([e.find_slot_for_key(key(i)) for i in range(0, n, 97)]), flush=True)
    if ending == "kill":
        i = n
        while True:
            e.set(key(i), key(i).encode())
            print(i, flush=True)
            i += 1
""")

CHECKER = COMMON + textwrap.dedent("""
    n = int(sys.argv[2])
    missing = [i for i in range(n) if e.get(key(i)) != key(i).encode() or not e.exists(key(i))]
    print(json.dumps({
        "missing": missing,
        "slots": [e.find_slot_for_key(key(i)) for i in range(0, n, 97)],
        "size": e.stats().maplet_size,
        "keys": len(e.keys()),
    }))
""")

N = 20_000


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out


def check(data_dir, n):
    out = run(CHECKER, data_dir, n)
    return json.loads(out.stdout), out.stderr


def test_clean_reopen_loads_the_saved_filter(tmp_path):
    data_dir = tmp_path / "data"
    slots = json.loads(run(WRITER, data_dir, N, "close").stdout)
    assert (data_dir / "zindo.filter").exists()
    assert (data_dir / "zindo.filter").stat().st_mode & 0o777 == 0o600
    found, _ = check(data_dir, N)
    assert found["missing"] == []
    # The same hash key and the same table: the saved filter, not a new one.
    assert found["slots"] == slots
    assert found["size"] == found["keys"] == N


def test_sigkill_after_writes_the_saved_filter_does_not_cover(tmp_path):
    data_dir = tmp_path / "data"
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(data_dir), str(N), "kill"],
                              stdout=subprocess.PIPE, text=True)
    slots = json.loads(writer.stdout.readline())
    assert (data_dir / "zindo.filter").exists()
    acknowledged = N
    for line in writer.stdout:
        acknowledged = int(line) + 1
        if acknowledged >= N + 3000:
            break
    os.kill(writer.pid, signal.SIGKILL)
    writer.wait(timeout=30)
    found, _ = check(data_dir, acknowledged)
    assert found["missing"] == []
    # The file saved by the close describes an older database: rebuilt.
    assert found["slots"] != slots
    assert found["size"] == found["keys"] >= acknowledged


@pytest.mark.parametrize("damage", ["flipped byte", "cut short", "emptied"])
def test_damaged_filter_file(tmp_path, damage):
    data_dir = tmp_path / "data"
    run(WRITER, data_dir, N, "close")
    path = data_dir / "zindo.filter"
    data = bytearray(path.read_bytes())
    if damage == "flipped byte":
        data[len(data) // 2] ^= 0x10
    elif damage == "cut short":
        del data[len(data) // 3:]
    else:
        data.clear()
    path.write_bytes(bytes(data))
    found, stderr = check(data_dir, N)
    assert found["missing"] == []
    assert found["size"] == found["keys"] == N
    assert "saved filter is damaged" in stderr
