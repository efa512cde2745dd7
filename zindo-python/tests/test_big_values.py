"""Big values do not stall other threads: set of a value of 64 KiB or more
(and get in mode disk) lets other Python threads run while the engine copies,
encodes and writes it. A bytes object is read in place; any other buffer is
copied first, while the interpreter lock is held, so changing it afterwards
cannot change what is stored.

The interpreter's switch interval is set so long that only a call that lets
go of the lock itself can let the main thread run while the call is under
way. A call that never lets go never lets it run; one that does may still
take the lock back before the main thread wakes, so the call is tried until
the main thread gets in: many times, as some calls are brief without the
lock (in mode memory a copied buffer is taken over, not copied again, and on
a busy machine the main thread may wake too late for most of them)."""

import sys
import threading

import pytest

from engine_util import MODES, engine

BIG = 4 << 20
ATTEMPTS = 200


@pytest.fixture
def no_forced_switches():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    yield
    sys.setswitchinterval(old)


def main_thread_ran_during(call, meanwhile=lambda: None):
    """Runs call() in a thread; True when this thread got to run while the
    call was under way (then running `meanwhile` there)."""
    state = {"in_call": False, "error": None}

    def worker():
        state["in_call"] = True
        try:
            call()
        except BaseException as raised:  # reported below, in the main thread
            state["error"] = raised
        state["in_call"] = False

    t = threading.Thread(target=worker)
    t.start()  # returns once the worker lets go of the interpreter lock
    ran = state["in_call"]
    if ran:
        meanwhile()
    t.join()
    if state["error"] is not None:
        raise state["error"]
    return ran


def _pattern(n):
    return bytes(range(256)) * (n // 256)


VALUES = {
    "bytes": lambda: _pattern(BIG),
    "bytearray": lambda: bytearray(_pattern(BIG)),
    "memoryview": lambda: memoryview(bytearray(_pattern(BIG))),
    "read-only view of a bytearray": lambda: memoryview(bytearray(_pattern(BIG))).toreadonly(),
}


def _scribble(value):
    """Overwrites a mutable value in place (a no-op for bytes)."""
    if isinstance(value, bytes):
        return
    target = value.obj if isinstance(value, memoryview) else value
    target[:] = bytes(len(target))


# set, and the front door's set with an expiry (or none) in the same call.
SETS = {
    "set": lambda e, value: e.set("big", value),
    "_set, no expiry": lambda e, value: e._set("big", value, None),
    "_set with an expiry": lambda e, value: e._set("big", value, 3600),
}


@pytest.mark.parametrize("how", list(SETS))
@pytest.mark.parametrize("kind", list(VALUES))
@pytest.mark.parametrize("mode", MODES)
def test_set_of_a_big_value_lets_other_threads_run(tmp_path, no_forced_switches, mode, kind, how):
    e = engine(tmp_path / "data", mode)

    def attempt():
        value = VALUES[kind]()
        ran = main_thread_ran_during(lambda: SETS[how](e, value), lambda: _scribble(value))
        # What was stored is what the value held when set was called.
        assert e.get("big") == _pattern(BIG)
        return ran

    assert any(attempt() for _ in range(ATTEMPTS))
    e.close()


@pytest.mark.parametrize("mode", MODES)
def test_set_of_a_small_value_keeps_the_lock(tmp_path, no_forced_switches, mode):
    e = engine(tmp_path / "data", mode)
    small = _pattern(1 << 12)
    assert not any(main_thread_ran_during(lambda: e.set("small", small)) for _ in range(ATTEMPTS))
    e.close()


def test_get_in_disk_mode_lets_other_threads_run(tmp_path, no_forced_switches):
    e = engine(tmp_path / "data", "disk")
    e.set("big", _pattern(BIG))
    e.flush()
    got = []
    assert any(main_thread_ran_during(lambda: got.append(e.get("big"))) for _ in range(ATTEMPTS))
    assert set(got) == {_pattern(BIG)}
