"""The front door: zindo.open() and Store, a MutableMapping over the engine,
against a dict and as users of dict-like stores expect it."""

import datetime
import gc
import math
import pathlib
import random
import time
from collections.abc import MutableMapping

import numpy as np
import pytest

import zindo
import zindo_python as z
from engine_util import MODES, PERSISTENT


@pytest.fixture(params=MODES)
def mode(request):
    return request.param


def open_store(tmp_path, mode="memory", **options):
    return zindo.open(tmp_path / "data", mode=mode, **options)


# --- Mapping behaviour against a dict -----------------------------------------


def check_same(store, model):
    assert len(store) == len(model)
    assert sorted(store) == sorted(model)
    assert dict(store.items()) == model
    assert store == model


def apply_random_operations(store, model, rnd, count):
    keys = [f"k{i}" for i in range(12)] + ["", "a\"b", "ünï", "line\nfeed"]
    for _ in range(count):
        key = rnd.choice(keys)
        value = bytes(rnd.randrange(256) for _ in range(rnd.randrange(6)))
        op = rnd.randrange(10)
        if op <= 2:
            store[key] = value
            model[key] = value
        elif op == 3:
            assert (key in store) == (key in model)
        elif op == 4:
            assert store.get(key) == model.get(key)
            assert store.get(key, b"?") == model.get(key, b"?")
        elif op == 5:
            if key in model:
                assert store[key] == model[key]
                del store[key]
                del model[key]
            else:
                with pytest.raises(KeyError):
                    store[key]
                with pytest.raises(KeyError):
                    del store[key]
        elif op == 6:
            assert store.pop(key, None) == model.pop(key, None)
        elif op == 7:
            assert store.setdefault(key, value) == model.setdefault(key, value)
        elif op == 8:
            batch = {rnd.choice(keys): value for _ in range(3)}
            store.update(batch)
            model.update(batch)
        elif rnd.random() < 0.1:
            store.clear()
            model.clear()
        else:
            assert len(store) == len(model)


def test_a_store_behaves_like_a_dict(tmp_path, mode):
    rnd = random.Random(19)
    model = {}
    store = open_store(tmp_path, mode)
    assert isinstance(store, MutableMapping)
    apply_random_operations(store, model, rnd, 400)
    check_same(store, model)
    if mode in PERSISTENT:
        store.close()
        store = open_store(tmp_path, mode)
        check_same(store, model)
        apply_random_operations(store, model, rnd, 200)
        check_same(store, model)
    store.close()


def test_popitem_and_clear(tmp_path, mode):
    with open_store(tmp_path, mode) as store:
        store.update(a=b"1", b=b"2")
        key, value = store.popitem()
        assert {key: value}.items() <= {"a": b"1", "b": b"2"}.items()
        assert len(store) == 1
        store.clear()
        assert store.stats().total_operations == 0  # one clear of the engine, not a delete per key
        assert len(store) == 0 and list(store) == []
        with pytest.raises(KeyError):
            store.popitem()


def test_len_is_exact_and_lists_no_keys(tmp_path, mode):
    def live(store, quiet=True):
        before = store.stats().storage_operations  # what keys() would add to
        n = len(store)
        if quiet:  # no deletion of expired keys running behind it
            assert store.stats().storage_operations == before
        assert n == len(store._engine().keys())
        return n

    with open_store(tmp_path, mode, ttl_cleanup=False) as store:
        store.update({f"k{i}": b"v" for i in range(10)})
        store.set("later", b"x", ttl=3600)
        store.set("gone", b"x", ttl=0)  # expired at once, still stored
        store.expire("k0", 0)
        assert live(store) == 10
        assert store.stats().ttl_cleanups == 2  # the two wait for a deletion
        del store["k1"]
        assert live(store) == 9
        store["gone"] = b"back"
        assert live(store) == 10
        store.set("soon", b"x", ttl=1)
        assert live(store) == 11
    if mode in PERSISTENT:
        time.sleep(1.05)  # "soon" expires while no engine runs
        with open_store(tmp_path, mode, ttl_cleanup=False) as store:
            # The open hands "soon" to a deletion task, which may be at it.
            assert live(store, quiet=False) == 10
            store.clear()
            # That task may still be running, and count its deletion now.
            assert live(store, quiet=False) == 0


def test_get_is_the_engines_own(tmp_path):
    with open_store(tmp_path) as store:
        store["k"] = b"v"
        default = object()
        assert store.get("absent", default) is default
        assert store.get("absent") is None and store.get("k", default) == b"v"
        assert store.get(key="absent", default=1) == 1
        with pytest.raises(TypeError, match="argument 'key'"):
            store.get(1)
    with pytest.raises(zindo.ClosedError):
        store.get("k")


def test_items_leave_out_a_key_that_went_away_meanwhile(tmp_path):
    with open_store(tmp_path) as store:
        store.update(a=b"1", b=b"2", c=b"3")
        seen = []
        for key, value in store.items():  # the keys are listed here, once
            seen.append((key, value))
            for other in "abc":
                if other != key:
                    store.pop(other, None)
        assert len(seen) == 1
        assert list(store.values()) == [seen[0][1]]


@pytest.mark.parametrize("value", [
    b"v", bytearray(b"v"), memoryview(b"v"), np.frombuffer(b"v", dtype=np.uint8), b"",
])
def test_values_are_bytes_like(tmp_path, value):
    with open_store(tmp_path) as store:
        store["k"] = value
        assert store["k"] == bytes(value)
        assert type(store["k"]) is bytes


def test_text_keys_and_bytes_values_only(tmp_path):
    with open_store(tmp_path) as store:
        with pytest.raises(TypeError, match="argument 'value'"):
            store["k"] = "text"
        with pytest.raises(TypeError, match="argument 'key'"):
            store[1] = b"v"
        with pytest.raises(TypeError, match="argument 'key'"):
            1 in store
        assert "k" not in store


# --- Writes state their expiry -------------------------------------------------

BIG = 2**64 - 1


@pytest.mark.parametrize("ttl,seconds", [
    (30, 30),
    (0.2, 1),  # a fraction rounds up: never zero
    (29.5, 30),
    (datetime.timedelta(seconds=30), 30),
    (datetime.timedelta(milliseconds=1), 1),
    (2**80, BIG),  # held at the largest the engine takes: never expires
])
def test_ttl_forms(tmp_path, ttl, seconds):
    with open_store(tmp_path) as store:
        store.set("k", b"v", ttl=ttl)
        if seconds == BIG:
            # The expiry is held at the clock's last millisecond (2**63 - 1 ms): never.
            assert store.ttl("k") >= (2**63 - 1) // 1000 - 10**10
        else:
            assert store.ttl("k") in (seconds - 1, seconds)
        assert store.expire("k", ttl)
        store.set_many({"a": b"1"}, ttl=ttl)
        # Set moments apart, so a second may have turned between them.
        assert store.ttl("a") - store.ttl("k") in (0, 1)


@pytest.mark.parametrize("ttl,error,text", [
    (-1, OverflowError, "cannot be negative"),
    (-0.5, OverflowError, "cannot be negative"),
    (datetime.timedelta(microseconds=-1), OverflowError, "cannot be negative"),
    (math.nan, ValueError, "finite"),
    (math.inf, ValueError, "finite"),
    ("30", TypeError, "got 'str'"),
    (True, TypeError, "got 'bool'"),
])
def test_wrong_ttl(tmp_path, ttl, error, text):
    with open_store(tmp_path) as store:
        with pytest.raises(error, match=f"argument 'ttl': .*{text}"):
            store.set("k", b"v", ttl=ttl)
        with pytest.raises(error, match="argument 'ttl'"):
            store.expire("k", ttl)
        assert "k" not in store


@pytest.mark.parametrize("write", [
    lambda s: s.__setitem__("k", b"new"),
    lambda s: s.set("k", b"new"),
    lambda s: s.set_many({"k": b"new"}),
    lambda s: s.update(k=b"new"),
])
def test_a_plain_write_drops_an_earlier_expiry(tmp_path, mode, write):
    with open_store(tmp_path, mode) as store:
        store.set("k", b"old", ttl=100)
        write(store)
        assert store["k"] == b"new"
        assert store.ttl("k") is None


def test_keep_ttl_keeps_the_expiry(tmp_path):
    with open_store(tmp_path) as store:
        store.set("k", b"old", ttl=100)
        store.set("k", b"new", keep_ttl=True)
        assert store["k"] == b"new"
        assert store.ttl("k") in (99, 100)
        with pytest.raises(ValueError, match="cannot be combined"):
            store.set("k", b"v", ttl=5, keep_ttl=True)


def test_expire_persist_and_ttl(tmp_path, mode):
    with open_store(tmp_path, mode) as store:
        assert store.ttl("absent") is None
        assert not store.expire("absent", 10)
        store["k"] = b"v"
        assert store.ttl("k") is None
        assert not store.persist("k")
        assert store.expire("k", datetime.timedelta(minutes=1))
        assert store.ttl("k") in (59, 60)
        assert store.persist("k")
        assert store.ttl("k") is None


def test_an_expired_key_is_gone_from_the_mapping(tmp_path, mode):
    with open_store(tmp_path, mode) as store:
        store.update(a=b"1", b=b"2")
        store.set("gone", b"x", ttl=0)
        assert "gone" not in store
        assert store.get("gone") is None
        with pytest.raises(KeyError):
            store["gone"]
        assert len(store) == 2
        assert sorted(store) == ["a", "b"]


# --- Batch calls ---------------------------------------------------------------


def test_batch_calls(tmp_path, mode):
    with open_store(tmp_path, mode) as store:
        store.set_many({"a": b"1", "b": b"2"})
        store.set_many([("c", b"3"), ("d", bytearray(b"4"))], ttl=60)
        assert store.get_many(["a", "c", "x", "d"]) == {"a": b"1", "c": b"3", "d": b"4"}
        assert store.get_many(iter([])) == {}
        assert store.ttl("c") in (59, 60) and store.ttl("a") is None


# --- Opening and closing -------------------------------------------------------


def test_leaving_the_block_closes_and_frees_the_directory(tmp_path, mode):
    with open_store(tmp_path, mode) as store:
        store["k"] = b"v"
    assert store.closed
    # No collection needed: the engine went with the store's close().
    with open_store(tmp_path, mode) as again:
        assert again.get("k") == (None if mode == "memory" else b"v")


CALLS = [
    ("getitem", lambda s: s["k"]),
    ("setitem", lambda s: s.__setitem__("k", b"v")),
    ("delitem", lambda s: s.__delitem__("k")),
    ("contains", lambda s: "k" in s),
    ("len", len),
    ("iter", list),
    ("items", lambda s: list(s.items())),
    ("get", lambda s: s.get("k")),
    ("get default", lambda s: s.get("k", b"?")),
    ("set", lambda s: s.set("k", b"v", ttl=1)),
    ("set_many", lambda s: s.set_many({"k": b"v"})),
    ("get_many", lambda s: s.get_many(["k"])),
    ("ttl", lambda s: s.ttl("k")),
    ("expire", lambda s: s.expire("k", 1)),
    ("persist", lambda s: s.persist("k")),
    ("clear", lambda s: s.clear()),
    ("stats", lambda s: s.stats()),
    ("flush", lambda s: s.flush()),
    ("eq", lambda s: s == {}),
]


@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_every_call_on_a_closed_store_raises(tmp_path, name, call):
    store = open_store(tmp_path, "hybrid")
    store.close()
    with pytest.raises(zindo.ClosedError, match="closed store"):
        call(store)


def test_closed_error_is_a_value_error_and_close_is_idempotent(tmp_path):
    assert issubclass(zindo.ClosedError, ValueError)
    store = open_store(tmp_path, "aof")
    store.close()
    store.close()
    assert repr(store).endswith(" closed>")


def test_close_releases_the_engine(tmp_path):
    store = open_store(tmp_path, "disk")
    engine = store._engine()
    # The store's attributes: the engine and its bound get.
    assert len(gc.get_referrers(engine)) == 2
    store.close()
    assert gc.get_referrers(engine) == []
    del engine
    with open_store(tmp_path, "disk"):
        pass


def test_paths(tmp_path, monkeypatch):
    with zindo.open(tmp_path / "a" / "b", mode="aof") as store:
        assert store.path == str(tmp_path / "a" / "b")
        assert (tmp_path / "a" / "b").is_dir()
        assert repr(store) == f"<zindo.Store mode='aof' path={str(tmp_path / 'a' / 'b')!r} open>"
    monkeypatch.chdir(tmp_path)
    with zindo.open(pathlib.PurePath("rel"), mode="disk") as store:
        assert store.path == str(tmp_path / "rel")
    with zindo.open(mode="aof") as store:  # the engine's default: ./data
        store["k"] = b"v"
        assert store.path == str(tmp_path / "data")
    assert (tmp_path / "data" / "zindo.aof").exists()
    with zindo.open(tmp_path / "unused", mode="memory") as store:
        assert store.path is None
    assert not (tmp_path / "unused").exists()
    with pytest.raises(TypeError, match="argument 'path'"):
        zindo.open(b"bytes", mode="aof")


def test_repr_never_shows_a_password():
    engine = z.PyEngine(z.PyEngineConfig(None, None, "memory", None, None, None, None, None))
    store = zindo.Store(engine, mode="memory", path="proto://user:secret@host:99/db")
    assert "secret" not in repr(store)
    assert "proto://user:***@host:99/db" in repr(store)


@pytest.mark.parametrize("options,error,text", [
    ({"mode": "HYBRID"}, ValueError, "Invalid persistence mode: HYBRID"),
    ({"mode": 1}, TypeError, "argument 'mode'"),
    ({"capacity": 0}, ValueError, "Invalid capacity: 0"),
    ({"capacity": "10"}, TypeError, "argument 'capacity'"),
    ({"capacity": -1}, OverflowError, "argument 'capacity'"),
    ({"false_positive_rate": 1.5}, ValueError, "Invalid false-positive rate"),
    ({"memory_limit": -1}, OverflowError, "argument 'memory_limit'"),
    ({"memory_limit": 1.5}, TypeError, "argument 'memory_limit'"),
    ({"sync_interval": "1"}, TypeError, "argument 'sync_interval'"),
    ({"sync_interval": -1}, OverflowError, "argument 'sync_interval'"),
    ({"ttl_cleanup": 1}, TypeError, "argument 'ttl_cleanup'"),
    ({"ttl_cleanup_interval": math.nan}, ValueError, "argument 'ttl_cleanup_interval'"),
])
def test_wrong_options_name_the_option(tmp_path, options, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(")):
        zindo.open(tmp_path / "d", **{"mode": "aof", **options})


def test_options_reach_the_engine(tmp_path):
    with zindo.open(mode="memory", capacity=64, false_positive_rate=0.5, memory_limit=10) as store:
        stats = store.stats()
        assert stats.maplet_capacity >= 64 and stats.maplet_error_rate == 0.5
        with pytest.raises(ValueError, match="Memory limit exceeded"):
            store["k"] = b"0123456789"
    with zindo.open(tmp_path, mode="hybrid", sync_interval=0.5, ttl_cleanup=False, ttl_cleanup_interval=2.5) as store:
        store["k"] = b"v"
        store.flush()
        assert store["k"] == b"v"


def test_pickling_is_refused(tmp_path):
    import pickle

    with open_store(tmp_path) as store:
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(store)


TYPED_USAGE = """
import datetime
import zindo

with zindo.open("d", mode="memory") as store:
    store["k"] = b"v"
    store["k"] = bytearray(b"v")
    store.set("k", memoryview(b"v"), ttl=datetime.timedelta(seconds=1))
    reveal_type(store["k"])
    reveal_type(store.get("k"))
    reveal_type(store.get("k", b""))
    reveal_type(store.ttl("k"))
    reveal_type(store.get_many(["k"]))
    store["k"] = "text"  # E1
    store[1] = b"v"  # E2
    store.set("k", b"v", ttl="1")  # E3
    zindo.open(mode="memory", capacity="1")  # E4
"""


def test_type_checker_reads_the_package(tmp_path):
    import re
    import subprocess
    import sys

    def mypy(*args):
        return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *args],
                              cwd=tmp_path, capture_output=True, text=True, timeout=300).stdout

    assert mypy("-p", "zindo").startswith("Success"), "the package itself is clean"
    (tmp_path / "usage.py").write_text(TYPED_USAGE)
    out = mypy("--no-error-summary", "usage.py")
    revealed = [r.replace("builtins.", "") for r in re.findall(r'Revealed type is "(.*)"', out)]
    assert revealed == ["bytes", "bytes | None", "bytes", "int | None", "dict[str, bytes]"], out
    lines = TYPED_USAGE.splitlines()
    flagged = {lines[int(n) - 1].split("# ")[-1] for n in re.findall(r"usage\.py:(\d+): error", out)}
    assert flagged == {"E1", "E2", "E3", "E4"}, out
