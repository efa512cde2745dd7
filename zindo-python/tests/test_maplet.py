"""PyMaplet, the legacy counter maplet."""

import pytest

import zindo_python as z


def test_class_shape():
    assert z.PyMaplet.__doc__ == "Python wrapper for Maplet (legacy support)"
    assert z.PyMaplet.__text_signature__ == "(capacity, false_positive_rate)"
    assert z.PyMaplet.find_slot_for_key.__doc__ == "Find the slot for a key (quotient filter feature)"
    assert z.PyMaplet.insert.__text_signature__ == "($self, key, value)"
    assert [k for k in vars(z.PyMaplet) if not k.startswith("__")] == [
        "insert", "query", "contains", "len", "is_empty", "error_rate",
        "load_factor", "find_slot_for_key",
    ]
    with pytest.raises(TypeError):
        type("Sub", (z.PyMaplet,), {})


@pytest.mark.parametrize(
    "capacity,rate,message",
    [
        (0, 0.01, "Invalid capacity: 0 (must be > 0)"),
        (10, 0, "Invalid false-positive rate: 0 (must be between 0 and 1)"),
        (10, 1, "Invalid false-positive rate: 1 (must be between 0 and 1)"),
        (10, 1.5, "Invalid false-positive rate: 1.5 (must be between 0 and 1)"),
        (10, float("nan"), "Invalid false-positive rate: NaN (must be between 0 and 1)"),
        (10, -0.0, "Invalid false-positive rate: -0 (must be between 0 and 1)"),
    ],
)
@pytest.mark.parametrize("cls", [z.PyMaplet, z.PyMapletGeneric])
def test_construction_errors(cls, capacity, rate, message):
    with pytest.raises(ValueError) as e:
        cls(capacity, rate)
    assert str(e.value) == message


@pytest.mark.parametrize("cls", [z.PyMaplet, z.PyMapletGeneric])
def test_the_smallest_rates_are_accepted(cls):
    # A rate this small asks for more remainder bits than a slot holds; the
    # maplet is built all the same and keeps what it is given.
    m = cls(10, 1e-300)
    assert m.error_rate() == 1e-300
    m.insert("k", 2)
    assert m.query("k") == 2
    assert m.contains("k") and not m.contains("other")


def test_fresh_maplet():
    m = z.PyMaplet(100, 0.01)
    assert m.len() == 0 and m.is_empty() is True
    assert m.load_factor() == 0.0
    assert m.error_rate() == 0.01
    assert m.query("x") is None
    assert m.contains("x") is False
    assert m.find_slot_for_key("x") is None


def test_counter_merges_and_saturates():
    m = z.PyMaplet(100, 0.01)
    m.insert("a", 5)
    m.insert("a", 7)
    assert m.query("a") == 12 and type(m.query("a")) is int
    assert m.len() == 1 and not m.is_empty()
    m.insert("big", 2**64 - 1)
    m.insert("big", 1)
    assert m.query("big") == 2**64 - 1
    assert m.load_factor() == 2 / 100
    assert m.error_rate() == 0.01


def test_every_key_survives_growth_far_beyond_capacity():
    m = z.PyMaplet(1000, 0.01)
    n = 200_000
    for i in range(n):
        m.insert(f"key-{i}", i)
    assert m.len() >= n - 5  # distinct keys may share a fingerprint only by chance
    for i in range(n):
        k = f"key-{i}"
        assert m.contains(k)
        assert m.query(k) >= i
        assert isinstance(m.find_slot_for_key(k), int)
