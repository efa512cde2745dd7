"""Mutation check of the test suite: applies each mutant of mutants.toml (a
small deliberate fault in a risky place of the code) to a scratch copy of
the tree, one at a time, rebuilds only what the mutant's tests need, runs
those tests, and reports the mutant killed (a test failed) or survived (all
passed). Exits non-zero when one survived, or when a mutant no longer
applies or builds: a list that has gone stale must be mended, not ignored.

Before the first mutant the same tests run on the unchanged copy and must
pass, so that a kill is the mutant's doing.

Usage: python scripts/mutants.py [--only TEXT[|TEXT...]] [--jobs N]
The scratch copy and its build live in build/mutants/ and are kept between
runs, so a second run rebuilds little.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "mutants"
SRC = WORK / "src"
BUILD = WORK / "build"
VENV = ROOT / ".venv" / "bin"
TEST_TIMEOUT = 600  # seconds per test command; a hang counts as a kill


@dataclass
class Test:
    kind: str    # "cpp" or "py"
    target: str  # the C++ test binary, or the pytest node id
    filter: str  # gtest filter ("" for all)

    @staticmethod
    def parse(text):
        kind, _, rest = text.partition(":")
        if kind == "cpp":
            binary, _, gfilter = rest.partition(":")
            return Test("cpp", binary, gfilter)
        if kind == "py":
            return Test("py", rest, "")
        raise SystemExit(f"unknown test kind in {text!r} (cpp:BINARY[:FILTER] or py:NODE)")

    def build_target(self):
        return self.target if self.kind == "cpp" else "zindo_python"

    def __str__(self):
        if self.kind == "cpp":
            return self.target + (f" --gtest_filter={self.filter}" if self.filter else "")
        return self.target


@dataclass
class Mutant:
    name: str
    file: str
    find: str
    replace: str
    tests: list

    def apply(self):
        path = SRC / self.file
        text = path.read_text()
        n = text.count(self.find)
        if n != 1:
            raise Stale(f"its snippet occurs {n} times in {self.file}")
        path.write_text(text.replace(self.find, self.replace))
        return text


class Stale(Exception):
    pass


def load(only):
    data = tomllib.loads((ROOT / "scripts" / "mutants.toml").read_text())
    mutants = []
    for m in data["mutant"]:
        mutant = Mutant(m["name"], m["file"], m["find"], m["replace"],
                        [Test.parse(t) for t in m["tests"]])
        if only is None or any(part in mutant.name for part in only.split("|")):
            mutants.append(mutant)
    return mutants


def sync_tree():
    """Copies the tree's files (tracked, and new ones not ignored) into the
    scratch copy; files whose content is unchanged keep their time stamps,
    so the build stays incremental."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        src, dst = ROOT / name, SRC / name
        if not src.is_file():
            continue  # deleted in the work tree, not yet in the index
        data = src.read_bytes()
        if dst.is_file() and dst.read_bytes() == data:
            continue
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes(data)
        shutil.copymode(src, dst)


def configure():
    if (BUILD / "build.ninja").exists():
        return
    # The RocksDB build that `make rocksdb` made and named.
    root_file = ROOT / "build" / "rocksdb-root"
    rocksdb = [f"-DZINDO_ROCKSDB_ROOT={root_file.read_text().strip()}"] if root_file.exists() else []
    subprocess.run(
        [VENV / "cmake", "-S", SRC, "-B", BUILD, "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={VENV / 'ninja'}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DZINDO_BUILD_TESTS=ON", "-DZINDO_BUILD_PYTHON=ON",
         f"-DPython_EXECUTABLE={VENV / 'python'}", *rocksdb],
        check=True, stdout=subprocess.DEVNULL)


def build(targets, jobs):
    run = subprocess.run([VENV / "cmake", "--build", BUILD, f"-j{jobs}", "--target", *targets],
                         capture_output=True, text=True)
    return run.returncode == 0, run.stdout + run.stderr


def find_binary(name):
    for path in BUILD.rglob(name):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise SystemExit(f"test binary {name} not found in {BUILD}")


def module_dir():
    for path in BUILD.rglob("zindo_python*.so"):
        return path.parent
    raise SystemExit(f"the module was not built in {BUILD}")


def run_test(test):
    """True when the test passed."""
    if test.kind == "cpp":
        cmd = [find_binary(test.target)]
        if test.filter:
            cmd.append(f"--gtest_filter={test.filter}")
        env = os.environ
        cwd = BUILD
    else:
        cmd = [VENV / "python", "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
               f"zindo-python/tests/{test.target}"]
        env = dict(os.environ, PYTHONPATH=str(module_dir()))
        cwd = SRC
    try:
        run = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True,
                             timeout=TEST_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False
    return run.returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", help="run the mutants whose name contains this (or one of "
                    "several texts separated by |)")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "2")))
    args = ap.parse_args()
    started = time.monotonic()
    mutants = load(args.only)
    if not mutants:
        raise SystemExit("no mutant matches")

    SRC.mkdir(parents=True, exist_ok=True)
    sync_tree()
    configure()
    targets = sorted({t.build_target() for m in mutants for t in m.tests})
    ok, log = build(targets, args.jobs)
    if not ok:
        print(log[-5000:])
        raise SystemExit("the unchanged tree does not build")
    tests = {str(t): t for m in mutants for t in m.tests}
    failing = [name for name, t in tests.items() if not run_test(t)]
    if failing:
        raise SystemExit("tests fail without a mutant: " + ", ".join(failing))
    print(f"baseline: {len(tests)} test commands pass on the unchanged tree "
          f"({time.monotonic() - started:.0f} s)", flush=True)

    rows = []
    for m in mutants:
        t0 = time.monotonic()
        try:
            original = m.apply()
        except Stale as e:
            rows.append((m.name, f"STALE: {e}", 0.0))
            print(f"{m.name}: STALE: {e}", flush=True)
            continue
        try:
            ok, log = build(sorted({t.build_target() for t in m.tests}), args.jobs)
            if not ok:
                result = "DOES NOT BUILD"
                print(log[-3000:])
            else:
                caught = [str(t) for t in m.tests if not run_test(t)]
                result = "killed by " + ", ".join(caught) if caught else "SURVIVED"
        finally:
            (SRC / m.file).write_text(original)
        rows.append((m.name, result, time.monotonic() - t0))
        print(f"{m.name}: {result} ({rows[-1][2]:.0f} s)", flush=True)

    # The scratch build goes back to the unchanged tree for the next run.
    build(targets, args.jobs)
    width = max(len(name) for name, _, _ in rows)
    print()
    print(f"{'mutant'.ljust(width)}  result")
    for name, result, _ in rows:
        print(f"{name.ljust(width)}  {result}")
    bad = [name for name, result, _ in rows if not result.startswith("killed")]
    killed = len(rows) - len(bad)
    print(f"\n{killed} of {len(rows)} killed in {time.monotonic() - started:.0f} s")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
