"""Files removed underneath a running engine: the log, the database directory
or the whole data directory deleted, replaced or moved away. The engine
notices at its next sync (the periodic one, or flush) and from then on
refuses writes and flushes with one message naming the path, as after a
failed sync, instead of acknowledging writes that no reopening would find."""

import os
import shutil

import pytest

from engine_util import engine, wait_until


def _replace(path):
    os.unlink(path)
    path.write_text("")


LOG = "zindo.aof"
DATABASE = "zindo.db"
# name -> (mode family, removal of data_dir's contents, cause naming the path)
REMOVALS = {
    "log deleted": ("log", lambda d: os.unlink(d / LOG),
                    "{d}/zindo.aof was deleted or replaced while in use"),
    "log replaced": ("log", lambda d: _replace(d / LOG),
                     "{d}/zindo.aof was deleted or replaced while in use"),
    "database deleted": ("disk", lambda d: shutil.rmtree(d / DATABASE),
                         "{d}/zindo.db was deleted or replaced while in use"),
    "data directory deleted": (None, shutil.rmtree,
                               "data directory {d} was deleted or moved while in use"),
    "data directory moved": (None, lambda d: os.rename(d, d.with_name("moved")),
                             "data directory {d} was deleted or moved while in use"),
}
CASES = [
    (mode, name)
    for name, (family, _, _) in REMOVALS.items()
    for mode in ("aof", "hybrid", "disk")
    if family is None or (family == "disk") == (mode == "disk")
]


def _error_of(call):
    try:
        call()
    except ValueError as raised:
        return str(raised)
    return None


@pytest.mark.parametrize("mode,removal", CASES)
def test_removal_is_noticed_and_refuses_writes(tmp_path, mode, removal):
    _, remove, cause = REMOVALS[removal]
    d = tmp_path / "data"
    e = engine(d, mode, aof_sync_interval_ms=1000)
    e.set("kept", b"1")
    e.flush()
    remove(d)
    cause = cause.format(d=d)

    # The periodic sync notices without any call of ours; until then a write
    # may still be taken.
    assert wait_until(lambda: _error_of(lambda: e.set("probe", b"x")) is not None, 30)
    if mode == "disk":
        set_text = "Internal error: Failed to set key: " + cause
        flush_text = "Internal error: Failed to flush: " + cause
        close_text = "Internal error: Failed to flush on close: " + cause
    else:
        set_text = flush_text = close_text = "Internal error: Failed to sync AOF file: " + cause
    assert _error_of(lambda: e.set("refused", b"2")) == set_text
    assert _error_of(lambda: e.delete("kept")) is not None
    assert _error_of(e.flush) == flush_text
    assert _error_of(e.close) == close_text
    assert e.get("kept") == b"1"  # reads go on
    del e

    if removal == "data directory moved":
        # Everything acknowledged before the move is in the moved directory.
        again = engine(tmp_path / "moved", mode)
        assert again.get("kept") == b"1"
        assert again.get("refused") is None
