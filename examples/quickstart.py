"""Quickstart: the store as a mapping, the engine underneath it, then
approximate maps with merge operators."""

import datetime
import tempfile
import time

import numpy as np

import zindo
import zindo_python as z

# --- The store: a mapping of text keys to bytes, kept on disk ------------------

with tempfile.TemporaryDirectory() as data_dir:
    with zindo.open(data_dir) as store:             # mode "hybrid": memory, plus a log synced every second
        store["user:1"] = b"ada"
        store.update({"user:2": b"grace", "user:3": b"linus"})
        print("store:", store)
        print("user:1 ->", store["user:1"], "| 'user:9' in store ->", "user:9" in store, "| len ->", len(store))
        del store["user:3"]
        print("get_many ->", store.get_many(["user:1", "user:2", "user:3"]))

        # Writes state their expiry: ttl= stores the value and its expiry together.
        store.set("session", b"token", ttl=datetime.timedelta(seconds=1))
        print("ttl session ->", store.ttl("session"), "s")
        time.sleep(1.1)
        print("after expiry: get session ->", store.get("session"), "| keys:", sorted(store))
    print("after the block:", store)                 # closed; the directory is free again

    with zindo.open(data_dir) as store:             # reopening finds the data
        print("reopened:", dict(sorted(store.items())))

# --- The engine underneath: PyEngine, as zindo_python defines it ----------------

with tempfile.TemporaryDirectory() as data_dir:
    # None takes the default: capacity 10000, 1% false positives, mode "hybrid"
    # (memory plus a log synced every second), expiry cleanup every second.
    config = z.PyEngineConfig(None, None, None, data_dir, None, None, None, None)
    print("mode:", config.persistence_mode, "| data directory:", data_dir)

    engine = z.PyEngine(config)
    engine.set("user:1", b"ada")
    engine.set("user:2", b"grace")
    engine.set("session:9", b"token")
    print("get user:1 ->", engine.get("user:1"))
    print("get user:3 ->", engine.get("user:3"), "(absent; the filter answered without a lookup)")

    # Time to live: the session expires in one second.
    engine.expire("session:9", 1)
    print("ttl session:9 ->", engine.ttl("session:9"), "s; keys with a ttl:", engine.keys_with_ttl())
    time.sleep(1.1)
    print("after expiry: get session:9 ->", engine.get("session:9"), "| keys:", sorted(engine.keys()))

    stats = engine.stats()
    print(f"stats: {stats.total_operations} operations, {stats.maplet_size} keys in the filter, "
          f"{stats.storage_memory_usage} bytes of keys and values, {stats.ttl_entries} expiries")

    # Close, reopen over the same directory: the data is still there.
    engine.close()
    del engine
    reopened = z.PyEngine(config)
    print("after reopening: get user:2 ->", reopened.get("user:2"), "| keys:", sorted(reopened.keys()))
    reopened.close()
    del reopened

# --- Maplets: approximate maps that merge repeated insertions -------------------

# Counting: repeated insertions of a key add up.
words = z.Maplet(1000, 0.01, z.CounterOperator())
for word in "the quick brown fox jumps over the lazy dog the end".split():
    words.insert(word, 1)
print("count of 'the':", words.query("the"))
print("contains 'cat':", words.contains("cat"), "(a false positive is possible, at about 1%)")

# Keeping the largest value seen per key.
best = z.Maplet(1000, 0.01, z.MaxOperator())
for player, score in [("ada", 30), ("bob", 12), ("ada", 18), ("bob", 40)]:
    best.insert(player, score)
print("best scores:", {p: best.query(p) for p in ("ada", "bob")})

# Summing vectors element by element: lists, tuples or NumPy arrays.
totals = z.Maplet(1000, 0.01, z.VectorOperator())
totals.insert("cart", np.array([1.0, 2.5]))
totals.insert("cart", np.array([0.5, 0.5]))
totals.insert("cart", (1.0, 1.0))
print("vector sum:", totals.query("cart"))

# Deleting, and the statistics of a maplet.
print("deleted 'fox':", words.delete("fox"), "- now", words.query("fox"))
print("stats:", words.stats())
