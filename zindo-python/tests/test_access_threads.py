"""Calls from several threads on one object wait for each other.

A call holds its object's access flag while its arguments convert, and a
conversion may run Python code (a Fraction's __float__, an __index__), during
which the interpreter switches threads. A call from another thread then waits
for the flag; only a call from the holding thread itself (a hook re-entering
the object) is refused with RuntimeError.
"""

import _thread
import dis
import sys
import threading
import time
from fractions import Fraction

import pytest

import zindo_python as z
from engine_util import wait_until

HELD_EXCLUSIVELY = "object is held exclusively by a call in progress"
ALREADY_HELD = "object is already held by a call in progress"


class SlowIndex:
    """An integer whose conversion runs Python code for a while."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        for _ in range(50):
            pass
        return self.value


ROUNDS = 200  # calls each thread makes at least


def run_threads(*targets, until):
    """Runs each target(stop) in its own thread until until() holds (or a
    thread fails); returns their exceptions."""
    stop = threading.Event()
    errors = []

    def guarded(target):
        try:
            target(stop)
        except BaseException as e:  # reported to the test below
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    wait_until(lambda: stop.is_set() or until(), 60)
    stop.set()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "a thread is stuck"
    return errors


# (maplet factory, value the writer inserts for step i, what query reads back)
KINDS = [
    pytest.param(
        lambda: z.Maplet(1000, 0.01, z.VectorOperator()),
        lambda i: [Fraction(i, 3), Fraction(1, 7), i],
        lambda i: [float(Fraction(i, 3)), float(Fraction(1, 7)), float(i)],
        id="vector of Fractions",
    ),
    pytest.param(
        lambda: z.PyMaplet(1000, 0.01), lambda i: SlowIndex(i + 1), lambda i: i + 1, id="PyMaplet __index__"
    ),
    pytest.param(
        lambda: z.Maplet(1000, 0.01, z.MaxOperator()),
        lambda i: SlowIndex(i + 1),
        lambda i: i + 1,
        id="Maplet __index__",
    ),
]


@pytest.mark.parametrize("make,value,want", KINDS)
def test_reader_waits_for_a_converting_writer(fast_switching, make, value, want):
    m = make()
    m.insert("fixed", value(0))
    written, reads = [], [0]

    def writer(stop):
        i = 0
        while not stop.is_set():
            i += 1
            m.insert(f"w{i}", value(i))
            written.append(i)

    def reader(stop):
        while not stop.is_set():
            assert m.query("fixed") == want(0)
            assert m.contains("fixed")
            m.len()
            reads[0] += 1

    errors = run_threads(writer, reader,
                         until=lambda: len(written) >= ROUNDS and reads[0] >= ROUNDS)
    assert errors == []
    assert len(written) >= ROUNDS and reads[0] >= ROUNDS
    assert m.len() == len(written) + 1
    for i in written:
        assert m.query(f"w{i}") == want(i)


def test_two_converting_writers_wait_for_each_other(fast_switching):
    m = z.Maplet(1000, 0.01, z.VectorOperator())
    counts = {"a": 0, "b": 0}

    def writer(name):
        def run(stop):
            while not stop.is_set():
                m.insert(name, [Fraction(1, 2), Fraction(1, 4)])
                counts[name] += 1

        return run

    assert run_threads(writer("a"), writer("b"),
                       until=lambda: min(counts.values()) >= ROUNDS) == []
    for name in "ab":
        assert counts[name] >= ROUNDS
        assert m.query(name) == [0.5 * counts[name], 0.25 * counts[name]]


class Reentrant:
    """A hook that calls back into the maplet being inserted into."""

    shape = (1,)

    def __init__(self):
        self.maplet = None
        self.errors = []

    def calls(self):
        m = self.maplet
        return [lambda: m.query("x"), lambda: m.len(), lambda: m.insert("x", [1.0])]

    def reenter(self):
        for call in self.calls():
            try:
                call()
            except RuntimeError as e:
                self.errors.append(str(e))

    def tolist(self):
        self.reenter()
        return [1.0]

    def __float__(self):
        self.reenter()
        return 1.0


@pytest.mark.parametrize("wrap", [lambda h: h, lambda h: [h], lambda h: (2.0, h)], ids=["tolist", "list", "tuple"])
def test_reentry_from_the_same_thread_is_refused(wrap):
    m = z.Maplet(100, 0.01, z.VectorOperator())
    hook = Reentrant()
    hook.maplet = m
    m.insert("v", wrap(hook))
    assert hook.errors == [HELD_EXCLUSIVELY, HELD_EXCLUSIVELY, ALREADY_HELD]
    assert m.len() == 1 and m.query("x") is None


class Handshake:
    """A tolist that, once both threads are inside their own insert, calls
    into the other thread's maplet: the two waits would form a cycle."""

    shape = (1,)

    def __init__(self, mine, theirs, target):
        self.mine, self.theirs, self.target = mine, theirs, target
        self.errors = []

    def tolist(self):
        self.mine.set()
        assert self.theirs.wait(timeout=30)
        try:
            self.target.query("k")
        except RuntimeError as e:
            self.errors.append(str(e))
        return [1.0]


def test_waits_that_would_deadlock_are_refused():
    a = z.Maplet(100, 0.01, z.VectorOperator())
    b = z.Maplet(100, 0.01, z.VectorOperator())
    in_a, in_b = threading.Event(), threading.Event()
    hook_a, hook_b = Handshake(in_a, in_b, b), Handshake(in_b, in_a, a)
    threads = [
        threading.Thread(target=a.insert, args=("k", hook_a)),
        threading.Thread(target=b.insert, args=("k", hook_b)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
        assert not t.is_alive(), "deadlock"
    # Exactly one of the two waits would have closed the cycle.
    assert sorted(hook_a.errors + hook_b.errors) == [HELD_EXCLUSIVELY]
    assert a.query("k") == b.query("k") == [1.0]


class Blocking:
    """A tolist that holds its insert open until told to finish."""

    shape = (1,)

    def __init__(self):
        self.inside, self.finish = threading.Event(), threading.Event()

    def tolist(self):
        self.inside.set()
        assert self.finish.wait(timeout=30)
        return [1.0]


def query_k(m):
    return m.query("k")


def interrupt_main_inside(code):
    """Interrupts the main thread once it is inside the call that `code`
    makes; False if it never got there."""
    main = threading.main_thread().ident
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main)
        if frame is not None and frame.f_code is code \
                and dis.opname[code.co_code[frame.f_lasti]] == "CALL":
            _thread.interrupt_main()
            return True
        time.sleep(0.001)
    return False


def test_a_waiting_main_thread_can_be_interrupted():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    hook = Blocking()
    writer = threading.Thread(target=m.insert, args=("k", hook))
    writer.start()
    assert hook.inside.wait(timeout=30)
    interrupted = []
    interrupter = threading.Thread(
        target=lambda: interrupted.append(interrupt_main_inside(query_k.__code__)))
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            query_k(m)  # waits for the writer until the interrupt
    finally:
        hook.finish.set()
        interrupter.join(timeout=60)
        writer.join(timeout=30)
    assert interrupted == [True]
    assert not writer.is_alive()
    assert m.query("k") == [1.0]
