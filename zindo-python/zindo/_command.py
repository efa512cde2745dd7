"""The command `zindo` (also `python -m zindo`): looks after a data directory.

    zindo info DIR       what it holds; safe while an engine runs
    zindo check DIR      reads everything; exit status 1 when damaged
    zindo repair DIR     cuts a damaged log (keeping a copy), repairs a database
    zindo compact DIR    rewrites the log to its live data, compacts a database

check, repair and compact hold the directory's lock for their whole run and
refuse while an engine holds it. --json prints the report as one JSON object.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable, Sequence

from . import _maintenance
from ._datadir import InUse
from ._maintenance import Report
from ._progress import Progress

_PROG = "zindo"


def _size(n: int | None) -> str:
    if n is None:
        return "unknown"
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:,} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024  # type: ignore[assignment]
    raise AssertionError


def _count(n: int | None) -> str:
    return "unknown" if n is None else f"{n:,}"


def _damage_lines(damage: Report) -> list[str]:
    if damage["torn"]:
        return [
            f"the last line, at byte offset {damage['offset']:,}, is a write cut short "
            "(the engine drops it when it opens the log)"
        ]
    return [damage["message"]]


def _render_info(r: Report) -> list[str]:
    out = [r["path"]]
    modes = " or ".join(r["modes"]) or "none yet"
    out.append(f"  holds:   {r['holds']} (mode {modes})" if r["modes"] else "  holds:   no zindo data")
    if "log" in r:
        log = r["log"]
        out.append(f"  keys:    {_count(log['keys'])} ({_count(log['keys_with_expiry'])} with an expiry)")
        ratio = f", {100 * log['live_bytes'] // log['bytes']}%" if log["bytes"] else ""
        out.append(f"  log:     {_size(log['bytes'])}, of which live {_size(log['live_bytes'])}{ratio}")
        damage = log["damage"]
        if damage and damage["torn"] and r["in_use"]:
            out.append("  note:    the last line was being written when it was read")
        elif damage:
            out += ["  damage:  " + text for text in _damage_lines(damage)]
    if "database" in r:
        db = r["database"]
        if "log" not in r:
            out.append(f"  keys:    {_count(db['keys'])} ({_count(db['keys_with_expiry'])} with an expiry)")
        out.append(f"  database: {_size(db['bytes'])} on disk")
    if r["in_use"]:
        out.append(f"  in use:  yes, by process {r['pid']}" if r["pid"] else "  in use:  yes")
    else:
        out.append("  in use:  no")
    return out


def _render_check(r: Report) -> list[str]:
    out = []
    if "log" in r:
        log = r["log"]
        if log["damage"] and not log["damage"]["torn"]:
            out.append(log["damage"]["message"])
            out.append(f"`{_PROG} repair {r['path']}` cuts the log at that line, keeping a copy of it")
        else:
            out.append(f"log: readable, {log['lines']:,} lines, {log['keys']:,} keys")
            if log["damage"]:
                out += _damage_lines(log["damage"])
    if "database" in r:
        db = r["database"]
        out.append(db["error"] if db["error"] else f"database: readable, {_count(db['keys'])} keys")
    if not out:
        out.append(f"{r['path']} holds no zindo data")
    return out


def _render_repair(r: Report) -> list[str]:
    out = []
    if "log" in r:
        log = r["log"]
        if not log["repaired"]:
            out.append("log: readable, nothing to repair")
        else:
            d = log["damage"]
            out.append(("log: torn last line" if d["torn"] else d["message"]))
            out.append(f"kept a copy of the log as {log['backup']}")
            out.append(
                f"cut the log at line {d['line']:,} (byte offset {d['offset']:,}): dropped "
                f"{log['dropped_lines']:,} lines, {log['dropped_bytes']:,} bytes "
                f"({log['dropped_entries']:,} of those lines were readable entries)"
            )
    if "database" in r:
        db = r["database"]
        if "backup" in db:
            out.append(f"kept a copy of the database as {db['backup']}")
        out.append(f"database: {db['error']}" if db["error"] else "database: repaired")
    if not out:
        out.append(f"{r['path']} holds no zindo data")
    return out


def _render_compact(r: Report) -> list[str]:
    out = []
    if "log" in r:
        log = r["log"]
        if log["ok"]:
            out.append(
                f"log: rewritten, {_size(log['bytes_before'])} -> {_size(log['bytes_after'])} ({log['keys']:,} keys)"
            )
        else:
            out.append(log["error"])
    if "database" in r:
        db = r["database"]
        if db["ok"]:
            out.append(f"database: compacted, {_size(db['bytes_before'])} -> {_size(db['bytes_after'])}")
        else:
            out.append(f"database: {db['error']}")
    if not out:
        out.append(f"{r['path']} holds no zindo data")
    return out


_COMMANDS: dict[str, tuple[str, Callable[..., Report], Callable[[Report], list[str]]]] = {
    "info": ("what a data directory holds and who uses it (reads only)", _maintenance.info, _render_info),
    "check": ("read everything; exit status 1 when something cannot be read", _maintenance.check, _render_check),
    "repair": ("cut a damaged log at its first unreadable line, repair a database", _maintenance.repair, _render_repair),
    "compact": ("rewrite the log to its live data now, compact a database", _maintenance.compact, _render_compact),
}


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=_PROG, description="Look after a zindo data directory.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, (help_text, _, _) in _COMMANDS.items():
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.add_argument("dir", metavar="DIR", help="the data directory")
        sub.add_argument("--json", action="store_true", help="print the report as one JSON object")
    return parser


def _progress(label: str, total: int, unit: str) -> Progress:
    return Progress(label, total, unit=unit)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    _, work, render = _COMMANDS[args.command]
    try:
        report = work(args.dir) if args.command == "info" else work(args.dir, _progress)
    except InUse as error:
        report = {"path": error.path, "ok": False, "in_use": True, "pid": error.pid, "error": f"{error}; stop it first"}
    except OSError as error:
        report = {"path": args.dir, "ok": False, "error": f"{error.strerror or error}: {error.filename or args.dir}"}
    failed = not report.get("ok", True)
    if args.json:
        print(json.dumps(report, indent=2))
    elif "error" in report and "holds" not in report:
        print(f"{_PROG} {args.command}: {report['error']}", file=sys.stderr)
    else:
        print("\n".join(render(report)))
    return 1 if failed else 0
