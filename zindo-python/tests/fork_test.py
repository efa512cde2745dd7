"""An engine belongs to the process that opened it. A child made by fork()
inherits the object but none of the engine's threads, and its writes would
land in the parent's files or vanish: every method raises ValueError in the
child, releasing the object there stays silent, and the parent's engine and
data are untouched."""

import json
import subprocess
import sys
import textwrap

import pytest

import zindo_python as z
from engine_util import MODES, engine

# Arguments for every method of PyEngine.
CALLS = {
    "set": ("k", b"child"), "get": ("k",), "exists": ("k",), "delete": ("k",),
    "keys": (), "clear": (), "expire": ("k", 1), "ttl": ("k",), "persist": ("k",),
    "expire_many": (["k"], 1), "keys_with_ttl": (), "stats": (), "memory_usage": (),
    "flush": (), "close": (), "find_slot_for_key": ("k",),
}

SCRIPT = textwrap.dedent("""
    import gc, json, os, sys
    import zindo_python as z
    mode, data_dir, calls = sys.argv[1], sys.argv[2], eval(sys.argv[3])
    c = z.PyEngineConfig(None, None, mode, data_dir, None, None, None, None)
    e = z.PyEngine(c)
    e.set("k", b"parent")
    e.flush()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        outcomes = {}
        for name, args in calls.items():
            try:
                getattr(e, name)(*args)
                outcomes[name] = "returned"
            except ValueError as raised:
                outcomes[name] = str(raised)
        del e
        gc.collect()
        os.write(write, json.dumps(outcomes).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        outcomes = json.loads(pipe.read())
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"parent": os.getpid(), "child_exit": os.waitstatus_to_exitcode(status),
                      "outcomes": outcomes, "value": e.get("k").decode(), "keys": e.keys()}))
    e.close()
""")


def test_every_method_is_covered():
    assert sorted(CALLS) == sorted(m for m in vars(z.PyEngine) if not m.startswith("_"))


@pytest.mark.parametrize("mode", MODES)
def test_a_forked_child_cannot_use_the_parents_engine(tmp_path, mode):
    data_dir = tmp_path / "data"
    # fork() in a process with threads is what is under test: no warning.
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", SCRIPT, mode,
                          str(data_dir), repr(CALLS)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # the child's release said nothing
    report = json.loads(run.stdout)
    want = (f"This engine was opened by process {report['parent']}; "
            "open a new engine in this process")
    assert report["child_exit"] == 0
    assert report["outcomes"] == {name: want for name in CALLS}
    assert (report["value"], report["keys"]) == ("parent", ["k"])
    if mode != "memory":
        assert engine(data_dir, mode).get("k") == b"parent"
