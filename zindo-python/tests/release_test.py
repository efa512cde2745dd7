"""An engine released without close() loses nothing: deallocation writes out
and syncs what the hybrid backend still holds, and so does interpreter exit
for engines that are never deallocated. Each case runs in a subprocess whose
sync interval is an hour, so only the release can have written the data."""

import subprocess
import sys
import textwrap

import pytest

from engine_util import engine

N = 500

SETUP = """
import ctypes, os, signal, sys
import zindo_python as z
c = z.PyEngineConfig(None, None, "hybrid", sys.argv[1], None, 3_600_000, None, None)
e = z.PyEngine(c)
for i in range(N):
    e.set(f"k{i}", f"v{i}".encode())
"""

ENDINGS = {
    # Deallocated, then killed: the data must be on disk before the kill.
    "deallocated": "del e\nos.kill(os.getpid(), signal.SIGKILL)\n",
    # A module global at normal exit.
    "global at exit": "",
    # Leaked: never deallocated, closed by the exit hook.
    "leaked at exit": "ctypes.pythonapi.Py_IncRef(ctypes.py_object(e))\ndel e\n",
    # Part of a cycle the collector never gets to see.
    "in a cycle at exit": "import gc\ngc.disable()\nloop = [e]\nloop.append(loop)\ndel e, loop\n",
    "sys.exit from a function": "def leave():\n    sys.exit(0)\nleave()\n",
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_release_without_close_keeps_every_key(tmp_path, ending):
    script = f"N = {N}\n" + textwrap.dedent(SETUP) + ENDINGS[ending]
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    if ending == "deallocated":
        assert run.returncode == -9
    else:
        assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    lines = (tmp_path / "zindo.aof").read_text().splitlines()
    assert len(lines) == N
    again = engine(tmp_path, "hybrid")
    assert [again.get(f"k{i}") for i in range(N)] == [f"v{i}".encode() for i in range(N)]


FAILING = """
import ctypes, os, sys
import zindo_python as z
c = z.PyEngineConfig(None, None, "hybrid", sys.argv[1], None, 3_600_000, None, None)
e = z.PyEngine(c)
e.set("k", b"v")
os.mkdir(os.path.join(sys.argv[1], "zindo.aof"))  # the log cannot be opened
"""


@pytest.mark.parametrize("ending,line", [
    ("del e\n", "zindo: failed to write out an engine's data at release: "),
    ("ctypes.pythonapi.Py_IncRef(ctypes.py_object(e))\n",
     "zindo: failed to close an engine at interpreter exit: "),
])
def test_a_failed_write_out_is_reported_on_stderr(tmp_path, ending, line):
    run = subprocess.run([sys.executable, "-c", FAILING + ending, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0
    assert line + "Internal error: Failed to open AOF file for append: Is a directory\n" \
        in run.stderr


FORK = """
import time
{before}
pid = os.fork()
if pid == 0:
    # The child releases its copy and leaves normally: it must neither hang
    # on the parent's threads nor write the parent's pending data again.
    {child}
    sys.exit(0)
deadline = time.monotonic() + 30
while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit("the child hung on its way out")
    time.sleep(0.01)
assert os.waitstatus_to_exitcode(status[1]) == 0, status
del e
"""

LEAK = "ctypes.pythonapi.Py_IncRef(ctypes.py_object(e))"


@pytest.mark.parametrize("before,child", [
    ("", "del e"),
    ("", "pass"),
    # Never deallocated: the child's exit hook finds the engine live.
    (LEAK, "pass"),
], ids=["released in the child", "global in the child", "leaked before the fork"])
def test_forked_child_leaves_the_parents_engine_alone(tmp_path, before, child):
    fork = textwrap.dedent(FORK).replace("{before}", before).replace("{child}", child)
    script = f"N = {N}\n" + textwrap.dedent(SETUP) + fork
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = (tmp_path / "zindo.aof").read_text().splitlines()
    assert len(lines) == N
