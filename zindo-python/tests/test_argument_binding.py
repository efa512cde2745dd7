"""Argument binding and the conversion rules, through the maplet classes."""

import pytest

import zindo_python as z


@pytest.fixture
def m():
    return z.PyMaplet(100, 0.01)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: z.PyMaplet(10), "PyMaplet.__new__() missing 1 required positional argument: 'false_positive_rate'"),
        (lambda: z.PyMaplet(), "PyMaplet.__new__() missing 2 required positional arguments: 'capacity' and 'false_positive_rate'"),
        (lambda: z.PyMapletGeneric(), "PyMapletGeneric.__new__() missing 2 required positional arguments: 'capacity' and 'false_positive_rate'"),
        (lambda: z.PyMaplet(1, 0.1, 3), "PyMaplet.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: z.PyMapletGeneric(1, 0.1, None, 4), "PyMapletGeneric.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: z.PyMaplet(1, 0.1, nope=1), "PyMaplet.__new__() got an unexpected keyword argument 'nope'"),
        (lambda: z.PyMaplet(1, 0.1, capacity=1), "PyMaplet.__new__() got multiple values for argument 'capacity'"),
        (lambda: z.PyMaplet(1, 0.1).insert(), "PyMaplet.insert() missing 2 required positional arguments: 'key' and 'value'"),
        (lambda: z.PyMaplet(1, 0.1).insert("k", 1, 2), "PyMaplet.insert() takes 2 positional arguments but 3 were given"),
        (lambda: z.PyMaplet(1, 0.1).query("k", key="k"), "PyMaplet.query() got multiple values for argument 'key'"),
        (lambda: z.PyMaplet(1, 0.1).query(k="k"), "PyMaplet.query() got an unexpected keyword argument 'k'"),
        (lambda: z.Maplet(1, 0.1).delete(), "PyMapletGeneric.delete() missing 1 required positional argument: 'key'"),
    ],
)
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_keywords_bind_like_positions():
    m = z.PyMaplet(false_positive_rate=0.01, capacity=100)
    m.insert(value=3, key="a")
    assert m.query(key="a") == 3
    g = z.Maplet(capacity=10, false_positive_rate=0.1, operator=z.MaxOperator())
    g.insert("a", 5)
    g.insert("a", 2)
    assert g.query("a") == 5


def test_method_without_parameters_refuses_an_argument(m):
    with pytest.raises(TypeError) as e:
        m.len(1)
    assert "takes no arguments" in str(e.value)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        # text
        (lambda m: m.query(1), TypeError, "argument 'key': 'int' object cannot be cast as 'str'"),
        (lambda m: m.contains(b"k"), TypeError, "argument 'key': 'bytes' object cannot be cast as 'str'"),
        # unsigned
        (lambda m: m.insert("k", 1.5), TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
        (lambda m: m.insert("k", "1"), TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
        (lambda m: m.insert("k", None), TypeError, "argument 'value': 'NoneType' object cannot be interpreted as an integer"),
        (lambda m: m.insert("k", -1), OverflowError, None),
        (lambda m: m.insert("k", 2**64), OverflowError, None),
        (lambda m: z.PyMaplet("10", 0.1), TypeError, "argument 'capacity': 'str' object cannot be interpreted as an integer"),
        (lambda m: z.PyMaplet(-1, 0.1), OverflowError, None),
        # float
        (lambda m: z.PyMaplet(10, "0.1"), TypeError, "argument 'false_positive_rate': must be real number, not str"),
        (lambda m: z.PyMaplet(10, None), TypeError, "argument 'false_positive_rate': must be real number, not NoneType"),
    ],
)
def test_conversion_failures(m, call, exc, message):
    with pytest.raises(exc) as e:
        call(m)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    if exc is TypeError:
        assert isinstance(e.value.__cause__, TypeError)
        assert str(e.value) == "argument '" + str(e.value).split("'")[1] + "': " + str(e.value.__cause__)
    else:
        assert not str(e.value).startswith("argument '")


class Index:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 0.25


class Text(str):
    pass


def test_conversions_accept_what_the_rules_allow():
    m = z.PyMaplet(Index(), Real())
    assert m.error_rate() == 0.25
    m.insert(Text("k"), Index())
    m.insert("k", True)  # bool is an int
    assert m.query("k") == 8
    m.insert("naïve ☃", 2**64 - 1)
    assert m.query("naïve ☃") == 2**64 - 1


def test_lone_surrogate_key_raises_unicode_error(m):
    with pytest.raises(UnicodeEncodeError):
        m.insert("\ud800", 1)


def test_an_exception_leaves_the_object_usable(m):
    with pytest.raises(TypeError):
        m.insert(1, 1)
    with pytest.raises(OverflowError):
        m.insert("a", -1)
    m.insert("a", 1)
    assert m.query("a") == 1
