"""The command `zindo`: info, check, repair and compact of a data directory,
healthy, damaged and in use; its reading of the log agrees with the engine's."""

import gc
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

import zindo
import zindo_python as z
from engine_util import engine
from zindo._command import main
from zindo._datadir import DirLock
from zindo._progress import Progress

LOG = "zindo.aof"


def run(capsys, *args):
    """Runs the command with --json; returns (exit status, report)."""
    status = main([*args, "--json"])
    return status, json.loads(capsys.readouterr().out)


def run_text(capsys, *args):
    status = main(list(args))
    return status, capsys.readouterr().out


def contents(path, mode):
    e = engine(path, mode)
    try:
        return {k: e.get(k) for k in e.keys()}
    finally:
        e.close()
        del e
        gc.collect()


def fill(path, mode, data):
    e = engine(path, mode)
    for k, v in (data.items() if isinstance(data, dict) else data):
        e.set(k, v)
    e.close()
    del e
    gc.collect()


DATA = {"a": b"1", "b": b"22", "c": b""}


def line(key, value):
    return b'{"Set":{"key":"%s","value":[%s]}}\n' % (key.encode(), ",".join(map(str, value)).encode())


GOOD = line("a", b"1") + line("b", b"22") + line("c", b"")


# --- A healthy directory ------------------------------------------------------------


@pytest.mark.parametrize("mode", ["aof", "hybrid"])
def test_healthy_log(tmp_path, capsys, mode):
    fill(tmp_path, mode, [(f"k{i % 10}", b"x" * i) for i in range(100)])
    size = (tmp_path / LOG).stat().st_size

    status, r = run(capsys, "info", str(tmp_path))
    assert status == 0
    assert (r["holds"], r["modes"], r["in_use"], r["pid"]) == ("log", ["aof", "hybrid"], False, None)
    assert r["log"]["keys"] == 10 and r["log"]["bytes"] == size and r["log"]["damage"] is None
    live = r["log"]["live_bytes"]
    assert 0 < live < size

    status, r = run(capsys, "check", str(tmp_path))
    assert status == 0 and r["ok"] and r["log"]["lines"] == 100 and r["log"]["keys"] == 10

    status, r = run(capsys, "repair", str(tmp_path))
    assert status == 0 and not r["log"]["repaired"]
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".bak")] == []

    before = contents(tmp_path, mode)
    status, r = run(capsys, "compact", str(tmp_path))
    assert status == 0 and r["log"]["bytes_before"] == size
    # The rewrite is exactly what info said the live data takes.
    assert r["log"]["bytes_after"] == live == (tmp_path / LOG).stat().st_size
    assert contents(tmp_path, mode) == before


def test_text_output(tmp_path, capsys):
    fill(tmp_path, "aof", DATA)
    status, out = run_text(capsys, "info", str(tmp_path))
    assert status == 0
    assert out.splitlines()[0] == str(tmp_path)
    assert "keys:    3 (0 with an expiry)" in out and "in use:  no" in out
    assert run_text(capsys, "check", str(tmp_path)) == (0, "log: readable, 3 lines, 3 keys\n")


def fill_disk(path, keys, rounds=1, expiries=None):
    """A database with `keys` keys of 100-byte values, each written `rounds`
    times, then given the `expiries` ({key: seconds}; 0: passed at once, and
    left in the database, as no cleanup runs)."""
    e = engine(path, "disk", ttl_enabled=False)
    for r in range(rounds):
        for i in range(keys):
            e.set(f"k{i}", bytes([r % 256]) * 100)
    for key, seconds in (expiries or {}).items():
        e.expire(key, seconds)
    e.close()
    del e
    gc.collect()


def test_disk_directory(tmp_path, capsys):
    fill_disk(tmp_path, 2000, rounds=5, expiries={"k0": 0, "k1": 0, "k2": 3600})
    status, r = run(capsys, "info", str(tmp_path))
    assert status == 0 and r["holds"] == "database" and r["modes"] == ["disk"]
    db = r["database"]
    assert db["bytes"] > 0
    assert (db["keys"], db["keys_with_expiry"]) == (1998, 1)
    assert db["live_bytes"] == sum(len(f"k{i}") + 100 for i in range(2, 2000))
    status, out = run_text(capsys, "info", str(tmp_path))
    assert "keys:    1,998 (1 with an expiry)" in out

    status, r = run(capsys, "check", str(tmp_path))
    assert status == 0 and r["database"] == {"ok": True, "keys": 2000, "error": None}

    status, r = run(capsys, "compact", str(tmp_path))
    assert status == 0 and r["database"]["ok"]
    assert r["database"]["bytes_after"] < r["database"]["bytes_before"]

    status, r = run(capsys, "repair", str(tmp_path))
    assert status == 0 and r["database"]["ok"] and r["database"]["error"] is None
    backup = r["database"]["backup"]
    assert os.path.basename(backup).startswith("zindo.db.") and backup.endswith(".bak")
    assert os.path.isdir(backup)
    assert not (tmp_path / "zindo.filter").exists()  # the next engine counts anew

    want = {f"k{i}": bytes([4]) * 100 for i in range(2, 2000)}
    assert contents(tmp_path, "disk") == want
    with zindo.open(tmp_path, mode="disk") as store:
        assert len(store) == 1998 and store.ttl("k2") > 3500


def test_database_check_reports_its_progress(tmp_path):
    fill_disk(tmp_path, 10_000)
    db = str(tmp_path / "zindo.db")
    seen = []
    assert z._disk_check(db, lambda done, total: seen.append((done, total))) == {"keys": 10_000, "error": None}
    assert seen[0][0] == 0 and seen[-1] == (10_000, 10_000)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen) and len(seen) > 2

    def stop(done, total):
        if done:
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        z._disk_check(db, stop)
    with pytest.raises(TypeError, match="argument 'progress'"):
        z._disk_check(db, 1)


def test_damaged_database(tmp_path, capsys):
    fill(tmp_path, "disk", DATA)
    (tmp_path / "zindo.db" / "CURRENT").write_bytes(b"MANIFEST-9")  # no line feed, no such file
    status, r = run(capsys, "check", str(tmp_path))
    assert status == 1
    assert r["database"]["error"].startswith("Internal error: Failed to open database: Corruption")
    status, r = run(capsys, "info", str(tmp_path))
    assert status == 0 and r["database"]["keys"] is None
    assert r["database"]["error"].startswith("Internal error: Failed to open database: Corruption")


def test_a_damaged_table_file_is_found_and_repaired(tmp_path, capsys):
    fill_disk(tmp_path, 2000)
    tables = sorted((tmp_path / "zindo.db").glob("*.sst"), key=lambda p: p.stat().st_size)
    biggest = tables[-1]
    data = bytearray(biggest.read_bytes())
    for i in range(1000, 1064):
        data[i] ^= 0xFF  # inside the first data block
    biggest.write_bytes(bytes(data))

    status, r = run(capsys, "check", str(tmp_path))
    assert status == 1
    error = r["database"]["error"]
    assert error.startswith("Internal error: Failed to iterate: Corruption: ") and biggest.name in error
    status, out = run_text(capsys, "check", str(tmp_path))
    assert status == 1 and out == error + "\n"

    status, r = run(capsys, "repair", str(tmp_path))
    assert status == 0 and r["database"]["ok"]
    backup = r["database"]["backup"]
    assert (tmp_path / backup / biggest.name).read_bytes() == bytes(data)  # the damage kept aside

    status, r = run(capsys, "check", str(tmp_path))
    assert status == 0 and r["database"]["error"] is None
    kept = contents(tmp_path, "disk")
    assert kept.items() <= {f"k{i}": b"\0" * 100 for i in range(2000)}.items()
    with zindo.open(tmp_path, mode="disk") as store:
        assert len(store) == len(kept)


@pytest.mark.parametrize("setup,holds", [
    (lambda p: None, "nothing"),
    (lambda p: (p / LOG).write_bytes(b""), "log"),
])
def test_a_directory_without_data(tmp_path, capsys, setup, holds):
    setup(tmp_path)
    for command in ("info", "check", "repair", "compact"):
        status, r = run(capsys, command, str(tmp_path))
        assert status == 0 and r["holds"] == holds, command


def test_a_missing_directory(tmp_path, capsys):
    status = main(["check", str(tmp_path / "nope")])
    captured = capsys.readouterr()
    assert status == 1 and captured.out == ""
    assert captured.err == f"zindo check: no such directory: {tmp_path / 'nope'}\n"


# --- A damaged log ------------------------------------------------------------------

# Lines the engine refuses, each as line 4 of a log; "read" marks a line that
# fails before it is parsed.
BAD_LINES = [
    (b'{"Set":{"key":"x","value":[256]}}', "parse"),
    (b'{"Set":{"key":"x","value":[1.0]}}', "parse"),
    (b'{"Set":{"key":"x","value":[true]}}', "parse"),
    (b'{"Set":{"key":"x","value":[01]}}', "parse"),
    (b'{"Set":{"key":"x","value":[NaN]}}', "parse"),
    (b'{"Set":{"key":"x"}}', "parse"),
    (b'{"Set":{"key":"x","key":"y","value":[]}}', "parse"),
    (b'{"Set":{"key":1,"value":[]}}', "parse"),
    (b'{"Put":{"key":"x"}}', "parse"),
    (b'{"Set":{"key":"x","value":[]}} trailing', "parse"),
    (b'{"Set":{"key":"x","value":[]},"Delete":{"key":"x"}}', "parse"),
    (b'{"Set":{"key":"\\ud800","value":[]}}', "parse"),
    (b'{"Set":{"key":"x","value":[],"other":"\\udc00"}}', "parse"),
    (b'[1,2]', "parse"),
    (b'"Clear"', "parse"),
    (b'\x1c', "parse"),  # a separator Python calls white space; the engine does not
    (b'{"Set":{"key":"\xff","value":[]}}', "read"),
    (b'{"Set":{"key":"\xed\xa0\x80","value":[]}}', "read"),  # a surrogate in UTF-8
]


@pytest.mark.parametrize("bad,kind", BAD_LINES, ids=[repr(b[:24]) for b, _ in BAD_LINES])
def test_damaged_log(tmp_path, capsys, bad, kind):
    after = line("d", b"4") + line("e", b"5")
    original = GOOD + bad + b"\n" + after
    (tmp_path / LOG).write_bytes(original)
    head = "Failed to read AOF line" if kind == "read" else "Failed to parse AOF entry"
    place = f"{tmp_path / LOG} line 4 (byte offset {len(GOOD)}): "
    with pytest.raises(ValueError) as raised:  # the engine stops at the same line
        engine(tmp_path, "aof")
    assert str(raised.value).startswith(f"Internal error: {head}: {place}")
    gc.collect()

    status, r = run(capsys, "check", str(tmp_path))
    assert status == 1 and not r["ok"]
    damage = r["log"]["damage"]
    assert damage["message"].startswith(f"{head}: {place}")
    assert (damage["line"], damage["offset"], damage["torn"]) == (4, len(GOOD), False)

    status, r = run(capsys, "compact", str(tmp_path))
    assert status == 1 and "run `zindo repair` first" in r["log"]["error"]
    assert (tmp_path / LOG).read_bytes() == original

    status, r = run(capsys, "repair", str(tmp_path))
    assert status == 0
    log = r["log"]
    assert (log["dropped_lines"], log["dropped_bytes"], log["dropped_entries"]) == (3, len(original) - len(GOOD), 2)
    assert os.path.basename(log["backup"]).startswith(LOG + ".") and log["backup"].endswith("Z.bak")
    with open(log["backup"], "rb") as f:
        assert f.read() == original
    assert (tmp_path / LOG).read_bytes() == GOOD
    assert contents(tmp_path, "aof") == DATA


def test_repair_text_output(tmp_path, capsys):
    (tmp_path / LOG).write_bytes(GOOD + b"{oops}\n" + line("d", b"4"))
    status, out = run_text(capsys, "repair", str(tmp_path))
    assert status == 0
    lines = out.splitlines()
    assert lines[0].startswith(f"Failed to parse AOF entry: {tmp_path / LOG} line 4 (byte offset {len(GOOD)}): ")
    assert lines[1].startswith(f"kept a copy of the log as {tmp_path / LOG}.")
    assert lines[2] == (f"cut the log at line 4 (byte offset {len(GOOD)}): dropped 2 lines, "
                        f"{7 + len(line('d', b'4'))} bytes (1 of those lines were readable entries)")


# Lines the engine reads although it never writes them so.
ODD_LINES = [
    b' { "Set" : { "value" : [ 1 , 2 ] , "key" : "x" } } ',
    b'{"Set":{"key":"x","value":[1],"extra":{"a":[1,2.5,null]}}}',
    b'{"Delete":{"key":"a","value":[1]}}',
    b'{"Set":{"key":"\\u00fc\\/\\n","value":[]}}',
    b'{"Set":{"key":"\\ud83d\\ude00","value":[0]}}',
    b'{"Set":{"key":"x","value":[-0]}}',
    b'\xe3\x80\x80\t ',  # white space only, by Unicode's rule
    b'',
    b'{"Set":{"key":"crlf","value":[7]}}\r',
]


@pytest.mark.parametrize("odd", ODD_LINES, ids=[repr(o[:24]) for o in ODD_LINES])
def test_lines_the_engine_reads_are_read(tmp_path, capsys, odd):
    (tmp_path / LOG).write_bytes(GOOD + odd + b"\n" + line("d", b"4"))
    want = contents(tmp_path, "aof")
    status, r = run(capsys, "check", str(tmp_path))
    assert status == 0 and r["log"]["damage"] is None
    assert r["log"]["keys"] == len(want)
    status, r = run(capsys, "compact", str(tmp_path))
    assert status == 0
    assert contents(tmp_path, "aof") == want
    # The lines the engine itself writes for that data, one per key.
    fill(tmp_path / "fresh", "aof", want)
    assert sorted((tmp_path / LOG).read_bytes().splitlines()) == sorted(
        (tmp_path / "fresh" / LOG).read_bytes().splitlines())


def test_a_torn_last_line_is_what_the_engine_drops(tmp_path, capsys):
    torn = b'{"Set":{"key":"d","val'
    (tmp_path / LOG).write_bytes(GOOD + torn)
    status, r = run(capsys, "check", str(tmp_path))
    assert status == 0
    assert r["log"]["damage"]["torn"] and r["log"]["damage"]["offset"] == len(GOOD)
    status, out = run_text(capsys, "check", str(tmp_path))
    assert "is a write cut short" in out
    status, r = run(capsys, "repair", str(tmp_path))
    assert status == 0 and r["log"]["dropped_bytes"] == len(torn)
    assert (tmp_path / LOG).read_bytes() == GOOD


# --- Expiries in the log ------------------------------------------------------------


def test_expiries_in_the_log(tmp_path, capsys):
    far, past = 4102444800000, 1000  # 2100, and 1970
    lines = [
        line("a", b"1"), b'{"Expire":{"key":"a","at":%d}}\n' % far,
        line("b", b"2"), b'{"Expire":{"key":"b","at":%d}}\n' % past,
        line("c", b"3"), b'{"Expire":{"key":"c","at":%d}}\n' % far, b'{"Persist":{"key":"c"}}\n',
        b'{"Expire":{"key":"nobody","at":%d}}\n' % far,
        line("d", b"4"), b'{"Expire":{"key":"d","at":%d}}\n' % far, b'{"Delete":{"key":"d"}}\n', line("d", b"5"),
    ]
    (tmp_path / LOG).write_bytes(b"".join(lines))
    status, r = run(capsys, "info", str(tmp_path))
    assert (r["log"]["keys"], r["log"]["keys_with_expiry"]) == (3, 1)
    status, r = run(capsys, "compact", str(tmp_path))
    assert status == 0
    kept = b"".join([lines[0], lines[1], lines[4], lines[11]])
    assert (tmp_path / LOG).read_bytes() == kept
    assert r["log"]["bytes_after"] == len(kept)


@pytest.mark.parametrize("bad", [
    b'{"Expire":{"key":"a"}}', b'{"Expire":{"key":"a","at":-1}}', b'{"Expire":{"key":"a","at":1.5}}',
    b'{"Persist":{}}',
])
def test_damaged_expiry_lines(tmp_path, capsys, bad):
    (tmp_path / LOG).write_bytes(GOOD + bad + b"\n")
    status, r = run(capsys, "check", str(tmp_path))
    assert status == 1 and r["log"]["damage"]["line"] == 4


# --- A directory in use -------------------------------------------------------------


@pytest.mark.parametrize("mode", ["aof", "disk"])
def test_a_directory_in_use(tmp_path, capsys, mode):
    e = engine(tmp_path, mode)
    e.set("k", b"v")
    e.flush()
    files = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    status, r = run(capsys, "info", str(tmp_path))
    assert status == 0 and r["in_use"] and r["pid"] == os.getpid()
    if mode == "disk":
        assert r["database"]["keys"] == 1  # read beside the running engine
    for command in ("check", "repair", "compact"):
        status, r = run(capsys, command, str(tmp_path))
        assert status == 1, command
        assert r["error"] == f"{tmp_path} is in use by process {os.getpid()}; stop it first"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == files
    assert e.get("k") == b"v"
    e.close()
    del e
    gc.collect()
    assert run(capsys, "check", str(tmp_path))[0] == 0


def test_an_engine_waits_for_the_command(tmp_path):
    fill(tmp_path, "aof", DATA)
    with DirLock(str(tmp_path)):
        with pytest.raises(ValueError, match="is in use by another engine"):
            engine(tmp_path, "aof")
    assert contents(tmp_path, "aof") == DATA


def test_the_command_names_another_process(tmp_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, zindo
            store = zindo.open({str(tmp_path)!r}, mode="aof")
            store["k"] = b"v"
            print("open", flush=True)
            sys.stdin.readline()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        for command, status in (("info", 0), ("check", 1)):
            result = subprocess.run([sys.executable, "-m", "zindo", command, str(tmp_path)],
                                    capture_output=True, text=True, timeout=60)
            assert result.returncode == status
            assert f"process {holder.pid}" in result.stdout + result.stderr
    finally:
        holder.communicate("\n", timeout=60)


# --- The command as installed -------------------------------------------------------


def test_console_script_and_module(tmp_path):
    fill(tmp_path, "aof", DATA)
    script = os.path.join(os.path.dirname(sys.executable), "zindo")
    for argv in ([script], [sys.executable, "-m", "zindo"]):
        result = subprocess.run([*argv, "check", str(tmp_path), "--json"], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and result.stderr == ""  # no progress off a terminal
        assert json.loads(result.stdout)["log"]["keys"] == 3
    result = subprocess.run([script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and "COMMAND" in result.stderr


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream,shown", [(Terminal(), True), (io.StringIO(), False)])
def test_progress_shows_on_a_terminal_only(stream, shown):
    progress = Progress("checking zindo.aof", 4 << 20, stream=stream, delay=0)
    progress(1 << 20)
    text = stream.getvalue()
    assert ("checking zindo.aof: 25% (1.0 of 4.0 MiB)" in text) == shown
    progress.close()
    assert stream.getvalue().endswith("\r\x1b[K") == shown


def test_progress_waits_before_showing():
    stream = Terminal()
    progress = Progress("x", 10, unit="keys", stream=stream, delay=60)
    progress(5)
    progress.close()
    assert stream.getvalue() == ""
