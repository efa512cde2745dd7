"""A data directory from the outside: what it holds, and its lock.

An engine owns its directory through an exclusive flock on the file "LOCK"
inside it, held for its whole life, and writes its process id into that file.
The commands that change a directory take the same lock, so that neither an
engine nor another command can open it meanwhile.
"""

from __future__ import annotations

import errno
import fcntl
import os
from dataclasses import dataclass

from ._log import LOG_NAME

LOCK_NAME = "LOCK"
DB_NAME = "zindo.db"


class InUse(Exception):
    """The directory's lock is held, by process `pid` when known."""

    def __init__(self, path: str, pid: int | None) -> None:
        by = f"process {pid}" if pid else "another process"
        super().__init__(f"{path} is in use by {by}")
        self.path = path
        self.pid = pid


@dataclass(slots=True)
class Layout:
    path: str
    log_bytes: int | None  # None: no log
    db_bytes: int | None  # None: no database

    @property
    def holds(self) -> str:
        """"log", "database", "log and database" or "nothing"."""
        parts = [name for name, size in (("log", self.log_bytes), ("database", self.db_bytes)) if size is not None]
        return " and ".join(parts) or "nothing"


def _tree_bytes(path: str) -> int:
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except FileNotFoundError:
                pass  # removed by a running engine meanwhile
    return total


def layout(path: str) -> Layout:
    """What `path` holds. Raises OSError when it is not a readable directory."""
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "no such directory", path)
    if not os.path.isdir(path):
        raise NotADirectoryError(errno.ENOTDIR, "not a directory", path)
    log = os.path.join(path, LOG_NAME)
    db = os.path.join(path, DB_NAME)
    log_bytes = os.stat(log).st_size if os.path.isfile(log) else None
    db_bytes = _tree_bytes(db) if os.path.isdir(db) else None
    return Layout(path, log_bytes, db_bytes)


def _pid_in_file(lock_path: str) -> int | None:
    try:
        with open(lock_path, "rb") as f:
            text = f.read(32).strip()
    except OSError:
        return None
    return int(text) if text.isdigit() and int(text) > 0 else None


def _locks_table_pid(lock_path: str) -> int | None | bool:
    """The process holding an flock on the file, by the kernel's table of
    locks: a pid, 0 when held by a process whose id this one cannot see,
    None when not held, False when the table cannot be read."""
    try:
        st = os.stat(lock_path)
        with open("/proc/locks", encoding="ascii") as f:
            table = f.read()
    except OSError:
        return False
    wanted = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    for row in table.splitlines():
        fields = row.split()
        # "1: FLOCK ADVISORY WRITE <pid> <maj:min:inode> 0 EOF"; a waiter's
        # row has "->" after the number.
        if "->" in fields or len(fields) < 6 or fields[1] != "FLOCK":
            continue
        if fields[5] == wanted:
            return int(fields[4]) if fields[4].isdigit() else 0
    return None


def holder(path: str) -> int | None:
    """Whether an engine (or a command) holds the directory: None when free,
    else its process id, or 0 when that cannot be told. Changes nothing."""
    lock_path = os.path.join(path, LOCK_NAME)
    if not os.path.exists(lock_path):
        return None
    found = _locks_table_pid(lock_path)
    if found is False:
        # No table of locks to read: ask for a shared lock and let go of it
        # at once (an engine starting at this very moment could be refused).
        try:
            fd = os.open(lock_path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return _pid_in_file(lock_path) or 0
        finally:
            os.close(fd)
        return None
    if found is None:
        return None
    return found or _pid_in_file(lock_path) or 0


class DirLock:
    """The directory's lock, held from construction to release(); refused
    with InUse while an engine or another command holds it."""

    def __init__(self, path: str) -> None:
        lock_path = os.path.join(path, LOCK_NAME)
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise InUse(path, holder(path) or None) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd: int | None = fd
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        except OSError:
            pass  # the pid is a courtesy to `zindo info`; the lock is what counts

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> DirLock:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.release()


def fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
