"""The xarray backend on 1 GiB files, as ratios to pelxamesh.read of the same
file measured in the same run:

- opening a file of 100 arrays (10 MiB each) with xr.open_dataset: at most
  2% of the time of pelxamesh.read of it;
- the mean of a 1 GiB float lattice chunked in 64 MiB slabs, computed by
  dask's threaded scheduler: at least as fast as pelxamesh.read followed by
  NumPy's mean (as xarray's mean() skips NaN and NumPy's does not, the same
  work done as mean(skipna=False) is measured too);
- the peak memory growth of that computation, measured in a fresh process:
  at most 0.35x the array's size.

Run by bench/run.sh with the build's module on PYTHONPATH; exits 1 when a
target is missed. The files go to TMPDIR and are removed at the end."""
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import pelxamesh
from pelxamesh.xarray_backend import PelxaMeshBackendEntrypoint

GIB = 1 << 30
ROUNDS = 5


def scratch(name):
    return os.path.join(os.environ.get("TMPDIR") or tempfile.gettempdir(), name)


def many_arrays_file():
    path = scratch("pelxamesh_bench_xarray_many.pxm")
    doc = pelxamesh.Document()
    shape = (160, 128, 128)  # 10 MiB of float32 each
    grid = doc.add_location("Lattice", shape)
    values = np.ones(shape, np.float32, order="F")
    for i in range(100):
        doc.add_array(f"A{i}", grid, values)  # the same buffer 100 times: no 1 GiB in memory
    doc.write(path, format="little")
    return path


def lattice_file():
    path = scratch("pelxamesh_bench_xarray_lattice.pxm")
    doc = pelxamesh.Document()
    shape = (1024, 512, 512)  # 1 GiB of float32
    values = np.empty(shape, np.float32, order="F")
    for k in range(shape[2]):
        values[:, :, k] = np.float32(k % 7)
    doc.add_array("T", doc.add_location("Lattice", shape), values)
    del values
    doc.write(path, format="little")
    return path


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    del result
    gc.collect()
    return seconds


def alternating(a, b):
    """Median seconds of a and of b, run in alternating order."""
    ta, tb = [], []
    for r in range(ROUNDS):
        if r % 2 == 0:
            ta.append(timed(a))
            tb.append(timed(b))
        else:
            tb.append(timed(b))
            ta.append(timed(a))
    return statistics.median(ta), statistics.median(tb)


# The peak is the kernel's high-water mark of this process's memory, reset
# once the file is open (getrusage's maximum would carry the parent's, which
# survives exec).
CHUNKED_MEAN = r"""
import sys
import dask, xarray as xr
from pelxamesh.xarray_backend import PelxaMeshBackendEntrypoint

def status(key):
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith(key + ":")).split()[1]) * 1024

ds = xr.open_dataset(sys.argv[1], engine=PelxaMeshBackendEntrypoint, chunks={"Lattice_z": int(sys.argv[2])})
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
with dask.config.set(scheduler="threads"):
    mean = float(ds["T"].mean().compute())
print(mean, status("VmHWM") - base)
"""


def main():
    import dask
    import xarray as xr

    rows = []
    path = many_arrays_file()
    try:
        def open_lazily():
            ds = xr.open_dataset(path, engine=PelxaMeshBackendEntrypoint)
            assert len(ds.data_vars) == 100
            ds.close()

        opened, read = alternating(open_lazily, lambda: pelxamesh.read(path))
        rows.append(("open_dataset, 100 arrays", opened / read, 0.02, opened / read <= 0.02,
                     "x pelxamesh.read of the file"))
    finally:
        os.remove(path)

    path = lattice_file()
    try:
        slab = (64 << 20) // (1024 * 512 * 4)  # layers of 64 MiB

        def chunked_mean(skipna=None):
            ds = xr.open_dataset(path, engine=PelxaMeshBackendEntrypoint, chunks={"Lattice_z": slab})
            with dask.config.set(scheduler="threads"):
                return float(ds["T"].mean(skipna=skipna).compute())

        def eager_mean():
            return float(pelxamesh.read(path).array("T").values.mean())

        assert abs(chunked_mean() - eager_mean()) < 1e-3
        chunked, eager = alternating(chunked_mean, eager_mean)
        rows.append(("chunked mean, 1 GiB lattice", eager / chunked, 1.0, eager / chunked >= 1.0,
                     "x read + np.mean (speed)"))
        # xarray's mean of floats skips NaN by default, which NumPy's does
        # not: the same work as np.mean is mean(skipna=False).
        chunked, eager = alternating(lambda: chunked_mean(skipna=False), eager_mean)
        rows.append(("  the same, skipna=False", eager / chunked, 1.0, eager / chunked >= 1.0,
                     "x read + np.mean (speed)"))
        out = subprocess.run([sys.executable, "-c", CHUNKED_MEAN, path, str(slab)], check=True,
                             capture_output=True, text=True).stdout.split()
        growth = int(out[1]) / GIB
        print("peak memory growth of the chunked mean: %d bytes" % int(out[1]))
        rows.append(("peak memory of the mean", growth, 0.35, growth <= 0.35, "x the array's size"))
    finally:
        os.remove(path)

    print("\n%-30s %8s %8s  %s" % ("measure", "ratio", "target", "result"))
    missed = 0
    for name, ratio, target, met, what in rows:
        missed += not met
        print("%-30s %7.4fx %7.2fx  %s (%s; median of %d)" % (name, ratio, target, "met" if met else "MISSED",
                                                           what, ROUNDS))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
