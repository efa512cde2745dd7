"""Long loops of every method leave the interpreter's allocations flat."""

import gc
import sys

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


@pytest.mark.parametrize("name", list(calls()))
def test_no_leak(name):
    fn = calls()[name]
    for _ in range(1000):
        fn()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kib()
    for _ in range(N):
        fn()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 50
    assert rss_kib() - rss < 2048  # KiB
