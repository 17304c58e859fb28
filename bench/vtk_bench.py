"""pelxamesh.vtk.to_vtk of a 256 MiB float lattice, as a fraction of reading
that lattice with pelxamesh.read, measured in the same run: the VTK arrays
are views of the library's buffers, so handing a read document to VTK must
cost under 1% of the read.

Run by bench/run.sh with the build's module on PYTHONPATH; exits 1 when the
target is missed, and says so and exits 0 when VTK's Python modules are not
installed."""
import gc
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import pelxamesh

SHAPE = (512, 512, 256)  # 256 MiB of float32
ROUNDS = 9
TARGET = 0.01


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    try:
        from pelxamesh.vtk import to_vtk
        from vtkmodules.util.numpy_support import vtk_to_numpy
    except ImportError:
        print("to_vtk: not measured (VTK's Python modules are missing; Debian: python3-paraview)")
        return 0
    path = os.path.join(os.environ.get("TMPDIR") or tempfile.gettempdir(), "pelxamesh_bench_vtk.pxm")
    doc = pelxamesh.Document()
    values = (np.arange(np.prod(SHAPE), dtype=np.uint32) % 1000).astype(np.float32) * np.float32(0.001)
    doc.add_array("Density", doc.add_location("Lattice", SHAPE), values.reshape(SHAPE, order="F"))
    doc.parameters["BoundingBox"] = np.float32([0, 1, 0, 1, 0, 0.5])
    doc.write(path, format="little")
    del doc, values

    reads, conversions = [], []
    try:
        for _ in range(ROUNDS):
            seconds, doc = timed(lambda: pelxamesh.read(path))
            doc.array("Density").values  # noqa: B018 (the read is whole: nothing is left to load)
            reads.append(seconds)
            seconds, image = timed(lambda: to_vtk(doc))
            conversions.append(seconds)
            view = vtk_to_numpy(image.GetPointData().GetArray("Density"))
            assert np.shares_memory(view, doc.array("Density").values)
            del image, view, doc
    finally:
        os.remove(path)

    fraction = statistics.median(conversions) / statistics.median(reads)
    print("\n%-28s %12s %12s %8s %8s  %s" % ("measure", "seconds", "limit s", "ratio", "target", "result"))
    print("%-28s %12.5f %12.3f %7.4fx %7.2fx  %s (limit: pelxamesh.read of the same 256 MiB, median of %d)" % (
        "to_vtk, float lattice", statistics.median(conversions), statistics.median(reads), fraction, TARGET,
        "met" if fraction < TARGET else "MISSED", ROUNDS))
    return 0 if fraction < TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
