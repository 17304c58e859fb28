"""Partial reads of a local file from Python, side by side with h5py: the
same 1024 x 1024 x 256 float lattice (1 GiB, little-endian, page cache warm)
as a PelxaMesh file read with pelxamesh.read(path, lazy=True) and as an HDF5
file holding it as one contiguous dataset; each part is read with a[key]
from both, the file and the array opened once beforehand on both sides.

The lattice's first axis varies fastest in the PelxaMesh file; the HDF5
dataset has the axes the other way round, (z, y, x), so that both files hold
the values in the same order and every part is the same bytes on disk in
both: a[:, :, k] and ds[k, :, :] are one 4 MiB run, a[i, :, :] and
ds[:, :, i] are 262144 values 4 KiB apart.

Each figure is the time of one call of pelxamesh over that of h5py, best of
several rounds of many calls each, the two alternating; target <= 1 (at
least as fast as h5py). The files are made once and kept in DATA_DIR.

Usage: h5py_bench.py DATA_DIR   (with the build's module on PYTHONPATH)
Exits 1 when a target is missed, 2 when something could not be measured."""
import gc
import os
import shutil
import sys
import time

import h5py
import numpy as np

import pelxamesh

NX, NY, NZ = 1024, 1024, 256
PXM_NAME = "lattice_1024x1024x256.pxm"
H5_NAME = "lattice_1024x1024x256.h5"
# remote_bench makes the same file byte for byte, when it comes first.
PXM_HEADER = (b"# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 1024 1024 256\nLattice { float v } @1\n"
              b"# Data section follows\n@1\n")
PXM_SIZE = len(PXM_HEADER) + NX * NY * NZ * 4 + 1
ROUNDS = 7
ROUND_SECONDS = 0.2  # calls per round: as many as take about this long
TARGET = 1.0


def enough_disk(folder, size):
    free = shutil.disk_usage(folder).free
    if free < size + (1 << 30):
        print(f"h5py_bench: not enough free disk in {folder} (needs {size >> 20} MiB and 1 GiB to spare)",
              file=sys.stderr)
        return False
    return True


def make_pxm(path):
    """The lattice by hand; every value tells where it lies: x + 1024 y + 7 z."""
    if os.path.exists(path) and os.path.getsize(path) == PXM_SIZE:
        return True
    if not enough_disk(os.path.dirname(path), PXM_SIZE):
        return False
    print(f"making {path} (1 GiB, kept for later runs)", flush=True)
    plane = np.arange(NX * NY, dtype=np.int64)
    part = path + ".part"
    with open(part, "wb") as f:
        f.write(PXM_HEADER)
        for z in range(NZ):
            f.write((plane + 7 * z).astype("<f4").tobytes())
        f.write(b"\n")
    os.replace(part, path)
    return True


def make_h5(path, values):
    """The same values as one contiguous dataset of axes (z, y, x), copied
    from the PelxaMesh file's block; kept while it matches that block."""
    if os.path.exists(path):
        try:
            with h5py.File(path, "r") as f:
                ds = f["v"]
                if (ds.shape == (NZ, NY, NX) and ds.chunks is None and ds.compression is None
                        and all(np.array_equal(ds[z], values[z]) for z in (0, NZ - 1))):
                    return True
        except (OSError, KeyError):
            pass
    if not enough_disk(os.path.dirname(path), NX * NY * NZ * 4):
        return False
    print(f"making {path} (1 GiB, kept for later runs)", flush=True)
    part = path + ".part"
    with h5py.File(part, "w") as f:
        ds = f.create_dataset("v", shape=(NZ, NY, NX), dtype="<f4")
        for z in range(NZ):
            ds[z] = values[z]
    os.replace(part, path)
    return True


def per_call(read, key, calls):
    gc.collect()
    start = time.perf_counter()
    for _ in range(calls):
        read(key)
    return (time.perf_counter() - start) / calls


def main():
    if len(sys.argv) != 2:
        print("usage: h5py_bench.py DATA_DIR", file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[1])
    os.makedirs(folder, exist_ok=True)
    pxm, h5 = os.path.join(folder, PXM_NAME), os.path.join(folder, H5_NAME)
    if not make_pxm(pxm):
        return 2
    a = pelxamesh.read(pxm, lazy=True).array("v")
    block = np.memmap(pxm, dtype="<f4", mode="r", offset=a.file_offset, shape=(NZ, NY, NX))
    made = make_h5(h5, block)
    del block
    if not made:
        return 2
    f = h5py.File(h5, "r")
    ds = f["v"]

    def mine(key):
        return a[key]

    def theirs(key):
        return ds[key]

    x, y, z = 400, 300, 100
    # (name, key of a: (x, y, z), key of the dataset: (z, y, x))
    cases = [
        ("z plane (4 MiB, one run)", np.s_[:, :, z], np.s_[z, :, :]),
        ("256 x 256 of a z plane (256 KiB)", np.s_[256:512, 256:512, z], np.s_[z, 256:512, 256:512]),
        ("y slice (256 runs of 4 KiB)", np.s_[:, y, :], np.s_[:, y, :]),
        ("x slice (262144 values 4 KiB apart)", np.s_[x, :, :], np.s_[:, :, x]),
        ("64^3 box (4096 runs of 256 B)", np.s_[x:x + 64, y:y + 64, z:z + 64], np.s_[z:z + 64, y:y + 64, x:x + 64]),
        ("single node", np.s_[x, y, z], np.s_[z, y, x]),
        ("whole lattice (1 GiB)", np.s_[:, :, :], np.s_[:, :, :]),
    ]
    print("\n%-38s %10s %10s %8s %8s  %s" % ("measure (a[key]: pelxamesh / h5py)", "ms", "h5py ms", "ratio",
                                              "target", "result"))
    missed = False
    for name, key, h5key in cases:
        # Both give the same values (which also warms the page cache).
        got, want = mine(key), theirs(h5key)
        if np.shape(got) != np.shape(want)[::-1] or np.asarray(got).dtype != np.float32 or \
                not np.array_equal(np.asarray(got), np.asarray(want).T):
            print(f"h5py_bench: {name}: pelxamesh and h5py give different values", file=sys.stderr)
            return 2
        del got, want
        start = time.perf_counter()
        mine(key)
        theirs(h5key)
        calls = max(1, min(2000, int(2 * ROUND_SECONDS / (time.perf_counter() - start))))
        rounds = ROUNDS if calls > 1 else 3
        best_mine = best_theirs = float("inf")
        for r in range(rounds):
            # Alternating order, so neither side always runs on a warmer machine.
            order = [(True, key), (False, h5key)] if r % 2 == 0 else [(False, h5key), (True, key)]
            for is_mine, k in order:
                t = per_call(mine if is_mine else theirs, k, calls)
                if is_mine:
                    best_mine = min(best_mine, t)
                else:
                    best_theirs = min(best_theirs, t)
        ratio = best_mine / best_theirs
        met = ratio <= TARGET
        missed = missed or not met
        print("%-38s %10.4f %10.4f %8.2f %8s  %s (best of %d rounds of %d calls)" % (
            name, best_mine * 1e3, best_theirs * 1e3, ratio, "<= %g" % TARGET, "met" if met else "NOT MET", rounds,
            calls))
    f.close()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
