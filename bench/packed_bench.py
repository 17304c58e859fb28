"""Partial reads of packed arrays through the checkpoint index of their block,
on two 1 GiB files that the benchmark makes once and keeps in the folder
given as its first argument (the build tree's bench/data): a VoZip float
lattice of 1024 x 1024 x 256 smooth values stored to 1/64, and a VoByteRLE
label volume of 1024 x 1024 x 1024. Every figure is a ratio to a limit
measured in the same run, each timing the median of rounds run in fresh
processes (so that memory is measured from a clean start):

- building the index (Array.index_packed): at most 1.5x the time of a whole
  decode (Array.values of a fresh lazy read); its peak memory growth at most
  0.05x the array;
- after it (the index set from its saved bytes), a z-slice: at most 0.02x
  the time of a whole decode; a 64^3 box in the middle: at most 0.3x; the
  peak memory growth of either: the part asked for plus 16 MiB at most;
- ds["T"].mean().compute() on the VoZip lattice in 64 MiB chunks with a
  LocalCluster of two worker processes: the peak memory growth of each
  worker at most 0.3x the array;
- `pelxamesh check` of each file (with the tool's path as second argument):
  its peak memory, at most 256 MiB.

Exits 1 when a target is missed."""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import pelxamesh

MIB = 1 << 20
ROUNDS = 3
# Runs its arguments as a command and prints the command's peak resident KiB.
PEAK_OF_CHILD = """
import os, sys
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ, file_actions=[
    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
_, status, usage = os.wait4(pid, 0)
code = os.waitstatus_to_exitcode(status)
print(usage.ru_maxrss)
sys.exit(code)
"""


# ------------------------------------------------------------------ inputs

def lattice_file(folder):
    path = os.path.join(folder, "packed_bench_lattice_zip.pxm")
    if os.path.exists(path):
        return path
    shape = (1024, 1024, 256)  # 1 GiB of float32
    x = np.arange(shape[0], dtype=np.float64)[:, None]
    y = np.arange(shape[1], dtype=np.float64)[None, :]
    base = 100.0 * np.sin(x * 0.011) * np.cos(y * 0.007)
    values = np.empty(shape, np.float32, order="F")
    for k in range(shape[2]):
        values[:, :, k] = np.round((base + 0.2 * k) * 64) / 64
    doc = pelxamesh.Document()
    doc.add_array("T", doc.add_location("Lattice", shape), values, codec="VoZip")
    del values
    doc.write(path + ".part", format="little")
    os.replace(path + ".part", path)
    return path


def labels_file(folder):
    path = os.path.join(folder, "packed_bench_labels_rle.pxm")
    if os.path.exists(path):
        return path
    shape = (1024, 1024, 1024)  # 1 GiB of labels
    x = np.arange(shape[0])[:, None]
    y = np.arange(shape[1])[None, :]
    values = np.empty(shape, np.uint8, order="F")
    for k in range(shape[2]):
        # Regions of a segmentation: blobs whose borders move from slice to slice.
        r = (x - 512) ** 2 + (y - 512) ** 2 + (k - 512) ** 2
        values[:, :, k] = ((r // 9000) % 11 + (x // 200) + (y // 150)).astype(np.uint8) % 23
    doc = pelxamesh.Document()
    doc.add_array("L", doc.add_location("Lattice", shape), values, codec="VoByteRLE")
    del values
    doc.write(path + ".part", format="little")
    os.replace(path + ".part", path)
    return path


# ------------------------------------------------------- measured children

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    # Sets VmHWM back to the current resident size.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measure(work):
    base = rss("VmRSS")
    reset_peak()
    t0 = time.perf_counter()
    result = work()
    seconds = time.perf_counter() - t0
    growth = rss("VmHWM") - base
    return seconds, growth, result


def child(mode, path, index_path):
    doc = pelxamesh.read(path, lazy=True)
    array = doc.arrays[0]
    if mode == "whole":
        seconds, growth, values = measure(lambda: array.values)
        out = {"seconds": seconds, "growth": growth, "part": int(values.nbytes)}
    elif mode == "index":
        seconds, growth, _ = measure(array.index_packed)
        with open(index_path, "wb") as f:
            f.write(array.packed_index)
        out = {"seconds": seconds, "growth": growth, "index": len(array.packed_index)}
    else:
        with open(index_path, "rb") as f:
            array.packed_index = f.read()
        nx, ny, nz = array.shape
        key = ((slice(None), slice(None), nz // 2) if mode == "slice" else
               (slice(nx // 2 - 32, nx // 2 + 32), slice(ny // 2 - 32, ny // 2 + 32),
                slice(nz // 2 - 32, nz // 2 + 32)))
        seconds, growth, part = measure(lambda: array[key])
        out = {"seconds": seconds, "growth": growth, "part": int(part.nbytes)}
    print(json.dumps(out))


def dask_child(path):
    import distributed
    import xarray as xr

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, memory_limit=0, silence_logs=50)
    client = distributed.Client(cluster)
    try:
        def start():
            import gc
            gc.collect()
            base = rss("VmRSS")
            reset_peak()
            return base

        ds = xr.open_dataset(path, engine="pelxamesh", chunks={"Lattice_z": 16})  # 64 MiB chunks
        bases = client.run(start)
        t0 = time.perf_counter()
        mean = float(ds["T"].mean().compute())
        seconds = time.perf_counter() - t0
        peaks = client.run(lambda: rss("VmHWM"))
        growth = max(peaks[w] - bases[w] for w in peaks)
        print(json.dumps({"seconds": seconds, "growth": growth, "mean": mean, "workers": len(peaks)}))
    finally:
        client.close()
        cluster.close()


def run_child(*args):
    done = subprocess.run([sys.executable, __file__, "--child", *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"packed_bench: {' '.join(args[:1])} of {os.path.basename(args[1])} failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------ report

def main(folder, tool):
    os.makedirs(folder, exist_ok=True)
    files = [("VoZip float lattice 1024x1024x256", lattice_file(folder)),
             ("VoByteRLE labels 1024x1024x1024", labels_file(folder))]
    missed = False

    def verdict(value, limit):
        nonlocal missed
        met = value <= limit
        missed |= not met
        return "met" if met else "NOT MET"

    print("\npacked_bench: partial reads of packed arrays through their checkpoint index "
          f"(spacing {pelxamesh.get_checkpoint_spacing() // MIB} MiB), median of {ROUNDS} fresh processes")
    for title, path in files:
        index_path = path + ".index"
        rounds = {mode: [] for mode in ("whole", "index", "slice", "box")}
        for r in range(ROUNDS):
            order = ["whole", "index", "slice", "box"]
            if r % 2:
                order = ["index", "whole", "box", "slice"]
            for mode in order:
                rounds[mode].append(run_child(mode, path, index_path))
        med = {m: statistics.median(x["seconds"] for x in v) for m, v in rounds.items()}
        grow = {m: max(x["growth"] for x in v) for m, v in rounds.items()}
        array = rounds["whole"][0]["part"]
        packed = os.path.getsize(path)
        print(f"\n  {title}: {array / MIB:.0f} MiB of values, {packed / MIB:.0f} MiB packed, "
              f"index {rounds['index'][0]['index'] / MIB:.2f} MiB")
        print(f"    {'':32} {'seconds':>9} {'growth MiB':>11} {'ratio':>8} {'target':>8}")
        print(f"    {'whole decode (the limit)':32} {med['whole']:9.3f} {grow['whole'] / MIB:11.1f}")
        ratio = med["index"] / med["whole"]
        print(f"    {'building the index':32} {med['index']:9.3f} {grow['index'] / MIB:11.1f} "
              f"{ratio:7.3f}x {1.5:7.2f}x  {verdict(ratio, 1.5)}")
        ratio = grow["index"] / array
        print(f"    {'  its memory / the array':32} {'':9} {'':11} {ratio:7.3f}x {0.05:7.2f}x  "
              f"{verdict(ratio, 0.05)}")
        for mode, limit, what in (("slice", 0.02, "a z-slice"), ("box", 0.3, "a 64^3 box in the middle")):
            part = rounds[mode][0]["part"]
            ratio = med[mode] / med["whole"]
            print(f"    {what:32} {med[mode]:9.3f} {grow[mode] / MIB:11.1f} {ratio:7.3f}x {limit:7.2f}x  "
                  f"{verdict(ratio, limit)}")
            over = (grow[mode] - part) / MIB
            print(f"    {'  its memory beyond the part':32} {'':9} {over:11.1f} {'':8} {'16 MiB':>8}  "
                  f"{verdict(over, 16)}")
        if tool:
            # Started from a small interpreter of its own: a child of this
            # process would inherit its peak (the peak survives fork and exec).
            t0 = time.perf_counter()
            done = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, tool, "check", path], capture_output=True,
                                  text=True)
            seconds = time.perf_counter() - t0
            ok = done.returncode == 0
            peak = float(done.stdout.split()[-1]) / 1024 if ok else float("nan")
            print(f"    {'pelxamesh check':32} {seconds:9.3f} {'peak ' + format(peak, '.0f'):>11} "
                  f"{'':8} {'256 MiB':>8}  {verdict(peak, 256) if ok else 'FAILED: ' + done.stderr.strip()}")
            missed |= not ok

    lattice = files[0][1]
    result = run_child("dask", lattice, "")
    ratio = result["growth"] / (1 << 30)
    print(f"\n  ds['T'].mean() of the lattice, 64 MiB chunks, 2 worker processes: {result['seconds']:.2f} s, "
          f"peak growth of a worker {result['growth'] / MIB:.0f} MiB = {ratio:.3f}x the array "
          f"(target 0.30x)  {verdict(ratio, 0.3)}")
    return 1 if missed else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        if sys.argv[2] == "dask":
            dask_child(sys.argv[3])
        else:
            child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
