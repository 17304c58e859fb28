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
    # A mesh of two element locations on shared nodes, a cell array on one
    # of them only; and a file of a lattice beside a mesh.
    mixed = pelxamesh.Document()
    nodes = mixed.add_location("Nodes", 5)
    mixed.add_array("Coordinates", nodes, np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]]))
    mixed.add_array("Nodes", mixed.add_location("Triangles", 1), np.int32([[1, 2, 3]]))
    tetrahedra = mixed.add_location("Tetrahedra", 2)
    mixed.add_array("Nodes", tetrahedra, np.int32([[1, 2, 3, 4], [2, 3, 4, 5]]))
    mixed.add_array("Materials", tetrahedra, np.float32([4, 8]))
    mixed.write(str(out / "mixed.pxm"))
    both = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm")
    both.add_array("Density", both.add_location("Lattice", (4, 3, 2)), np.arange(24, dtype=np.float32).reshape(4, 3, 2))
    both.write(str(out / "both.pxm"))
    files = [EXAMPLES / s for s in SAMPLES] + [out / n for n in ("not_ours.pxm", "bad_index.pxm", "mixed.pxm",
                                                                  "both.pxm")]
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
    assert results["not_ours.pxm"]["empty"] and results["bad_index.pxm"]["empty"]
    err = done.stderr
    assert "PelxaMesh reader: cannot read" in err and "not_ours.pxm: not a PelxaMesh file" in err
    # Every representation has something to show: the Slice one of a volume
    # found no output to slice when the reader gave a multiblock.
    assert "without output ports" not in err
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
    # As ParaView's own readers of volumes and meshes give them, each point once.
    assert got["class"] == ("vtkUnstructuredGrid" if layout.mesh else "vtkImageData")
    assert got["points"] == (layout.mesh.nodes.nodes if layout.mesh else layout.lattices[0].location.nodes)
    shots = [got["screenshot"]] + ([got["slice_screenshot"]] if not layout.mesh else [])
    for shot in shots:
        assert_coloured(shot)


def assert_coloured(shot):
    """The picture holds the colour map's colours, not only the background."""
    pixels = png_pixels(shot)
    coloured = (pixels.max(axis=1) - pixels.min(axis=1)) > 80
    assert coloured.mean() > 0.02, f"{shot}: {coloured.mean():.3%} coloured pixels"
    dominant = pixels[coloured].argmax(axis=1)
    assert len(set(dominant.tolist())) >= 2, f"{shot}: a single hue"


def test_one_mesh_is_one_grid_and_several_parts_a_multiblock(paraview_run):
    _, results = paraview_run
    mixed, both = results["mixed.pxm"], results["both.pxm"]
    # Two element locations on five shared nodes: one grid of five points,
    # the cell array blank (NaN) on the triangle that lacks it.
    assert (mixed["class"], mixed["points"]) == ("vtkUnstructuredGrid", 5)
    assert mixed["ranges"]["cell:Materials"] == [[4, 8]]
    tetra = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm").array("Coordinates").location.nodes
    assert (both["class"], both["blocks"], both["points"]) == ("vtkMultiBlockDataSet", 2, tetra + 24)
    assert_coloured(mixed["screenshot"])
