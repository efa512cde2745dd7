"""Store: an engine seen as a MutableMapping of text keys to bytes."""

from __future__ import annotations

import urllib.parse
from collections.abc import Buffer, ItemsView, Iterable, Iterator, Mapping, MutableMapping, ValuesView
from typing import Any, NoReturn, Self, TypeVar, overload

from zindo_python import PyEngine, PyEngineStats

from ._options import Seconds, whole_seconds

__all__ = ["BytesLike", "ClosedError", "Store"]

_T = TypeVar("_T")

# A value: bytes, or anything that exposes bytes through the buffer protocol
# (bytearray, memoryview, a NumPy uint8 array). Never str.
BytesLike = Buffer


class ClosedError(ValueError):
    """An operation on a store that was closed."""


class _Closed:
    """Stands in for the engine of a closed store: every use raises."""

    __slots__ = ()

    def __getattr__(self, name: str) -> NoReturn:
        raise ClosedError("operation on a closed store")


_CLOSED: Any = _Closed()


def _shown_path(path: str | None) -> str | None:
    """The path for repr(), without a password should it be a URL."""
    if path is None or "://" not in path:
        return path
    parts = urllib.parse.urlsplit(path)
    if parts.password is None:
        return path
    host = parts.hostname or ""
    if parts.port is not None:
        host = f"{host}:{parts.port}"
    netloc = f"{parts.username}:***@{host}" if parts.username else f"***@{host}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


class _Items(ItemsView[str, bytes]):
    """items() over keys listed once: a key that went away meanwhile (deleted,
    expired) is left out instead of raising KeyError."""

    _mapping: Store

    def __iter__(self) -> Iterator[tuple[str, bytes]]:
        get = self._mapping._engine().get
        for key in self._mapping:
            value = get(key)
            if value is not None:
                yield key, value


class _Values(ValuesView[bytes]):
    _mapping: Store

    def __iter__(self) -> Iterator[bytes]:
        for _, value in _Items(self._mapping):
            yield value


class Store(MutableMapping[str, bytes]):
    """A key-value store: text keys, bytes values, optional expiries.

    Made by zindo.open(). Every operation is one call of the engine (a few for
    the batch calls); nothing is cached here. Iteration lists the live keys
    once, at its start. After close(), or leaving a `with` block, every
    operation raises ClosedError. Safe to use from several threads.
    """

    def __init__(self, engine: PyEngine, *, mode: str, path: str | None) -> None:
        self._e: PyEngine = engine
        self._mode = mode
        self._path = path
        # The engine's own method, with no Python frame in between; close()
        # removes it, leaving the method below, which then raises.
        self.get = engine._get  # type: ignore[method-assign]

    # ---- the mapping ---------------------------------------------------

    def __getitem__(self, key: str) -> bytes:
        value = self._e.get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __setitem__(self, key: str, value: BytesLike) -> None:
        # The value with no expiry, dropping one the key has, in one write.
        self._e._set(key, value, None)  # type: ignore[arg-type]  # the engine checks the type

    def __delitem__(self, key: str) -> None:
        if not self._e.delete(key):
            raise KeyError(key)

    def __contains__(self, key: object) -> bool:
        return self._e.exists(key)  # type: ignore[arg-type]  # the engine checks the type

    def __iter__(self) -> Iterator[str]:
        return iter(self._e.keys())

    def __len__(self) -> int:
        # The engine's running totals: no pass over the keys.
        return self._e._len()

    @overload
    def get(self, key: str, default: None = None) -> bytes | None: ...
    @overload
    def get(self, key: str, default: bytes | _T) -> bytes | _T: ...

    def get(self, key: str, default: object = None) -> object:
        """The value of `key`, or `default` when it has none."""
        return self._e._get(key, default)

    def items(self) -> ItemsView[str, bytes]:
        return _Items(self)

    def values(self) -> ValuesView[bytes]:
        return _Values(self)

    def clear(self) -> None:
        """Removes every key and every expiry, in one step of the engine."""
        self._e.clear()

    # ---- writes that state their expiry --------------------------------

    def set(self, key: str, value: BytesLike, *, ttl: Seconds | None = None, keep_ttl: bool = False) -> None:
        """Stores `value` under `key`.

        With `ttl` (seconds as int, float or timedelta; a fraction rounds up)
        the key expires that long from now; without it the key has no expiry,
        and an earlier one is dropped. `keep_ttl=True` keeps the key's current
        expiry instead.
        """
        if keep_ttl:
            if ttl is not None:
                raise ValueError("ttl and keep_ttl=True cannot be combined")
            self._e.set(key, value)  # type: ignore[arg-type]
            return
        seconds = None if ttl is None else whole_seconds(ttl, "ttl")
        self._write(key, value, seconds)

    def set_many(self, items: Mapping[str, BytesLike] | Iterable[tuple[str, BytesLike]], *, ttl: Seconds | None = None) -> None:
        """Stores every pair of `items` (a mapping or pairs), each as set() does."""
        seconds = None if ttl is None else whole_seconds(ttl, "ttl")
        pairs = items.items() if isinstance(items, Mapping) else items
        for key, value in pairs:
            self._write(key, value, seconds)

    def _write(self, key: str, value: BytesLike, seconds: int | None) -> None:
        # The value and its expiry (or the removal of one) in one log line
        # or write batch: no crash can keep one without the other.
        self._e._set(key, value, seconds)  # type: ignore[arg-type]  # the engine checks the type

    def get_many(self, keys: Iterable[str]) -> dict[str, bytes]:
        """The values of those of `keys` that have one."""
        get = self._e.get
        found = {}
        for key in keys:
            value = get(key)
            if value is not None:
                found[key] = value
        return found

    # ---- expiries ------------------------------------------------------

    def expire(self, key: str, ttl: Seconds) -> bool:
        """Gives `key` an expiry `ttl` from now; False when the key is absent."""
        seconds = whole_seconds(ttl, "ttl")
        return self._e.expire(key, seconds)

    def ttl(self, key: str) -> int | None:
        """Whole seconds until `key` expires, or None when it has no expiry."""
        return self._e.ttl(key)

    def persist(self, key: str) -> bool:
        """Drops the expiry of `key`; False when it had none."""
        return self._e.persist(key)

    # ---- the engine ----------------------------------------------------

    def stats(self) -> PyEngineStats:
        """The engine's statistics."""
        return self._e.stats()

    def flush(self) -> None:
        """Makes everything written so far durable now."""
        self._e.flush()

    def close(self) -> None:
        """Flushes and releases the engine; the data directory is free at once.

        Closing twice does nothing. Should the final flush fail, the store is
        closed all the same and the error is raised.
        """
        engine = self._e
        if engine is _CLOSED:
            return
        self._e = _CLOSED
        # The engine's own get, bound in __init__, gives way to the method,
        # which now raises.
        self.__dict__.pop("get", None)
        try:
            engine.close()
        finally:
            del engine  # the last reference: the engine is released here

    @property
    def closed(self) -> bool:
        return self._e is _CLOSED

    @property
    def mode(self) -> str:
        """The persistence mode: "memory", "aof", "hybrid" or "disk"."""
        return self._mode

    @property
    def path(self) -> str | None:
        """The data directory (absolute), or None in mode memory."""
        return self._path

    def _engine(self) -> PyEngine:
        return self._e

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<zindo.Store mode={self._mode!r} path={_shown_path(self._path)!r} {state}>"

    def __reduce__(self) -> NoReturn:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")
