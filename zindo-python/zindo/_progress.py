"""A progress line for long work, on a terminal only."""

from __future__ import annotations

import sys
import time
from typing import TextIO


def _mib(n: int) -> str:
    return f"{n / (1 << 20):.1f} MiB"


class Progress:
    """Call with the amount done so far (bytes, or items with `unit`), and
    the total when it changes. Shows
    "<label>: 42% (1.0 of 2.4 MiB)" on `stream` once the work has taken
    `delay` seconds, only when `stream` is a terminal, and erases it at
    close()."""

    def __init__(self, label: str, total: int, *, unit: str = "bytes", stream: TextIO | None = None, delay: float = 1.0) -> None:
        self._label = label
        self._total = total
        self._unit = unit
        self._stream = stream if stream is not None else sys.stderr
        self._on = self._stream.isatty()
        self._start = time.monotonic()
        self._delay = delay
        self._shown = False

    def __call__(self, done: int, total: int | None = None) -> None:
        if total is not None:
            self._total = total  # work whose size is learnt on the way
        if not self._on or time.monotonic() - self._start < self._delay:
            return
        pct = 100 * done // self._total if self._total else 100
        if self._unit == "bytes":
            amount = f"{done / (1 << 20):.1f} of {_mib(self._total)}"
        else:
            amount = f"{done:,} of {self._total:,} {self._unit}"
        self._stream.write(f"\r{self._label}: {pct}% ({amount})\x1b[K")
        self._stream.flush()
        self._shown = True

    def close(self) -> None:
        if self._shown:
            self._stream.write("\r\x1b[K")
            self._stream.flush()
            self._shown = False
