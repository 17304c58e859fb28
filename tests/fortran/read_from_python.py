"""Reads the file the Fortran test wrote with the Python module and compares
its arrays with the raw values Fortran wrote beside it."""
import sys

import numpy as np

import pelxamesh

stem = sys.argv[1]
nx, ny, nz = 33, 17, 9
raw = open(stem + ".raw", "rb").read()
nodes = nx * ny * nz
t = np.frombuffer(raw, np.float32, nodes).reshape((nx, ny, nz), order="F")
ids = np.frombuffer(raw, np.int16, nodes, offset=4 * nodes).reshape((nx, ny, nz), order="F")

doc = pelxamesh.read(stem + ".pxm")
got_t = doc.array("T").values
got_ids = doc.array("Ids").values
assert got_t.shape == (nx, ny, nz), got_t.shape
assert got_t.dtype == np.float32 and got_ids.dtype == np.int16
assert np.array_equal(got_t, t), "T differs"
assert np.array_equal(got_ids, ids), "Ids differs"
assert got_t[4, 2, 1] == t[4, 2, 1] and t[4, 2, 1] != 0
print("1 passed, 0 failed")
