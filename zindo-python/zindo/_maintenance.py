"""The work behind `zindo info`, `check`, `repair` and `compact`.

Each function looks after one data directory and returns a report: a dict
that `--json` prints as it is and the command renders as text. "ok" says
whether the directory is fine (check), or whether the work was done. A
directory in use raises InUse; one that does not exist raises OSError.

The log is read and rewritten here in Python. The database of mode disk
needs the engine's own code; see the functions of zindo_python below.
"""

from __future__ import annotations

import os
import shutil
import time
from collections.abc import Callable
from typing import Any

import zindo_python

from . import _log
from ._datadir import DB_NAME, DirLock, fsync_dir, holder, layout
from ._progress import Progress

Report = dict[str, Any]
ProgressFactory = Callable[[str, int, str], Progress]


def _now_ms() -> int:
    return time.time_ns() // 1_000_000


def _stamp() -> str:
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())


def _damage(scan: _log.Scan) -> Report | None:
    d = scan.damage
    if d is None:
        return None
    return {
        "line": d.place.line,
        "offset": d.place.offset,
        "torn": d.torn,
        "message": d.message(scan.path),
    }


def _modes(holds: str) -> list[str]:
    return {"log": ["aof", "hybrid"], "database": ["disk"], "log and database": ["aof", "hybrid", "disk"]}.get(holds, [])


# The database of mode disk is read, repaired and compacted by private
# functions of zindo_python, each given the path of "zindo.db" while the
# caller holds the data directory's lock (_disk_info excepted: it opens the
# database as a secondary instance, which follows a running engine, and takes
# no lock):
#   _disk_info(db) -> {"keys", "keys_with_expiry", "live_bytes"}
#   _disk_check(db, progress) -> {"keys", "error"}: every record of every
#       column family, then every table's checksums; progress(done, total)
#       or None
#   _disk_repair(db) -> None: RocksDB's repair with the engine's options
#   _disk_compact(db) -> {"bytes_before", "bytes_after"}: a full compaction


# ---- info ------------------------------------------------------------------


def info(path: str) -> Report:
    """What the directory holds; reads only, takes no lock, and is safe
    while an engine runs (it then sees the log as last written out)."""
    path = os.path.abspath(path)
    lay = layout(path)
    pid = holder(path)
    report: Report = {
        "path": path,
        "holds": lay.holds,
        "modes": _modes(lay.holds),
        "in_use": pid is not None,
        "pid": pid or None,
    }
    if lay.log_bytes is not None:
        scan = _log.scan(os.path.join(path, _log.LOG_NAME))
        now = _now_ms()
        live = scan.live(now)
        report["log"] = {
            "bytes": scan.size,
            "live_bytes": scan.live_bytes(now),
            "keys": len(live),
            "keys_with_expiry": sum(1 for k in live if k in scan.expiries),
            "lines": scan.lines,
            "damage": _damage(scan),
        }
    if lay.db_bytes is not None:
        database: Report = {"bytes": lay.db_bytes, "keys": None, "keys_with_expiry": None, "live_bytes": None}
        try:
            database.update(zindo_python._disk_info(os.path.join(path, DB_NAME)))
        except ValueError as error:
            database["error"] = str(error)
        report["database"] = database
    return report


# ---- check -----------------------------------------------------------------


def _check_log(path: str, progress: ProgressFactory) -> Report:
    log = os.path.join(path, _log.LOG_NAME)
    bar = progress("checking " + _log.LOG_NAME, os.path.getsize(log), "bytes")
    try:
        scan = _log.scan(log, bar)
    finally:
        bar.close()
    damage = _damage(scan)
    return {
        "ok": damage is None or damage["torn"],
        "bytes": scan.size,
        "lines": scan.lines,
        "entries": scan.entries,
        "keys": len(scan.live(_now_ms())),
        "damage": damage,
    }


def _check_database(path: str, progress: ProgressFactory) -> Report:
    bar = progress("checking " + DB_NAME, 0, "keys")
    try:
        result = zindo_python._disk_check(os.path.join(path, DB_NAME), bar)
    finally:
        bar.close()
    return {"ok": result["error"] is None, **result}


def check(path: str, progress: ProgressFactory) -> Report:
    """Reads everything: the log line by line as a replay would, the database
    by a full scan. Holds the directory's lock meanwhile."""
    path = os.path.abspath(path)
    lay = layout(path)
    report: Report = {"path": path, "holds": lay.holds, "modes": _modes(lay.holds)}
    with DirLock(path):
        if lay.log_bytes is not None:
            report["log"] = _check_log(path, progress)
        if lay.db_bytes is not None:
            report["database"] = _check_database(path, progress)
    report["ok"] = all(report[part]["ok"] for part in ("log", "database") if part in report)
    return report


# ---- repair ----------------------------------------------------------------


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _exclusive_copy(source: str, stem: str) -> str:
    """Copies the file `source` to a new file `<stem>.<UTC time>.bak` beside
    it, forced to disk; returns the copy's path."""
    base = f"{stem}.{_stamp()}"
    for n in range(1000):
        target = f"{base}.bak" if n == 0 else f"{base}-{n}.bak"
        try:
            out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        try:
            with open(source, "rb") as src:
                while chunk := src.read(4 << 20):
                    _write_all(out, chunk)
            os.fsync(out)
        finally:
            os.close(out)
        return target
    raise FileExistsError(f"no free name for a copy of {source}")


def _repair_log(path: str, progress: ProgressFactory) -> Report:
    log = os.path.join(path, _log.LOG_NAME)
    bar = progress("reading " + _log.LOG_NAME, os.path.getsize(log), "bytes")
    try:
        scan = _log.scan(log, bar, past_damage=True)
    finally:
        bar.close()
    damage = _damage(scan)
    if damage is None:
        return {"ok": True, "repaired": False, "damage": None}
    backup = _exclusive_copy(log, log)
    fd = os.open(log, os.O_WRONLY | os.O_CLOEXEC)
    try:
        os.ftruncate(fd, damage["offset"])
        os.fsync(fd)
    finally:
        os.close(fd)
    fsync_dir(path)
    return {
        "ok": True,
        "repaired": True,
        "damage": damage,
        "backup": backup,
        "dropped_lines": scan.dropped_lines,
        "dropped_bytes": scan.dropped_bytes,
        "dropped_entries": scan.dropped_entries,
        "bytes": damage["offset"],
    }


def _copy_tree(source: str) -> str:
    target = f"{source}.{_stamp()}.bak"
    shutil.copytree(source, target, symlinks=True)
    for root, dirs, files in os.walk(target):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        fsync_dir(root)
    return target


def _repair_database(path: str) -> Report:
    db = os.path.join(path, DB_NAME)
    backup = _copy_tree(db)
    try:
        zindo_python._disk_repair(db)
    except ValueError as error:
        return {"ok": False, "backup": backup, "error": str(error)}
    return {"ok": True, "backup": backup, "error": None}


def repair(path: str, progress: ProgressFactory) -> Report:
    """Cuts the log at its first unreadable line, after keeping a copy of it
    beside it; repairs the database with RocksDB's repair, after a copy of
    it. Holds the directory's lock meanwhile."""
    path = os.path.abspath(path)
    lay = layout(path)
    report: Report = {"path": path, "holds": lay.holds, "modes": _modes(lay.holds)}
    with DirLock(path):
        if lay.log_bytes is not None:
            report["log"] = _repair_log(path, progress)
        if lay.db_bytes is not None:
            report["database"] = _repair_database(path)
    report["ok"] = all(report[part]["ok"] for part in ("log", "database") if part in report)
    return report


# ---- compact ---------------------------------------------------------------


def _compact_log(path: str, progress: ProgressFactory) -> Report:
    """The rewrite the engine runs in the background: one Set line per live
    key, followed by its Expire line when it has one; keys whose expiry has
    passed are left out. Built beside the log, forced to disk and renamed
    over it, so a crash leaves the old log or the new one, each whole."""
    log = os.path.join(path, _log.LOG_NAME)
    before = os.path.getsize(log)
    bar = progress("reading " + _log.LOG_NAME, before, "bytes")
    try:
        scan = _log.scan(log, bar)
    finally:
        bar.close()
    if scan.damage is not None and not scan.damage.torn:
        return {
            "ok": False,
            "error": scan.damage.message(log) + "; run `zindo repair` first",
            "bytes_before": before,
        }
    now = _now_ms()
    live = scan.live(now)
    new = os.path.join(path, _log.REWRITE_NAME)
    out = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    try:
        bar = progress("rewriting " + _log.LOG_NAME, len(live), "keys")
        try:
            with open(log, "rb") as src:
                pending: list[bytes] = []
                held = 0
                for done, (key, slot) in enumerate(live.items()):
                    if slot.canonical:
                        src.seek(slot.offset)
                        line = src.read(slot.length)
                        if not line.endswith(b"\n"):
                            line += b"\n"
                    else:
                        line = _log.set_line(key, _log.read_set_value(src, slot))
                    pending.append(line)
                    held += len(line)
                    at = scan.expiries.get(key)
                    if at is not None:
                        pending.append(_log.expire_line(key, at))
                    if held >= 4 << 20:
                        _write_all(out, b"".join(pending))
                        pending.clear()
                        held = 0
                        bar(done)
                _write_all(out, b"".join(pending))
        finally:
            bar.close()
        os.fsync(out)
    except BaseException:
        os.close(out)
        os.unlink(new)
        raise
    os.close(out)
    os.replace(new, log)
    fsync_dir(path)
    return {"ok": True, "bytes_before": before, "bytes_after": os.path.getsize(log), "keys": len(live)}


def _compact_database(path: str) -> Report:
    try:
        result = zindo_python._disk_compact(os.path.join(path, DB_NAME))
    except ValueError as error:
        return {"ok": False, "error": str(error)}
    return {"ok": True, **result}


def compact(path: str, progress: ProgressFactory) -> Report:
    """Rewrites the log to its live data now; compacts the database fully.
    Holds the directory's lock meanwhile."""
    path = os.path.abspath(path)
    lay = layout(path)
    report: Report = {"path": path, "holds": lay.holds, "modes": _modes(lay.holds)}
    with DirLock(path):
        if lay.log_bytes is not None:
            report["log"] = _compact_log(path, progress)
        if lay.db_bytes is not None:
            report["database"] = _compact_database(path)
    report["ok"] = all(report[part]["ok"] for part in ("log", "database") if part in report)
    return report
