"""Reads the file that the Fortran MPI example wrote from 4 processes: with
the Python module, and its VoZip block once more with Python's own zlib,
which must take the joined stream as one."""
import re
import sys
import zlib

import numpy as np

import pelxamesh

path = sys.argv[1]
nx, ny, nz = 48, 36, 24
doc = pelxamesh.read(path)
t = doc.array("Temperature").values
rho = doc.array("Density").values
assert t.shape == (nx, ny, nz) and rho.shape == (nx, ny, nz), (t.shape, rho.shape)

i, j, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
want_rho = (1000 + k // 4).astype(np.float32)
assert np.array_equal(rho, want_rho), "Density differs"
want_t = 300 + 50 * np.sin(0.2 * i) * np.cos(0.3 * j) + k
assert np.allclose(t, want_t, atol=1e-3), "Temperature differs"

data = open(path, "rb").read()
head = data[: data.index(b"# Data section follows\n")].decode()
found = re.search(r"Density \} @(\d+)\(VoZip,(\d+)\)", head)
assert found, "Density is not declared VoZip"
block, packed = int(found.group(1)), int(found.group(2))
start = data.index(b"\n@%d\n" % block, len(head)) + len(b"\n@%d\n" % block)
raw = zlib.decompress(data[start : start + packed])
assert data[start + packed : start + packed + 1] == b"\n"
assert np.array_equal(np.frombuffer(raw, "<f4").reshape((nx, ny, nz), order="F"), want_rho), "zlib gives other values"
print("1 passed, 0 failed")
