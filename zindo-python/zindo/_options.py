"""Conversion of the front door's arguments to what the engine takes.

Durations are seconds given as int, float or timedelta; the engine counts
whole seconds, so a fraction rounds up (half a second of life is one second,
never zero). A wrong type raises TypeError, a negative number OverflowError
and a number that is not finite ValueError, as the engine does for its own
arguments, each naming the argument.
"""

from __future__ import annotations

import datetime
import math
import os

from zindo_python import PyEngineConfig

__all__ = ["MODES", "Seconds", "data_path", "engine_config", "whole_seconds"]

Seconds = int | float | datetime.timedelta

MODES = ("memory", "aof", "hybrid", "disk")

# The largest number of seconds the engine takes; longer times mean "never"
# there anyway, so they are held at this bound rather than refused.
_MAX_SECONDS = 2**64 - 1
_US_PER_S = 1_000_000


def _refuse_type(name: str, value: object, wanted: str) -> TypeError:
    return TypeError(f"argument '{name}': expected {wanted}, got '{type(value).__name__}'")


def whole_seconds(value: object, name: str) -> int:
    """`value` (int, float or timedelta seconds) as whole seconds, rounded up."""
    if isinstance(value, bool):
        raise _refuse_type(name, value, "int, float or datetime.timedelta")
    if isinstance(value, int):
        negative, seconds = value < 0, value
    elif isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"argument '{name}': must be a finite number of seconds, not {value!r}")
        negative, seconds = value < 0, math.ceil(value)
    elif isinstance(value, datetime.timedelta):
        # Exact arithmetic on the parts; total_seconds() is a float.
        us = (value.days * 86_400 + value.seconds) * _US_PER_S + value.microseconds
        negative, seconds = us < 0, -(-us // _US_PER_S)
    else:
        raise _refuse_type(name, value, "int, float or datetime.timedelta")
    if negative:
        raise OverflowError(f"argument '{name}': a time in seconds cannot be negative, not {value!r}")
    return min(seconds, _MAX_SECONDS)


def _interval_ms(value: object, name: str) -> int | None:
    """An interval in seconds as the engine's milliseconds; None stays None."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _refuse_type(name, value, "int or float seconds")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"argument '{name}': must be a finite number of seconds, not {value!r}")
    if value < 0:
        raise OverflowError(f"argument '{name}': a time in seconds cannot be negative, not {value!r}")
    return min(math.ceil(value * 1000), _MAX_SECONDS)


def data_path(path: object) -> str | None:
    """A data directory given as str or os.PathLike[str], as text."""
    if path is None:
        return None
    if not isinstance(path, (str, os.PathLike)):
        raise _refuse_type("path", path, "str, os.PathLike or None")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise _refuse_type("path", path, "a text path (str or os.PathLike[str]), not bytes")
    return text


# Each option of zindo.open() and the engine setting it becomes; the
# engine's conversion errors name its own setting, so they are renamed.
_RENAMED = {
    "capacity": "capacity",
    "false_positive_rate": "false_positive_rate",
    "memory_capacity": "memory_limit",
    "aof_sync_interval_ms": "sync_interval",
    "ttl_enabled": "ttl_cleanup",
    "ttl_cleanup_interval_ms": "ttl_cleanup_interval",
}


def engine_config(
    *,
    mode: object,
    path: str | None,
    capacity: object,
    false_positive_rate: object,
    memory_limit: object,
    sync_interval: object,
    ttl_cleanup: object,
    ttl_cleanup_interval: object,
) -> PyEngineConfig:
    """The engine's configuration for the options of zindo.open()."""
    if not isinstance(mode, str):
        raise _refuse_type("mode", mode, "str")
    settings = {
        "capacity": capacity,
        "false_positive_rate": false_positive_rate,
        "memory_capacity": memory_limit,
        "aof_sync_interval_ms": _interval_ms(sync_interval, "sync_interval"),
        "ttl_enabled": ttl_cleanup,
        "ttl_cleanup_interval_ms": _interval_ms(ttl_cleanup_interval, "ttl_cleanup_interval"),
    }
    config = PyEngineConfig(None, None, mode, path, None, None, None, None)
    for setting, value in settings.items():
        if value is None:
            continue
        try:
            setattr(config, setting, value)
        except (TypeError, OverflowError, ValueError) as error:
            text = str(error)
            prefix = f"argument '{setting}': "
            text = text[len(prefix):] if text.startswith(prefix) else text
            raise type(error)(f"argument '{_RENAMED[setting]}': {text}") from None
    return config
