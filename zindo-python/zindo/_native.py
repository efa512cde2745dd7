"""What the front door needs from the engine beyond its public methods.

Three private methods of PyEngine make the front door exact and cheap:

- `_set(key, value, seconds)`: stores the value together with its expiry
  (`seconds` from now), or with no expiry when `seconds` is None, dropping an
  earlier one; one log line or write batch, so a crash never separates them.
- `_len()`: the number of live keys, exact, without a pass over the keys.
- `_get(key, default=None)`: the value, or `default` when there is none; lets
  `Store.get` be the engine's own method, with no Python frame in between.

Where the installed module lacks one, the store uses the STAND-IN below
instead. The stand-ins keep the behaviour but not the promise: a value and its
expiry are two calls (a crash may keep the value without its expiry), and len()
lists every key. Each stand-in goes once the engine offers its method.
"""

from __future__ import annotations

from zindo_python import PyEngine

HAS_SET = hasattr(PyEngine, "_set")
HAS_LEN = hasattr(PyEngine, "_len")
HAS_GET = hasattr(PyEngine, "_get")


# STAND-IN for PyEngine._set: two calls where there should be one.
def set_value(engine: PyEngine, key: str, value: object, seconds: int | None, had_expiries: bool) -> None:
    engine.set(key, value)  # type: ignore[arg-type]  # the engine checks the type
    if seconds is not None:
        engine.expire(key, seconds)
    elif had_expiries:
        engine.persist(key)


# STAND-IN for PyEngine._len: a pass over every key.
def live_count(engine: PyEngine) -> int:
    return len(engine.keys())
