"""The front door's cost over the engine: zindo.Store against the PyEngine
call each operation wraps, in one process and one run.

N = 50,000 text keys with 100-byte values, in each persistence mode (mode
hybrid is the one with targets). For each operation the same loop runs once
over the engine's bound method and once through the store; each figure is
the best of nine rounds, the two loops taking turns, in ns/op of the calling
thread's CPU time (a shared machine's other work, and the engine's own
background threads, stay out of it). Prints the table, then each target (present
get, [] and set at most 1.3x the engine call; absent get() at most 1.3x) with
its ratio and whether it is met. An absent [] pays for its KeyError and has
no target; `in` (present and absent keys) is shown for information, and
len(store) (the engine's running totals) against len(PyEngine.keys()), the
count the engine's public methods allow.
"""

import gc
import sys
import tempfile
import time

import zindo

N = 50_000
VALUE = bytes(range(100))
ROUNDS = 9
TARGET = 1.3


def best_pair(engine_loop, store_loop, keys):
    """Best ns/op of each loop, the two run in turn so that a busy moment of
    the machine weighs on both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(ROUNDS):
        for i, loop in enumerate((engine_loop, store_loop)):
            t0 = time.thread_time_ns()
            loop(keys)
            best[i] = min(best[i], (time.thread_time_ns() - t0) / len(keys))
    return best


def loops(store):
    e = store._engine()
    eget, eset, eexists = e.get, e.set, e.exists
    sget = store.get

    def engine_get(keys):
        for k in keys:
            eget(k)

    def store_get(keys):
        for k in keys:
            sget(k)

    def store_item(keys):
        for k in keys:
            store[k]

    def store_item_absent(keys):
        for k in keys:
            try:
                store[k]
            except KeyError:
                pass

    def engine_set(keys):
        for k in keys:
            eset(k, VALUE)

    def store_setitem(keys):
        for k in keys:
            store[k] = VALUE

    def engine_exists(keys):
        for k in keys:
            eexists(k)

    def store_in(keys):
        for k in keys:
            k in store

    def engine_len(keys):  # the engine's one way to count: list the keys
        for _ in keys:
            len(e.keys())

    def store_len(keys):
        for _ in keys:
            len(store)

    return {
        "get": (engine_get, store_get, True),
        "[]": (engine_get, store_item, True),
        "set / []=": (engine_set, store_setitem, True),
        "in": (engine_exists, store_in, True),
        "get absent": (engine_get, store_get, False),
        "[] absent": (engine_get, store_item_absent, False),
        "in absent": (engine_exists, store_in, False),
        "len": (engine_len, store_len, None),
    }


def measure(mode):
    present = [f"user:{i}" for i in range(N)]
    absent = [f"nobody:{i}" for i in range(N)]
    with tempfile.TemporaryDirectory() as path:
        with zindo.open(path, mode=mode, capacity=N, ttl_cleanup=False) as store:
            store.set_many((k, VALUE) for k in present)
            rows = {}
            for name, (engine_loop, store_loop, on_present) in loops(store).items():
                keys = present if on_present else absent if on_present is False else present[:20]
                rows[name] = best_pair(engine_loop, store_loop, keys)
            # The loops hold the engine's methods: let it go with the store.
            del engine_loop, store_loop
        gc.collect()
    return rows


def main():
    modes = sys.argv[1:] or ["hybrid", "memory", "aof", "disk"]
    print(f"front door over PyEngine, N={N:,}, 100-byte values, best of {ROUNDS}")
    print(f"{'mode':<8}{'operation':<13}{'PyEngine ns':>12}{'Store ns':>10}{'ratio':>7}")
    results = {}
    for mode in modes:
        rows = measure(mode)
        results[mode] = rows
        for name, (engine_ns, store_ns) in rows.items():
            print(f"{mode:<8}{name:<13}{engine_ns:>12.0f}{store_ns:>10.0f}{store_ns / engine_ns:>7.2f}")
    if "hybrid" in results:
        print(f"targets (mode hybrid, at most {TARGET}x):")
        for name in ("get", "[]", "set / []=", "get absent"):
            engine_ns, store_ns = results["hybrid"][name]
            ratio = store_ns / engine_ns
            print(f"  {name:<12}{ratio:5.2f}x  {'met' if ratio <= TARGET else 'NOT met'}")


if __name__ == "__main__":
    main()
