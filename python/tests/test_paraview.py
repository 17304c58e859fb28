"""The ParaView reader plugin in pvpython on a virtual X display: every
sample file opens with the arrays, bounds and ranges the library gives, and
renders to a picture that shows the data's colours; bad files are reported
without bringing ParaView down."""
import contextlib
import json
import os
import select
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pelxamesh
from pelxamesh import conventions

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SAMPLES = ["lattice.pxm", "tetra_mesh.pxm", "labels.pxm"]
PLUGIN_DIR = Path(pelxamesh.__file__).resolve().parents[2] / "share" / "pelxamesh" / "paraview"

pytestmark = pytest.mark.skipif(not (shutil.which("pvpython") and shutil.which("Xvfb")),
                                reason="needs pvpython and Xvfb (Debian: paraview xvfb)")


def png_pixels(path):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOImage import vtkPNGReader

    reader = vtkPNGReader()
    reader.SetFileName(str(path))
    reader.Update()
    image = reader.GetOutput()
    return vtk_to_numpy(image.GetPointData().GetScalars())[:, :3].astype(int)


@contextlib.contextmanager
def virtual_display(env):
    """A private X server: Xvfb picks a free display itself and says which
    (xvfb-run -a can hand two runs that start together the same display).
    -noreset: by default the server resets when its last client leaves, and
    a connection made during that reset fails (pvpython connects, leaves
    and connects again)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as said:
            ready, _, _ = select.select([said], [], [], 60)
            number = said.readline().strip() if ready else ""
        assert number.isdigit(), "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait(timeout=30)


@pytest.fixture(scope="module")
def paraview_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("paraview")
    (out / "not_ours.pxm").write_text("solid cube\nfacet normal 0 0 1\n")
    bad = pelxamesh.Document()
    bad.add_array("Coordinates", bad.add_location("Nodes", 3), np.zeros((3, 3), np.float32))
    bad.add_array("Nodes", bad.add_location("Triangles", 1), np.int32([[1, 2, 4]]))
    bad.write(str(out / "bad_index.pxm"))
    files = [EXAMPLES / s for s in SAMPLES] + [out / "not_ours.pxm", out / "bad_index.pxm"]
    # The sanitizer runtime, when the tests run under it, goes to pvpython
    # alone (the module needs it), not to the X server.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DISPLAY")}
    with virtual_display(env) as display:
        env["DISPLAY"] = display
        env["PYTHONPATH"] = f"{PLUGIN_DIR / 'startup'}:{os.environ.get('PYTHONPATH', '')}"
        if "LD_PRELOAD" in os.environ:
            env["LD_PRELOAD"] = os.environ["LD_PRELOAD"]
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":alloc_dealloc_mismatch=0"
        done = subprocess.run(["pvpython", "--force-offscreen-rendering",
                               str(Path(__file__).with_name("paraview_script.py")),
                               str(PLUGIN_DIR / "PelxaMeshReader.py"), str(out), *map(str, files)],
                              capture_output=True, text=True, timeout=300, env=env)
    results = {}
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            r = json.loads(line[7:])
            results[r["file"]] = r
    return done, results


def test_run_survives_bad_files(paraview_run):
    done, results = paraview_run
    assert done.returncode == 0 and "DONE" in done.stdout, done.stdout + done.stderr
    assert results["not_ours.pxm"]["blocks"] == 0 and results["bad_index.pxm"]["blocks"] == 0
    err = done.stderr
    assert "PelxaMesh reader: cannot read" in err and "not_ours.pxm" in err
    assert "Triangles Nodes refers to node 4, but Nodes numbers its 3 nodes" in err


@pytest.mark.parametrize("name", SAMPLES)
def test_sample_in_paraview(name, paraview_run):
    _, results = paraview_run
    got = results[name]
    doc = pelxamesh.read(EXAMPLES / name)
    layout = conventions.layout(doc)
    shown = [a for lat in layout.lattices for a in lat.arrays]
    if layout.mesh:
        shown += layout.mesh.arrays + [a for b in layout.mesh.blocks for a in b.arrays]
    assert sorted(got["listed"]) == sorted(a.name for a in shown)
    # Bounds: the node positions the conventions give.
    if layout.mesh:
        xyz = layout.mesh.coordinates.values
        lo, hi = xyz.min(axis=0), xyz.max(axis=0)
    else:
        axes = conventions.node_coordinates(doc, layout.lattices[0].location)
        lo, hi = [a[0] for a in axes], [a[-1] for a in axes]
    assert got["bounds"] == pytest.approx([v for pair in zip(lo, hi) for v in pair])
    for a in shown:
        where = "cell" if a.location.name not in ("Nodes",) and layout.mesh else "point"
        values = np.asarray(a.values, dtype=np.float64).reshape(a.location.nodes, -1)
        want = [v for c in range(values.shape[1]) for v in (values[:, c].min(), values[:, c].max())]
        assert sum(got["ranges"][f"{where}:{a.name}"], []) == pytest.approx(want), a.name
    assert got["with_first_only"] == [got["listed"][0]]
    # The picture holds the colour map's colours, not only the background.
    pixels = png_pixels(got["screenshot"])
    coloured = (pixels.max(axis=1) - pixels.min(axis=1)) > 80
    assert coloured.mean() > 0.02, f"{coloured.mean():.3%} coloured pixels"
    dominant = pixels[coloured].argmax(axis=1)
    assert len(set(dominant.tolist())) >= 2, "a single hue"
