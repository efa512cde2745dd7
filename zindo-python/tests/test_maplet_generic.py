"""PyMapletGeneric (Maplet): operator choice, vectors, delete, stats, clear."""

import math

import pytest

import zindo_python as z


def test_class_shape():
    assert z.Maplet is z.PyMapletGeneric
    assert z.PyMapletGeneric.__doc__ == "Python wrapper for Maplet with operator support"
    assert z.PyMapletGeneric.__text_signature__ == "(capacity, false_positive_rate, operator=None)"
    assert z.PyMapletGeneric.stats.__text_signature__ == "($self)"
    assert z.PyMapletGeneric.find_slot_for_key.__doc__ is None
    assert [k for k in vars(z.PyMapletGeneric) if not k.startswith("__")] == [
        "insert", "query", "contains", "len", "is_empty", "error_rate",
        "load_factor", "find_slot_for_key", "delete", "clear", "stats",
    ]


@pytest.mark.parametrize("op", [None, z.PyCounterOperator(), z.CounterOperator()])
def test_counter_kind(op):
    m = z.Maplet(100, 0.01) if op is None else z.Maplet(100, 0.01, op)
    m.insert("a", 2)
    m.insert("a", 3)
    assert m.query("a") == 5


@pytest.mark.parametrize(
    "op,values,want",
    [
        (z.MaxOperator(), [3, 9, 1], 9),
        (z.MinOperator(), [3, 9, 1], 1),
        (z.MaxOperator(), [4, 4], 4),
        (z.MinOperator(), [4, 4], 4),
        (z.CounterOperator(), [2**64 - 2, 5], 2**64 - 1),
    ],
)
def test_integer_kinds(op, values, want):
    m = z.Maplet(100, 0.01, op)
    for v in values:
        m.insert("k", v)
    assert m.query("k") == want
    assert m.len() == 1


@pytest.mark.parametrize("op", [z.PyMaxOperator, z.Maplet, object(), 1, "counter"])
def test_unknown_operator(op):
    with pytest.raises(ValueError) as e:
        z.Maplet(100, 0.01, op)
    assert str(e.value) == "Unknown operator type"


class FakeArray:
    """Looks like an array: has a shape and a tolist."""

    def __init__(self, result=None, error=None):
        self.shape = (3,)
        self.result, self.error = result, error

    def tolist(self):
        if self.error:
            raise self.error
        return self.result


@pytest.mark.parametrize(
    "value",
    [[1, 2, 3], (1, 2, 3), [1.0, 2, 3.0], FakeArray([1, 2, 3]), range(1, 4)],
)
def test_vector_values_from_each_source(value):
    m = z.Maplet(100, 0.01, z.VectorOperator())
    m.insert("v", value)
    got = m.query("v")
    assert got == [1.0, 2.0, 3.0] and all(type(x) is float for x in got)


def test_vector_from_numpy():
    np = pytest.importorskip("numpy")
    m = z.Maplet(100, 0.01, z.VectorOperator())
    m.insert("v", np.array([1.0, 2.0, 3.0]))
    m.insert("v", np.array([0.5, 0.5, 0.5], dtype=np.float32))
    assert m.query("v") == [1.5, 2.5, 3.5]


def test_vector_merge_and_length_mismatch():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    m.insert("v", [1, 2, 3])
    m.insert("v", [0.5, 0.5, 0.5])
    assert m.query("v") == [1.5, 2.5, 3.5]
    with pytest.raises(ValueError) as e:
        m.insert("v", [1, 2])
    assert str(e.value) == "Internal error: Vector length mismatch: 3 != 2"
    assert m.query("v") == [1.5, 2.5, 3.5]
    m.insert("empty", [])
    m.insert("empty", [])
    assert m.query("empty") == []


@pytest.mark.parametrize(
    "value,exc,message",
    [
        (FakeArray((1, 2, 3)), ValueError, "Could not convert numpy array tolist() result to list"),
        ("abc", TypeError, None),
        (["1", 2], TypeError, "must be real number, not str"),
        (5, TypeError, "'int' object cannot be cast as 'Sequence'"),
        ({1: 2}, TypeError, "'dict' object cannot be cast as 'Sequence'"),
    ],
)
def test_vector_conversion_failures(value, exc, message):
    m = z.Maplet(100, 0.01, z.VectorOperator())
    with pytest.raises(exc) as e:
        m.insert("v", value)
    if message is not None:
        assert str(e.value) == message
    assert not str(e.value).startswith("argument '")
    assert e.value.__cause__ is None and e.value.__context__ is None
    assert m.len() == 0


@pytest.mark.parametrize("value,exc", [(-1, OverflowError), (1.5, TypeError), ("1", TypeError)])
def test_integer_value_failures_are_not_prefixed(value, exc):
    m = z.Maplet(100, 0.01)
    with pytest.raises(exc) as e:
        m.insert("k", value)
    assert not str(e.value).startswith("argument '")


def test_key_failure_is_prefixed():
    with pytest.raises(TypeError) as e:
        z.Maplet(100, 0.01).insert(1, 1)
    assert str(e.value) == "argument 'key': 'int' object cannot be cast as 'str'"
    assert isinstance(e.value.__cause__, TypeError)


def test_delete():
    m = z.Maplet(100, 0.01)
    assert m.delete("never") is False
    m.insert("a", 4)
    m.insert("b", 5)
    assert m.delete("a") is True
    assert m.query("a") is None and m.len() == 1
    assert m.delete("a") is False
    assert m.query("b") == 5


def test_delete_vector_holding_nan():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    m.insert("v", [1.0, math.nan])
    assert m.delete("v") is True
    assert m.query("v") is None and m.len() == 0


def test_stats_and_clear():
    m = z.Maplet(1000, 0.02)
    assert m.stats() == {
        "item_count": 0,
        "error_rate": 0.02,
        "false_positive_rate": 0.02,
        "load_factor": 0.0,
        "memory_usage": 0,
    }
    assert list(m.stats()) == ["item_count", "error_rate", "false_positive_rate", "load_factor", "memory_usage"]
    for i in range(10):
        m.insert(str(i), i)
    s = m.stats()
    assert s["item_count"] == m.len() == 10
    assert s["memory_usage"] == 120
    assert s["load_factor"] == m.load_factor() == 10 / 1000
    for _ in range(2):
        with pytest.raises(NotImplementedError) as e:
            m.clear()
        assert str(e.value) == (
            "clear() is not supported for Maplet. Use Engine for clear functionality, or recreate the Maplet."
        )
    assert m.len() == 10


class ReentrantArray:
    """A tolist() that calls back into the maplet being inserted into."""

    def __init__(self, maplet):
        self.shape = (1,)
        self.maplet = maplet
        self.errors = []

    def tolist(self):
        for call in (lambda: self.maplet.query("x"), lambda: self.maplet.insert("x", [1.0])):
            try:
                call()
            except RuntimeError as e:
                self.errors.append(str(e))
        return [1.0]


def test_reentrant_tolist_hits_the_access_flag():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    arr = ReentrantArray(m)
    m.insert("v", arr)
    assert len(arr.errors) == 2
    assert "exclusively" in arr.errors[0] and "already held" in arr.errors[1]
    assert m.query("v") == [1.0] and m.query("x") is None


class Shrinking:
    """A float whose conversion empties the list being converted."""

    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0


def test_list_mutated_during_conversion():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    values = [0.0, 0.0, 0.0]
    values[0] = Shrinking(values)
    m.insert("v", values)
    assert m.query("v") == [1.0]


class SelfList:
    shape = (1,)

    def tolist(self):
        x = []
        x.append(x)
        return x


def test_self_referencing_tolist():
    m = z.Maplet(100, 0.01, z.VectorOperator())
    with pytest.raises(TypeError):
        m.insert("v", SelfList())
