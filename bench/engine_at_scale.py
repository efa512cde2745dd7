"""The engine at a million keys: what a disk-mode open costs, and set latency while the filter grows.

Keys are 21 characters (``user:<8 digits>:<7 hex>``), values 100 random bytes.

1. Disk-mode open of a 1M-key store that was closed cleanly, in a fresh process each time:
   the time of the open against the time of one ``keys()`` scan made right after it, and the
   resident memory the open added, per key: in all, and beyond the open of an empty store (code
   pages first touched, RocksDB's fixed memtable arrays). Median of 3 processes. Then the same for
   a store whose every key has an expiry (a day away).
2. ``set`` latency while the filter grows from 1M to 2M keys (default capacity 10000, so the filter
   doubles at least once in that range): 1M keys are set first, then each of the next 1M sets is
   timed on its own. Prints p50 / p99 / p99.9 / max in microseconds, per mode, beside the same run
   with a filter sized for 4M keys up front, which does not grow: the difference is the growth's.

Files go to /dev/shm when it exists (or TMPDIR). Usage: engine_at_scale.py [keys] [modes...]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
MODES = sys.argv[2:] or ["memory", "hybrid", "disk"]
PROCESSES = 3


def scratch(name):
    base = os.environ.get("TMPDIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else "/tmp")
    path = os.path.join(base, f"zindo-at-scale-{name}")
    shutil.rmtree(path, ignore_errors=True)
    return path


COMMON = """
import os, random, sys, time
import zindo_python as z

def key(i):
    return f"user:{i:08d}:{(i * 2654435761) & 0xfffffff:07x}"

def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')

def engine(mode, data_dir, capacity=None):
    return z.PyEngine(z.PyEngineConfig(capacity, None, mode, data_dir, None, None, False, None))
"""

FILL = COMMON + """
data_dir, n, ttl = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
e = engine("disk", data_dir)
rnd = random.Random(1)
for i in range(n):
    if ttl:
        e._set(key(i), rnd.randbytes(100), ttl)
    else:
        e.set(key(i), rnd.randbytes(100))
e.close()
"""

OPEN = COMMON + """
data_dir, n = sys.argv[1], int(sys.argv[2])
before = rss()
t0 = time.perf_counter()
e = engine("disk", data_dir)
opened = time.perf_counter() - t0
grown = rss() - before
t0 = time.perf_counter()
found = len(e.keys())
scan = time.perf_counter() - t0
assert found == n, found
print(opened, scan, grown)
"""

GROWTH = COMMON + """
mode, data_dir, n, capacity = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
e = engine(mode, data_dir, capacity or None)
rnd = random.Random(2)
value = rnd.randbytes(100)
for i in range(n):
    e.set(key(i), value)
capacity_before = e.stats().maplet_capacity
clock = time.perf_counter_ns
times = []
append = times.append
set_ = e.set
for i in range(n, 2 * n):
    t0 = clock()
    set_(key(i), value)
    append(clock() - t0)
times.sort()
def pct(p):
    return times[min(len(times) - 1, int(p * len(times)))] / 1000
s = e.stats()
print(pct(0.5), pct(0.99), pct(0.999), times[-1] / 1000, capacity_before, s.maplet_capacity)
e.close()
"""


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return [float(x) for x in out.stdout.split()]


def disk_open(ttl=0):
    data_dir, empty_dir = scratch("open"), scratch("open-empty")
    run(FILL, data_dir, N, ttl)
    run(FILL, empty_dir, 0, 0)
    rows = [run(OPEN, data_dir, N) for _ in range(PROCESSES)]
    opened = statistics.median(r[0] for r in rows)
    scan = statistics.median(r[1] for r in rows)
    grown = statistics.median(r[2] for r in rows)
    fixed = statistics.median(run(OPEN, empty_dir, 0)[2] for _ in range(PROCESSES))
    what = "every key with an expiry" if ttl else "no expiries"
    print(f"disk mode, {N} keys ({what}), closed cleanly; median of {PROCESSES} fresh processes")
    print(f"  open              {opened * 1000:9.1f} ms")
    print(f"  one keys() scan   {scan * 1000:9.1f} ms")
    print(f"  open / scan       {opened / scan:9.2f}x   (target <= 0.25x)")
    print(f"  RSS growth, open  {grown / N:9.1f} bytes per key   (target <= 8)")
    print(f"    of an empty store {fixed / 1e6:7.1f} MB; beyond it {(grown - fixed) / N:.1f} bytes"
          " per key")
    shutil.rmtree(data_dir, ignore_errors=True)
    shutil.rmtree(empty_dir, ignore_errors=True)


def set_latency():
    print(f"\nset latency (us) while the filter grows from {N} to {2 * N} keys"
          " (targets: p99.9 <= 2000, max <= 20000)")
    print(f"  {'mode':<8} {'filter':<12} {'p50':>8} {'p99':>8} {'p99.9':>9} {'max':>10}"
          "   filter capacity")
    for mode in MODES:
        for label, capacity in (("grows", 0), ("sized 4N", 4 * N)):
            data_dir = scratch(f"growth-{mode}")
            p50, p99, p999, worst, before, after = run(GROWTH, mode, data_dir, N, capacity)
            print(f"  {mode:<8} {label:<12} {p50:8.1f} {p99:8.1f} {p999:9.1f} {worst:10.1f}"
                  f"   {int(before)} -> {int(after)}")
            shutil.rmtree(data_dir, ignore_errors=True)


def main():
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    disk_open()
    disk_open(ttl=86400)
    set_latency()


if __name__ == "__main__":
    main()
