"""PyEngine and PyEngineStats: the class objects, argument handling, and the
engine's behaviour end to end in each persistence mode."""

import array
import gc
import os
import time

import pytest

import zindo_python as z
from engine_util import MODES, PERSISTENT, config, engine, wait_until

METHODS = [
    ("set", "($self, key, value)", "Set a key-value pair"),
    ("get", "($self, key)", "Get a value by key"),
    ("exists", "($self, key)", "Check if a key exists"),
    ("delete", "($self, key)", "Delete a key"),
    ("keys", "($self)", "Get all keys"),
    ("clear", "($self)", "Clear all data"),
    ("expire", "($self, key, seconds)", "Set TTL for a key"),
    ("ttl", "($self, key)", "Get TTL for a key"),
    ("persist", "($self, key)", "Remove TTL from a key (make it persistent)"),
    ("expire_many", "($self, keys, seconds)", "Set TTL for multiple keys (batch operation)"),
    ("keys_with_ttl", "($self)", "Get all keys with TTL"),
    ("stats", "($self)", "Get engine statistics"),
    ("memory_usage", "($self)", "Get memory usage in bytes"),
    ("flush", "($self)", "Flush pending writes to disk"),
    ("close", "($self)", "Close the engine and cleanup resources"),
    ("find_slot_for_key", "($self, key)", "Find the slot for a key (quotient filter feature)"),
]
STATS = [
    ("uptime_seconds", int), ("total_operations", int), ("maplet_capacity", int),
    ("maplet_size", int), ("maplet_load_factor", float), ("maplet_error_rate", float),
    ("maplet_memory_usage", int), ("storage_operations", int),
    ("storage_memory_usage", int), ("ttl_entries", int), ("ttl_cleanups", int),
]


@pytest.fixture
def mem(tmp_path):
    # A tiny false-positive rate keeps absent keys out of the counts.
    return engine(tmp_path, "memory", false_positive_rate=1e-9)


@pytest.fixture(params=MODES)
def any_mode(request, tmp_path):
    e = engine(tmp_path / "data", request.param)
    yield e
    e.close()


# --- The class objects ------------------------------------------------------


def test_engine_class_shape():
    assert z.PyEngine.__doc__ == "Python wrapper for Engine"
    assert z.PyEngine.__text_signature__ == "(config)"
    # Private helpers (a leading underscore) serve the front door.
    assert [k for k in vars(z.PyEngine) if not k.startswith("_")] == [m[0] for m in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(z.PyEngine, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc
    for cls in (z.PyEngine, z.PyEngineConfig, z.PyEngineStats):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_stats_class_is_read_only_and_not_instantiable(mem):
    assert z.PyEngineStats.__doc__ == "Python wrapper for Engine statistics"
    with pytest.raises(TypeError):
        z.PyEngineStats()
    s = mem.stats()
    assert type(s) is z.PyEngineStats
    assert [k for k in vars(z.PyEngineStats) if not k.startswith("__")] == [n for n, _ in STATS]
    for name, kind in STATS:
        assert type(getattr(s, name)) is kind, name
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
        with pytest.raises(AttributeError):
            delattr(s, name)


# --- Construction -----------------------------------------------------------


@pytest.mark.parametrize("mode", ["HYBRID", "Memory", " aof", "disk ", "", "rocks"])
def test_unknown_mode_fails_before_touching_anything(tmp_path, mode):
    data_dir = tmp_path / "never"
    with pytest.raises(ValueError) as e:
        engine(data_dir, mode)
    assert str(e.value) == "Invalid persistence mode: " + mode
    assert not data_dir.exists()


@pytest.mark.parametrize("below", ["", "sub", "sub/deeper"])
@pytest.mark.parametrize("mode", PERSISTENT)
def test_data_dir_that_cannot_be_created(tmp_path, mode, below):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(ValueError) as e:
        engine(blocker / below if below else blocker, mode)
    assert str(e.value) == (
        f"Internal error: Failed to create data directory: {blocker} is not a directory")


@pytest.mark.parametrize(
    "settings,message",
    [
        ({"capacity": 0}, "Invalid capacity: 0 (must be > 0)"),
        ({"false_positive_rate": 1.0}, "Invalid false-positive rate: 1 (must be between 0 and 1)"),
    ],
)
def test_maplet_settings_are_checked(tmp_path, settings, message):
    with pytest.raises(ValueError) as e:
        engine(tmp_path, "memory", **settings)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: z.PyEngine(), TypeError, "PyEngine.__new__() missing 1 required positional argument: 'config'"),
        (lambda: z.PyEngine(None, None), TypeError, "PyEngine.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: z.PyEngine(conf=None), TypeError, "PyEngine.__new__() got an unexpected keyword argument 'conf'"),
        (lambda: z.PyEngine(1), TypeError, "argument 'config': 'int' object cannot be cast as 'PyEngineConfig'"),
        (lambda: z.PyEngine(z.PyMaplet(1, 0.5)), TypeError,
         "argument 'config': 'PyMaplet' object cannot be cast as 'PyEngineConfig'"),
    ],
)
def test_constructor_arguments(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


def test_config_none_is_eight_defaults(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    figures = []
    for arg in (None, z.PyEngineConfig(*[None] * 8)):
        e = z.PyEngine(config=arg)
        e.set("k", b"v")
        e.flush()
        s = e.stats()
        figures.append((s.maplet_capacity, s.maplet_error_rate))
        e.close()
        del e
    assert figures == [(10000, 0.01)] * 2
    # mode hybrid, in ./data
    assert (tmp_path / "data" / "zindo.aof").read_text() == '{"Set":{"key":"k","value":[118]}}\n' * 2


def test_engine_keeps_its_own_copy_of_the_settings(tmp_path):
    c = config(tmp_path, "memory", capacity=64)
    e = z.PyEngine(c)
    c.capacity = 5000
    c.persistence_mode = "nonsense"
    c.ttl_enabled = False
    assert e.stats().maplet_capacity == 64
    e.set("k", b"v")
    assert e.get("k") == b"v"


@pytest.mark.parametrize("setting", ["ttl_cleanup_interval_ms", "aof_sync_interval_ms"])
@pytest.mark.parametrize("mode", ["aof", "hybrid"])
def test_sub_second_intervals_still_run(tmp_path, mode, setting):
    e = engine(tmp_path, mode, **{setting: 0})
    e.set("k", b"v")
    assert e.expire("k", 0)
    assert wait_until(lambda: e.stats().ttl_entries == 0, 60)
    assert e.get("k") is None


# --- Arguments of the methods -----------------------------------------------


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda e: e.set("k"), TypeError, "PyEngine.set() missing 1 required positional argument: 'value'"),
        (lambda e: e.set(), TypeError, "PyEngine.set() missing 2 required positional arguments: 'key' and 'value'"),
        (lambda e: e.get("k", "x"), TypeError, "PyEngine.get() takes 1 positional arguments but 2 were given"),
        (lambda e: e.delete(k="k"), TypeError, "PyEngine.delete() got an unexpected keyword argument 'k'"),
        (lambda e: e.expire("k", 1, key="k"), TypeError, "PyEngine.expire() got multiple values for argument 'key'"),
        (lambda e: e.get(1), TypeError, "argument 'key': 'int' object cannot be cast as 'str'"),
        (lambda e: e.set(1, b""), TypeError, "argument 'key': 'int' object cannot be cast as 'str'"),
        (lambda e: e.set("k", 5), TypeError, "argument 'value': 'int' object cannot be cast as 'Sequence'"),
        (lambda e: e.set("k", [256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.set("k", [-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.expire("k", -1), OverflowError, None),
        (lambda e: e.expire("k", 2**64), OverflowError, None),
        (lambda e: e.expire("k", 1.5), TypeError, "argument 'seconds': "),
        (lambda e: e.expire_many("abc", 1), TypeError, "argument 'keys': "),
        (lambda e: e.expire_many(["a", 2], 1), TypeError, "argument 'keys': 'int' object cannot be cast as 'str'"),
        (lambda e: e.expire_many(5, 1), TypeError, "argument 'keys': 'int' object cannot be cast as 'Sequence'"),
        (lambda e: e.find_slot_for_key(None), TypeError, "argument 'key': 'NoneType' object cannot be cast as 'str'"),
        (lambda e: e.get("\udc80"), UnicodeEncodeError, None),
    ],
)
def test_method_argument_failures(mem, call, exc, message):
    with pytest.raises(exc) as e:
        call(mem)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value).startswith(message)
    if exc is not TypeError:
        assert not str(e.value).startswith("argument ")
    # the object stays usable
    mem.set("after", b"1")
    assert mem.get("after") == b"1"


def test_a_str_value_is_refused(mem):
    with pytest.raises(TypeError) as e:
        mem.set("k", "text")
    assert str(e.value).startswith("argument 'value': ")
    assert mem.get("k") is None


@pytest.mark.parametrize("name", [m[0] for m in METHODS if m[1] == "($self)"])
def test_methods_without_parameters_refuse_an_argument(mem, name):
    with pytest.raises(TypeError) as e:
        getattr(mem, name)(1)
    assert "takes no arguments" in str(e.value)


def test_keywords_bind_like_positions(mem):
    mem.set(value=b"v", key="k")
    assert mem.get(key="k") == b"v"
    assert mem.expire(seconds=100, key="k") is True
    assert mem.expire_many(seconds=100, keys=["k"]) == 1


@pytest.mark.parametrize(
    "value",
    [b"ab", bytearray(b"ab"), memoryview(b"ab"), [97, 98], (97, 98), range(97, 99)],
    ids=["bytes", "bytearray", "memoryview", "list", "tuple", "range"],
)
def test_byte_values_from_any_byte_sequence(mem, value):
    mem.set("k", value)
    got = mem.get("k")
    assert got == b"ab" and type(got) is bytes


def test_stored_bytes_are_a_copy(mem):
    buf = bytearray(b"ab")
    mem.set("k", buf)
    buf[0] = ord("z")
    assert mem.get("k") == b"ab"


def _numpy():
    return pytest.importorskip("numpy")


# Buffers of one-byte unsigned items are taken whole; every other object,
# buffers of wider, signed or many-dimensional items included, goes by its
# items as a sequence, with the same results and errors as before.
@pytest.mark.parametrize(
    "make,want",
    [
        (lambda: memoryview(bytes(range(256))), bytes(range(256))),
        (lambda: memoryview(b""), b""),
        (lambda: memoryview(b"abcdef")[::2], b"ace"),  # not contiguous: by items
        (lambda: memoryview(bytearray(b"ab")).toreadonly(), b"ab"),
        (lambda: array.array("B", [0, 97, 255]), b"\x00a\xff"),
        (lambda: array.array("i", [97, 98]), b"ab"),  # wider items: by items
        (lambda: _numpy().arange(256, dtype=_numpy().uint8), bytes(range(256))),
        (lambda: _numpy().arange(8, dtype=_numpy().uint8)[::3], b"\x00\x03\x06"),
        (lambda: _numpy().array([97, 98], dtype=_numpy().int64), b"ab"),
    ],
    ids=["memoryview", "empty", "strided", "readonly", "array B", "array i", "numpy uint8",
         "numpy strided", "numpy int64"],
)
def test_byte_values_from_buffers(mem, make, want):
    mem.set("k", make())
    got = mem.get("k")
    assert got == want and type(got) is bytes


@pytest.mark.parametrize(
    "make,exc,message",
    [
        (lambda: array.array("i", [97, 256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: array.array("b", [-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: array.array("d", [97.0]), TypeError, "argument 'value': "),
        (lambda: _numpy().array([[97, 98]], dtype=_numpy().uint8), TypeError, "argument 'value': "),
        (lambda: _numpy().array([97.0]), TypeError, "argument 'value': "),
    ],
    ids=["array i over 255", "array b negative", "array d", "numpy uint8 2-d", "numpy float"],
)
def test_other_buffers_keep_the_item_rules(mem, make, exc, message):
    with pytest.raises(exc) as e:
        mem.set("k", make())
    assert type(e.value) is exc and str(e.value).startswith(message)
    assert mem.get("k") is None


# --- Operations, in every mode -------------------------------------------------


def test_basic_operations(any_mode):
    e = any_mode
    assert e.get("absent") is None
    assert e.exists("absent") is False
    e.set("a", b"1")
    e.set("empty", b"")
    e.set("ключ", bytes(range(256)))
    assert e.get("a") == b"1"
    assert e.get("empty") == b""
    assert e.get("ключ") == bytes(range(256))
    e.set("a", b"2")
    assert e.get("a") == b"2"
    assert e.exists("a") is True
    assert sorted(e.keys()) == ["a", "empty", "ключ"]
    assert all(type(k) is str for k in e.keys())
    assert isinstance(e.find_slot_for_key("a"), int)
    assert e.delete("a") is True
    assert e.delete("a") is False
    assert e.get("a") is None and e.exists("a") is False
    e.flush()
    e.clear()
    assert e.keys() == [] and e.get("empty") is None


def test_memory_usage_counts_keys_and_values(tmp_path):
    e = engine(tmp_path, "memory")
    e.set("abc", b"12345")
    e.set("ключ", b"")
    assert e.memory_usage() == 3 + 5 + len("ключ".encode())
    assert e.stats().storage_memory_usage == e.memory_usage()


def test_disk_mode_holds_nothing_in_memory(tmp_path):
    e = engine(tmp_path, "disk")
    e.set("abc", b"12345")
    assert e.memory_usage() == 0


def test_close_leaves_the_engine_usable(any_mode):
    e = any_mode
    e.set("k", b"v")
    e.close()
    e.close()
    e.set("k2", b"w")
    assert e.get("k") == b"v" and e.get("k2") == b"w"


@pytest.mark.parametrize("mode", PERSISTENT)
def test_reopen_finds_earlier_data(tmp_path, mode):
    e = engine(tmp_path, mode)
    for i in range(100):
        e.set(f"k{i}", f"v{i}".encode())
    e.delete("k7")
    e.close()
    del e
    again = engine(tmp_path, mode)
    assert again.get("k0") == b"v0" and again.get("k99") == b"v99"
    assert again.exists("k42") is True
    assert again.get("k7") is None
    assert sorted(again.keys()) == sorted(f"k{i}" for i in range(100) if i != 7)
    assert again.stats().maplet_size >= 95  # keys of a reopened store are in the filter


@pytest.mark.parametrize("mode", ["aof", "hybrid"])
def test_exact_log_lines(tmp_path, mode):
    e = engine(tmp_path, mode)
    e.set("a", b"hi")
    e.set("ü", b"\x00\xff")
    e.set('say "hi"', b"")
    e.delete("a")
    e.delete("never")  # absent: no line
    e.flush()
    lines = (tmp_path / "zindo.aof").read_text(encoding="utf-8")
    assert lines == (
        '{"Set":{"key":"a","value":[104,105]}}\n'
        '{"Set":{"key":"ü","value":[0,255]}}\n'
        '{"Set":{"key":"say \\"hi\\"","value":[]}}\n'
        '{"Delete":{"key":"a"}}\n'
    )
    e.clear()
    e.flush()
    assert (tmp_path / "zindo.aof").read_bytes() == b""


# --- Counting ----------------------------------------------------------------

COUNTED = [
    (lambda e: e.set("a", b"1"), 1),
    (lambda e: e.get("a"), 1),
    (lambda e: e.get("absent"), 0),  # the filter answers; the backend is not asked
    (lambda e: e.exists("a"), 1),
    (lambda e: e.exists("absent"), 0),
    (lambda e: e.keys(), 1),
    (lambda e: e.set("b", b"2"), 1),
    (lambda e: e.expire("b", 100), 2),  # its own count and its existence check
    (lambda e: e.expire("absent", 100), 0),
    (lambda e: e.ttl("b"), 1),
    (lambda e: e.ttl("absent"), 1),
    (lambda e: e.persist("b"), 1),
    (lambda e: e.persist("b"), 1),
    (lambda e: e.expire_many(["a", "b", "absent"], 100), 4),
    (lambda e: e.delete("a"), 1),
    (lambda e: e.delete("a"), 1),
    (lambda e: e.stats(), 0),
    (lambda e: e.memory_usage(), 0),
    (lambda e: e.flush(), 0),
    (lambda e: e.find_slot_for_key("b"), 0),
    (lambda e: e.keys_with_ttl(), 0),
    (lambda e: e.close(), 0),
]


def test_operation_counting(mem):
    total = 0
    for i, (call, counts) in enumerate(COUNTED):
        call(mem)
        total += counts
        assert mem.stats().total_operations == total, f"step {i}"
    mem.clear()
    assert mem.stats().total_operations == 0
    mem.keys()
    assert mem.stats().total_operations == 1


def test_fresh_statistics(tmp_path):
    s = engine(tmp_path, "memory").stats()
    assert (s.total_operations, s.maplet_capacity, s.maplet_size, s.maplet_load_factor,
            s.maplet_error_rate, s.ttl_entries, s.ttl_cleanups) == (0, 10000, 0, 0.0, 0.01, 0, 0)
    assert s.uptime_seconds in (0, 1)


@pytest.mark.parametrize("mode", PERSISTENT)
def test_opening_a_stored_directory_counts_nothing(tmp_path, mode):
    e = engine(tmp_path, mode)
    e.set("k", b"v")
    assert e.expire("k", 100)
    e.close()
    del e
    gc.collect()
    s = engine(tmp_path, mode).stats()
    assert (s.total_operations, s.storage_operations, s.ttl_entries, s.maplet_size) == (0, 0, 1, 1)


def test_statistics_follow_the_data(mem):
    for k in ("a", "b", "c"):
        mem.set(k, b"xy")
    s = mem.stats()
    assert s.maplet_size == 3
    assert s.storage_memory_usage == 9
    assert s.storage_operations >= 3
    assert s.maplet_load_factor > 0
    assert s.maplet_error_rate == 1e-9


# --- Time to live ---------------------------------------------------------------


def test_expire_ttl_persist(mem):
    mem.set("k", b"v")
    assert mem.expire("never-set", 60) is False
    assert mem.ttl("never-set") is None
    assert mem.ttl("k") is None
    assert mem.expire("k", 60) is True
    assert mem.ttl("k") in (59, 60)
    mem.set("k", b"w")  # a set keeps the expiry
    assert mem.ttl("k") in (59, 60)
    assert mem.keys_with_ttl() == ["k"]
    assert mem.persist("k") is True
    assert mem.persist("k") is False
    assert mem.ttl("k") is None and mem.keys_with_ttl() == []


def test_an_expired_key_is_absent_everywhere(any_mode):
    e = any_mode
    e.set("gone", b"v")
    e.set("kept", b"v")
    assert e.expire("gone", 0) is True
    assert e.keys() == ["kept"]
    assert e.keys_with_ttl() == []
    assert e.ttl("gone") is None
    assert e.exists("gone") is False
    assert e.get("gone") is None
    assert e.persist("gone") is False
    assert e.expire("gone", 10) is False


def test_delete_and_clear_drop_expiries(mem):
    mem.set("a", b"1")
    mem.set("b", b"2")
    mem.expire("a", 1)
    mem.expire("b", 1)
    assert mem.delete("a")
    assert mem.ttl("a") is None
    mem.set("a", b"new")  # not taken by a later cleanup
    mem.clear()
    assert mem.keys_with_ttl() == [] and mem.stats().ttl_entries == 0
    mem.set("b", b"new")
    assert mem.ttl("a") is None and mem.ttl("b") is None
    assert mem.get("b") == b"new"


def test_keys_with_ttl_lists_the_keys_that_carry_one(mem):
    for k in ("a", "b", "c", "d"):
        mem.set(k, b"")
    assert mem.keys_with_ttl() == []
    assert mem.expire_many(["a", "c", "absent"], 100) == 2
    assert sorted(mem.keys_with_ttl()) == ["a", "c"]
    assert all(type(k) is str for k in mem.keys_with_ttl())


def test_expire_many(mem):
    mem.set("a", b"")
    mem.set("b", b"")
    assert mem.expire_many([], 10) == 0
    assert mem.expire_many(("a", "a", "b", "x"), 10) == 3  # a twice, x absent
    assert mem.ttl("a") in (9, 10) and mem.ttl("x") is None


def test_saturating_expiry(mem):
    # Held at 2**63 - 1 milliseconds since the epoch: never.
    never = (2**63 - 1) // 1000
    mem.set("k", b"v")
    for seconds in (2**64 - 1, 2**63, never):
        assert mem.expire("k", seconds) is True
        assert never - int(time.time()) - 2 <= mem.ttl("k") <= never - int(time.time()) + 2
        assert mem.get("k") == b"v" and mem.exists("k")


@pytest.mark.parametrize("mode", MODES)
def test_background_cleanup_deletes_due_keys(tmp_path, mode):
    e = engine(tmp_path, mode, ttl_cleanup_interval_ms=1000)
    e.set("k", b"value")
    e.set("stay", b"")
    assert e.expire("k", 1) is True
    # Due within a second; a pass every second takes it, then its deletion
    # (within two intervals on an idle machine: the deadlines are a safety
    # net, not the promise).
    assert wait_until(lambda: e.stats().ttl_entries == 0, 60)
    assert wait_until(lambda: "k" not in e.keys_with_ttl() and e.stats().ttl_cleanups == 0, 60)
    if mode != "disk":
        assert wait_until(lambda: e.memory_usage() == len("stay"), 60)
    assert e.get("k") is None


def test_without_background_cleanup_expiry_is_lazy(tmp_path):
    e = engine(tmp_path, "memory", ttl_enabled=False)
    e.set("k", b"value")
    assert e.expire("k", 0)
    s = e.stats()
    assert (s.ttl_entries, s.ttl_cleanups) == (1, 1)
    assert e.memory_usage() == 6  # still stored
    assert e.get("k") is None
    assert e.memory_usage() == 0
    s = e.stats()
    assert (s.ttl_entries, s.ttl_cleanups) == (0, 0)


# --- The filter stays bounded -------------------------------------------------


def test_filter_stays_bounded_by_the_live_data(tmp_path):
    e = engine(tmp_path, "memory", capacity=100)
    for round_ in range(40):
        keys = [f"r{round_}-{i}" for i in range(100)]
        for k in keys:
            e.set(k, b"v")
        for k in keys[:-1]:
            e.delete(k)
    s = e.stats()
    assert s.maplet_capacity <= 512  # 4000 insertions would grow it past 4096
    assert len(e.keys()) == 40
    for round_ in range(40):
        assert e.get(f"r{round_}-99") == b"v"
