"""The engine in each persistence mode against stores a Python program might
use instead, in one process and one run.

N = 200,000 distinct text keys, 100-byte values. For each store: ns/op of
`set` (new keys, one call per key), `get` of present keys and `get` of keys
never set. Baselines measured here: a dict (for mode memory); sqlite3 in WAL
mode with synchronous=NORMAL, one autocommitted statement per set (for the
modes that write files); and, where installed, the lmdb and rocksdict
packages (one write transaction per set, no sync on commit, for lmdb; raw
byte keys and values for rocksdict). Prints the table, then each target with
its ratio and whether it is met.
"""

import os
import shutil
import sqlite3
import sys
import tempfile
import time

import zindo_python as z

N = 200_000
VALUE = bytes(range(100))


def ns_per_op(fn, keys):
    t0 = time.perf_counter_ns()
    fn(keys)
    return (time.perf_counter_ns() - t0) / len(keys)


class Zindo:
    def __init__(self, mode, path):
        self.e = z.PyEngine(z.PyEngineConfig(N, None, mode, path, None, None, False, None))

    def set(self, keys):
        s = self.e.set
        for k in keys:
            s(k, VALUE)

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

    def set(self, keys):
        d = self.d
        for k in keys:
            d[k] = VALUE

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

    def set(self, keys):
        ex = self.c.execute
        for k in keys:
            ex("INSERT OR REPLACE INTO kv VALUES (?, ?)", (k, VALUE))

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

    def set(self, keys):
        begin = self.env.begin
        for k in keys:
            with begin(write=True) as txn:
                txn.put(k.encode(), VALUE)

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

    def set(self, keys):
        db = self.db
        for k in keys:
            db[k.encode()] = VALUE

    def get(self, keys):
        g = self.db.get
        for k in keys:
            g(k.encode())

    def close(self):
        self.db.close()


def measure(factory, root, name):
    path = os.path.join(root, name)
    store = factory(path)
    present = [f"key:{i:09d}" for i in range(N)]
    absent = [f"none:{i:09d}" for i in range(N)]
    row = {
        "set": ns_per_op(store.set, present),
        "get present": ns_per_op(store.get, present),
        "get absent": ns_per_op(store.get, absent),
    }
    store.close()
    shutil.rmtree(path, ignore_errors=True)
    return row


def main():
    stores = {
        "zindo memory": lambda p: Zindo("memory", p),
        "zindo aof": lambda p: Zindo("aof", p),
        "zindo hybrid": lambda p: Zindo("hybrid", p),
        "zindo disk": lambda p: Zindo("disk", p),
        "dict": Dict,
        "sqlite3 WAL": Sqlite,
        "lmdb": Lmdb,
        "rocksdict": RocksDict,
    }
    results = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZINDO_BENCH_DIR")) as root:
        for name, factory in stores.items():
            try:
                results[name] = measure(factory, root, name.replace(" ", "_"))
            except ImportError as e:
                print(f"{name}: not installed ({e})", file=sys.stderr)

    ops = ["set", "get present", "get absent"]
    print(f"engine against its peers: N = {N:,} keys, {len(VALUE)}-byte values, ns/op")
    print(f"{'store':<14}" + "".join(f"{op:>14}" for op in ops))
    for name, row in results.items():
        print(f"{name:<14}" + "".join(f"{row[op]:>14.0f}" for op in ops))

    # (what, ours, theirs, op, the ratio ours/theirs must not exceed)
    targets = [
        *[("memory vs dict", "zindo memory", "dict", op, 2.0) for op in ops],
        ("hybrid set 20x sqlite3", "zindo hybrid", "sqlite3 WAL", "set", 1 / 20),
        ("aof set 5x sqlite3", "zindo aof", "sqlite3 WAL", "set", 1 / 5),
        ("disk get <= rocksdict", "zindo disk", "rocksdict", "get present", 1.0),
        ("disk set <= 1.25x rocksdict", "zindo disk", "rocksdict", "set", 1.25),
        *[(f"{m} absent 3x sqlite3", f"zindo {m}", "sqlite3 WAL", "get absent", 1 / 3)
          for m in ("memory", "aof", "hybrid", "disk")],
        *[(f"{m} absent 3x rocksdict", f"zindo {m}", "rocksdict", "get absent", 1 / 3)
          for m in ("memory", "aof", "hybrid", "disk")],
    ]
    print()
    print(f"{'target':<28}{'ours/theirs':>12}{'limit':>8}  result")
    for what, ours, theirs, op, limit in targets:
        if ours not in results or theirs not in results:
            print(f"{what:<28}{'-':>12}{limit:>8.3f}  not measured ({theirs} missing)")
            continue
        ratio = results[ours][op] / results[theirs][op]
        print(f"{what:<28}{ratio:>12.3f}{limit:>8.3f}  {'met' if ratio <= limit else 'MISSED'}")


if __name__ == "__main__":
    main()
