"""Approximate maps and an embedded key-value engine."""

from collections.abc import Sequence
from typing import Any, Protocol, Self, final, type_check_only

__all__ = [
    "PyCounterOperator",
    "PyMaxOperator",
    "PyMinOperator",
    "PyVectorOperator",
    "PyMaplet",
    "PyMapletGeneric",
    "PyEngine",
    "PyEngineConfig",
    "PyEngineStats",
    "Maplet",
    "CounterOperator",
    "MaxOperator",
    "MinOperator",
    "VectorOperator",
]

@type_check_only
class _Array(Protocol):
    """Anything with a shape and a tolist(), such as a NumPy array."""

    @property
    def shape(self) -> Any: ...
    def tolist(self) -> Any: ...

# A byte value: bytes, bytearray, memoryview, or a sequence of ints 0..255.
_Bytes = bytes | bytearray | memoryview | Sequence[int]
# A vector value: floats from a list, a tuple, a range or an array.
_Vector = Sequence[float] | _Array

# --- Merge operators: markers that choose a Maplet's merge rule. ---

@final
class PyCounterOperator:
    """Adds values (saturating at 2**64 - 1)."""

    def __new__(cls) -> Self: ...

@final
class PyMaxOperator:
    """Keeps the larger value."""

    def __new__(cls) -> Self: ...

@final
class PyMinOperator:
    """Keeps the smaller value."""

    def __new__(cls) -> Self: ...

@final
class PyVectorOperator:
    """Adds vectors of floats element by element."""

    def __new__(cls) -> Self: ...

# --- Maplets: approximate maps from text keys to values. ---

@final
class PyMaplet:
    """Approximate map from text keys to counts (the counter operator)."""

    def __new__(cls, capacity: int, false_positive_rate: float) -> Self: ...
    def insert(self, key: str, value: int) -> None: ...
    def query(self, key: str) -> int | None: ...
    def contains(self, key: str) -> bool: ...
    def len(self) -> int: ...
    def is_empty(self) -> bool: ...
    def error_rate(self) -> float: ...
    def load_factor(self) -> float: ...
    def find_slot_for_key(self, key: str) -> int | None: ...

@final
class PyMapletGeneric:
    """Approximate map whose repeated insertions merge by the chosen operator.

    Counter, max and min maplets hold unsigned ints; a vector maplet holds
    lists of floats.
    """

    def __new__(
        cls,
        capacity: int,
        false_positive_rate: float,
        operator: PyCounterOperator | PyMaxOperator | PyMinOperator | PyVectorOperator | None = None,
    ) -> Self: ...
    def insert(self, key: str, value: int | _Vector) -> None: ...
    def query(self, key: str) -> int | list[float] | None: ...
    def contains(self, key: str) -> bool: ...
    def len(self) -> int: ...
    def is_empty(self) -> bool: ...
    def error_rate(self) -> float: ...
    def load_factor(self) -> float: ...
    def find_slot_for_key(self, key: str) -> int | None: ...
    def delete(self, key: str) -> bool: ...
    def clear(self) -> None:
        """Always raises NotImplementedError."""
    def stats(self) -> dict[str, int | float]: ...

# --- The key-value engine. ---

@final
class PyEngineConfig:
    """The eight settings of an engine; None takes the default.

    Nothing is checked until a PyEngine is built from it.
    """

    capacity: int  # 10000
    false_positive_rate: float  # 0.01
    persistence_mode: str  # "hybrid"; also "memory", "aof", "disk"
    data_dir: str | None  # None: "./data"
    memory_capacity: int | None  # bytes, honoured in mode "memory"
    aof_sync_interval_ms: int | None  # None: 1000
    ttl_enabled: bool  # background expiry
    ttl_cleanup_interval_ms: int  # 1000
    def __new__(
        cls,
        capacity: int | None,
        false_positive_rate: float | None,
        persistence_mode: str | None,
        data_dir: str | None,
        memory_capacity: int | None,
        aof_sync_interval_ms: int | None,
        ttl_enabled: bool | None,
        ttl_cleanup_interval_ms: int | None,
    ) -> Self: ...

@final
class PyEngine:
    """Key-value store of text keys and byte values."""

    def __new__(cls, config: PyEngineConfig | None) -> Self: ...
    def set(self, key: str, value: _Bytes) -> None: ...
    def get(self, key: str) -> bytes | None: ...
    def exists(self, key: str) -> bool: ...
    def delete(self, key: str) -> bool: ...
    def keys(self) -> list[str]: ...
    def clear(self) -> None: ...
    def expire(self, key: str, seconds: int) -> bool: ...
    def ttl(self, key: str) -> int | None: ...
    def persist(self, key: str) -> bool: ...
    def expire_many(self, keys: Sequence[str], seconds: int) -> int: ...
    def keys_with_ttl(self) -> list[str]: ...
    def stats(self) -> PyEngineStats: ...
    def memory_usage(self) -> int: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def find_slot_for_key(self, key: str) -> int | None: ...
    # For the zindo package: the value and its TTL (None: none, dropping one
    # the key has) written together.
    def _set_with_ttl(self, key: str, value: _Bytes, seconds: int | None) -> None: ...

@final
class PyEngineStats:
    """A read-only snapshot made by PyEngine.stats(); not instantiable."""

    @property
    def uptime_seconds(self) -> int: ...
    @property
    def total_operations(self) -> int: ...
    @property
    def maplet_capacity(self) -> int: ...
    @property
    def maplet_size(self) -> int: ...
    @property
    def maplet_load_factor(self) -> float: ...
    @property
    def maplet_error_rate(self) -> float: ...
    @property
    def maplet_memory_usage(self) -> int: ...
    @property
    def storage_operations(self) -> int: ...
    @property
    def storage_memory_usage(self) -> int: ...
    @property
    def ttl_entries(self) -> int: ...
    @property
    def ttl_cleanups(self) -> int:
        """Expiries already due that no cleanup pass has taken yet."""

Maplet = PyMapletGeneric
CounterOperator = PyCounterOperator
MaxOperator = PyMaxOperator
MinOperator = PyMinOperator
VectorOperator = PyVectorOperator
