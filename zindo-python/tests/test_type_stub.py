"""The installed type stub agrees with the module, and a type checker reads
it as users' code needs."""

import re
import subprocess
import sys
import textwrap

USAGE = textwrap.dedent("""
    import numpy as np
    import zindo_python as z

    c = z.PyEngineConfig(None, None, "memory", None, None, None, None, None)
    c.capacity = 5
    c.data_dir = None
    e = z.PyEngine(c)
    e.set("k", b"v")
    e.set("k", bytearray(b"v"))
    e.set("k", memoryview(b"v"))
    e.set("k", [1, 2])
    reveal_type(e.get("k"))
    reveal_type(e.keys())
    reveal_type(e.ttl("k"))
    reveal_type(e.expire_many(("a", "b"), 10))
    s = e.stats()
    reveal_type(s.maplet_load_factor)
    reveal_type(s.ttl_cleanups)
    m = z.Maplet(100, 0.01, z.VectorOperator())
    m.insert("v", [1.0, 2.0])
    m.insert("v", np.zeros(2))
    reveal_type(m.query("v"))
    reveal_type(z.PyMaplet(10, 0.1).query("k"))

    e.set("k", "text")  # E1
    c.capacity = None  # E2
    s.total_operations = 1  # E3
    e.expire("k", 1.5)  # E4
    z.PyEngine(z.PyMaplet(1, 0.5))  # E5
    e.nonexistent()  # E6
    class Sub(z.PyEngine): ...  # E7
""")

REVEALED = [
    "bytes | None",
    "list[str]",
    "int | None",
    "int",
    "float",
    "int",
    "int | list[float] | None",
    "int | None",
]


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_stub_matches_the_module(tmp_path):
    result = run(["mypy.stubtest", "zindo_python"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checker_reads_the_stub(tmp_path):
    (tmp_path / "usage.py").write_text(USAGE)
    result = run(["mypy", "--no-incremental", "--no-error-summary", "usage.py"], tmp_path)
    out = result.stdout
    revealed = [r.replace("builtins.", "") for r in re.findall(r'Revealed type is "(.*)"', out)]
    assert revealed == REVEALED, out
    lines = USAGE.splitlines()
    flagged = {lines[int(n) - 1].split("# ")[-1]
               for n in re.findall(r"usage\.py:(\d+): error", out)}
    assert flagged == {f"E{i}" for i in range(1, 8)}, out

