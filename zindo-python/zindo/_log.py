"""The engine's log, "zindo.aof", read and rewritten from Python.

One JSON line per change, written exactly so by the engine:

    {"Set":{"key":"user:1","value":[104,105]}}
    {"Delete":{"key":"user:1"}}
    {"Expire":{"key":"user:1","at":1767225600000}}   (Unix time in ms)
    {"Persist":{"key":"user:1"}}

The reader follows the engine's replay rule for rule, so that a line it calls
unreadable is the line at which the engine stops: a line ends at a line feed
(a carriage return before it is dropped), must be UTF-8, and is skipped when
empty or Unicode white space only; anything else must be one entry, with
whitespace anywhere, members in any order and unknown members skipped. A last
line without a line feed that does not read is a write cut short by a crash,
which the engine drops at open ("torn").
"""

from __future__ import annotations

import json
import os
import re
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

LOG_NAME = "zindo.aof"
# Where the engine builds a rewritten log; a leftover is removed at open.
REWRITE_NAME = "zindo.aof.rewrite"
# The longest line the engine writes, and so the longest it replays.
MAX_LINE_BYTES = 1 << 32

_CHUNK = 4 << 20

# ---- writing, exactly as the engine writes -------------------------------

_ESCAPES = {
    '"': '\\"',
    "\\": "\\\\",
    "\b": "\\b",
    "\t": "\\t",
    "\n": "\\n",
    "\f": "\\f",
    "\r": "\\r",
}
_NEEDS_ESCAPE = re.compile(r'["\\\x00-\x1f]')


def _escape(match: re.Match[str]) -> str:
    c = match.group()
    return _ESCAPES.get(c) or f"\\u{ord(c):04x}"


def json_key(key: str) -> bytes:
    """The key as the engine writes it: quote, backslash and control
    characters escaped, every other character as its UTF-8 bytes."""
    return b'"' + _NEEDS_ESCAPE.sub(_escape, key).encode() + b'"'


def set_line(key: str, value: bytes) -> bytes:
    return b'{"Set":{"key":' + json_key(key) + b',"value":[' + ",".join(map(str, value)).encode() + b"]}}\n"


def expire_line(key: str, at_ms: int) -> bytes:
    return b'{"Expire":{"key":' + json_key(key) + b',"at":' + str(at_ms).encode() + b"}}\n"


_DIGITS_10 = bytes(range(10))
_DIGITS_100 = bytes(range(100))


def set_line_length(key: str, value: bytes) -> int:
    """len(set_line(key, value)), without building the line."""
    n = len(value)
    # one digit per byte, one more for each byte >= 10, another for >= 100
    digits = n + len(value.translate(None, _DIGITS_10)) + len(value.translate(None, _DIGITS_100))
    commas = max(n - 1, 0)
    return len('{"Set":{"key":,"value":[]}}\n') + len(json_key(key)) + digits + commas


# ---- reading -------------------------------------------------------------

_BYTE = rb"(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])"
_KEY = rb'"((?:[^"\\\x00-\x1f]+|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*)"'
# The lines exactly as the engine writes them, read without a JSON parser.
_CANONICAL_SET = re.compile(rb'\{"Set":\{"key":' + _KEY + rb',"value":\[(?:' + _BYTE + rb"(?:," + _BYTE + rb")*)?\]\}\}")
_CANONICAL_DELETE = re.compile(rb'\{"Delete":\{"key":' + _KEY + rb"\}\}")

# White space by the engine's rule (Unicode's), which is not str.isspace().
_SPACE = frozenset(
    [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)
_ASCII_SPACE = bytes([*range(0x09, 0x0E), 0x20])
_INT64_MAX = 2**63 - 1


class LineError(Exception):
    """A line that is not an entry; `read` is True when it failed before
    parsing (not UTF-8, too long), as the engine distinguishes."""

    def __init__(self, cause: str, *, read: bool = False) -> None:
        super().__init__(cause)
        self.read = read


@dataclass(slots=True)
class Entry:
    kind: str  # "Set", "Delete", "Expire" or "Persist"
    key: str
    value: bytes | None = None  # Set, when decoded
    line_length: int = 0  # Set: the length of its line as the engine writes it
    canonical: bool = False  # the line is exactly what the engine writes
    at_ms: int = 0  # Expire


class _Object(list[tuple[str, object]]):
    """A JSON object as its members in order, duplicates kept."""


def _reject_constant(name: str) -> object:
    raise ValueError(f"{name} is not JSON")


_decoder = json.JSONDecoder(object_pairs_hook=_Object, parse_constant=_reject_constant)


def _valid_text(node: object) -> bool:
    """No lone surrogate in any string of the document (JSON's \\u escapes
    allow them, UTF-8 does not)."""
    stack = [node]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            if not item.isascii():
                try:
                    item.encode()
                except UnicodeEncodeError:
                    return False
        elif isinstance(item, _Object):
            for name, value in item:
                stack.append(name)
                stack.append(value)
        elif isinstance(item, list):
            stack.extend(item)
    return True


def _decode_key(raw: bytes) -> str:
    if b"\\" not in raw:
        return raw.decode()
    key = json.loads(b'"' + raw + b'"')
    assert isinstance(key, str)
    key.encode()  # a lone surrogate from a \u escape fails here
    return key


def _parse_general(text: str, want_value: bool) -> Entry:
    try:
        document = _decoder.decode(text)
    except json.JSONDecodeError as error:
        raise LineError(f"{error.msg} (column {error.colno})") from None
    except ValueError as error:
        raise LineError(str(error)) from None
    except RecursionError:
        raise LineError("nested too deeply") from None
    if not _valid_text(document):
        raise LineError("a string holds a lone surrogate")
    if not isinstance(document, _Object) or len(document) != 1:
        raise LineError("expected an object with exactly one member, Set, Delete, Expire or Persist")
    kind, inner = document[0]
    if kind not in ("Set", "Delete", "Expire", "Persist"):
        raise LineError(f'unknown variant "{kind}", expected Set, Delete, Expire or Persist')
    if not isinstance(inner, _Object):
        raise LineError(f"the value of {kind} must be an object")
    key: str | None = None
    value: list[object] | None = None
    at: object = None
    for name, member in inner:
        if name == "key":
            if key is not None:
                raise LineError('duplicate member "key"')
            if not isinstance(member, str):
                raise LineError('member "key" must be a string')
            key = member
        elif name == "value" and kind == "Set":
            if value is not None:
                raise LineError('duplicate member "value"')
            if not isinstance(member, list) or isinstance(member, _Object):
                raise LineError('member "value" must be an array of bytes')
            for index, b in enumerate(member):
                if type(b) is not int or not 0 <= b <= 255:
                    raise LineError(f'item {index} of "value" is not an integer from 0 to 255')
            value = member
        elif name == "at" and kind == "Expire":
            if at is not None:
                raise LineError('duplicate member "at"')
            if type(member) is not int or not 0 <= member <= _INT64_MAX:
                raise LineError('member "at" must be a time in milliseconds')
            at = member
    if key is None:
        raise LineError('missing member "key"')
    if kind == "Set":
        if value is None:
            raise LineError('missing member "value"')
        data = bytes(value)  # type: ignore[arg-type]
        return Entry("Set", key, data if want_value else None, set_line_length(key, data))
    if kind == "Expire":
        if at is None:
            raise LineError('missing member "at"')
        return Entry("Expire", key, at_ms=at)  # type: ignore[arg-type]
    return Entry(kind, key)


def parse_line(line: bytes, want_value: bool = False) -> Entry | None:
    """The entry of one line (without its line feed), or None for a blank
    line. Raises LineError for anything else. `want_value` decodes a Set's
    value also when only its length would be needed."""
    if len(line) > MAX_LINE_BYTES:
        raise LineError(f"longer than {MAX_LINE_BYTES} bytes", read=True)
    if line.isascii():
        text = None
    else:
        try:
            text = line.decode()
        except UnicodeDecodeError:
            raise LineError("not valid UTF-8", read=True) from None
    if not line:
        return None
    if line[0] != 0x7B:  # "{"
        blank = not line.translate(None, _ASCII_SPACE) if text is None else all(ord(c) in _SPACE for c in text)
        if blank:
            return None
    m = _CANONICAL_SET.fullmatch(line)
    if m is not None:
        try:
            key = _decode_key(m.group(1))
        except (ValueError, UnicodeEncodeError):
            pass  # the general reader gives the cause
        else:
            value = None
            if want_value:
                inner = line[m.end(1) + len('","value":[') : -3]
                value = bytes(map(int, inner.split(b","))) if inner else b""
            raw = m.group(1)
            if b"\\" not in raw:
                return Entry("Set", key, value, len(line) + 1, canonical=True)
            # Escapes the engine does not write (\/, \u00fc) make the line
            # longer than the engine's own.
            written = json_key(key)
            canonical = written == b'"' + raw + b'"'
            return Entry("Set", key, value, len(line) + 1 - len(raw) - 2 + len(written), canonical=canonical)
    else:
        m = _CANONICAL_DELETE.fullmatch(line)
        if m is not None:
            try:
                return Entry("Delete", _decode_key(m.group(1)))
            except (ValueError, UnicodeEncodeError):
                pass
    return _parse_general(text if text is not None else line.decode(), want_value)


def _lines(f: BinaryIO, start: int = 0) -> Iterator[tuple[int, bytes, bool]]:
    """(offset, line without line feed or carriage return, terminated) for
    every line of the open binary file `f`, from `start`."""
    read = f.read
    offset = start
    pieces: list[bytes] = []
    while True:
        chunk = read(_CHUNK)
        if not chunk:
            break
        pos = 0
        while True:
            nl = chunk.find(b"\n", pos)
            if nl < 0:
                break
            if pieces:
                pieces.append(chunk[pos:nl])
                line = b"".join(pieces)
                pieces.clear()
            else:
                line = chunk[pos:nl]
            length = len(line) + 1
            if line.endswith(b"\r"):
                line = line[:-1]
            yield offset, line, True
            offset += length
            pos = nl + 1
        if pos < len(chunk):
            pieces.append(chunk[pos:])
    if pieces:
        yield offset, b"".join(pieces), False


# ---- the state a log leaves ------------------------------------------------


@dataclass(slots=True)
class Place:
    """Where a line is: 1-based number and byte offset of its start."""

    line: int
    offset: int


@dataclass(slots=True)
class Damage:
    place: Place
    cause: str
    read: bool  # failed before parsing (UTF-8, length)
    torn: bool  # the last line, without a line feed: the engine drops it

    def message(self, path: str) -> str:
        head = "Failed to read AOF line" if self.read else "Failed to parse AOF entry"
        return f"{head}: {path} line {self.place.line} (byte offset {self.place.offset}): {self.cause}"


@dataclass(slots=True)
class Live:
    """A live key: where its last Set line is, and how long that line is as
    the engine writes it."""

    offset: int
    length: int  # of the line in the file, line feed included
    canonical_length: int
    canonical: bool


@dataclass
class Scan:
    path: str
    size: int = 0  # bytes read
    lines: int = 0
    entries: int = 0
    keys: dict[str, Live] = field(default_factory=dict)
    expiries: dict[str, int] = field(default_factory=dict)  # key -> at (ms)
    damage: Damage | None = None
    # Past the damage: lines and bytes a cut there drops, and how many of
    # those lines still read as entries.
    dropped_lines: int = 0
    dropped_bytes: int = 0
    dropped_entries: int = 0

    def live(self, now_ms: int) -> dict[str, Live]:
        """The keys whose expiry has not passed at `now_ms`."""
        if not self.expiries:
            return self.keys
        return {k: v for k, v in self.keys.items() if self.expiries.get(k, now_ms + 1) > now_ms}

    def live_bytes(self, now_ms: int) -> int:
        """The size of the log a rewrite would write now."""
        live = self.live(now_ms)
        total = sum(v.canonical_length for v in live.values())
        total += sum(len(expire_line(k, at)) for k, at in self.expiries.items() if k in live)
        return total


def scan(path: str, progress: Callable[[int], None] | None = None, *, past_damage: bool = False) -> Scan:
    """Replays the log at `path` as the engine would, into a Scan. Stops at
    the first line that does not read unless `past_damage`, which goes on
    counting what a cut at it would drop."""
    result = Scan(path)
    keys = result.keys
    expiries = result.expiries
    with open(path, "rb") as f:
        last_report = time.monotonic()
        for offset, line, terminated in _lines(f):
            result.lines += 1
            if result.damage is not None:
                result.dropped_lines += 1
                try:
                    if parse_line(line) is not None:
                        result.dropped_entries += 1
                except LineError:
                    pass
                continue
            try:
                entry = parse_line(line)
            except LineError as error:
                result.damage = Damage(Place(result.lines, offset), str(error), error.read, not terminated)
                result.dropped_lines = 1
                result.dropped_bytes = -offset  # completed below, from the file's size
                if not past_damage:
                    break
                continue
            if entry is None:
                continue
            result.entries += 1
            key = entry.key
            if entry.kind == "Set":
                file_length = len(line) + (1 if terminated else 0)
                keys[key] = Live(offset, file_length, entry.line_length, entry.canonical)
            elif entry.kind == "Delete":
                keys.pop(key, None)
                expiries.pop(key, None)
            elif entry.kind == "Expire":
                if key in keys:
                    expiries[key] = entry.at_ms
            else:  # Persist
                expiries.pop(key, None)
            if progress is not None and result.lines % 4096 == 0:
                now = time.monotonic()
                if now - last_report > 0.1:
                    progress(offset)
                    last_report = now
        f.seek(0, os.SEEK_END)
        result.size = f.tell()
    if result.damage is not None:
        result.dropped_bytes += result.size
    return result


def read_set_value(f: BinaryIO, live: Live) -> bytes:
    """The value of a key's last Set line, read back from the open log."""
    f.seek(live.offset)
    line = f.read(live.length)
    if line.endswith(b"\n"):
        line = line[:-1]
    if line.endswith(b"\r"):
        line = line[:-1]
    entry = parse_line(line, want_value=True)
    assert entry is not None and entry.value is not None
    return entry.value
