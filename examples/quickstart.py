"""Quickstart: the operator classes that choose a maplet's merge rule."""

import zindo_python as z

print("zindo_python exports:", ", ".join(z.__all__))
counter = z.CounterOperator()
print("CounterOperator is PyCounterOperator:", type(counter) is z.PyCounterOperator)
