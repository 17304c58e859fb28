"""The meshio plugin and `python3 -m pelxamesh convert`: meshes that meshio and
VTK write, converted to PelxaMesh and back, and the command's exit codes."""
import errno
import os
import resource
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import numpy as np
import pytest

import pelxamesh

meshio = pytest.importorskip("meshio")
import pelxamesh.meshio  # noqa: E402,F401  (registers the format)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def convert(*args):
    """Runs the command in a fresh interpreter, as a user would."""
    return subprocess.run([sys.executable, "-m", "pelxamesh", "convert", *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=os.environ)


def convert_here(capsys, *args):
    """The command in this interpreter (faster): (exit status, standard error)."""
    from pelxamesh.__main__ import main

    try:
        status = main(["convert", *map(str, args)])
    except SystemExit as e:  # argparse's usage errors
        status = e.code
    return status, capsys.readouterr().err


def made_mesh():
    """Two tetrahedra and a triangle on five points, with point data of two
    shapes and cell data on both blocks."""
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=np.float64)
    cells = [("tetra", np.array([[0, 1, 2, 3], [1, 2, 3, 4]])), ("triangle", np.array([[0, 1, 2]]))]
    return meshio.Mesh(
        points, cells,
        point_data={"T": np.array([1.5, 2.0, 3.25, 4.0, 5.0]), "U": np.arange(15, dtype=np.float32).reshape(5, 3)},
        cell_data={"Region": [np.array([7, 8], dtype=np.int32), np.array([9], dtype=np.int32)]})


def assert_same_mesh(got, want):
    np.testing.assert_array_equal(got.points, want.points)
    assert [(c.type, c.data.tolist()) for c in got.cells] == [(c.type, c.data.tolist()) for c in want.cells]
    assert got.point_data.keys() == want.point_data.keys()
    for k, v in want.point_data.items():
        np.testing.assert_array_equal(np.asarray(got.point_data[k]).reshape(np.shape(v)), v, err_msg=k)
    assert got.cell_data.keys() == want.cell_data.keys()
    for k, blocks in want.cell_data.items():
        for g, w in zip(got.cell_data[k], blocks):
            np.testing.assert_array_equal(np.asarray(g).reshape(np.shape(w)), w, err_msg=k)


def test_meshio_files_through_pelxamesh_and_back(tmp_path):
    mesh = made_mesh()
    meshio.write(tmp_path / "in.vtu", mesh)
    done = convert(tmp_path / "in.vtu", tmp_path / "mid.pxm")
    assert done.returncode == 0, done.stderr
    doc = pelxamesh.read(tmp_path / "mid.pxm")
    assert [(l.name, l.nodes) for l in doc.locations] == [("Nodes", 5), ("Triangles", 1), ("Tetrahedra", 2)]
    tetra_nodes = next(a for a in doc.arrays if (a.location.name, a.name) == ("Tetrahedra", "Nodes"))
    assert tetra_nodes.dtype == np.int32 and tetra_nodes.values.tolist() == [[1, 2, 3, 4], [2, 3, 4, 5]]
    done = convert(tmp_path / "mid.pxm", tmp_path / "out.vtu")
    assert done.returncode == 0, done.stderr
    back = meshio.read(tmp_path / "out.vtu")
    # The format orders element locations by kind: the triangle block comes first.
    want = meshio.read(tmp_path / "in.vtu")
    want.cells = want.cells[::-1]
    want.cell_data = {k: v[::-1] for k, v in want.cell_data.items()}
    assert_same_mesh(back, want)


# Meshes as Gmsh makes them: physical points (vertex cells), curves and
# surfaces beside the volume, names of physical groups, second-order
# elements, quadrangles and hexahedra.
def gmsh_mesh(path, kind):
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        if kind in ("hole", "hole2"):
            box = occ.addBox(0, 0, 0, 1, 1, 1)
            occ.cut([(3, box)], [(3, occ.addCylinder(0.5, 0.5, -0.1, 0, 0, 1.2, 0.2))])
            gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        elif kind == "quads":
            occ.addRectangle(0, 0, 0, 2, 1)
            occ.addDisk(3, 0.5, 0, 0.5, 0.5)
            gmsh.option.setNumber("Mesh.RecombineAll", 1)
            gmsh.option.setNumber("Mesh.MeshSizeMax", 0.25)
        elif kind == "hexes":
            occ.addBox(0, 0, 0, 1, 1, 1)
            gmsh.option.setNumber("Mesh.RecombineAll", 1)
            gmsh.option.setNumber("Mesh.Recombine3DAll", 1)
            gmsh.option.setNumber("Mesh.MeshSizeMax", 0.34)
        occ.synchronize()
        top = max(d for d, _ in gmsh.model.getEntities())
        for dim in range(top + 1):
            tags = [t for _, t in gmsh.model.getEntities(dim)]
            group = gmsh.model.addPhysicalGroup(dim, tags if dim else tags[:1])
            gmsh.model.setPhysicalName(dim, group, f"group of dimension {dim}")
        if kind == "hexes":
            for _, curve in gmsh.model.getEntities(1):
                gmsh.model.mesh.setTransfiniteCurve(curve, 4)
            for _, surface in gmsh.model.getEntities(2):
                gmsh.model.mesh.setTransfiniteSurface(surface)
            gmsh.model.mesh.setTransfiniteVolume(1)
        gmsh.model.mesh.generate(top)
        if kind == "hole2":
            gmsh.model.mesh.setOrder(2)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


def gmsh_view(path):
    """What Gmsh itself reads from a file: node count, element counts by
    Gmsh's type name, physical groups with names, and the names of data views."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        types, elements, _ = gmsh.model.mesh.getElements()
        counts = {gmsh.model.mesh.getElementProperties(t)[0]: len(e) for t, e in zip(types, elements)}
        groups = {(d, t): gmsh.model.getPhysicalName(d, t) for d, t in gmsh.model.getPhysicalGroups()}
        views = [gmsh.option.getString(f"View[{i}].Name") for i in range(len(gmsh.view.getTags()))]
        return len(gmsh.model.mesh.getNodes()[0]), counts, groups, views
    finally:
        gmsh.finalize()


@pytest.mark.parametrize("kind, locations", [
    ("hole", {"VertexCells", "Edges", "Triangles", "Tetrahedra"}),
    ("hole2", {"VertexCells", "QuadraticEdges", "QuadraticTriangles", "QuadraticTetrahedra"}),
    ("quads", {"VertexCells", "Edges", "Quadrilaterals"}),
    ("hexes", {"VertexCells", "Edges", "Quadrilaterals", "Hexahedra"}),
])
def test_gmsh_meshes_through_pelxamesh_and_back_to_gmsh(kind, locations, tmp_path, capsys):
    gmsh_mesh(tmp_path / "in.msh", kind)
    status, err = convert_here(capsys, tmp_path / "in.msh", tmp_path / "mid.pxm")
    assert status == 0, err
    # Only Gmsh's list of bounding entities, which names no cells, is left out.
    assert err.splitlines() == ["pelxamesh: warning: cell set gmsh:bounding_entities is left out: "
                                "it lists Gmsh entities, not cells"]
    doc = pelxamesh.read(tmp_path / "mid.pxm")
    assert {l.name for l in doc.locations} - {"Nodes"} == locations
    want = gmsh_view(tmp_path / "in.msh")
    # .msh is Gmsh's 4.1, --format gmsh22 its older one: Gmsh reads both
    # with every node, element and named physical group of the original.
    for out, extra in (("out.msh", []), ("out22.msh", ["--format", "gmsh22"])):
        status, err = convert_here(capsys, tmp_path / "mid.pxm", tmp_path / out, *extra)
        assert (status, err) == (0, ""), out
        assert (tmp_path / out).read_bytes().startswith(b"$MeshFormat\n" + (b"2.2" if extra else b"4.1")), out
        assert gmsh_view(tmp_path / out) == want, out


def test_a_mesh_from_elsewhere_becomes_gmsh_with_its_arrays(tmp_path, capsys):
    meshio.write(tmp_path / "mixed.pxm", made_mesh())
    status, err = convert_here(capsys, tmp_path / "mixed.pxm", tmp_path / "mixed.msh")
    assert (status, err) == (0, "")
    nodes, counts, _, views = gmsh_view(tmp_path / "mixed.msh")
    assert (nodes, counts, views) == (5, {"Tetrahedron 4": 2, "Triangle 3": 1}, ["T", "U", "Region"])
    back = meshio.read(tmp_path / "mixed.msh", file_format="gmsh")
    np.testing.assert_array_equal(back.point_data["U"], made_mesh().point_data["U"])
    # --format writes any of meshio's formats, whatever the extension.
    status, err = convert_here(capsys, tmp_path / "mixed.pxm", tmp_path / "mixed.data", "--format", "vtu")
    assert (status, err) == (0, "")
    assert_same_mesh(meshio.read(tmp_path / "mixed.data", file_format="vtu"),
                     meshio.read(tmp_path / "mixed.pxm"))


def test_meshio_reads_and_writes_the_format(tmp_path):
    sample = meshio.read(EXAMPLES / "tetra_mesh.pxm")
    doc = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm")
    np.testing.assert_array_equal(sample.points, doc.array("Coordinates").values)
    (block,) = sample.cells
    assert block.type == "tetra"
    np.testing.assert_array_equal(block.data, doc.array("Nodes").values - 1)
    assert set(sample.point_data) == {"Pressure", "Velocity"}
    np.testing.assert_array_equal(sample.cell_data["Materials"][0], doc.array("Materials").values)
    # Written by meshio under the format's name, read back whole.
    meshio.write(tmp_path / "again.pxm", sample)
    again = meshio.read(tmp_path / "again.pxm", file_format="pelxamesh")
    assert_same_mesh(again, sample)


def test_cells_the_format_lacks_are_left_out_with_one_warning(tmp_path):
    mesh = meshio.Mesh(np.zeros((12, 3)), [("triangle", np.int32([[0, 1, 2]])),
                                           ("polygon", np.arange(5).reshape(1, 5)),
                                           ("triangle10", np.arange(10).reshape(1, 10)),
                                           ("polygon", np.arange(5, 10).reshape(1, 5))])
    with pytest.warns(UserWarning) as caught:
        meshio.write(tmp_path / "x.pxm", mesh)
    assert [str(w.message) for w in caught] == [
        "cells the format has no element location for are left out: 2 polygon, 1 triangle10"]
    assert [(b.type, len(b.data)) for b in meshio.read(tmp_path / "x.pxm").cells] == [("triangle", 1)]


def test_field_data_and_cell_sets_travel_through_the_format(tmp_path):
    mesh = made_mesh()
    mesh.field_data = {"inlet": np.int32([1, 2]), "my wall": np.float64([0.5])}
    mesh.cell_sets = {"hot": [np.int64([1]), np.int64([0])], "none": [np.int64([]), None]}
    meshio.write(tmp_path / "sets.pxm", mesh)
    doc = pelxamesh.read(tmp_path / "sets.pxm")
    assert doc.parameters["FieldData"]["my_wall"]["Name"] == "my wall"
    tetra_set = next(a for a in doc.arrays if (a.location.name, a.name) == ("Tetrahedra", "CellSet-hot"))
    assert tetra_set.values.tolist() == [0, 1]
    back = meshio.read(tmp_path / "sets.pxm")
    assert back.field_data.keys() == mesh.field_data.keys()
    for k, v in mesh.field_data.items():
        np.testing.assert_array_equal(back.field_data[k], v)
    # Blocks in the format's order: triangles, then tetrahedra.
    assert {k: [b.tolist() for b in v] for k, v in back.cell_sets.items()} == {"hot": [[0], [1]], "none": [[], []]}
    assert set(back.cell_data) == {"Region"}


def test_convert_between_vtk_formats_keeps_every_array(tmp_path, capsys):
    for name, ext in [("lattice.pxm", ".vti"), ("tetra_mesh.pxm", ".vtu"), ("labels.pxm", ".vtk")]:
        out = tmp_path / (name + ext)
        status, err = convert_here(capsys, EXAMPLES / name, out)
        assert status == 0 and err == "", err
        status, err = convert_here(capsys, out, tmp_path / name)
        assert status == 0, err
        doc, back = pelxamesh.read(EXAMPLES / name), pelxamesh.read(tmp_path / name)
        for a in doc.arrays:
            b = next(b for b in back.arrays if (b.location.name, b.name) == (a.location.name, a.name))
            assert b.values.tobytes() == a.values.tobytes(), (name, a.name)
        if "BoundingBox" in doc.parameters:
            np.testing.assert_array_equal(back.parameters["BoundingBox"], doc.parameters["BoundingBox"])


@pytest.mark.parametrize("args, status, message", [
    ([], 2, "usage"),
    (["IN.pxm"], 2, "usage"),
    (["IN.pxm", "out.unknown"], 2, "no format for the extension '.unknown'"),
    # Every reader's missing input said alike (not in VTK's words, with an address).
    (["missing.pxm", "out.vtu"], 1, "pelxamesh: missing.pxm: no such file\n"),
    (["missing.vti", "out.pxm"], 1, "pelxamesh: missing.vti: no such file\n"),
    (["missing.msh", "out.pxm"], 1, "pelxamesh: missing.msh: no such file\n"),
    # What was left out is said, and why nothing was left.
    (["four.pxm", "out.vti"], 1, "pelxamesh: cannot convert four.pxm to out.vti: the document holds no lattice and "
                                 "no mesh that VTK can show (left out: V: location Lattice has 4 dimensions)\n"
                                 "pelxamesh: warning: array V is left out: location Lattice has 4 dimensions\n"),
    (["garbage.pxm", "out.vtu"], 1, 'pelxamesh: garbage.pxm: not a PelxaMesh file (its first line is "this is not '
                                    'a mesh")'),
    (["IN.pxm", "out.data", "--format", "nope"], 2, "--format: no meshio format 'nope' (formats: abaqus, "),
    (["IN.pxm", "out.pxm", "--exact"], 2, "--exact: it is for ASCII .pxm outputs (with --ascii)"),
    (["lattice.pxm", "out.vtu"], 1, "a .vtu file holds a mesh, but the document gives a vtkImageData"),
    (["lattice.pxm", "out.msh"], 1, "no mesh"),
    (["garbage.vtu", "out.pxm"], 1, "cannot read garbage.vtu"),
    (["bad_index.pxm", "out.vtu"], 1, "refers to node 99"),
])
def test_convert_exit_codes(args, status, message, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "garbage.pxm").write_text("this is not a mesh\n")
    (tmp_path / "garbage.vtu").write_text("<VTKFile nonsense")
    (tmp_path / "lattice.pxm").write_bytes((EXAMPLES / "lattice.pxm").read_bytes())
    bad = pelxamesh.Document()
    bad.add_array("Coordinates", bad.add_location("Nodes", 3), np.zeros((3, 3), np.float32))
    bad.add_array("Nodes", bad.add_location("Triangles", 1), np.int32([[1, 2, 99]]))
    bad.write("bad_index.pxm")
    four = pelxamesh.Document()
    four.add_array("V", four.add_location("Lattice", (2, 3, 4, 5)), np.zeros((2, 3, 4, 5), np.float32))
    four.write("four.pxm")
    if args and args[0] == "IN.pxm":
        args = ["lattice.pxm"] + args[1:]
    status_got, err = convert_here(capsys, *args)
    assert status_got == status, err
    assert message in err
    if status:
        assert not [p for p in tmp_path.iterdir() if "out" in p.name]


def test_failed_convert_leaves_an_existing_output_alone(tmp_path, capsys):
    out = tmp_path / "out.vtu"
    out.write_text("the old file\n")
    bad = pelxamesh.Document()
    bad.add_array("Coordinates", bad.add_location("Nodes", 3), np.zeros((3, 3), np.float32))
    bad.add_array("Nodes", bad.add_location("Triangles", 1), np.int32([[1, 2, 99]]))
    bad.write(str(tmp_path / "bad.pxm"))
    assert convert_here(capsys, tmp_path / "bad.pxm", out)[0] == 1
    assert out.read_text() == "the old file\n" and sorted(p.name for p in tmp_path.iterdir()) == ["bad.pxm", "out.vtu"]
    assert convert_here(capsys, EXAMPLES / "tetra_mesh.pxm", out)[0] == 0
    assert out.read_bytes().startswith(b"<?xml") and oct(out.stat().st_mode & 0o777) != "0o600"


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*"))


# The files a failed write must keep: the output and, where its format writes
# files beside it, those too (a .vtm file's folder of pieces, an .xdmf file's
# .h5).
OLD_FILES = {"out.pxm": ["out.pxm"], "out.vti": ["out.vti"], "out.vtu": ["out.vtu"], "out.vtk": ["out.vtk"],
             "out.vtm": ["out.vtm", "out/out_0.vtu"], "out.msh": ["out.msh"], "out.mesh": ["out.mesh"],
             "out.xdmf": ["out.xdmf", "out.h5"]}
FAILED_WRITES = [(out, fault) for out in OLD_FILES for fault in ("file size limit", "read-only folder")
                 # h5py's failed .h5 write leaves HDF5 to crash the interpreter when it exits.
                 if (out, fault) != ("out.xdmf", "file size limit")]


@pytest.mark.parametrize("out, fault", FAILED_WRITES)
def test_a_failed_write_names_the_file_and_its_cause_and_keeps_the_old_files(out, fault):
    # Not under tmp_path: another user has to reach it.
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        folder = Path(top) / "place"
        for name in OLD_FILES[out]:
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(b"old " + name.encode())
            (folder / name).chmod(0o666)
        before = listing(folder)
        target = folder / out
        run = {}
        if fault == "file size limit":
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            run["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1024, hard))
            expected = f"pelxamesh: {target}: cannot write: File too large\n"
        else:
            folder.chmod(0o555)
            if os.geteuid() == 0:  # root may write anywhere
                run.update(user=65534, group=65534, extra_groups=[])
            expected = f"pelxamesh: {target}: cannot create a temporary folder in {folder}: Permission denied\n"
        source = EXAMPLES / ("lattice.pxm" if out == "out.vti" else "tetra_mesh.pxm")
        done = subprocess.run([sys.executable, "-m", "pelxamesh", "convert", str(source), str(target)],
                              capture_output=True, text=True, timeout=120, env=os.environ, **run)
        folder.chmod(0o755)
        assert (done.returncode, done.stderr) == (1, expected)
        assert listing(folder) == before
        for name in OLD_FILES[out]:
            assert (folder / name).read_bytes() == b"old " + name.encode(), name


def feed_fifo(path):
    """Reads a FIFO to its end in a thread: a list that then holds its bytes."""
    got = []
    reader = threading.Thread(target=lambda: got.append(Path(path).read_bytes()), daemon=True)
    reader.start()
    return got, reader


# (what is at the output's name, how it is written). A .vtk file, unlike a
# .vtu, is written front to back, so a FIFO can take it.
TARGETS = [(target, how) for target in ("file of mode 0600", "link to a file", "link to nothing",
                                         "links that point at each other")
           for how in ("out.pxm", "out.vtu", "out.xdmf", "Document.write")] + \
          [("FIFO", "out.pxm"), ("FIFO", "out.vtk"), ("FIFO", "Document.write")]


@pytest.mark.parametrize("target, how", TARGETS)
def test_outputs_write_through_links_keep_modes_and_feed_fifos(target, how, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    out = "out.pxm" if how == "Document.write" else how
    ext = os.path.splitext(out)[1]
    written = {"file of mode 0600": out, "link to a file": "real" + ext, "link to nothing": "made" + ext}.get(target)
    old = b"old contents\n"
    if target == "file of mode 0600":
        Path(out).write_bytes(old)
        os.chmod(out, 0o600)
    elif target == "link to a file":
        Path(written).write_bytes(old)
        os.chmod(written, 0o640)
        os.symlink(written, out)
    elif target == "link to nothing":
        os.symlink(written, out)
    elif target == "links that point at each other":
        os.symlink("other" + ext, out)
        os.symlink(out, "other" + ext)
    else:
        os.mkfifo(out)
        fed, reader = feed_fifo(out)
    links = {p.name: os.readlink(p) for p in tmp_path.iterdir() if p.is_symlink()}
    doc = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm")

    if how == "Document.write":
        try:
            doc.write(out)
            status, err = 0, ""
        except OSError as e:
            status, err = 1, f"{e.errno} {e.filename}"
    else:
        status, err = convert_here(capsys, EXAMPLES / "tetra_mesh.pxm", out)

    assert {p.name: os.readlink(p) for p in tmp_path.iterdir() if p.is_symlink()} == links
    if target == "links that point at each other":
        assert status == 1
        assert err == (f"{errno.ELOOP} {out}" if how == "Document.write" else
                       f"pelxamesh: {out}: cannot create: Too many levels of symbolic links\n")
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(links)
        return
    assert (status, err) == (0, "")
    if target == "FIFO":
        reader.join(60)
        assert stat.S_ISFIFO(os.lstat(out).st_mode)
        assert fed[0].startswith(b"# PelxaMesh" if ext == ".pxm" else b"# vtk DataFile")
        return
    assert Path(written).read_bytes() != old
    mode = {"file of mode 0600": 0o600, "link to a file": 0o640}.get(target)
    if mode is not None:
        assert stat.S_IMODE(os.stat(written).st_mode) == mode
    if ext == ".xdmf":  # its .h5 goes beside the file the link names
        assert Path(os.path.splitext(written)[0] + ".h5").is_file()
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == sorted({*links, written, *([os.path.splitext(written)[0] + ".h5"] if ext == ".xdmf" else [])})


def test_cells_that_would_not_read_back_are_left_out_and_named(tmp_path, monkeypatch, capsys):
    """meshio writes xdmf files of second-order triangles beside first-order
    ones that it then cannot read (a KeyError): the output keeps the cells
    with which it reads back, and says which it lost."""
    monkeypatch.chdir(tmp_path)
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.5, 0, 0], [0.5, 0.5, 0], [0, 0.5, 0]], np.float64)
    meshio.write("second.pxm", meshio.Mesh(points, [("triangle", np.array([[0, 1, 2]])),
                                                     ("triangle6", np.array([[0, 1, 2, 3, 4, 5]]))],
                                           cell_data={"Region": [np.int32([1]), np.int32([2])]}))
    status, err = convert_here(capsys, "second.pxm", "out.xdmf")
    assert (status, err) == (0, "pelxamesh: warning: out.xdmf leaves out 1 triangle6 cell: meshio cannot read "
                                "them back from xdmf files beside triangle cells\n")
    back = meshio.read("out.xdmf")
    assert [(c.type, c.data.tolist()) for c in back.cells] == [("triangle", [[0, 1, 2]])]
    assert [r.tolist() for r in back.cell_data["Region"]] == [[1]]
    # Alone, such cells read back, and nothing is left out.
    meshio.write("only.pxm", meshio.Mesh(points, [("triangle6", np.array([[0, 1, 2, 3, 4, 5]]))]))
    assert convert_here(capsys, "only.pxm", "only.xdmf") == (0, "")
    assert [c.type for c in meshio.read("only.xdmf").cells] == ["triangle6"]


@pytest.mark.parametrize("source, out, kept, messages", [
    # Nothing of the mesh would be written: a failure, the old file kept.
    ("tetra_mesh.pxm", "out.stl", None, ["pelxamesh: cannot convert {source} to out.stl: stl files hold none of the "
                                         "mesh's cells (750 tetra)"]),
    ("tetra_mesh.pxm", "out.off", None, ["pelxamesh: cannot convert {source} to out.off: off files hold none of the "
                                         "mesh's cells (750 tetra)"]),
    ("tetra_mesh.pxm", "out.ply", None, ["pelxamesh: cannot convert {source} to out.ply: ply files hold none of the "
                                         "mesh's cells (750 tetra)"]),
    # Some of it: each part left out is named.
    ("mixed.pxm", "out.stl", {"triangle"}, [
        "pelxamesh: warning: out.stl leaves out 2 tetra cells: stl files do not hold them",
        "pelxamesh: warning: out.stl leaves out point arrays T, U: stl files do not hold them",
        "pelxamesh: warning: out.stl leaves out cell array Region: stl files do not hold it"]),
    ("mixed.pxm", "out.mesh", {"triangle", "tetra"}, [
        "pelxamesh: warning: out.mesh leaves out point arrays T, U: medit files do not hold them",
        "pelxamesh: warning: out.mesh leaves out cell array Region: medit files do not hold it"]),
])
def test_a_format_that_leaves_out_cells_or_arrays_says_which(source, out, kept, messages, tmp_path, monkeypatch,
                                                             capsys):
    monkeypatch.chdir(tmp_path)
    meshio.write("mixed.pxm", made_mesh())
    Path(out).write_bytes(b"old contents\n")
    if source != "mixed.pxm":
        source = str(EXAMPLES / source)
    status, err = convert_here(capsys, source, out)
    # meshio's own words (STL: "Discarding tetra.") come too, but said as ours.
    assert all(line.startswith("pelxamesh: ") for line in err.splitlines()), err
    ours = [line for line in err.splitlines() if not line.startswith("pelxamesh: warning: meshio: ")]
    assert (status, ours) == (0 if kept else 1, [m.format(source=source) for m in messages])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mixed.pxm", out]
    if kept:
        assert {block.type for block in meshio.read(out).cells} == kept
    else:
        assert Path(out).read_bytes() == b"old contents\n"
