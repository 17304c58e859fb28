"""Opening, updating and drawing a 1 GiB float lattice in pvbatch: the
compiled reader plugin against ParaView's own raw image reader of the same
values and against the Python plugin, each in a fresh pvbatch, in one run;
and the bytes that a one-slice ExtractSubset reads under mpiexec -n 2.

python3 paraview_plugin_bench.py BUILD_DIR DATA_DIR

Targets: the compiled plugin at least as fast as the image reader (ratio
>= 1.0) and at least 3x faster than the Python plugin; the slice read with
at most 2x the slice's bytes (header reads included).
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import pelxamesh

NX, NY, NZ = 512, 512, 1024  # 1 GiB of floats
ROUNDS = 3

SCRIPT = r'''
import json, os, sys, time
t0 = time.perf_counter()
from paraview.simple import *
kind, path, plugin = sys.argv[1:4]
view = GetActiveViewOrCreate("RenderView")
view.ViewSize = [400, 300]
ready = time.perf_counter()
if kind == "compiled":
    LoadPlugin(plugin, ns=globals())
elif kind == "python":
    LoadPlugin(plugin, ns=globals())
start = time.perf_counter()
if kind == "raw":
    nx, ny, nz = map(int, sys.argv[4:7])
    reader = ImageReader(FileNames=[path], DataScalarType="float", DataByteOrder="LittleEndian",
                         DataExtent=[0, nx - 1, 0, ny - 1, 0, nz - 1])
else:
    reader = PelxaMeshReader(FileName=path)
reader.UpdatePipelineInformation()
opened = time.perf_counter()
reader.UpdatePipeline()
updated = time.perf_counter()
display = Show(reader, view)
display.Representation = "Slice"
Render(view)
drawn = time.perf_counter()
points = reader.GetDataInformation().GetNumberOfPoints()
print("RESULT " + json.dumps({"open": opened - start, "update": updated - opened, "render": drawn - updated,
                              "total": drawn - start, "points": points}), flush=True)
'''

SLICE_SCRIPT = r'''
import json, sys
from paraview import servermanager
from paraview.simple import *
plugin, path, z, nx, ny = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
LoadPlugin(plugin, ns=globals())

def rchar():
    with open("/proc/self/io") as f:
        return int(next(l for l in f if l.startswith("rchar")).split()[1])

reader = PelxaMeshReader(FileName=path)
subset = ExtractSubset(Input=reader, VOI=[0, nx - 1, 0, ny - 1, z, z])
before = rchar()
subset.UpdatePipeline()
read = rchar() - before
pm = servermanager.vtkProcessModule.GetProcessModule()
print("RESULT " + json.dumps({"rank": pm.GetPartitionId(), "bytes": read,
      "points": subset.GetClientSideObject().GetOutputDataObject(0).GetNumberOfPoints()}), flush=True)
'''


def virtual_display():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["timeout", "3600", "Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as said:
        ready, _, _ = select.select([said], [], [], 60)
        number = said.readline().strip() if ready else ""
    if not number.isdigit():
        server.terminate()
        sys.exit("Xvfb did not start")
    return server, f":{number}"


def results(done):
    found = [json.loads(line[7:]) for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not found:
        sys.exit(f"pvbatch failed ({done.returncode}):\n{done.stdout}\n{done.stderr[-3000:]}")
    return found


def main():
    build, data = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    compiled = build / "lib" / "paraview-plugins" / "PelxaMeshReader" / "PelxaMeshReader.so"
    python_plugin = build / "share" / "pelxamesh" / "paraview"
    if not compiled.is_file():
        print("ParaView plugin: not measured (the build has no compiled plugin)")
        return 0
    data.mkdir(parents=True, exist_ok=True)
    lattice, raw = data / "pv_lattice_1g.pxm", data / "pv_lattice_1g.raw"
    if not lattice.exists() or not raw.exists():
        values = np.random.default_rng(1).random((NX, NY, NZ), dtype=np.float32)
        doc = pelxamesh.Document()
        doc.add_array("T", doc.add_location("Lattice", (NX, NY, NZ)), values)
        doc.parameters["BoundingBox"] = np.float32([0, 1, 0, 1, 0, 2])
        doc.write(str(lattice) + ".tmp", format="little")
        os.replace(str(lattice) + ".tmp", lattice)
        del values
        # The same values, the bytes the image reader takes: the block alone.
        offset = pelxamesh.read(str(lattice), lazy=True).arrays[0].file_offset
        with open(lattice, "rb") as f, open(str(raw) + ".tmp", "wb") as out:
            f.seek(offset)
            left = NX * NY * NZ * 4
            while left:
                piece = f.read(min(left, 64 << 20))
                out.write(piece)
                left -= len(piece)
        os.replace(str(raw) + ".tmp", raw)
    print("machine load (1, 5, 15 min) before the runs: %.2f %.2f %.2f on %d cores" % (*os.getloadavg(),
                                                                                   os.cpu_count()))
    server, display = virtual_display()
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DISPLAY")}
    env["DISPLAY"] = display
    py_env = dict(env, PYTHONPATH=f"{python_plugin / 'startup'}:{build / 'python'}")
    try:
        with tempfile.TemporaryDirectory() as tmp:
            script = Path(tmp) / "open.py"
            script.write_text(SCRIPT)
            for path in (lattice, raw):  # both files in the page cache, as the runs find them
                with open(path, "rb") as f:
                    while f.read(64 << 20):
                        pass
            runs = {
                "compiled": (["compiled", str(lattice), str(compiled)], env),
                "raw": (["raw", str(raw), "-", str(NX), str(NY), str(NZ)], env),
                "python": (["python", str(lattice), str(python_plugin / "PelxaMeshReader.py")], py_env),
            }
            best = {}
            for _ in range(ROUNDS):
                for name, (args, run_env) in runs.items():
                    done = subprocess.run(["timeout", "900", "pvbatch", "--force-offscreen-rendering", str(script),
                                           *args], capture_output=True, text=True, env=run_env)
                    r = results(done)[0]
                    if r["points"] != NX * NY * NZ:
                        sys.exit(f"{name}: {r['points']} points, not {NX * NY * NZ}")
                    if name not in best or r["total"] < best[name]["total"]:
                        best[name] = r
            for name, r in best.items():
                print(f"pvbatch open+update+render of a 1 GiB float lattice, {name:8s}: "
                      f"open {r['open']:6.3f} s, update {r['update']:6.3f} s, render {r['render']:6.3f} s, "
                      f"total {r['total']:6.3f} s (best of {ROUNDS})")
            vs_raw = best["raw"]["total"] / best["compiled"]["total"]
            vs_python = best["python"]["total"] / best["compiled"]["total"]
            print(f"  compiled plugin vs ParaView's image reader: {vs_raw:.2f}x (target >= 1.0)")
            print(f"  compiled plugin vs the Python plugin:       {vs_python:.2f}x (target >= 3.0)")

            slicer = Path(tmp) / "slice.py"
            slicer.write_text(SLICE_SCRIPT)
            command = ["mpiexec", "--oversubscribe", "-n", "2"]
            if os.geteuid() == 0:
                command.append("--allow-run-as-root")
            done = subprocess.run(["timeout", "600", *command, "pvbatch", "--symmetric", str(slicer), str(compiled),
                                   str(lattice), str(NZ // 2), str(NX), str(NY)], capture_output=True, text=True,
                                  env=env)
            ranks = results(done)
            slice_bytes = NX * NY * 4
            read = sum(r["bytes"] for r in ranks)
            print(f"one-slice ExtractSubset under mpiexec -n 2 pvbatch: {read} bytes read for a slice of "
                  f"{slice_bytes} ({read / slice_bytes:.2f}x, target <= 2.0; per rank "
                  f"{[r['bytes'] for r in ranks]})")
            print("machine load after the runs: %.2f %.2f %.2f" % os.getloadavg())
            ok = vs_raw >= 1.0 and vs_python >= 3.0 and read <= 2 * slice_bytes
    finally:
        server.terminate()
        server.wait(30)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
