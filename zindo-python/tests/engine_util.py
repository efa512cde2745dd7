"""Helpers shared by the engine tests."""

import time

import zindo_python as z

MODES = ["memory", "aof", "hybrid", "disk"]
PERSISTENT = ["aof", "hybrid", "disk"]


def config(data_dir, mode="memory", **settings):
    c = z.PyEngineConfig(*[None] * 8)
    c.persistence_mode = mode
    c.data_dir = str(data_dir)
    for name, value in settings.items():
        setattr(c, name, value)
    return c


def engine(data_dir, mode="memory", **settings):
    return z.PyEngine(config(data_dir, mode, **settings))


def wait_until(predicate, timeout):
    """True as soon as predicate() holds, False if it never did in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
