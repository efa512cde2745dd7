"""Maplet (counter kind) against a Python dict counter, in one process.

Prints ns/op for insert, query (present), contains (present and absent) over
200,000 distinct string keys, the ratio to the dict baseline, and the resident
memory per stored key measured in fresh processes.
"""

import subprocess
import sys
import time

import zindo_python as z

N = 200_000
ROUNDS = 5


def best_ns_per_op(fn, keys):
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter_ns()
        fn(keys)
        best = min(best, (time.perf_counter_ns() - t0) / len(keys))
    return best


class MapletSide:
    """Each insert round fills a fresh maplet, so every round inserts new keys."""

    def insert(self, keys):
        self.m = z.Maplet(1000, 0.01)
        insert = self.m.insert
        for k in keys:
            insert(k, 1)

    def query(self, keys):
        query = self.m.query
        for k in keys:
            query(k)

    def contains(self, keys):
        contains = self.m.contains
        for k in keys:
            contains(k)


class DictSide:
    def insert(self, keys):
        self.d = d = {}
        get = d.get
        for k in keys:
            d[k] = get(k, 0) + 1

    def query(self, keys):
        get = self.d.get
        for k in keys:
            get(k)

    def contains(self, keys):
        d = self.d
        for k in keys:
            k in d


MEMORY_CHILD = """
import sys, gc
kind = sys.argv[1]
n = int(sys.argv[2])
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * 4096
import zindo_python as z
gc.collect()
before = rss()
if kind == 'maplet':
    m = z.Maplet(1000, 0.01)
    for i in range(n):
        m.insert(f'key-{i:08d}', 1)
else:
    d = {}
    for i in range(n):
        k = f'key-{i:08d}'
        d[k] = d.get(k, 0) + 1
gc.collect()
print((rss() - before) / n)
"""


def bytes_per_key(kind):
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, kind, str(N)], capture_output=True, text=True, check=True
    )
    return float(out.stdout)


def main():
    keys = [f"key-{i:08d}" for i in range(N)]
    absent = [f"absent-{i:08d}" for i in range(N)]
    m, d = MapletSide(), DictSide()
    rows = [
        ("insert", best_ns_per_op(m.insert, keys), best_ns_per_op(d.insert, keys), 2.0),
        ("query (present)", best_ns_per_op(m.query, keys), best_ns_per_op(d.query, keys), None),
        ("contains (present)", best_ns_per_op(m.contains, keys), best_ns_per_op(d.contains, keys), 2.5),
        ("contains (absent)", best_ns_per_op(m.contains, absent), best_ns_per_op(d.contains, absent), 2.5),
    ]
    print(f"{N} distinct keys, counter kind; best of {ROUNDS} rounds")
    print(f"{'operation':<20} {'maplet ns/op':>13} {'dict ns/op':>11} {'ratio':>7} {'target':>7}")
    for name, mt, dt, target in rows:
        t = f"<= {target}" if target else ""
        print(f"{name:<20} {mt:>13.1f} {dt:>11.1f} {mt / dt:>7.2f} {t:>7}")
    mb, db = bytes_per_key("maplet"), bytes_per_key("dict")
    print(f"{'memory per key':<20} {mb:>11.1f} B {db:>9.1f} B {mb / db:>7.2f} {'<= 0.33':>7}")


if __name__ == "__main__":
    main()
