"""A file system that fills up, or turns read-only, under a running engine:
the failing call raises ValueError with the cause, the process lives, writes
that cannot be kept are refused rather than acknowledged, and once there is
room again every acknowledged write is found after reopening.

Each case runs in a child process with a mount namespace of its own and a
small tmpfs as its data directory's file system (needs the right to mount,
as root has; skipped otherwise)."""

import json
import shutil
import subprocess
import sys
import textwrap

import pytest

import zindo_python  # noqa: F401  (loaded, so that its libraries show in the maps)

MIB = 1 << 20


def _links_debian_rocksdb():
    with open("/proc/self/maps") as maps:
        return "librocksdb.so" in maps.read()


# Debian's RocksDB is built with its internal assertions, and one of them
# (on its info log, after the write error) aborts the process on a full disk.
NEEDS_RELEASE_ROCKSDB = pytest.mark.xfail(
    _links_debian_rocksdb(), reason="Debian's RocksDB aborts on a full disk (built with assertions)")


def _run_in_namespace(tmp_path, size, script, *args, timeout=120):
    """Runs `script` with a tmpfs of `size` mounted at tmp_path/mnt, which it
    gets as argv[1]; the tmpfs is gone when the child ends."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    command = [
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        'mount -t tmpfs -o size="$1" tmpfs "$2" && shift 2 && exec "$@"',
        "sh", size, str(mnt), sys.executable, "-c", script, str(mnt), *args,
    ]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def can_mount(tmp_path_factory):
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("needs unshare and mount (util-linux)")
    probe = _run_in_namespace(tmp_path_factory.mktemp("probe"), "1m", "pass")
    if probe.returncode != 0:
        pytest.skip("cannot mount a tmpfs in a mount namespace here: " + probe.stderr.strip())


# Fills the file system with 1000-byte values up to the first failure, after
# every 200 writes either flushing or pausing for 5 ms (the sync task's
# rounds then meet the full disk); checks that the process lives and what later writes
# do; then makes room (a bigger tmpfs), releases the engine, reopens it and
# reads back every acknowledged write. Prints one JSON report.
FILL = textwrap.dedent("""
    import gc, json, os, subprocess, sys, time
    import zindo_python as z

    mnt, mode, flushing = sys.argv[1], sys.argv[2], sys.argv[3] == "flush"
    data_dir = os.path.join(mnt, "data")

    def open_engine():
        c = z.PyEngineConfig(None, None, mode, data_dir, None, None, None, None)
        return z.PyEngine(c)

    e = open_engine()
    acked, error, failed_key = {}, None, None
    for i in range(1_000_000):
        key, value = f"key-{i}", os.urandom(1000)
        try:
            e.set(key, value)
            acked[key] = value
            if i % 200 == 199:
                e.flush() if flushing else time.sleep(0.005)
        except ValueError as raised:
            error = str(raised)
            failed_key = None if key in acked else key
            break
    try:
        e.set("after", b"x")
        acked["after"] = b"x"
        later = "accepted"
    except ValueError as raised:
        later = str(raised)
    failed_key_absent = failed_key is None or e.get(failed_key) is None

    subprocess.run(["mount", "-o", "remount,size=256m", mnt], check=True)
    try:
        e.flush()
        flush_with_room = "ok"
    except ValueError as raised:
        flush_with_room = str(raised)
    del e
    gc.collect()
    again = open_engine()
    lost = [k for k, v in acked.items() if again.get(k) != v]
    print(json.dumps({"acked": len(acked), "error": error, "later": later,
                      "failed_key_absent": failed_key_absent,
                      "flush_with_room": flush_with_room, "lost": lost[:5]}))
""")

ENOSPC = "No space left on device"


@pytest.mark.parametrize("flushing", ["flush", "pause"])
@pytest.mark.parametrize("mode", [
    "aof", "hybrid", pytest.param("disk", marks=NEEDS_RELEASE_ROCKSDB),
])
def test_full_file_system(tmp_path, can_mount, mode, flushing):
    run = _run_in_namespace(tmp_path, "4m", FILL, mode, flushing)
    assert run.returncode == 0, run.stderr[-2000:]
    report = json.loads(run.stdout)
    assert report["acked"] > 1000
    assert report["lost"] == []
    assert report["failed_key_absent"]
    if mode == "disk":
        # The first failure stays until the database is reopened.
        assert report["error"].startswith("Internal error: Failed to ")
        assert ENOSPC in report["error"]
        assert report["later"].startswith("Internal error: Failed to set key: ")
        assert ENOSPC in report["later"]
        assert ENOSPC in report["flush_with_room"]
        return
    assert report["error"] == "Internal error: Failed to write to AOF file: " + ENOSPC
    if mode == "hybrid":
        # What is pending could not be written: nothing more is taken on
        # until a write-out succeeds.
        assert report["later"] == report["error"]
    else:
        # Each line either reached the file or was refused; a short one may
        # still fit.
        assert report["later"] in ("accepted", report["error"])
    assert report["flush_with_room"] == "ok"


# The database directory turns read-only under the engine (a read-only bind
# mount over it): RocksDB cannot create its next files.
READ_ONLY = textwrap.dedent("""
    import gc, json, os, subprocess, sys
    import zindo_python as z

    data_dir = os.path.join(sys.argv[1], "data")
    def open_engine():
        c = z.PyEngineConfig(None, None, "disk", data_dir, None, None, None, None)
        return z.PyEngine(c)

    e = open_engine()
    e.set("before", b"1")
    e.flush()
    subprocess.run(["mount", "--bind", data_dir, data_dir], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", data_dir], check=True)
    e.set("acked", b"2")
    outcomes = []
    for call in (e.flush, lambda: e.set("refused", b"3")):
        try:
            call()
            outcomes.append("ok")
        except ValueError as raised:
            outcomes.append(str(raised))
    subprocess.run(["umount", data_dir], check=True)
    del e
    gc.collect()
    again = open_engine()
    print(json.dumps({"outcomes": outcomes,
                      "found": [again.get(k) and again.get(k).decode()
                                for k in ("before", "acked", "refused")]}))
""")


def test_read_only_database_directory(tmp_path, can_mount):
    run = _run_in_namespace(tmp_path, "64m", READ_ONLY)
    assert run.returncode == 0, run.stderr[-2000:]
    report = json.loads(run.stdout)
    flush, later_set = report["outcomes"]
    assert flush.startswith("Internal error: Failed to flush: ")
    assert "Read-only file system" in flush
    assert later_set.startswith("Internal error: Failed to set key: ")
    assert "Read-only file system" in later_set
    assert report["found"] == ["1", "2", None]
