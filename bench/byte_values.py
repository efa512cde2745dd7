"""The cost of a set by the kind of object the value is given as: bytes,
bytearray, memoryview, array.array('B') and a NumPy uint8 array (where NumPy
is installed), of the same size, in mode memory. Buffers of one-byte items
are copied at once; a list of ints, shown for scale at the small size only,
goes item by item.

Prints µs per set (median of the repetitions) and the ratio to bytes.
Target: every buffer kind at most 2x bytes.
"""

import array
import statistics
import time

import zindo_python as z

SIZES = [100, 1 << 20]
REPEATS = 31


def kinds(size):
    raw = bytes(range(256)) * (size // 256) + bytes(size % 256)
    out = {
        "bytes": raw,
        "bytearray": bytearray(raw),
        "memoryview": memoryview(raw),
        "array('B')": array.array("B", raw),
    }
    try:
        import numpy

        out["numpy uint8"] = numpy.frombuffer(raw, dtype=numpy.uint8).copy()
    except ImportError:
        pass
    if size <= 4096:
        out["list of int"] = list(raw)
    return out


def main():
    e = z.PyEngine(z.PyEngineConfig(None, None, "memory", None, None, None, False, None))
    print("set of one value by the kind of object given, mode memory; µs per set, median")
    for size in SIZES:
        values = kinds(size)
        times = {}
        for name, value in values.items():
            samples = []
            for i in range(REPEATS):
                t0 = time.perf_counter_ns()
                e.set("k", value)
                samples.append(time.perf_counter_ns() - t0)
            assert e.get("k") == bytes(value)
            times[name] = statistics.median(samples) / 1000
        print(f"\nvalue of {size:,} bytes")
        print(f"{'kind':<14}{'µs':>12}{'/ bytes':>10}")
        for name, t in times.items():
            flag = "" if name in ("bytes", "list of int") or t <= 2 * times["bytes"] else "  MISSED"
            print(f"{name:<14}{t:>12.2f}{t / times['bytes']:>10.2f}{flag}")
    e.close()


if __name__ == "__main__":
    main()
