"""Module initialisation, the attribute table and the class objects."""

import importlib
import sys

import pytest

import zindo_python as z

OPERATORS = ["PyCounterOperator", "PyMaxOperator", "PyMinOperator", "PyVectorOperator"]
ALIASES = {
    "CounterOperator": "PyCounterOperator",
    "MaxOperator": "PyMaxOperator",
    "MinOperator": "PyMinOperator",
    "VectorOperator": "PyVectorOperator",
}


def test_second_import_returns_the_same_module_and_classes():
    first = sys.modules.pop("zindo_python")
    try:
        second = importlib.import_module("zindo_python")
        assert second is first
        assert second.PyCounterOperator is first.PyCounterOperator
    finally:
        sys.modules["zindo_python"] = first


def test_all_lists_every_attribute_in_table_order():
    names = list(z.__all__)
    assert names == OPERATORS + [
        "PyMaplet", "PyMapletGeneric", "PyEngine", "PyEngineConfig", "PyEngineStats", "Maplet",
    ] + list(ALIASES)
    for name in names:
        assert hasattr(z, name)
    assert z.__doc__ == "Python module definition"


@pytest.mark.parametrize("alias,original", ALIASES.items())
def test_aliases_are_the_same_class_objects(alias, original):
    assert getattr(z, alias) is getattr(z, original)
    assert type(getattr(z, alias)()) is getattr(z, original)


@pytest.mark.parametrize("name", OPERATORS)
def test_operator_classes(name):
    cls = getattr(z, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ == "Python wrapper for " + name[2:]
    a, b = cls(), cls()
    assert a is not b and type(a) is cls
    with pytest.raises(TypeError) as e:
        cls(1)
    assert str(e.value) == f"{name}.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as e:
        cls(x=1)
    assert str(e.value) == f"{name}.__new__() got an unexpected keyword argument 'x'"


@pytest.mark.parametrize("name", [n for n in z.__all__ if n.startswith("Py")])
def test_class_names(name):
    cls = getattr(z, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("builtins", name, name)


@pytest.mark.parametrize("name", OPERATORS)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(z, name),), {})


def test_only_the_entry_point_is_exported():
    import subprocess

    out = subprocess.run(
        ["nm", "-D", "--defined-only", z.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_zindo_python"]


def test_a_second_interpreter_is_refused():
    _interpreters = pytest.importorskip("_interpreters")
    iid = _interpreters.create("legacy")
    try:
        err = _interpreters.run_string(iid, "import zindo_python")
    finally:
        _interpreters.destroy(iid)
    assert err is not None and err.type.__name__ == "ImportError"
    assert "sub-interpreters" in err.msg
