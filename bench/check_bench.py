"""`pelxamesh check` of a file of four packed arrays on one thread and on two.

    check_bench.py DATA_FOLDER PELXAMESH_TOOL

The file (four 64 MiB float arrays, VoZip) is made once in DATA_FOLDER and
kept. Targets, each measured in this run:
- `check --threads 2` at least 1.6x faster than `check --threads 1`
  (arrays are decoded side by side, one thread each);
- its peak resident memory under 64 MiB (a few pieces per thread, never an
  array).

Best of three runs each. Exits 1 when a target is missed."""
import os
import subprocess
import sys
import time

import numpy as np

import pelxamesh
# Runs a command and prints its peak resident KiB (a child of this interpreter
# would inherit the benchmark's own peak).
from packed_bench import PEAK_OF_CHILD

MIB = 1 << 20
ROUNDS = 3


def four_arrays(folder):
    path = os.path.join(folder, "check_bench_four_zip.pxm")
    if os.path.exists(path):
        return path
    shape = (256, 256, 256)  # 64 MiB of float32 each
    x = np.arange(shape[0], dtype=np.float64)[:, None]
    y = np.arange(shape[1], dtype=np.float64)[None, :]
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", shape)
    for a in range(4):
        values = np.empty(shape, np.float32, order="F")
        base = 100.0 * np.sin(x * 0.011 * (a + 1)) * np.cos(y * 0.007)
        for k in range(shape[2]):
            values[:, :, k] = np.round((base + 0.2 * k) * 64) / 64
        doc.add_array(f"T{a}", lattice, values, codec="VoZip")
    doc.write(path + ".part", format="little")
    os.replace(path + ".part", path)
    return path


def run(tool, threads, path):
    best, peak = float("inf"), 0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, tool, "--threads", str(threads), "check", path],
                              capture_output=True, text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"check --threads {threads} failed: {done.stderr.strip()}")
        best = min(best, seconds)
        peak = max(peak, int(done.stdout.split()[-1]) * 1024)
    return best, peak


def main():
    folder, tool = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    path = four_arrays(folder)
    one, _ = run(tool, 1, path)
    two, peak = run(tool, 2, path)
    speedup = one / two
    rows = [
        ("check --threads 1 / --threads 2 (4 x 64 MiB VoZip)", speedup, ">= 1.6", speedup >= 1.6),
        ("check --threads 2: peak resident MiB", peak / MIB, "< 64", peak < 64 * MIB),
    ]
    print(f"\ncheck_bench: {os.path.getsize(path) / MIB:.0f} MiB file, best of {ROUNDS}: "
          f"{one:.3f} s on 1 thread, {two:.3f} s on 2")
    failed = False
    for name, value, target, met in rows:
        print(f"  {name:58} {value:8.2f} {target:>8}  {'met' if met else 'NOT MET'}")
        failed |= not met
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
