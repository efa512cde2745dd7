"""A sync that fails (the disk reports EIO for the log's fsync) is final: the
operating system reports a lost write-back only once, so a later sync that
succeeds proves nothing. Every later write, flush and close is refused with
the first error until the engine is reopened; reads go on, and nothing that
was acknowledged is missing after reopening (the written pages are still in
the page cache of the machine that wrote them)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import fsync_shim
from engine_util import PERSISTENT

SCRIPT = textwrap.dedent("""
    import gc, json, os, sys
    import zindo_python as z
    mode, data_dir, fail_flag = sys.argv[1], sys.argv[2], sys.argv[3]
    def open_engine():
        c = z.PyEngineConfig(None, None, mode, data_dir, None, 3_600_000, None, None)
        return z.PyEngine(c)
    def outcome(call):
        try:
            call()
            return "ok"
        except ValueError as raised:
            return str(raised)

    e = open_engine()
    e.set("synced", b"1")
    e.flush()
    e.set("acked", b"2")
    open(fail_flag, "w").close()
    failed = outcome(e.flush)
    os.unlink(fail_flag)  # the disk would answer again: no matter
    later = {"set": outcome(lambda: e.set("refused", b"3")),
             "delete": outcome(lambda: e.delete("synced")),
             "clear": outcome(e.clear),
             "flush": outcome(e.flush),
             "close": outcome(e.close)}
    reads = [e.get("synced"), e.get("acked")]
    del e
    gc.collect()
    again = open_engine()
    print(json.dumps({"failed": failed, "later": later, "reads": [r and r.decode() for r in reads],
                      "after_reopen": [again.get(k) and again.get(k).decode()
                                       for k in ("synced", "acked", "refused")]}))
""")


@pytest.mark.parametrize("mode", PERSISTENT)
def test_a_failed_sync_refuses_every_later_write(tmp_path, mode):
    shim = fsync_shim.build(tmp_path)
    env = dict(os.environ, LD_PRELOAD=str(shim), FSYNC_SHIM_FAIL_FLAG=str(tmp_path / "fail"))
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, mode, str(tmp_path / "data"), str(tmp_path / "fail")],
        capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    failed = report["failed"]
    if mode == "disk":
        assert failed.startswith("Internal error: Failed to flush: IO error: ")
        assert "Input/output error" in failed
        cause = failed.removeprefix("Internal error: Failed to flush: ")
        assert report["later"] == {
            "set": "Internal error: Failed to set key: " + cause,
            "delete": "Internal error: Failed to delete key: " + cause,
            "clear": "Internal error: Failed to clear database: " + cause,
            "flush": failed,
            "close": "Internal error: Failed to flush on close: " + cause,
        }
    else:
        assert failed == "Internal error: Failed to sync AOF file: Input/output error"
        assert report["later"] == {op: failed for op in ("set", "delete", "clear", "flush", "close")}
    assert report["reads"] == ["1", "2"]
    assert report["after_reopen"] == ["1", "2", None]
