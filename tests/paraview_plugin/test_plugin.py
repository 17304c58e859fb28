"""The compiled reader plugin in ParaView's own executables: every sample and
converted real data (Gmsh meshes, a NIfTI volume) opens through File > Open's
reader lookup with the values, geometry and cell kinds the library and the
conventions give; a Slice and a Contour draw; damaged files fail with the
library's message and no crash; under mpiexec each pvbatch rank reads its own
piece of a lattice on a web server, and nothing more."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import pelxamesh
from pelxamesh import conventions

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SAMPLES = sorted(p.name for p in EXAMPLES.glob("*.pxm"))


def gmsh_mesh(path, kind):
    """A mesh as Gmsh makes it: "hole2", second-order tetrahedra with the
    triangles, lines and points of the boundary; "hexes", hexahedra and
    quadrilaterals."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        if kind == "hole2":
            box = occ.addBox(0, 0, 0, 1, 1, 1)
            occ.cut([(3, box)], [(3, occ.addCylinder(0.5, 0.5, -0.1, 0, 0, 1.2, 0.2))])
            gmsh.option.setNumber("Mesh.MeshSizeMax", 0.4)
        else:
            occ.addBox(0, 0, 0, 1, 2, 1)
            gmsh.option.setNumber("Mesh.RecombineAll", 1)
            gmsh.option.setNumber("Mesh.Recombine3DAll", 1)
        occ.synchronize()
        for dim in range(4):
            tags = [t for _, t in gmsh.model.getEntities(dim)]
            gmsh.model.addPhysicalGroup(dim, tags if dim else tags[:1])
        if kind == "hexes":
            for _, curve in gmsh.model.getEntities(1):
                gmsh.model.mesh.setTransfiniteCurve(curve, 4)
            for _, surface in gmsh.model.getEntities(2):
                gmsh.model.mesh.setTransfiniteSurface(surface)
            gmsh.model.mesh.setTransfiniteVolume(1)
        gmsh.model.mesh.generate(3)
        if kind == "hole2":
            gmsh.model.mesh.setOrder(2)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


def convert(source, target):
    done = subprocess.run([sys.executable, "-m", "pelxamesh", "convert", str(source), str(target)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


def mesh_document(coords, blocks):
    """blocks: (location, node indices (one-based), {cell array: values})."""
    doc = pelxamesh.Document()
    nodes = doc.add_location("Nodes", len(coords))
    doc.add_array("Coordinates", nodes, np.float32(coords))
    for name, conn, arrays in blocks:
        loc = doc.add_location(name, len(conn))
        doc.add_array("FromTo" if name == "Edges" else "Nodes", loc, np.int32(conn))
        for key, values in arrays.items():
            doc.add_array(key, loc, values)
    return doc


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Name -> path of every file the open test reads: the samples, converted
    real data and files made here for what the samples lack."""
    folder = tmp_path_factory.mktemp("files")
    out = {name: EXAMPLES / name for name in SAMPLES}
    for kind in ("hole2", "hexes"):
        gmsh_mesh(folder / f"{kind}.msh", kind)
        convert(folder / f"{kind}.msh", folder / f"gmsh_{kind}.pxm")
        out[f"gmsh_{kind}.pxm"] = folder / f"gmsh_{kind}.pxm"
    nibabel = pytest.importorskip("nibabel")
    image = nibabel.load(os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "functional.nii"))
    volume = np.asarray(image.get_fdata(), dtype=np.float32)[..., 0]
    zooms = image.header.get_zooms()[:3]
    doc = pelxamesh.Document()
    doc.add_array("Intensity", doc.add_location("Lattice", volume.shape), volume)
    doc.parameters["BoundingBox"] = np.float64([v for n, z in zip(volume.shape, zooms) for v in (0, (n - 1) * z)])
    doc.write(str(folder / "nifti.pxm"), codec="VoZip")  # packed: read by checkpoints
    out["nifti.pxm"] = folder / "nifti.pxm"
    # Every cell kind of the conventions, one cell each on shared nodes, and
    # a cell array that only some element locations hold.
    rng = np.random.default_rng(5)
    coords = rng.random((27, 3))
    blocks = []
    for i, kind in enumerate(k for k in conventions.ELEMENTS.values()):
        location = next(n for n, k in conventions.ELEMENTS.items() if k is kind)
        conn = [[(i + j) % 27 + 1 for j in range(kind.corners)]]
        blocks.append((location, conn, {"Weight": np.float32([i])} if i % 2 else {}))
    doc = mesh_document(coords, blocks)
    doc.add_array("Heat", "Nodes", np.arange(27, dtype=np.float64))
    doc.write(str(folder / "every_cell.pxm"))
    out["every_cell.pxm"] = folder / "every_cell.pxm"
    # A lattice beside a mesh: a multiblock dataset.
    both = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm")
    both.add_array("Density", both.add_location("Lattice", (4, 3, 2)), np.arange(24, dtype=np.float32).reshape(4, 3, 2))
    both.write(str(folder / "both.pxm"))
    out["both.pxm"] = folder / "both.pxm"
    # A curvilinear lattice and a two-dimensional one placed at z = 2.
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", (5, 4, 3))
    i, j, k = np.meshgrid(np.arange(5), np.arange(4), np.arange(3), indexing="ij")
    doc.add_array("Coordinates", lattice, np.stack([i + 0.1 * j, j * 1.5, k + 0.2 * i], axis=-1).astype(np.float32))
    doc.add_array("Pressure", lattice, (i * 100 + j * 10 + k).astype(np.int16))
    doc.write(str(folder / "curvilinear.pxm"))
    out["curvilinear.pxm"] = folder / "curvilinear.pxm"
    doc = pelxamesh.Document()
    doc.add_array("Height", doc.add_location("Plane", (6, 5)), rng.random((6, 5)))
    doc.parameters["BoundingBox"] = np.float32([-1, 1, 0, 8, 2, 2])
    doc.parameters["Units"] = "m"
    doc.write(str(folder / "plane.pxm"), format="big")
    out["plane.pxm"] = folder / "plane.pxm"
    return out


@pytest.fixture(scope="module")
def opened(files, paraview, tmp_path_factory):
    outdir = tmp_path_factory.mktemp("opened")
    run = paraview("open", outdir, *files.values())
    assert run.returncode == 0 and "DONE" in run.stdout, run.text()
    return run.by_file(), outdir


def expected_leaves(doc):
    """What each leaf should hold, from the library's read and the conventions:
    (class, {name: values}, extra checks)."""
    layout = conventions.layout(doc)
    leaves = []
    for lat in layout.lattices:
        values = {f"point:{a.name}": conventions.flat_values(a) for a in lat.arrays}
        if lat.coordinates is not None:
            leaves.append(("vtkStructuredGrid", {"points": conventions.flat_values(lat.coordinates), **values}, {}))
        else:
            origin, spacing = conventions.lattice_geometry(doc, lat.location)
            dims = list(lat.location.dims) + [1] * (3 - len(lat.location.dims))
            extent = [v for n in dims for v in (0, n - 1)]
            leaves.append(("vtkImageData", values, {"origin": list(origin), "spacing": list(spacing),
                                                    "extent": extent}))
    if layout.mesh is not None:
        mesh = layout.mesh
        values = {"points": conventions.flat_values(mesh.coordinates)}
        values.update({f"point:{a.name}": conventions.flat_values(a) for a in mesh.arrays})
        conn = [conventions.zero_based(b, mesh.nodes) for b in mesh.blocks]
        values["types"] = np.concatenate([np.full(len(c), b.kind.vtk_type) for b, c in zip(mesh.blocks, conn)])
        values["connectivity"] = np.concatenate([c.ravel() for c in conn])
        for name in dict.fromkeys(a.name for b in mesh.blocks for a in b.arrays):
            parts = []
            for b, c in zip(mesh.blocks, conn):
                mine = next((a for a in b.arrays if a.name == name), None)
                parts.append(conventions.flat_values(mine) if mine is not None else np.full(len(c), np.nan))
            values[f"cell:{name}"] = np.concatenate(parts)
        leaves.append(("vtkUnstructuredGrid", values, {}))
    return leaves


def test_every_file_opens_as_the_library_reads_it(files, opened):
    got, outdir = opened
    for name, path in files.items():
        r = got[name]
        # File > Open's lookup by extension picks the compiled reader.
        assert r["reader"] == "PelxaMeshReader", name
        doc = pelxamesh.read(str(path))
        want = expected_leaves(doc)
        saved = np.load(outdir / (name + ".npz"))
        leaves = sorted(r["leaves"].items())
        assert len(leaves) == len(want), name
        assert r["class"] == (want[0][0] if len(want) == 1 else "vtkMultiBlockDataSet"), name
        for (prefix, leaf), (cls, values, extra) in zip(leaves, want):
            prefix = "" if prefix == "." else prefix
            assert leaf["class"] == cls, name
            for key, value in extra.items():
                assert leaf[key] == pytest.approx(value, rel=1e-6), (name, key)
            got_keys = {k[len(prefix):] for k in saved.files if k.startswith(prefix)} - {"offsets"}
            assert got_keys == set(values), (name, prefix)
            for key, value in values.items():
                have = saved[prefix + key]
                if key == "types":
                    assert have.tolist() == value.tolist(), name
                    continue
                assert have.dtype == value.dtype or key in ("connectivity",) or np.isnan(value).any(), (name, key)
                np.testing.assert_array_equal(have.reshape(value.shape), value, err_msg=f"{name} {key}")
            assert any(f.startswith("PelxaMeshLocation:") for f in leaf["fields"]), name
            # The parameter tree comes along as field data.
            assert {p for p in ("BoundingBox", "CoordType") if p in doc.parameters} <= set(leaf["fields"]), name
        listed = r["listed"]
        layout = conventions.layout(doc)
        shown = [a for lat in layout.lattices for a in lat.arrays]
        if layout.mesh is not None:
            shown += layout.mesh.arrays + [a for b in layout.mesh.blocks for a in b.arrays]
        # A name that several locations give their arrays is told apart by location.
        named = [a.name for a in shown]
        assert listed == [n if named.count(n) == 1 else f"{n} ({a.location.name})" for a, n in zip(shown, named)]
        if listed:
            assert r["with_first_only"] == [listed[0].split(" (")[0]], name


def test_every_cell_kind_of_the_conventions(opened):
    got, outdir = opened
    saved = np.load(outdir / "every_cell.pxm.npz")
    assert sorted(set(saved["types"].tolist())) == sorted({k.vtk_type for k in conventions.ELEMENTS.values()})
    weight = saved["cell:Weight"]
    # Locations without the array are blank there, not zero.
    assert np.isnan(weight[::2]).all() and weight[1::2].tolist() == list(range(1, len(weight), 2))


def test_field_data_holds_the_parameters(opened):
    got, _ = opened
    assert {"BoundingBox", "Units", "PelxaMeshLocation:Plane"} <= set(got["plane.pxm"]["leaves"]["."]["fields"])
    assert {"Materials/Inner/Id", "CoordType"} <= set(got["labels.pxm"]["leaves"]["."]["fields"])


def png_pixels(path):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOImage import vtkPNGReader

    reader = vtkPNGReader()
    reader.SetFileName(str(path))
    reader.Update()
    return vtk_to_numpy(reader.GetOutput().GetPointData().GetScalars())[:, :3].astype(int)


def test_slice_and_contour_draw(paraview, tmp_path):
    run = paraview("views", tmp_path, EXAMPLES / "lattice.pxm")
    assert run.returncode == 0 and "DONE" in run.stdout, run.text()
    r = run.results[0]
    for kind in ("slice", "contour"):
        assert r[kind + "_points"] > 100, kind
        pixels = png_pixels(r[kind])
        coloured = (pixels.max(axis=1) - pixels.min(axis=1)) > 80
        assert coloured.mean() > 0.05, f"{kind}: {coloured.mean():.1%} coloured pixels"
        # The slice crosses the whole colour map: red, green and blue all show.
        if kind == "slice":
            assert len(set(pixels[coloured].argmax(axis=1).tolist())) == 3


def test_damaged_and_foreign_files_fail_with_the_library_message(paraview, tmp_path):
    doc = pelxamesh.Document()
    doc.add_array("T", doc.add_location("Lattice", (20, 20, 20)), np.ones((20, 20, 20), np.float32))
    doc.write(str(tmp_path / "whole.pxm"))
    whole = (tmp_path / "whole.pxm").read_bytes()
    (tmp_path / "cut.pxm").write_bytes(whole[: len(whole) // 2])
    # A packed block garbled inside: the header reads, the values do not.
    garbled = bytearray((EXAMPLES / "labels.pxm").read_bytes())
    garbled[-900:-700] = bytes(b ^ 0x5A for b in garbled[-900:-700])
    (tmp_path / "garbled.pxm").write_bytes(bytes(garbled))
    (tmp_path / "not_ours.pxm").write_text("solid cube\nfacet normal 0 0 1\n")
    bad = mesh_document(np.zeros((3, 3)), [("Triangles", [[1, 2, 4]], {})])
    bad.write(str(tmp_path / "bad_index.pxm"))
    box = pelxamesh.Document()
    box.add_array("T", box.add_location("Lattice", (3, 3, 3)), np.zeros((3, 3, 3), np.float32))
    box.parameters["BoundingBox"] = np.float32([0, 1, 0, 1, 1, 0])
    box.write(str(tmp_path / "bad_box.pxm"))

    def library_says(name, part):
        with pytest.raises(pelxamesh.Error) as e:
            doc = pelxamesh.read(str(tmp_path / name), lazy=part)
            doc.arrays[0][0:1, 0:1, 0:1]
        return str(e.value)

    cases = {
        "cut.pxm": library_says("cut.pxm", False),
        "garbled.pxm": library_says("garbled.pxm", True),
        "not_ours.pxm": 'not_ours.pxm: not a PelxaMesh file (its first line is "solid cube")',
        "bad_index.pxm": "Triangles Nodes refers to node 4, but Nodes numbers its 3 nodes from 1 to 3",
        "bad_box.pxm": "BoundingBox gives axis 2 the range 1 to 0, which cannot hold 3 nodes",
    }
    run = paraview("open", tmp_path, *(tmp_path / n for n in cases), EXAMPLES / "lattice.pxm")
    # ParaView carries on to the next file: no crash, each failure said.
    assert run.returncode == 0 and "DONE" in run.stdout, run.text()
    for name, message in cases.items():
        assert message in run.stderr, (name, message, run.stderr)
        assert all(leaf["points"] == 0 for leaf in run.by_file()[name]["leaves"].values()), name
    # The pipeline failed each time.
    assert run.stderr.count("Algorithm vtkPelxaMeshReader") >= len(cases)
    assert run.by_file()["lattice.pxm"]["leaves"]["."]["points"] == 12 * 10 * 8


@pytest.fixture(scope="module")
def big_lattice(server):
    """A 256^3 float lattice on the server, and its values."""
    n = 256
    values = np.arange(n ** 3, dtype=np.float32).reshape(n, n, n, order="F") * np.float32(0.5)
    doc = pelxamesh.Document()
    doc.add_array("T", doc.add_location("Lattice", (n, n, n)), values)
    doc.parameters["BoundingBox"] = np.float32([0, 1, 0, 1, 0, 1])
    doc.write(str(server.root / "big.pxm"))
    return "big.pxm", values


def header_request(asked, size):
    """Whether a range asked for is one of the header's reads (the first
    bytes, or the last few) rather than values."""
    first, last = (int(v) for v in asked.split("=")[1].split("-"))
    return first == 0 or last == size - 1


def test_ranks_read_their_halves_of_a_lattice_on_a_web_server(paraview, server, big_lattice, tmp_path):
    name, values = big_lattice
    size = (server.root / name).stat().st_size
    mark = server.mark()
    run = paraview("pieces", tmp_path, server.url(name), ranks=2)
    assert run.returncode == 0 and run.stdout.count("DONE") == 2, run.text()
    extents = sorted((r["extent"], r["sum"]) for r in run.results)
    # Split along z as ParaView's extent translator cuts it: halves that share
    # their boundary layer of nodes.
    assert [e for e, _ in extents] == [[0, 255, 0, 255, 0, 127], [0, 255, 0, 255, 127, 255]]
    for extent, total in extents:
        part = values[:, :, extent[4]:extent[5] + 1]
        assert total == pytest.approx(float(part.astype(np.float64).sum()), rel=1e-12)
    sent = server.sent_since(mark, name)
    data = sum(b for asked, b in sent if not header_request(asked, size))
    layer = 256 * 256 * 4
    # The values once in all (the shared layer twice), not once per rank.
    assert values.nbytes <= data <= values.nbytes + layer, sent
    assert sum(b for _, b in sent) < size + layer + 2 * 128 * 1024, sent


def test_an_extracted_slice_fetches_about_that_slice(paraview, server, big_lattice, tmp_path):
    name, values = big_lattice
    size = (server.root / name).stat().st_size
    mark = server.mark()
    run = paraview("pieces", tmp_path, server.url(name), 100, 256, 256, ranks=2)
    assert run.returncode == 0 and run.stdout.count("DONE") == 2, run.text()
    covered = np.zeros((256, 256), bool)
    for r in run.results:
        e = r["extent"]
        assert e[4] == e[5] == 100
        covered[e[0]:e[1] + 1, e[2]:e[3] + 1] = True
        part = values[e[0]:e[1] + 1, e[2]:e[3] + 1, 100]
        assert (r["count"], r["sum"]) == (part.size, pytest.approx(float(part.astype(np.float64).sum()), rel=1e-12))
    assert covered.all()
    sent = server.sent_since(mark, name)
    data = sum(b for asked, b in sent if not header_request(asked, size))
    slice_bytes = 256 * 256 * 4
    assert slice_bytes <= data <= 2 * slice_bytes, sent


def test_packed_lattice_by_pieces_over_http(paraview, server, tmp_path):
    values = np.random.default_rng(3).random((40, 30, 20)).astype(np.float32)
    doc = pelxamesh.Document()
    doc.add_array("T", doc.add_location("Lattice", values.shape), values)
    doc.write(str(server.root / "packed.pxm"), codec="VoZip")
    run = paraview("pieces", tmp_path, server.url("packed.pxm"), ranks=2)
    assert run.returncode == 0 and run.stdout.count("DONE") == 2, run.text()
    for r in run.results:
        e = r["extent"]
        part = values[e[0]:e[1] + 1, e[2]:e[3] + 1, e[4]:e[5] + 1]
        assert r["count"] == part.size < values.size
        assert r["sum"] == pytest.approx(float(part.astype(np.float64).sum()), rel=1e-9)


def test_mesh_cells_split_between_ranks(files, paraview, tmp_path):
    path = files["gmsh_hole2.pxm"]
    run = paraview("pieces", tmp_path, path, ranks=2)
    assert run.returncode == 0 and run.stdout.count("DONE") == 2, run.text()
    mesh = conventions.layout(pelxamesh.read(str(path))).mesh
    xyz = conventions.flat_values(mesh.coordinates).astype(np.float64)
    corners = [xyz[conventions.zero_based(b, mesh.nodes)].sum(axis=(1, 2)) for b in mesh.blocks]
    per_cell = np.concatenate(corners)
    pieces = sorted(run.results, key=lambda r: r["rank"])
    # An even share of the cells each, in file order, on the nodes they use only.
    assert [r["cells"] for r in pieces] == [len(per_cell) // 2, len(per_cell) - len(per_cell) // 2]
    half = len(per_cell) // 2
    for r, cells in zip(pieces, (per_cell[:half], per_cell[half:])):
        assert r["corner_sum"] == pytest.approx(float(cells.sum()), rel=1e-12)
        assert r["points"] < mesh.nodes.nodes
