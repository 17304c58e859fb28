"""The VTK bridge: documents to VTK datasets and back, through VTK's own
writers and readers, with the geometry of docs/conventions.md."""
import warnings
from pathlib import Path

import numpy as np
import pytest

import pelxamesh

vtk = pytest.importorskip("pelxamesh.vtk")
from vtkmodules.util.numpy_support import vtk_to_numpy  # noqa: E402
from vtkmodules.vtkIOXML import (  # noqa: E402
    vtkXMLGenericDataObjectReader,
    vtkXMLImageDataWriter,
    vtkXMLMultiBlockDataWriter,
    vtkXMLStructuredGridWriter,
    vtkXMLUnstructuredGridWriter,
)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SAMPLES = ["lattice.pxm", "tetra_mesh.pxm", "labels.pxm"]


def array_of(doc, location, name):
    return next(a for a in doc.arrays if (a.location.name, a.name) == (location, name))


def arrays_by_place(doc):
    """{(location name, array name): values} of every array."""
    return {(a.location.name, a.name): a.values for a in doc.arrays}


def assert_same_arrays(got, want):
    """Every array of `want` is in `got` with the same shape, dtype and bytes."""
    got, want = arrays_by_place(got), arrays_by_place(want)
    assert got.keys() == want.keys()
    for key, values in want.items():
        assert got[key].dtype == values.dtype and got[key].shape == values.shape, key
        assert got[key].tobytes(order="A") == values.tobytes(order="A"), key


def made_mesh():
    """Two hexahedra cut from a 3 x 2 x 2 block of nodes, their boundary as
    triangles and the cells' edges: three element locations sharing Nodes,
    with node data and cell data of several types."""
    doc = pelxamesh.Document()
    i, j, k = np.meshgrid(np.arange(3), np.arange(2), np.arange(2), indexing="ij")
    coords = np.stack([i, j, k], axis=-1).reshape(-1, 3, order="F").astype(np.float64)
    nodes = doc.add_location("Nodes", len(coords))
    doc.add_array("Coordinates", nodes, coords)
    doc.add_array("Heat", nodes, np.arange(len(coords), dtype=np.float32) / 4)
    doc.add_array("Flags", nodes, np.arange(len(coords), dtype=np.uint16).reshape(-1, 1).repeat(2, 1))

    def node(a, b, c):
        return 1 + a + 3 * (b + 2 * c)  # one-based
    hexes = [[node(x + dx, dy, dz) for dz in (0, 1) for dy, dx in ((0, 0), (0, 1), (1, 1), (1, 0))]
             for x in (0, 1)]
    cells = doc.add_location("Hexahedra", 2)
    doc.add_array("Nodes", cells, np.int32(hexes))
    doc.add_array("Material", cells, np.uint8([3, 7]))
    bottom = doc.add_location("BoundaryTriangles", 4)
    doc.add_array("Nodes", bottom, np.int32([[1, 2, 5], [1, 5, 4], [2, 3, 6], [2, 6, 5]]))
    doc.add_array("Patch", bottom, np.int16([-1, -1, 2, 2]))
    edges = doc.add_location("Edges", 2)
    doc.add_array("FromTo", edges, np.int32([[1, 2], [2, 3]]))
    return doc


@pytest.mark.parametrize("name", SAMPLES)
def test_samples_round_trip_bit_for_bit(name):
    doc = pelxamesh.read(EXAMPLES / name)
    back = vtk.from_vtk(vtk.to_vtk(doc))
    assert_same_arrays(back, doc)
    assert [(l.name, l.dims) for l in back.locations] == [(l.name, l.dims) for l in doc.locations]


def test_made_mesh_round_trip_and_cells():
    doc = made_mesh()
    data = vtk.to_vtk(doc)
    assert data.IsA("vtkMultiBlockDataSet") and data.GetNumberOfBlocks() == 3
    blocks = {data.GetMetaData(i).Get(data.NAME()): data.GetBlock(i) for i in range(3)}
    hexes = blocks["Hexahedra"]
    assert hexes.GetNumberOfCells() == 2 and hexes.GetCellType(0) == 12
    ids = vtk_to_numpy(hexes.GetCells().GetConnectivityArray())
    np.testing.assert_array_equal(ids, array_of(doc, "Hexahedra", "Nodes").values.ravel() - 1)
    # One set of points for the whole mesh.
    assert blocks["Edges"].GetPoints() is hexes.GetPoints() or \
        blocks["Edges"].GetPoints().GetData() == hexes.GetPoints().GetData()
    assert blocks["BoundaryTriangles"].GetCellData().GetArray("Patch").GetValue(2) == 2
    back = vtk.from_vtk(data)
    assert_same_arrays(back, doc)
    assert [l.name for l in back.locations] == ["Nodes", "Edges", "BoundaryTriangles", "Hexahedra"]


def test_lattice_arrays_share_memory():
    doc = pelxamesh.read(EXAMPLES / "lattice.pxm")
    doc.add_array("Wind", "Lattice", np.ones((12, 10, 8, 3), np.float32))
    image = vtk.to_vtk(doc)
    for name in ("Temperature", "Wind"):
        view = vtk_to_numpy(image.GetPointData().GetArray(name))
        assert np.shares_memory(view, doc.array(name).values), name
    # Node (i, j, k) of the file is VTK's point i + nx * (j + ny * k).
    t = doc.array("Temperature").values
    assert image.GetPointData().GetArray("Temperature").GetValue(3 + 12 * (4 + 10 * 5)) == t[3, 4, 5]
    wind = image.GetPointData().GetArray("Wind")
    assert wind.GetNumberOfComponents() == 3 and wind.GetNumberOfTuples() == 960
    mesh = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm")
    grid = vtk.to_vtk(mesh)
    assert np.shares_memory(vtk_to_numpy(grid.GetPoints().GetData()), mesh.array("Coordinates").values)
    assert np.shares_memory(vtk_to_numpy(grid.GetPointData().GetArray("Velocity")), mesh.array("Velocity").values)


def test_vtk_arrays_outlive_the_document():
    # No name holds the document: the VTK array alone keeps its buffer alive
    # (a freed buffer would be read here, which AddressSanitizer reports).
    image = vtk.to_vtk(pelxamesh.read(EXAMPLES / "lattice.pxm"))
    import gc
    gc.collect()
    t = pelxamesh.read(EXAMPLES / "lattice.pxm").array("Temperature").values
    assert image.GetPointData().GetArray("Temperature").GetRange() == (t.min(), t.max())


@pytest.mark.parametrize("box, dims, origin, spacing", [
    (None, (12, 10, 8), (0, 0, 0), (1, 1, 1)),
    ([0, 11, 0, 9, 0, 7], (12, 10, 8), (0, 0, 0), (1, 1, 1)),
    ([-1, 1, 2, 2.5, 0, 7], (5, 2, 8), (-1, 2, 0), (0.5, 0.5, 1)),
    ([0, 4, 10, 12], (5, 3), (0, 10, 0), (1, 1, 1)),
    ([0, 4, 10, 12, 3, 3], (5, 3), (0, 10, 3), (1, 1, 1)),
    ([2, 2, 0, 3], (1, 4), (2, 0, 0), (1, 1, 1)),
])
def test_lattice_geometry(box, dims, origin, spacing):
    doc = pelxamesh.Document()
    doc.add_array("V", doc.add_location("Lattice", dims), np.zeros(dims, np.float32))
    if box is not None:
        doc.parameters["BoundingBox"] = np.float32(box)
    image = vtk.to_vtk(doc)
    assert image.GetOrigin() == pytest.approx(origin) and image.GetSpacing() == pytest.approx(spacing)
    assert image.GetDimensions() == tuple(dims) + (1,) * (3 - len(dims))
    back = vtk.from_vtk(image)
    assert back.location("Lattice").dims == dims
    if box is not None:
        again = vtk.to_vtk(back)
        assert again.GetOrigin() == pytest.approx(origin) and again.GetSpacing() == pytest.approx(spacing)


@pytest.mark.parametrize("box, message", [
    ([0, 1, 0, 1], "needs 6"),
    ([0, np.nan, 0, 1, 0, 1], "not finite"),
    ([0, 1, 5, 4, 0, 1], "cannot hold"),
    ([0, 1, 3, 3, 0, 1], "cannot hold"),
])
def test_bad_bounding_box_is_refused(box, message):
    doc = pelxamesh.Document()
    doc.add_array("V", doc.add_location("Lattice", (2, 2, 2)), np.zeros((2, 2, 2), np.float32))
    doc.parameters["BoundingBox"] = np.float64(box)
    with pytest.raises(pelxamesh.Error, match=message):
        vtk.to_vtk(doc)


@pytest.mark.parametrize("bad", [0, -5, 13])
def test_node_index_outside_nodes_is_refused(bad):
    doc = made_mesh()  # 12 nodes
    doc.array("FromTo").values[1, 1] = bad
    with pytest.raises(pelxamesh.Error, match=f"Edges FromTo refers to node {bad}, but Nodes numbers its 12"):
        vtk.to_vtk(doc)


def test_arrays_without_geometry_are_left_out_with_a_warning():
    doc = made_mesh()
    doc.add_array("Orphan", doc.add_location("Tetrahedra", 2), np.float32([1, 2]))
    doc.add_array("Four", doc.add_location("Hyper", (2, 2, 2, 2)), np.zeros((2, 2, 2, 2), np.float32))
    with pytest.warns(UserWarning) as caught:
        data = vtk.to_vtk(doc)
    text = " ".join(str(w.message) for w in caught)
    assert "Orphan" in text and "Tetrahedra has no node-index array" in text
    assert "Four" in text and "4 dimensions" in text
    assert data.GetNumberOfBlocks() == 3


def test_chosen_arrays_alone_are_loaded(tmp_path):
    path = tmp_path / "mesh.pxm"
    made_mesh().write(str(path), format="little")
    doc = pelxamesh.read(path, lazy=True)
    grid = vtk.to_vtk(doc, arrays=["Heat"])
    loaded = {(a.location.name, a.name) for a in doc.arrays if a.loaded}
    # The chosen array and the geometry; nothing else.
    assert loaded == {("Nodes", "Coordinates"), ("Nodes", "Heat"), ("Hexahedra", "Nodes"),
                      ("BoundaryTriangles", "Nodes"), ("Edges", "FromTo")}
    hexes = grid.GetBlock(2)
    assert [hexes.GetPointData().GetArrayName(i) for i in range(hexes.GetPointData().GetNumberOfArrays())] == ["Heat"]
    assert hexes.GetCellData().GetNumberOfArrays() == 0
    with pytest.raises(KeyError, match="Nowhere"):
        vtk.to_vtk(doc, arrays=["Nowhere"])


def test_curvilinear_lattice():
    doc = pelxamesh.Document()
    grid = doc.add_location("Lattice", (4, 3))
    i, j = np.meshgrid(np.arange(4.0), np.arange(3.0), indexing="ij")
    coords = np.stack([np.cos(i / 3) * (j + 1), np.sin(i / 3) * (j + 1), i * j], axis=-1)
    doc.add_array("Coordinates", grid, coords)
    doc.add_array("Q", grid, np.arange(12, dtype=np.int32).reshape(4, 3, order="F"))
    sg = vtk.to_vtk(doc)
    assert sg.IsA("vtkStructuredGrid") and sg.GetExtent() == (0, 3, 0, 2, 0, 0)
    assert sg.GetPoint(1 + 4 * 2) == tuple(coords[1, 2])
    back = vtk.from_vtk(sg)
    assert_same_arrays(back, doc)
    assert back.parameters["CoordType"] == "curvilinear"


WRITERS = {
    "lattice.pxm": (vtkXMLImageDataWriter, ".vti"),
    "tetra_mesh.pxm": (vtkXMLUnstructuredGridWriter, ".vtu"),
    "labels.pxm": (vtkXMLImageDataWriter, ".vti"),
    "made": (vtkXMLMultiBlockDataWriter, ".vtm"),
    "curvilinear": (vtkXMLStructuredGridWriter, ".vts"),
}


@pytest.mark.parametrize("name", list(WRITERS))
def test_vtk_writers_and_readers(name, tmp_path):
    if name == "made":
        doc = made_mesh()
    elif name == "curvilinear":
        doc = pelxamesh.Document()
        doc.add_array("Coordinates", doc.add_location("Lattice", (3, 2, 2)),
                      np.arange(36, dtype=np.float32).reshape(3, 2, 2, 3))
    else:
        doc = pelxamesh.read(EXAMPLES / name)
    writer_class, ext = WRITERS[name]
    writer = writer_class()
    writer.SetFileName(str(tmp_path / ("out" + ext)))
    writer.SetInputData(vtk.to_vtk(doc))
    assert writer.Write() == 1
    reader = vtkXMLGenericDataObjectReader()
    reader.SetFileName(str(tmp_path / ("out" + ext)))
    reader.Update()
    assert_same_arrays(vtk.from_vtk(reader.GetOutputDataObject(0)), doc)


def test_from_vtk_refuses_what_the_format_cannot_hold():
    from vtkmodules.vtkCommonDataModel import vtkImageData, vtkPolyData, vtkUnstructuredGrid
    from vtkmodules.vtkCommonCore import vtkPoints
    from vtkmodules.util.numpy_support import numpy_to_vtk

    with pytest.raises(TypeError):
        vtk.from_vtk("not a dataset")
    image = vtkImageData()
    image.SetDimensions(2, 2, 2)
    big = numpy_to_vtk(np.int64([0, 1, 2, 3, 4, 5, 6, 2**40]), deep=1)
    big.SetName("Big")
    image.GetPointData().AddArray(big)
    with pytest.raises(pelxamesh.Error, match="beyond 32 bits"):
        vtk.from_vtk(image)
    # Integers that fit are kept, as int32; a name the header cannot carry is changed.
    small = numpy_to_vtk(np.int64([0, 1, 2, 3, 4, 5, 6, 7]), deep=1)
    small.SetName("gmsh:physical")
    image.GetPointData().RemoveArray("Big")
    image.GetPointData().AddArray(small)
    doc = vtk.from_vtk(image)
    assert doc.array("gmsh_physical").dtype == np.int32
    # A polygon cell has no element location.
    poly = vtkPolyData()
    points = vtkPoints()
    for p in [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0.5, 2, 0), (0, 1, 0)]:
        points.InsertNextPoint(p)
    poly.SetPoints(points)
    poly.Allocate()
    poly.InsertNextCell(7, 5, [0, 1, 2, 3, 4])
    with pytest.raises(pelxamesh.Error, match="VTK type 7"):
        vtk.from_vtk(poly)
    grid = vtkUnstructuredGrid()
    grid.SetPoints(points)
    grid.InsertNextCell(5, 3, [0, 1, 2])
    grid.InsertNextCell(9, 4, [0, 1, 2, 4])
    doc = vtk.from_vtk(grid)
    assert [l.name for l in doc.locations] == ["Nodes", "Triangles", "Quadrilaterals"]
    assert array_of(doc, "Triangles", "Nodes").values.tolist() == [[1, 2, 3]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vtk.to_vtk(doc)


def _image(origin=(0, 0, 0), spacing=(1, 1, 1), values=8):
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.util.numpy_support import numpy_to_vtk
    image = vtkImageData()
    image.SetDimensions(2, 2, 2)
    image.SetOrigin(*origin)
    image.SetSpacing(*spacing)
    v = numpy_to_vtk(np.arange(values, dtype=np.float32), deep=1)
    v.SetName("V")
    image.GetPointData().AddArray(v)
    return image


def _structured(points):
    from vtkmodules.vtkCommonCore import vtkPoints
    from vtkmodules.vtkCommonDataModel import vtkStructuredGrid
    grid = vtkStructuredGrid()
    grid.SetDimensions(2, 2, 2)
    if points is not None:
        p = vtkPoints()
        for i in range(points):
            p.InsertNextPoint(i, 0, 0)
        grid.SetPoints(p)
    return grid


def _triangle_with_cell_values(count):
    from vtkmodules.vtkCommonCore import vtkPoints
    from vtkmodules.vtkCommonDataModel import vtkUnstructuredGrid
    from vtkmodules.util.numpy_support import numpy_to_vtk
    grid = vtkUnstructuredGrid()
    p = vtkPoints()
    for xyz in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        p.InsertNextPoint(xyz)
    grid.SetPoints(p)
    grid.InsertNextCell(5, 3, [0, 1, 2])
    c = numpy_to_vtk(np.arange(count, dtype=np.int32), deep=1)
    c.SetName("C")
    grid.GetCellData().AddArray(c)
    return grid


@pytest.mark.parametrize("make, message", [
    (lambda: _image(origin=(0, np.nan, 0)), r"lattice Lattice has an origin that is not finite: \(0\.0, nan, 0\.0\)"),
    (lambda: _image(origin=(-np.inf, 0, 0)), "origin that is not finite"),
    (lambda: _image(spacing=(1, 1, np.inf)), r"spacing that is not finite: \(1\.0, 1\.0, inf\)"),
    (lambda: _image(spacing=(np.nan, 1, 1)), "spacing that is not finite"),
    (lambda: _image(origin=(1e308, 0, 0), spacing=(1e308, 1, 1)), "beyond the range of numbers"),
    (lambda: _image(values=7), "point array V holds 7 tuples, but its dataset has 8"),
    (lambda: _structured(7), "lattice Lattice has 7 points for its 2 x 2 x 2 nodes"),
    (lambda: _structured(9), "9 points for its 2 x 2 x 2 nodes"),
    (lambda: _structured(None), "0 points for its 2 x 2 x 2 nodes"),
    (lambda: _triangle_with_cell_values(2), "cell array C holds 2 tuples, but its dataset has 1"),
])
def test_from_vtk_refuses_a_dataset_that_would_give_a_wrong_grid(make, message):
    with pytest.raises(pelxamesh.Error, match=message):
        vtk.from_vtk(make())


def test_several_lattices_share_the_bounding_box():
    doc = pelxamesh.Document()
    doc.add_array("Fine", doc.add_location("Lattice", (5, 5, 3)), np.zeros((5, 5, 3), np.float32))
    doc.add_array("Coarse", doc.add_location("Coarse", (3, 3, 2)), np.ones((3, 3, 2), np.uint8))
    doc.parameters["BoundingBox"] = np.float32([0, 2, 0, 2, 0, 1])
    data = vtk.to_vtk(doc)
    fine, coarse = data.GetBlock(0), data.GetBlock(1)
    assert fine.GetSpacing() == (0.5, 0.5, 0.5) and coarse.GetSpacing() == (1, 1, 1)
    back = vtk.from_vtk(data)
    assert_same_arrays(back, doc)
    assert back.parameters["BoundingBox"].tolist() == [0, 2, 0, 2, 0, 1]
    coarse.SetOrigin(0, 0, 0.5)
    with pytest.raises(pelxamesh.Error, match="span different boxes"):
        vtk.from_vtk(data)


def test_second_order_gmsh_cells_are_drawn_by_vtk_as_gmsh_made_them(tmp_path):
    # A unit box with a cylindrical hole of radius 0.2, meshed by Gmsh with
    # quadratic tetrahedra and triangles: VTK measures every cell positive
    # and the whole as the solid and its surface, which it would not with
    # the middle nodes in another order.
    gmsh = pytest.importorskip("gmsh")
    meshio = pytest.importorskip("meshio")
    import pelxamesh.meshio  # noqa: F401
    from vtkmodules.vtkFiltersVerdict import vtkCellSizeFilter

    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        occ.cut([(3, occ.addBox(0, 0, 0, 1, 1, 1))], [(3, occ.addCylinder(0.5, 0.5, -0.1, 0, 0, 1.2, 0.2))])
        occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        gmsh.model.mesh.generate(3)
        gmsh.model.mesh.setOrder(2)
        gmsh.write(str(tmp_path / "hole.msh"))
    finally:
        gmsh.finalize()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Gmsh's bounding entities, which name no cells
        meshio.write(tmp_path / "hole.pxm", meshio.read(tmp_path / "hole.msh"))
    data = vtk.to_vtk(pelxamesh.read(tmp_path / "hole.pxm"))
    measured = {}
    for i in range(data.GetNumberOfBlocks()):
        sizes = vtkCellSizeFilter()
        sizes.SetInputData(data.GetBlock(i))
        sizes.Update()
        name = data.GetMetaData(i).Get(data.NAME())
        cells = sizes.GetOutput().GetCellData()
        measured[name] = (data.GetBlock(i).GetCellType(0), vtk_to_numpy(cells.GetArray("Volume")),
                          vtk_to_numpy(cells.GetArray("Area")))
    assert {n: m[0] for n, m in measured.items()} == {"VertexCells": 1, "QuadraticEdges": 21,
                                                      "QuadraticTriangles": 22, "QuadraticTetrahedra": 24}
    volumes, areas = measured["QuadraticTetrahedra"][1], measured["QuadraticTriangles"][2]
    assert volumes.min() > 0 and areas.min() > 0
    hole = np.pi * 0.2**2
    assert volumes.sum() == pytest.approx(1 - hole, rel=0.01)
    assert areas.sum() == pytest.approx(6 - 2 * hole + 2 * np.pi * 0.2, rel=0.01)
