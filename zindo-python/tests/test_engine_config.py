"""PyEngineConfig: the eight settings, their defaults and their write rules."""

import pytest

import zindo_python as z

DEFAULTS = {
    "capacity": 10000,
    "false_positive_rate": 0.01,
    "persistence_mode": "hybrid",
    "data_dir": None,
    "memory_capacity": None,
    "aof_sync_interval_ms": None,
    "ttl_enabled": True,
    "ttl_cleanup_interval_ms": 1000,
}
NAMES = list(DEFAULTS)


def nones():
    return z.PyEngineConfig(*[None] * 8)


def test_class_shape():
    assert z.PyEngineConfig.__doc__ == "Python wrapper for Engine configuration"
    assert z.PyEngineConfig.__text_signature__ == "(" + ", ".join(NAMES) + ")"
    assert [k for k in vars(z.PyEngineConfig) if not k.startswith("__")] == NAMES
    with pytest.raises(TypeError):
        type("Sub", (z.PyEngineConfig,), {})


def test_eight_nones_read_back_the_defaults():
    c = nones()
    for name, want in DEFAULTS.items():
        got = getattr(c, name)
        assert got == want and type(got) is type(want), name


def test_every_parameter_is_required():
    with pytest.raises(TypeError) as e:
        z.PyEngineConfig(None)
    assert str(e.value) == (
        "PyEngineConfig.__new__() missing 7 required positional arguments: 'false_positive_rate', "
        "'persistence_mode', 'data_dir', 'memory_capacity', 'aof_sync_interval_ms', "
        "'ttl_enabled', and 'ttl_cleanup_interval_ms'"
    )


def test_given_values_are_stored_unvalidated():
    values = dict(
        capacity=0,
        false_positive_rate=7.5,
        persistence_mode="HYBRID",
        data_dir="/nowhere/at/all",
        memory_capacity=2**64 - 1,
        aof_sync_interval_ms=0,
        ttl_enabled=False,
        ttl_cleanup_interval_ms=0,
    )
    c = z.PyEngineConfig(**values)
    assert {n: getattr(c, n) for n in NAMES} == values


@pytest.mark.parametrize(
    "name,value,exc,message",
    [
        ("capacity", -1, OverflowError, None),
        ("capacity", 2**64, OverflowError, None),
        ("capacity", 1.5, TypeError, "argument 'capacity': "),
        ("capacity", "10", TypeError, "argument 'capacity': "),
        ("false_positive_rate", "0.1", TypeError, "argument 'false_positive_rate': "),
        ("persistence_mode", 1, TypeError,
         "argument 'persistence_mode': 'int' object cannot be cast as 'str'"),
        ("persistence_mode", "\udc80", UnicodeEncodeError, None),
        ("data_dir", b"dir", TypeError, "argument 'data_dir': 'bytes' object cannot be cast as 'str'"),
        ("ttl_enabled", 1, TypeError, "argument 'ttl_enabled': 'int' object cannot be cast as 'bool'"),
        ("ttl_cleanup_interval_ms", -5, OverflowError, None),
    ],
)
def test_constructor_conversion_failures(name, value, exc, message):
    args = dict.fromkeys(NAMES)
    args[name] = value
    with pytest.raises(exc) as e:
        z.PyEngineConfig(**args)
    assert type(e.value) is exc
    if exc is TypeError:
        assert str(e.value).startswith(message)
        assert isinstance(e.value.__cause__, TypeError)
    else:
        assert not str(e.value).startswith("argument ")


@pytest.mark.parametrize(
    "name,value",
    [
        ("capacity", 5),
        ("capacity", True),  # an int subclass has __index__
        ("false_positive_rate", 1),
        ("persistence_mode", "memory"),
        ("data_dir", "d"),
        ("data_dir", None),
        ("memory_capacity", 123),
        ("memory_capacity", None),
        ("aof_sync_interval_ms", 250),
        ("aof_sync_interval_ms", None),
        ("ttl_enabled", False),
        ("ttl_cleanup_interval_ms", 2500),
    ],
)
def test_writes_convert_by_the_attribute_rule(name, value):
    c = nones()
    setattr(c, name, value)
    assert getattr(c, name) == value
    if name == "false_positive_rate":
        assert type(c.false_positive_rate) is float


@pytest.mark.parametrize(
    "name,value,exc",
    [
        # None only for data_dir, memory_capacity and aof_sync_interval_ms.
        ("capacity", None, TypeError),
        ("false_positive_rate", None, TypeError),
        ("persistence_mode", None, TypeError),
        ("ttl_enabled", None, TypeError),
        ("ttl_cleanup_interval_ms", None, TypeError),
        ("ttl_enabled", 0, TypeError),
        ("memory_capacity", -1, OverflowError),
        ("aof_sync_interval_ms", 2**64, OverflowError),
        ("data_dir", 3, TypeError),
    ],
)
def test_refused_writes_keep_the_stored_value(name, value, exc):
    c = nones()
    with pytest.raises(exc) as e:
        setattr(c, name, value)
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{name}': ")
        assert isinstance(e.value.__cause__, TypeError)
    assert getattr(c, name) == DEFAULTS[name]


@pytest.mark.parametrize("name", NAMES)
def test_attributes_cannot_be_deleted(name):
    c = nones()
    with pytest.raises(AttributeError) as e:
        delattr(c, name)
    assert str(e.value) == "can't delete attribute"
    assert getattr(c, name) == DEFAULTS[name]


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    c = nones()
    c.ttl_enabled = np.bool_(False)
    assert c.ttl_enabled is False
