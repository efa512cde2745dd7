"""Interrupts and exits raised inside a conversion reach the caller.

Python code runs inside a call when an argument converts (an array's tolist,
a __float__ or __index__). Exceptions that are not Exception subclasses, and
MemoryError, pass unchanged; a failing tolist otherwise becomes ValueError
caused by the original. Either way the object stays usable.
"""

import pytest

import zindo_python as z


class Raising:
    """Raises `error` from every hook the conversions may call."""

    shape = (2,)

    def __init__(self, error):
        self.error = error

    def tolist(self):
        raise self.error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


PASS_THROUGH = [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError]


@pytest.fixture
def vec():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    m.insert("kept", [1.0, 2.0])
    return m


def assert_usable(m):
    assert m.len() == 1 and m.query("kept") == [1.0, 2.0]
    m.insert("kept", [1.0, 1.0])
    assert m.query("kept") == [2.0, 3.0]


@pytest.mark.parametrize("exc", PASS_THROUGH)
@pytest.mark.parametrize(
    "value",
    [
        lambda e: Raising(e),  # tolist
        lambda e: [1.0, Raising(e)],  # __float__ of a list item
        lambda e: (1.0, Raising(e)),  # __float__ of a sequence item
    ],
    ids=["tolist", "list item", "sequence item"],
)
def test_vector_value_passes_interrupts_unchanged(vec, value, exc):
    error = exc("from a hook")
    with pytest.raises(exc) as e:
        vec.insert("v", value(error))
    assert e.value is error
    assert_usable(vec)


@pytest.mark.parametrize("error", [KeyError("boom"), ValueError("bad"), RuntimeError("no")])
def test_failing_tolist_is_reported_with_its_cause(vec, error):
    with pytest.raises(ValueError) as e:
        vec.insert("v", Raising(error))
    assert str(e.value) == "Could not call tolist() on numpy array"
    assert e.value.__cause__ is error
    assert_usable(vec)


@pytest.mark.parametrize("exc", PASS_THROUGH)
@pytest.mark.parametrize(
    "call",
    [
        lambda e: z.PyMaplet(Raising(e), 0.01),
        lambda e: z.Maplet(100, Raising(e)),
        lambda e: z.PyMaplet(100, 0.01).insert("k", Raising(e)),
        lambda e: z.Maplet(100, 0.01, z.MaxOperator()).insert("k", Raising(e)),
    ],
    ids=["capacity", "rate", "PyMaplet value", "Maplet value"],
)
def test_scalar_conversions_pass_interrupts_unchanged(call, exc):
    error = exc("from a hook")
    with pytest.raises(exc) as e:
        call(error)
    assert e.value is error
