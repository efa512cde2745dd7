"""The engine in each persistence mode against stores a Python program might
use instead, in one process and one run.

N = 200,000 distinct keys of the shape user:<i>:<10 hex digits>, each with
its own 100-byte random value. For each store: ns/op of `set` (new keys, one
call per key), `get` of present keys in random order and `get` of keys never
set (same shape, random order). Every store is measured in 3 rounds,
interleaved (round 1 of every store, then round 2 of every store, ...), each
round on a fresh store; the table shows the median of the rounds.

The engine runs as a user would start it: default capacity (it grows), the
default false-positive rate and sync interval, the time-to-live cleanup task
off. The peers run with the settings a program would give them, never tuned
against the engine: a dict (for mode memory); sqlite3 in WAL mode with
synchronous=NORMAL, one autocommitted statement per set; lmdb without a sync
per write, one write transaction per set; rocksdict with its defaults, raw
byte keys and values. lmdb and rocksdict are measured where installed.

Prints the settings, the table, then each target with its ratio and whether
it is met. Times are wall-clock; on a machine busy with other work, where a
process waits for a CPU for much of its wall time, ZINDO_BENCH_CLOCK=thread
times the calling thread's CPU time instead (background threads, a database's
flushes for one, are then not counted). Store names given as arguments limit
the run to those stores.
"""

import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import zindo_python as z

N = 200_000
VALUE_BYTES = 100
ROUNDS = 3
OPS = ["set", "get", "get absent"]

# capacity, false_positive_rate, (mode), (data_dir), memory_capacity,
# aof_sync_interval_ms, ttl_enabled, ttl_cleanup_interval_ms
ENGINE_SETTINGS = dict(
    capacity=None,
    false_positive_rate=None,
    memory_capacity=None,
    aof_sync_interval_ms=None,
    ttl_enabled=False,
    ttl_cleanup_interval_ms=None,
)


def make_data(seed=42):
    rng = random.Random(seed)
    present = [f"user:{i}:{rng.getrandbits(40):010x}" for i in range(N)]
    absent = [f"user:{i}:{rng.getrandbits(40):010x}" for i in range(N, 2 * N)]
    values = [rng.randbytes(VALUE_BYTES) for _ in range(N)]
    read_order = present[:]
    rng.shuffle(read_order)
    rng.shuffle(absent)
    return present, values, read_order, absent


class Zindo:
    def __init__(self, mode, path):
        s = ENGINE_SETTINGS
        config = z.PyEngineConfig(
            s["capacity"], s["false_positive_rate"], mode, path, s["memory_capacity"],
            s["aof_sync_interval_ms"], s["ttl_enabled"], s["ttl_cleanup_interval_ms"])
        self.e = z.PyEngine(config)

    def set(self, keys, values):
        s = self.e.set
        for k, v in zip(keys, values):
            s(k, v)

    def get(self, keys):
        g = self.e.get
        for k in keys:
            g(k)

    def close(self):
        self.e.close()
        del self.e


class Dict:
    def __init__(self, path):
        self.d = {}

    def set(self, keys, values):
        d = self.d
        for k, v in zip(keys, values):
            d[k] = v

    def get(self, keys):
        g = self.d.get
        for k in keys:
            g(k)

    def close(self):
        pass


class Sqlite:
    def __init__(self, path):
        os.makedirs(path)
        self.c = sqlite3.connect(os.path.join(path, "kv.db"), isolation_level=None)
        self.c.execute("PRAGMA journal_mode=WAL")
        self.c.execute("PRAGMA synchronous=NORMAL")
        self.c.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID")

    def set(self, keys, values):
        ex = self.c.execute
        for k, v in zip(keys, values):
            ex("INSERT OR REPLACE INTO kv VALUES (?, ?)", (k, v))

    def get(self, keys):
        ex = self.c.execute
        for k in keys:
            ex("SELECT v FROM kv WHERE k = ?", (k,)).fetchone()

    def close(self):
        self.c.close()


class Lmdb:
    def __init__(self, path):
        import lmdb

        self.env = lmdb.open(path, map_size=1 << 30, sync=False, metasync=False)

    def set(self, keys, values):
        begin = self.env.begin
        for k, v in zip(keys, values):
            with begin(write=True) as txn:
                txn.put(k.encode(), v)

    def get(self, keys):
        begin = self.env.begin
        for k in keys:
            with begin() as txn:
                txn.get(k.encode())

    def close(self):
        self.env.close()


class RocksDict:
    def __init__(self, path):
        from rocksdict import Options, Rdict

        self.db = Rdict(path, options=Options(raw_mode=True))

    def set(self, keys, values):
        db = self.db
        for k, v in zip(keys, values):
            db[k.encode()] = v

    def get(self, keys):
        g = self.db.get
        for k in keys:
            g(k.encode())

    def close(self):
        self.db.close()


STORES = {
    "dict": Dict,
    "zindo memory": lambda p: Zindo("memory", p),
    "zindo aof": lambda p: Zindo("aof", p),
    "zindo hybrid": lambda p: Zindo("hybrid", p),
    "zindo disk": lambda p: Zindo("disk", p),
    "sqlite3 WAL": Sqlite,
    "lmdb": Lmdb,
    "rocksdict": RocksDict,
}


CLOCK = os.environ.get("ZINDO_BENCH_CLOCK", "wall")
NOW = {"wall": time.perf_counter_ns, "thread": time.thread_time_ns}[CLOCK]


def timed(fn, *args):
    t0 = NOW()
    fn(*args)
    return (NOW() - t0) / N


def measure_round(factory, path, data):
    present, values, read_order, absent = data
    store = factory(path)
    try:
        row = {
            "set": timed(store.set, present, values),
            "get": timed(store.get, read_order),
            "get absent": timed(store.get, absent),
        }
    finally:
        store.close()
        del store
        shutil.rmtree(path, ignore_errors=True)
    return row


def main():
    only = set(sys.argv[1:])  # optional store names to measure, for quick checks
    stores = {k: v for k, v in STORES.items() if not only or k in only}
    data = make_data()
    rounds = {name: [] for name in stores}
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZINDO_BENCH_DIR")) as root:
        for r in range(ROUNDS):
            for name, factory in list(stores.items()):
                if name not in rounds:
                    continue
                try:
                    path = os.path.join(root, f"{name.replace(' ', '_')}_{r}")
                    rounds[name].append(measure_round(factory, path, data))
                except ImportError as e:
                    print(f"{name}: not installed ({e})", file=sys.stderr)
                    del rounds[name]
    results = {
        name: {op: statistics.median(row[op] for row in rows) for op in OPS}
        for name, rows in rounds.items()
    }

    print(f"engine against its peers: N = {N:,} keys (user:<i>:<10 hex digits>), "
          f"{VALUE_BYTES}-byte random values, reads in random order; "
          f"ns/op ({CLOCK} clock), median of {ROUNDS} interleaved rounds")
    print("engine settings: " + ", ".join(f"{k}={v}" for k, v in ENGINE_SETTINGS.items())
          + " (None = the default: capacity 10000 growing, rate 0.01, sync every 1000 ms;"
          " ttl_enabled=False: no cleanup task)")
    print("peers: sqlite3 WAL synchronous=NORMAL autocommit; lmdb sync=False metasync=False,"
          " one write transaction per set; rocksdict defaults, raw_mode")
    print(f"{'store':<14}" + "".join(f"{op:>12}" for op in OPS) + "   rounds")
    for name, row in results.items():
        spread = "; ".join(
            "/".join(f"{rr[op]:.0f}" for rr in rounds[name]) for op in OPS)
        print(f"{name:<14}" + "".join(f"{row[op]:>12.0f}" for op in OPS) + f"   {spread}")

    # (what, ours, theirs, op, the ratio ours/theirs must not exceed)
    targets = [
        ("memory set <= 1.5x dict", "zindo memory", "dict", "set", 1.5),
        ("memory get <= 1.5x dict", "zindo memory", "dict", "get", 1.5),
        ("hybrid set 20x sqlite3", "zindo hybrid", "sqlite3 WAL", "set", 1 / 20),
        ("aof set 15x sqlite3", "zindo aof", "sqlite3 WAL", "set", 1 / 15),
        ("hybrid get <= lmdb", "zindo hybrid", "lmdb", "get", 1.0),
        ("aof get <= lmdb", "zindo aof", "lmdb", "get", 1.0),
        ("disk set <= 1.25x rocksdict", "zindo disk", "rocksdict", "set", 1.25),
        ("disk get <= rocksdict", "zindo disk", "rocksdict", "get", 1.0),
        ("disk absent 5x rocksdict", "zindo disk", "rocksdict", "get absent", 1 / 5),
    ]
    print()
    print(f"{'target':<30}{'ours/theirs':>12}{'limit':>8}  result")
    for what, ours, theirs, op, limit in targets:
        if ours not in results or theirs not in results:
            print(f"{what:<30}{'-':>12}{limit:>8.3f}  not measured")
            continue
        ratio = results[ours][op] / results[theirs][op]
        print(f"{what:<30}{ratio:>12.3f}{limit:>8.3f}  {'met' if ratio <= limit else 'MISSED'}")


if __name__ == "__main__":
    main()
