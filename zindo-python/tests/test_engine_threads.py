"""Several Python threads and one engine; long file work that leaves the
other threads running."""

import threading
import time

import pytest

import zindo_python as z
from engine_util import MODES, engine, wait_until

LINES = 1_000_000


def write_large_log(data_dir):
    data_dir.mkdir()
    line = '{{"Set":{{"key":"key-{}","value":[1,2,3,4,5,6,7,8]}}}}\n'
    with open(data_dir / "zindo.aof", "w") as f:
        f.write("".join(line.format(i) for i in range(LINES)))


def test_other_threads_run_during_log_replay(tmp_path):
    data_dir = tmp_path / "data"
    write_large_log(data_dir)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.05)
        start = time.monotonic()
        e = engine(data_dir, "aof")
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    assert e.get("key-0") == bytes(range(1, 9))
    assert e.get(f"key-{LINES - 1}") == bytes(range(1, 9))
    # The replay took a while, and the ticker went on meanwhile: had the
    # replay held the interpreter lock, no tick could fall inside it.
    assert end - start > 0.2
    inner = [x for x in ticks if start + 0.05 < x < end - 0.05]
    assert len(inner) >= 5


@pytest.mark.parametrize("mode", MODES)
def test_threads_share_one_engine(tmp_path, mode):
    e = engine(tmp_path / "data", mode)
    failures = []

    def worker(n):
        try:
            for i in range(1500):
                key = f"t{n}-{i}"
                e.set(key, key.encode())
                assert e.get(key) == key.encode()
                assert e.exists(key)
                if i % 3 == 0:
                    assert e.delete(key)
                elif i % 3 == 1:
                    assert e.expire(key, 3600)
                    assert e.ttl(key) is not None
                    assert e.persist(key)
        except Exception as exc:  # reported by the main thread
            failures.append(exc)

    def observer():
        try:
            for _ in range(50):
                e.stats()
                e.keys()
                e.memory_usage()
                e.keys_with_ttl()
                e.flush()
        except Exception as exc:
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    threads.append(threading.Thread(target=observer))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    want = sorted(f"t{n}-{i}" for n in range(4) for i in range(1500) if i % 3)
    assert sorted(e.keys()) == want
    assert e.keys_with_ttl() == []
    e.close()


def test_clear_and_close_beside_writers(tmp_path):
    e = engine(tmp_path / "data", "hybrid")
    stop = threading.Event()
    failures = []

    def writer(n):
        i = 0
        try:
            while not stop.is_set():
                e.set(f"w{n}-{i}", b"x")
                e.get(f"w{n}-{i}")
                i += 1
        except Exception as exc:
            failures.append(exc)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    for _ in range(20):
        e.clear()
        e.flush()
        e.close()
    stop.set()
    for t in threads:
        t.join()
    assert failures == []
    e.clear()
    assert e.keys() == []
    e.set("after", b"1")
    assert e.get("after") == b"1"


class SlowIndex:
    """An integer whose conversion runs Python code, so that the interpreter
    can switch threads while a setter holds the config exclusively."""

    def __init__(self, value, hook=None):
        self.value, self.hook = value, hook

    def __index__(self):
        for _ in range(50):
            pass
        if self.hook:
            self.hook()
        return self.value


def test_config_setters_from_several_threads(tmp_path, fast_switching):
    c = z.PyEngineConfig(*[None] * 8)
    c.persistence_mode = "memory"
    stop = threading.Event()
    failures = []
    rounds = [0, 0, 0]  # per thread

    def setter(n, values):
        try:
            while not stop.is_set():
                for v in values:
                    c.capacity = SlowIndex(v)
                    c.ttl_cleanup_interval_ms = SlowIndex(v * 1000)
                    c.memory_capacity = SlowIndex(v)
                rounds[n] += 1
        except BaseException as exc:  # reported by the main thread
            failures.append(exc)
            stop.set()

    def reader(n):
        try:
            while not stop.is_set():
                assert c.capacity in (10000, 64, 128, 256, 512)
                assert c.memory_capacity in (None, 64, 128, 256, 512)
                assert z.PyEngine(c).stats().maplet_capacity in (10000, 64, 128, 256, 512)
                rounds[n] += 1
        except BaseException as exc:
            failures.append(exc)
            stop.set()

    threads = [threading.Thread(target=setter, args=(0, [64, 128])),
               threading.Thread(target=setter, args=(1, [256, 512])),
               threading.Thread(target=reader, args=(2,))]
    for t in threads:
        t.start()
    wait_until(lambda: stop.is_set() or min(rounds) >= 50, 60)
    stop.set()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    assert failures == []
    assert min(rounds) >= 50
    assert c.capacity in (64, 128, 256, 512)
    assert c.ttl_cleanup_interval_ms in (64000, 128000, 256000, 512000)


def test_a_setter_re_entering_its_config_is_refused():
    c = z.PyEngineConfig(*[None] * 8)
    with pytest.raises(RuntimeError) as e:
        c.capacity = SlowIndex(5, hook=lambda: c.capacity)
    assert str(e.value) == "object is held exclusively by a call in progress"
    assert c.capacity == 10000
    c.capacity = 7  # released after the failure
    assert c.capacity == 7
