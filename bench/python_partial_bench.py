"""Partial reads from Python: a[...] of a lazily read 512 x 512 x 256 float
lattice (256 MiB, little-endian, page cache warm) as a ratio to what a NumPy
user would write by hand, np.array(mm[...]) on an np.memmap of the same
block, measured in the same run: a z-slice (a[:, :, k]) and a y-slice
(a[:, j, :]). The lattice's first axis varies fastest in the file, so the
memmap has Fortran order and the z-slice is one contiguous run.

Run by bench/run.sh with the build's module on PYTHONPATH; exits 1 when a
target is missed."""
import gc
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import pelxamesh

SHAPE = (512, 512, 256)
ROUNDS = 15
CALLS = 20  # per round: one slice takes well under a millisecond
TARGET = 0.8


def lattice_file():
    path = os.path.join(os.environ.get("TMPDIR") or tempfile.gettempdir(), "pelxamesh_bench_partial.pxm")
    doc = pelxamesh.Document()
    values = (np.arange(np.prod(SHAPE), dtype=np.uint32) % 1000).astype(np.float32)
    doc.add_array("Density", doc.add_location("Lattice", SHAPE), values.reshape(SHAPE, order="F"))
    doc.write(path, format="little")
    return path


def timed(call, key):
    gc.collect()
    start = time.perf_counter()
    for _ in range(CALLS):
        call(key)
    return (time.perf_counter() - start) / CALLS


def main():
    path = lattice_file()
    a = pelxamesh.read(path, lazy=True).array("Density")
    mm = np.memmap(path, dtype="<f4", mode="r", offset=a.file_offset, shape=SHAPE, order="F")

    def module(key):
        return a[key]

    def numpy(key):
        return np.array(mm[key])

    cases = [("z slice a[:, :, k]", (slice(None), slice(None), 100)),
             ("y slice a[:, j, :]", (slice(None), 300, slice(None)))]
    print("\n%-28s %12s %12s %8s %8s  %s" % ("measure", "ms", "limit ms", "ratio", "target", "result"))
    missed = False
    for name, key in cases:
        np.testing.assert_array_equal(module(key), numpy(key))
        mine, limit = [], []
        for r in range(ROUNDS):
            # Alternating order, so neither side always runs on a warmer machine.
            if r % 2 == 0:
                mine.append(timed(module, key))
                limit.append(timed(numpy, key))
            else:
                limit.append(timed(numpy, key))
                mine.append(timed(module, key))
        subject, reference = statistics.median(mine), statistics.median(limit)
        ratio = reference / subject  # speed relative to the limit
        missed = missed or ratio < TARGET
        print("%-28s %12.3f %12.3f %7.2fx %7.1fx  %s (limit: np.array(memmap[key]), median of %d)" % (
            name, subject * 1e3, reference * 1e3, ratio, TARGET, "met" if ratio >= TARGET else "MISSED", ROUNDS))
    del mm
    os.remove(path)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
