"""Remote partial reads side by side with zarr, through the delaying proxy
that remote_bench.py starts in front of nginx: a y-plane (256 runs of 1 KiB,
255 KiB apart) and a 64^3 box of an unpacked 256^3 float lattice, read by
pelxamesh (a lazily read document of the URL, its own HTTP source) and by
zarr (the same values in a store of 64^3 chunks, through fsspec's HTTP
mapper), in the same run. For each read: pelxamesh's time over zarr's (best
of ROUNDS; target at most 1.0), and the bytes pelxamesh fetched over the
bound (twice the values' bytes plus 4 KiB a run of values; target at most
1.0), with the bytes nginx sent to each.

Then a z-plane of the same values packed (VoZip, with its side index beside
it), a new document each time: by pelxamesh.read(URL) and by
xr.open_dataset, against zarr and xr.open_dataset of a zarr store of z-plane
chunks packed with zlib (fsspec's HTTP mapper): the time over the peer's
(target at most 1.0) and the requests nginx answered for one read, the side
file's included (target at most 4).

Usage: remote_zarr_bench.py DATA_DIR PROXIED_URL ACCESS_LOG
  DATA_DIR: nginx's folder (the files are made there once and kept);
  PROXIED_URL: that folder's URL through the proxy; ACCESS_LOG: nginx's log,
  one '$status $body_bytes_sent "$http_range"' line an answer.
Exits 1 when a target is missed, 2 when something could not be measured."""
import os
import sys
import time

import numpy as np

import pelxamesh

N = 256
CHUNK = 64
LATTICE = "lattice_256.pxm"
STORE = "lattice_256.zarr"
PACKED = "lattice_256_vozip.pxm"
PLANES = "lattice_256_planes.zarr"  # a group holding T, chunked by z-planes
Z = 200  # the z-plane read: far from the block's start
MOST_REQUESTS = 4
ROUNDS = 5
SLACK = 4 << 10  # bytes the bound allows each run of values


def values():
    # Every value tells where it lies, so a read of other bytes is caught.
    x, y, z = np.meshgrid(np.arange(N), np.arange(N), np.arange(N), indexing="ij")
    return (x + N * y + 7 * z).astype(np.float32)


def make_files(data):
    import numcodecs
    import zarr

    lattice = os.path.join(data, LATTICE)
    store = os.path.join(data, STORE)
    packed = os.path.join(data, PACKED)
    planes = os.path.join(data, PLANES)
    v = None
    for path, codec in [(lattice, None), (packed, "VoZip")]:
        if not os.path.exists(path):
            v = values() if v is None else v
            doc = pelxamesh.Document()
            doc.add_array("T", doc.add_location("Lattice", (N, N, N)), v, codec=codec)
            doc.write(path + ".part", format="little")
            if os.path.exists(path + ".pxi"):
                os.remove(path + ".pxi")
            os.replace(path + ".part", path)
    if not os.path.exists(packed + ".pxi"):
        pelxamesh.index(packed)
    if not os.path.exists(os.path.join(store, ".zarray")):
        v = values() if v is None else v
        z = zarr.open(store, mode="w", shape=v.shape, chunks=(CHUNK,) * 3, dtype="f4")
        z[...] = v
    if not os.path.exists(os.path.join(planes, ".zmetadata")):
        v = values() if v is None else v
        group = zarr.open_group(planes, mode="w")
        t = group.create_dataset("T", shape=v.shape, chunks=(N, N, 1), dtype="f4",
                                 compressor=numcodecs.Zlib(level=6))
        t[...] = v
        t.attrs["_ARRAY_DIMENSIONS"] = ["Lattice_x", "Lattice_y", "Lattice_z"]
        zarr.consolidate_metadata(planes)


def sent(log, since):
    """Bytes and answers nginx logged after byte since of its log."""
    with open(log, "rb") as f:
        f.seek(since)
        lines = f.read().decode(errors="replace").splitlines()
    # METHOD URI STATUS "RANGE" "IF-MATCH" BODY_BYTES: the body's bytes end the line.
    return sum(int(line.rsplit(" ", 1)[1]) for line in lines if " " in line), len(lines)


def best(read, log):
    """(seconds, bytes nginx sent, answers) of the fastest of ROUNDS reads."""
    kept = None
    for _ in range(ROUNDS):
        since = os.path.getsize(log)
        start = time.perf_counter()
        read()
        took = time.perf_counter() - start
        time.sleep(0.1)  # nginx logs an answer a moment after it is sent
        bytes_, answers = sent(log, since)
        if kept is None or took < kept[0]:
            kept = (took, bytes_, answers)
    return kept


def main():
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[-2], file=sys.stderr)
        return 2
    data, url, log = sys.argv[1], sys.argv[2].rstrip("/") + "/", sys.argv[3]
    try:
        import fsspec
        import zarr
    except ImportError as e:
        print(f"remote_zarr_bench: not measured ({e}; Debian: python3-zarr python3-fsspec python3-aiohttp)")
        return 2
    make_files(data)
    want = values()
    doc = pelxamesh.read(url + LATTICE, lazy=True)
    a = doc.array("T")
    z = zarr.open(fsspec.get_mapper(url + STORE), mode="r")
    reads = [
        # name, key, runs of values lying together in the lattice file
        ("y-plane, unpacked", (slice(None), 100, slice(None)), N),
        ("64^3 box, unpacked", (slice(64, 128), slice(96, 160), slice(128, 192)), 64 * 64),
    ]
    print("\nremote partial reads against zarr (fsspec's HTTP mapper), %d ms proxy; load %.2f %.2f %.2f" %
          (int(os.environ.get("DELAY_MS", "20")), *os.getloadavg()))
    print("%-44s %9s %8s  %-7s  %s" % ("measure", "figure", "target", "result", "details"))
    status = 0
    for name, key, runs in reads:
        if not (np.array_equal(a[key], want[key]) and np.array_equal(z[key], want[key])):
            print(f"remote_zarr_bench: {name}: a read gave other values", file=sys.stderr)
            return 2
        before = doc.source_counters
        ours = best(lambda: a[key], log)
        fetched = (doc.source_counters["bytes"] - before["bytes"]) / ROUNDS
        requests = (doc.source_counters["requests"] - before["requests"]) / ROUNDS
        theirs = best(lambda: z[key], log)
        asked = want[key].nbytes
        bound = 2 * asked + SLACK * runs
        for label, figure, details in [
            ("time / zarr's", ours[0] / theirs[0],
             "%.1f ms against %.1f ms; %.0f requests" % (ours[0] * 1e3, theirs[0] * 1e3, requests)),
            ("bytes fetched / bound", fetched / bound,
             "%.2f MiB for %.2f MiB of values (bound %.2f MiB); nginx sent %.2f MiB in %d answers, "
             "to zarr %.2f MiB in %d" % (fetched / 2**20, asked / 2**20, bound / 2**20, ours[1] / 2**20, ours[2],
                                          theirs[1] / 2**20, theirs[2])),
        ]:
            met = figure <= 1.0
            status = status if met else 1
            print("%-44s %9.2f %8s  %-7s  %s" % (f"{name}: {label}", figure, "<= 1", "met" if met else "NOT MET",
                                                 details))
    return max(status, packed_plane(url, log, want))


def packed_plane(url, log, want):
    """The z-plane of the packed lattice, a new document each time, against
    zarr's z-plane chunks: the time over zarr's and the requests of a read."""
    import fsspec
    import zarr

    try:
        import xarray as xr
        from pelxamesh.xarray_backend import PelxaMeshBackendEntrypoint
    except ImportError:
        xr = None
    key = (slice(None), slice(None), Z)
    plane = want[key]
    reads = [
        ("VoZip z-plane, new document, by URL",
         lambda: pelxamesh.read(url + PACKED, lazy=True).array("T")[key],
         lambda: zarr.open_array(fsspec.get_mapper(url + PLANES + "/T"), mode="r")[key]),
    ]
    if xr is not None:
        reads.append(
            ("VoZip z-plane, xr.open_dataset",
             lambda: xr.open_dataset(url + PACKED, engine=PelxaMeshBackendEntrypoint)["T"][key].values,
             lambda: xr.open_dataset(fsspec.get_mapper(url + PLANES), engine="zarr",
                                     consolidated=True)["T"][key].values))
    else:
        print("VoZip z-plane, xr.open_dataset: not measured (xarray is not installed)")
    status = 0
    for name, ours, theirs in reads:
        if not (np.array_equal(ours(), plane) and np.array_equal(theirs(), plane)):
            print(f"remote_zarr_bench: {name}: a read gave other values", file=sys.stderr)
            return 2
        mine, peer = best(ours, log), best(theirs, log)
        for label, figure, target, details in [
            ("time / zarr's", mine[0] / peer[0], 1.0,
             "%.1f ms against %.1f ms; nginx sent %.2f MiB, to zarr %.2f MiB" %
             (mine[0] * 1e3, peer[0] * 1e3, mine[1] / 2**20, peer[1] / 2**20)),
            ("requests", mine[2], MOST_REQUESTS, "zarr's: %d" % peer[2]),
        ]:
            met = figure <= target
            status = status if met else 1
            print("%-44s %9.2f %8s  %-7s  %s" % (f"{name}: {label}", figure, f"<= {target:g}",
                                                 "met" if met else "NOT MET", details))
    return status


if __name__ == "__main__":
    sys.exit(main())
