"""Resident memory per key: the engine in modes memory, aof and hybrid against
a dict, each measured in a fresh process in one run.

1,000,000 distinct keys of 21 characters (user:<6 digits>:<9 hex digits>),
each with its own 100-byte random value. A dict keeps the key and value
objects it is given; the engine keeps copies, and the objects it was given
are dropped. The figure is the growth of the resident set from before the
first key to after the last, after a garbage collection (and, for aof and
hybrid, after a flush, so that no log line is still pending), divided by the
number of keys. The engine runs at its default capacity (its filter grows)
with the cleanup task off.

Prints bytes per key and the ratio to the dict.
"""

import gc
import os
import random
import subprocess
import sys
import tempfile

N = 1_000_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def items(seed=7):
    rng = random.Random(seed)
    for i in range(N):
        yield f"user:{i:06d}:{rng.getrandbits(36):09x}", rng.randbytes(100)


def child(store):
    gc.collect()
    if store == "dict":
        before = rss_bytes()
        d = {}
        for k, v in items():
            d[k] = v
        gc.collect()
        after = rss_bytes()
        assert len(d) == N
    else:
        import zindo_python as z

        path = tempfile.mkdtemp(dir=os.environ.get("ZINDO_BENCH_DIR"))
        e = z.PyEngine(z.PyEngineConfig(None, None, store, path, None, None, False, None))
        before = rss_bytes()
        s = e.set
        for k, v in items():
            s(k, v)
        e.flush()
        gc.collect()
        after = rss_bytes()
        assert e.stats().storage_memory_usage == N * 121
        e.close()
    print((after - before) / N)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    stores = ["dict", "memory", "aof", "hybrid"]
    figures = {}
    for store in stores:
        out = subprocess.run([sys.executable, __file__, "--child", store], check=True,
                             capture_output=True, text=True).stdout
        figures[store] = float(out)
    print(f"resident memory per key: {N:,} keys of 21 characters, 100-byte random values")
    print(f"{'store':<14}{'bytes/key':>12}{'/ dict':>10}")
    for store in stores:
        name = store if store == "dict" else f"zindo {store}"
        print(f"{name:<14}{figures[store]:>12.1f}{figures[store] / figures['dict']:>10.2f}")
    ok = figures["memory"] <= figures["dict"]
    print(f"\ntarget: mode memory <= a dict: {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
