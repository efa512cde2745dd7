"""Bound arguments stay alive for the whole call.

A conversion hook that runs early (the capacity's __index__) drops every
other reference to a later keyword argument by clearing the interpreter's
copy of **kwargs. The call must still see that argument, not freed memory.
"""

import subprocess
import sys

import pytest

CHILD = r"""
import gc, sys
import zindo_python as z

class Rate:
    # A float whose only owner is the **kwargs copy; counts its conversions.
    converted = 0
    def __float__(self):
        Rate.converted += 1
        return 0.25

class Capacity:
    # Clears every dict that holds it: the interpreter's copy of **kwargs.
    def __index__(self):
        for ref in gc.get_referrers(self):
            if isinstance(ref, dict) and ref.get("capacity") is self:
                ref.clear()
        # Reuse the memory of whatever was just freed.
        junk = [object() for _ in range(200)]
        return 64

def build(cls, later):
    kwargs = {"capacity": Capacity(), "false_positive_rate": later()}
    if cls is z.PyMapletGeneric:
        kwargs["operator"] = z.VectorOperator()
    return cls(**kwargs)

cls = getattr(z, sys.argv[1])
for _ in range(int(sys.argv[2])):
    m = build(cls, Rate)
    assert m.error_rate() == 0.25, m.error_rate()
assert Rate.converted == int(sys.argv[2])
if cls is z.PyMapletGeneric:
    # The operator, bound after the capacity, is freed too without the fix.
    m = cls(**{"capacity": Capacity(), "false_positive_rate": 0.5, "operator": z.VectorOperator()})
    m.insert("v", [1.0, 2.0])
    assert m.query("v") == [1.0, 2.0]
print("ok")
"""


@pytest.mark.parametrize("cls", ["PyMaplet", "PyMapletGeneric"])
def test_hook_that_frees_a_later_argument(cls):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, cls, "2000"], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
