"""zindo: an embedded key-value store of text keys and bytes values.

    import zindo

    with zindo.open("data/app") as store:
        store["user:1"] = b"ada"
        store.set("session", b"token", ttl=30)

A Store is a MutableMapping[str, bytes] over the engine of the extension
module zindo_python, which stays available for everything the store does not
show.
"""

from __future__ import annotations

import os

from zindo_python import PyEngine

from ._options import MODES, Seconds, data_path, engine_config
from ._store import BytesLike, ClosedError, Store

__all__ = ["BytesLike", "ClosedError", "Seconds", "Store", "open"]

# The engine's default data directory, relative to the working directory.
_DEFAULT_PATH = "data"


def open(  # noqa: A001  (the module's verb, like shelve.open and dbm.open)
    path: str | os.PathLike[str] | None = None,
    *,
    mode: str = "hybrid",
    capacity: int | None = None,
    false_positive_rate: float | None = None,
    memory_limit: int | None = None,
    sync_interval: float | None = None,
    ttl_cleanup: bool = True,
    ttl_cleanup_interval: float | None = None,
) -> Store:
    """Opens the store in the data directory `path`.

    path: the data directory, created with its parents; None is ./data. Mode
        "memory" keeps nothing on disk and ignores it.
    mode: "hybrid" (memory, with a log written and synced every sync
        interval), "aof" (every change appended to the log before the call
        returns), "disk" (a RocksDB database) or "memory".
    capacity, false_positive_rate: the size of the key filter at first (it
        grows) and its false-positive rate; None takes the engine's default.
    memory_limit: bytes of keys and values mode "memory" may hold.
    sync_interval: seconds between syncs of the log or the database.
    ttl_cleanup, ttl_cleanup_interval: whether a background task removes
        expired keys, and how many seconds apart (expired keys read as absent
        either way).

    Intervals are whole seconds in the engine: a fraction rounds up, and
    anything under one second is one second. A wrong type or value raises
    the same kind of error the engine raises, naming the option. The
    directory belongs to one open store (or engine) at a time.
    """
    text = data_path(path)
    config = engine_config(
        mode=mode,
        path=None if mode == "memory" else text,
        capacity=capacity,
        false_positive_rate=false_positive_rate,
        memory_limit=memory_limit,
        sync_interval=sync_interval,
        ttl_cleanup=ttl_cleanup,
        ttl_cleanup_interval=ttl_cleanup_interval,
    )
    engine = PyEngine(config)
    shown = None if mode == "memory" else os.path.abspath(text if text is not None else _DEFAULT_PATH)
    return Store(engine, mode=mode, path=shown)
