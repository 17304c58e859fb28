"""Reading a 256 MiB little-endian float lattice with pelxamesh.read, as a
ratio to np.fromfile of the same bytes of the same file, measured in the
same run: the module's values are the library's buffer, so a read should
cost no more than NumPy's own read of the raw bytes.

Run by bench/run.sh with the build's module on PYTHONPATH; exits 1 when the
target is missed."""
import gc
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import pelxamesh

SHAPE = (512, 512, 256)  # 256 MiB of float32
ROUNDS = 15
TARGET = 1.0


def lattice_file():
    path = os.path.join(os.environ.get("TMPDIR") or tempfile.gettempdir(), "pelxamesh_bench_python.pxm")
    doc = pelxamesh.Document()
    values = (np.arange(np.prod(SHAPE), dtype=np.uint32) % 1000).astype(np.float32) * np.float32(0.001)
    doc.add_array("Density", doc.add_location("Lattice", SHAPE), values.reshape(SHAPE, order="F"))
    doc.write(path, format="little")
    return path


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    del result
    return seconds


def main():
    path = lattice_file()
    offset = pelxamesh.read(path, lazy=True).array("Density").file_offset
    count = int(np.prod(SHAPE))

    def read_module():
        return pelxamesh.read(path).array("Density").values

    def read_numpy():
        return np.fromfile(path, dtype="<f4", count=count, offset=offset)

    # Same values both ways, and both reads served from the page cache.
    np.testing.assert_array_equal(read_module().ravel(order="F"), read_numpy())
    module, numpy = [], []
    for r in range(ROUNDS):
        # Alternating order, so neither side always runs on a warmer machine.
        first, second = (read_module, read_numpy) if r % 2 == 0 else (read_numpy, read_module)
        a, b = timed(first), timed(second)
        module.append(a if first is read_module else b)
        numpy.append(b if first is read_module else a)
    os.remove(path)

    gib = count * 4 / 1e9
    subject, limit = gib / statistics.median(module), gib / statistics.median(numpy)
    ratio = subject / limit
    print("\n%-28s %12s %12s %8s %8s  %s" % ("measure", "GB/s", "limit GB/s", "ratio", "target", "result"))
    print("%-28s %12.2f %12.2f %7.2fx %7.1fx  %s (limit: np.fromfile, median of %d)" % (
        "python read, float lattice", subject, limit, ratio, TARGET, "met" if ratio >= TARGET else "MISSED",
        ROUNDS))
    return 0 if ratio >= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
