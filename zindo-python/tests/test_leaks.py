"""Long loops of every method leave the interpreter's allocations flat."""

import gc
import sys
from pathlib import PurePath

import pytest

import zindo_python as z

N = 100_000


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def _raises(fn, exc):
    try:
        fn()
    except exc:
        return
    raise AssertionError("expected " + exc.__name__)


def calls():
    counter = z.PyMaplet(64, 0.01)
    counter.insert("present", 1)
    vec = z.Maplet(64, 0.01, z.VectorOperator())
    vec.insert("present", [1.0, 2.0])
    gen = z.Maplet(64, 0.01)
    return {
        "PyMaplet.insert": lambda: counter.insert("present", 1),
        "PyMaplet.query": lambda: counter.query("present"),
        "PyMaplet.contains": lambda: counter.contains("absent"),
        "PyMaplet.len": counter.len,
        "PyMaplet.is_empty": counter.is_empty,
        "PyMaplet.error_rate": counter.error_rate,
        "PyMaplet.load_factor": counter.load_factor,
        "PyMaplet.find_slot_for_key": lambda: counter.find_slot_for_key("present"),
        "PyMaplet() and its errors": lambda: (z.PyMaplet(8, 0.1), _raises(lambda: z.PyMaplet(0, 0.1), ValueError)),
        "binding errors": lambda: _raises(lambda: counter.insert("k", 1, x=1), TypeError),
        "conversion errors": lambda: _raises(lambda: counter.insert(1, 1), TypeError),
        "Maplet vector insert": lambda: vec.insert("present", [0.0, 0.0]),
        "Maplet vector query": lambda: vec.query("present"),
        "Maplet vector mismatch": lambda: _raises(lambda: vec.insert("present", [1.0]), ValueError),
        "Maplet tolist error": lambda: _raises(lambda: vec.insert("x", FailingArray()), ValueError),
        "Maplet delete": lambda: (gen.insert("d", 1), gen.delete("d")),
        "Maplet stats": gen.stats,
        "Maplet clear": lambda: _raises(gen.clear, NotImplementedError),
        "Maplet() with operator": lambda: z.Maplet(8, 0.1, z.MaxOperator()),
        "unknown operator": lambda: _raises(lambda: z.Maplet(8, 0.1, object()), ValueError),
    }


class FailingArray:
    shape = (1,)

    def tolist(self):
        raise KeyError("x")


def engine_calls():
    """Every PyEngine method, on an engine in memory whose keys stay few."""
    e = z.PyEngine(z.PyEngineConfig(None, 1e-9, "memory", None, None, None, None, None))
    e.set("present", b"value")
    return {
        "PyEngine.set": lambda: e.set("present", bytearray(b"value")),
        "PyEngine.set from a list": lambda: e.set("other", [1, 2, 3]),
        "PyEngine.get": lambda: e.get("present"),
        "PyEngine.get absent": lambda: e.get("absent"),
        "PyEngine.exists": lambda: e.exists("present"),
        "PyEngine.delete": lambda: (e.set("d", b"x"), e.delete("d")),
        "PyEngine.keys": e.keys,
        "PyEngine.clear": lambda: (e.clear(), e.set("present", b"value")),
        "PyEngine.expire": lambda: e.expire("present", 3600),
        "PyEngine.ttl": lambda: e.ttl("present"),
        "PyEngine.persist": lambda: (e.expire("present", 3600), e.persist("present")),
        "PyEngine.expire_many": lambda: e.expire_many(["present", "absent"], 3600),
        "PyEngine.keys_with_ttl": e.keys_with_ttl,
        "PyEngine.stats": lambda: e.stats().total_operations,
        "PyEngine.memory_usage": e.memory_usage,
        "PyEngine.flush": e.flush,
        "PyEngine.close": e.close,
        "PyEngine.find_slot_for_key": lambda: e.find_slot_for_key("present"),
        "PyEngine._set": lambda: (e._set("t", b"v", 3600), e._set("present", bytearray(b"value"), None)),
        "PyEngine._get": lambda: (e._get("present"), e._get("absent", DEFAULT), e._get(key="absent")),
        "PyEngine._len": e._len,
        "engine argument errors": lambda: (
            _raises(lambda: e.set("k", "str"), TypeError),
            _raises(lambda: e.set("k", [256]), OverflowError),
            _raises(lambda: e.expire_many(["a", 1], 1), TypeError),
            _raises(lambda: e.get(key="k", x=1), TypeError),
            _raises(lambda: e._get(1, b"d"), TypeError),
            _raises(lambda: e._set("k", b"v", -1), OverflowError),
        ),
        "PyEngineConfig attributes": lambda: config_round_trip(),
        "PyEngineConfig errors": lambda: (
            _raises(lambda: setattr(CONFIG, "capacity", None), TypeError),
            _raises(lambda: delattr(CONFIG, "data_dir"), AttributeError),
        ),
    }


CONFIG = z.PyEngineConfig(*[None] * 8)
DEFAULT = object()


def config_round_trip():
    CONFIG.data_dir = "some/where"
    CONFIG.memory_capacity = 1 << 40
    return [getattr(CONFIG, name) for name in (
        "capacity", "false_positive_rate", "persistence_mode", "data_dir",
        "memory_capacity", "aof_sync_interval_ms", "ttl_enabled", "ttl_cleanup_interval_ms")]


def engine_lifecycle_calls(data_dir):
    """Building and releasing engines: fewer rounds, as each opens files."""
    def build(mode, **extra):
        c = z.PyEngineConfig(None, None, mode, str(data_dir / mode), None, None, None, None)
        for name, value in extra.items():
            setattr(c, name, value)
        return lambda: z.PyEngine(c).set("k", b"v")

    return {
        "PyEngine() memory": build("memory", ttl_enabled=False),
        "PyEngine() memory with cleanup": build("memory"),
        "PyEngine() hybrid": build("hybrid"),
        "PyEngine() disk": build("disk"),
        "PyEngine() errors": lambda: (
            _raises(lambda: z.PyEngine(z.PyEngineConfig(None, None, "HYBRID", None, None, None, None, None)), ValueError),
            _raises(lambda: z.PyEngine(1), TypeError),
        ),
        "hybrid flush and close": hybrid_flush_close(data_dir),
        "disk-mode functions": disk_functions(data_dir),
    }


def disk_functions(data_dir):
    """The private module functions the `zindo` command runs on a database,
    and their errors; the database is made by the first call."""
    db = str(data_dir / "df" / "zindo.db")
    made = []

    def call():
        if not made:
            e = z.PyEngine(z.PyEngineConfig(None, None, "disk", str(data_dir / "df"), None, None, None, None))
            e.set("k", b"v")
            e._set("t", b"v", 3600)
            e.close()
            del e
            made.append(True)
        z._disk_info(db)
        z._disk_check(db, lambda done, total: None)
        z._disk_compact(db)
        z._disk_repair(db)
        _raises(lambda: z._disk_info(str(data_dir / "none")), ValueError)
        _raises(lambda: z._disk_check(db, lambda done, total: 1 / 0), ZeroDivisionError)

    return call


def hybrid_flush_close(data_dir):
    engines = []  # built by the first call, among the warm-up rounds

    def call():
        if not engines:
            engines.append(z.PyEngine(z.PyEngineConfig(
                None, None, "hybrid", str(data_dir / "fc"), None, None, None, None)))
        engines[0].set("k", b"v")
        engines[0].flush()
        engines[0].close()

    return call


def check_flat(fn, rounds):
    for _ in range(max(rounds // 100, 10)):
        fn()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kib()
    for _ in range(rounds):
        fn()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 50
    assert rss_kib() - rss < 2048  # KiB


@pytest.mark.parametrize("name", list(calls()))
def test_no_leak(name):
    check_flat(calls()[name], N)


@pytest.mark.parametrize("name", list(engine_calls()))
def test_no_leak_in_engine_methods(name):
    check_flat(engine_calls()[name], N)


@pytest.mark.parametrize("name", list(engine_lifecycle_calls(PurePath("unused"))))
def test_no_leak_in_engine_lifecycle(name, tmp_path):
    # Opening a database takes tens of milliseconds.
    check_flat(engine_lifecycle_calls(tmp_path)[name], 200 if "disk" in name else 2000)
