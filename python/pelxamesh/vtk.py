"""PelxaMesh documents as VTK datasets and back, following docs/conventions.md.

    import pelxamesh, pelxamesh.vtk
    grid = pelxamesh.vtk.to_vtk(pelxamesh.read("mesh.pxm", lazy=True))
    doc = pelxamesh.vtk.from_vtk(grid)

A uniform lattice becomes a vtkImageData, a curvilinear one a
vtkStructuredGrid, each element location of a mesh a vtkUnstructuredGrid (all
sharing one vtkPoints); a document that gives several datasets gives a
vtkMultiBlockDataSet of them, one block per location. Arrays become point data
(node arrays, lattice arrays) or cell data (element arrays) and share the
library's memory, so a lattice array is never copied; only connectivity is
converted (to VTK's zero-based 64-bit ids).

Needs VTK's Python modules (`vtkmodules`), imported with this module.
"""
import contextlib
import warnings

import numpy as np
from vtkmodules.util.numpy_support import (
    numpy_to_vtk,
    numpy_to_vtkIdTypeArray,
    vtk_to_numpy,
)
from vtkmodules.vtkCommonCore import (
    vtkDoubleArray,
    vtkFloatArray,
    vtkIntArray,
    vtkLogger,
    vtkOutputWindow,
    vtkPoints,
    vtkShortArray,
    vtkStringOutputWindow,
    vtkUnsignedCharArray,
    vtkUnsignedShortArray,
)
from vtkmodules.vtkCommonDataModel import (
    vtkCellArray,
    vtkCompositeDataSet,
    vtkDataObject,
    vtkImageData,
    vtkMultiBlockDataSet,
    vtkStructuredGrid,
    vtkUnstructuredGrid,
)

from . import conventions as conv
from ._core import Document, Error

__all__ = ["to_vtk", "from_vtk", "LOCATION_KEY", "collect_errors"]

# Field data entry of every dataset to_vtk makes: the location it came from,
# as an int array named "PelxaMeshLocation:Name" holding its dimensions, so
# from_vtk restores names and shapes that VTK's types alone cannot tell (a
# BoundaryTriangles location, a lattice of 1 x 1 x 8). Numbers, not text:
# meshio's readers of VTK files refuse string arrays.
LOCATION_KEY = "PelxaMeshLocation"


# The VTK array class of each element type the library holds.
_VTK_ARRAY = {np.uint8: vtkUnsignedCharArray, np.int16: vtkShortArray, np.uint16: vtkUnsignedShortArray,
              np.int32: vtkIntArray, np.float32: vtkFloatArray, np.float64: vtkDoubleArray}


def _vtk_array(array, name=None):
    """A VTK array over the values of `array` (shared where possible), which
    keeps them, and so the document, alive."""
    flat = conv.flat_values(array)
    # numpy_to_vtk would first size the VTK array for the values (a large
    # allocation, released at once) before pointing it at them.
    result = _VTK_ARRAY[flat.dtype.type]()
    result.SetNumberOfComponents(1 if flat.ndim == 1 else flat.shape[1])
    result.SetVoidArray(flat.reshape(-1), flat.size, 1)  # 1: VTK does not free them
    result._numpy_reference = flat
    result.SetName(name or array.name or array.reference or "values")
    return result


def _tag(dataset, location):
    tag = numpy_to_vtk(np.array(location.dims, dtype=np.int32), deep=1)
    tag.SetName(f"{LOCATION_KEY}:{location.name or 'Lattice'}")
    dataset.GetFieldData().AddArray(tag)


def _image(doc, lattice):
    loc = lattice.location
    dims = list(loc.dims) + [1] * (3 - len(loc.dims))
    if lattice.coordinates is not None:
        out = vtkStructuredGrid()
        out.SetDimensions(*dims)
        points = vtkPoints()
        points.SetData(_vtk_array(lattice.coordinates))
        out.SetPoints(points)
    else:
        origin, spacing = conv.lattice_geometry(doc, loc)
        out = vtkImageData()
        out.SetDimensions(*dims)
        out.SetOrigin(*origin)
        out.SetSpacing(*spacing)
    for a in lattice.arrays:
        out.GetPointData().AddArray(_vtk_array(a))
    _tag(out, loc)
    return out


def _filled(parts, count_of):
    """The values of one cell array over every element location: each part
    as it is, or, where a location lacks the array, NaN (floats) or 0
    (integers) for each of its cells. None when the parts differ in type or
    components."""
    given = [p for p in parts if p is not None]
    first = given[0]
    if any(p.dtype != first.dtype or p.components != first.components for p in given):
        return None
    template = conv.flat_values(first)
    blank = np.nan if template.dtype.kind == "f" else 0
    return np.concatenate([conv.flat_values(p) if p is not None
                           else np.full((count_of(i),) + template.shape[1:], blank, dtype=template.dtype)
                           for i, p in enumerate(parts)])


def _unstructured(mesh, merge, fill=False):
    points = vtkPoints()
    points.SetData(_vtk_array(mesh.coordinates))
    # One VTK array per node array, shared by every grid of the mesh.
    node_data = [_vtk_array(a) for a in mesh.arrays]

    def grid(location):
        out = vtkUnstructuredGrid()
        out.SetPoints(points)
        for a in node_data:
            out.GetPointData().AddArray(a)
        _tag(out, location)
        return out

    def cell_array(conn_parts, corners):
        conn = np.concatenate(conn_parts) if conn_parts else np.zeros(0, np.int64)
        offsets = np.concatenate([[0], np.cumsum(corners)]).astype(np.int64)
        cells = vtkCellArray()
        cells.SetData(numpy_to_vtkIdTypeArray(offsets, deep=1), numpy_to_vtkIdTypeArray(conn.ravel(), deep=1))
        return cells

    blocks = [(b, conv.zero_based(b, mesh.nodes)) for b in mesh.blocks]
    if merge and len(blocks) > 1:
        out = grid(mesh.nodes)
        types = np.concatenate([np.full(len(c), b.kind.vtk_type, np.uint8) for b, c in blocks])
        corners = np.concatenate([np.full(len(c), b.kind.corners, np.int64) for b, c in blocks])
        out.SetCells(numpy_to_vtk(types, deep=1), cell_array([c.ravel() for _, c in blocks], corners))
        names = [{a.name: a for a in b.arrays} for b, _ in blocks]
        for name in dict.fromkeys(n for ns in names for n in ns):
            parts = [ns.get(name) for ns in names]
            values = _filled(parts, lambda i: len(blocks[i][1])) if fill or all(
                p is not None for p in parts) else None
            if values is not None:
                joined = numpy_to_vtk(values, deep=1)
                joined.SetName(name)
                out.GetCellData().AddArray(joined)
            else:
                warnings.warn(f"cell array {name} is left out: one grid needs it on every element location",
                              stacklevel=3)
        return [(conv.NODES, out)]
    grids = []
    for block, conn in blocks:
        out = grid(block.location)
        out.SetCells(block.kind.vtk_type, cell_array([conn.ravel()], np.full(len(conn), block.kind.corners)))
        for a in block.arrays:
            out.GetCellData().AddArray(_vtk_array(a))
        grids.append((block.location.name, out))
    if not grids:
        grids.append((conv.NODES, grid(mesh.nodes)))
    return grids


def to_vtk(doc, arrays=None, merge_mesh=False, fill=False):
    """The VTK dataset of a document: a vtkImageData (uniform lattice),
    vtkStructuredGrid (curvilinear lattice) or vtkUnstructuredGrid (mesh),
    or a vtkMultiBlockDataSet of them when the document holds several.

    arrays: names, references or Array objects of the data arrays to carry
    (None: all). Only those and the mesh's geometry are loaded from a lazily
    read document. Arrays share the library's memory where the layout allows
    (always for lattice arrays). Arrays that have no place in VTK (on a
    location of four dimensions, or on elements without node indices) are
    left out with a warning. merge_mesh=True puts the cells of every element
    location into one vtkUnstructuredGrid (as a .vtu file holds them), with
    the cell arrays that every element location has; with fill=True it
    keeps the others too, with NaN (floats) or 0 (integers) for the cells of
    locations that lack them. Raises
    pelxamesh.Error for a document that would
    give a wrong grid (a bad BoundingBox, node indices outside Nodes) and
    ValueError when it holds nothing VTK can show.
    """
    layout = conv.layout(doc, arrays)
    for a, reason in layout.skipped:
        warnings.warn(f"array {a.name or a.reference} is left out: {reason}", stacklevel=2)
    parts = [(lat.location.name, _image(doc, lat)) for lat in layout.lattices]
    if layout.mesh is not None:
        parts += _unstructured(layout.mesh, merge_mesh, fill)
    if not parts:
        left_out = "; ".join(f"{a.name or a.reference}: {reason}" for a, reason in layout.skipped)
        raise ValueError("the document holds no lattice and no mesh"
                         + (f" that VTK can show (left out: {left_out})" if left_out else ""))
    if len(parts) == 1:
        return parts[0][1]
    out = vtkMultiBlockDataSet()
    out.SetNumberOfBlocks(len(parts))
    for i, (name, dataset) in enumerate(parts):
        out.SetBlock(i, dataset)
        out.GetMetaData(i).Set(vtkCompositeDataSet.NAME(), name)
    return out


# --- from VTK ---------------------------------------------------------------

def _leaves(obj, name=None):
    """(name, dataset) of every non-empty leaf of a dataset or composite."""
    if obj is None:
        return
    if obj.IsA("vtkMultiBlockDataSet"):
        for i in range(obj.GetNumberOfBlocks()):
            meta = obj.GetMetaData(i) if obj.HasMetaData(i) else None
            child = meta.Get(vtkCompositeDataSet.NAME()) if meta and meta.Has(vtkCompositeDataSet.NAME()) else None
            yield from _leaves(obj.GetBlock(i), child)
    elif obj.IsA("vtkCompositeDataSet"):
        it = obj.NewIterator()
        it.InitTraversal()
        while not it.IsDoneWithTraversal():
            yield from _leaves(it.GetCurrentDataObject(), None)
            it.GoToNextItem()
    else:
        yield name, obj


def _tagged(dataset):
    """(name, dims) that to_vtk recorded on a dataset, or (None, None)."""
    data = dataset.GetFieldData()
    for i in range(data.GetNumberOfArrays()):
        a = data.GetAbstractArray(i)
        name = a.GetName() or ""
        if name.startswith(LOCATION_KEY + ":") and a.IsNumeric():
            return name.split(":", 1)[1], tuple(int(v) for v in vtk_to_numpy(a))
    return None, None


def _numpy(vtk_array, what):
    values = np.array(vtk_to_numpy(vtk_array))  # a copy: the document owns its values
    return conv.native(values, what)


def _data_arrays(data, what, count, taken=()):
    """(name, values) of every data array of a vtkPointData/vtkCellData,
    each of which must hold count tuples (one per point or cell)."""
    out, taken = [], set(taken)
    for i in range(data.GetNumberOfArrays()):
        a = data.GetArray(i)
        if a is None:  # a string or other non-numeric array
            continue
        # VTK lets an array hold more or fewer tuples than its dataset has
        # points or cells; such values belong to no node.
        if a.GetNumberOfTuples() != count:
            raise Error(f"{what} array {a.GetName()} holds {a.GetNumberOfTuples()} tuples, "
                        f"but its dataset has {count}")
        name = conv.array_name(a.GetName() or f"Array{i}", taken)
        out.append((name, _numpy(a, f"{what} array {a.GetName()}")))
    return out


def _lattice_shape(values, dims):
    """Values of (nodes[, components]) as the document's (*dims[, components])
    in the library's layout (node i + nx * (j + ny * k))."""
    comps = values.shape[1:]
    shaped = values.reshape(tuple(reversed(dims)) + comps)
    order = list(range(len(dims)))[::-1] + list(range(len(dims), shaped.ndim))
    return shaped.transpose(order)


def _lattice_dims(dataset, tagged_dims):
    e = dataset.GetExtent()
    dims = [e[1] - e[0] + 1, e[3] - e[2] + 1, e[5] - e[4] + 1]
    if tagged_dims and int(np.prod(tagged_dims)) == int(np.prod(dims)) and list(tagged_dims) == \
            dims[:len(tagged_dims)] and all(d == 1 for d in dims[len(tagged_dims):]):
        return list(tagged_dims)
    while len(dims) > 1 and dims[-1] == 1:
        dims.pop()
    return dims


class _Builder:
    def __init__(self):
        self.doc = Document()
        self.box = None  # the BoundingBox every uniform lattice shares
        self.curvilinear = False
        self.names = set()
        self.points = None  # coordinates of Nodes, once set
        self.blocks = {}  # element location name -> [connectivity parts], [(name, values) parts]

    def unique(self, name):
        if name not in self.names:
            self.names.add(name)
            return name
        k = 2
        while f"{name}{k}" in self.names:
            k += 1
        self.names.add(f"{name}{k}")
        return f"{name}{k}"

    def lattice(self, name, dataset):
        tagged, tagged_dims = _tagged(dataset)
        name = self.unique(tagged if tagged and tagged not in conv.ELEMENTS and tagged != conv.NODES
                           else name if name and name not in conv.ELEMENTS and name != conv.NODES
                           else "Lattice")
        dims = _lattice_dims(dataset, tagged_dims)
        if len(dims) > 3 or any(d < 1 for d in dims):
            raise Error(f"lattice {name} has dimensions {dims}")
        nodes = int(np.prod(dims))
        loc = self.doc.add_location(name, dims)
        if dataset.IsA("vtkImageData"):
            extent = dataset.GetExtent()
            spacing = dataset.GetSpacing()
            # The BoundingBox would carry a NaN or an infinity that the header
            # cannot print and every bridge refuses: said here, naming the lattice.
            if not np.all(np.isfinite(dataset.GetOrigin())):
                raise Error(f"lattice {name} has an origin that is not finite: {dataset.GetOrigin()}")
            if not np.all(np.isfinite(spacing)):
                raise Error(f"lattice {name} has a spacing that is not finite: {spacing}")
            origin = [o + extent[2 * a] * spacing[a] for a, o in enumerate(dataset.GetOrigin())]
            if hasattr(dataset, "GetDirectionMatrix"):
                m = dataset.GetDirectionMatrix()
                if not all(m.GetElement(r, c) == (1.0 if r == c else 0.0) for r in range(3) for c in range(3)):
                    raise Error(f"lattice {name} has rotated axes, which a BoundingBox cannot describe")
            if any(s <= 0 for a, s in enumerate(spacing) if a < len(dims) and dims[a] > 1):
                raise Error(f"lattice {name} has a spacing that is not positive: {tuple(spacing)}")
            box = conv.bounding_box(origin, spacing, dims)
            if not np.all(np.isfinite(box)):
                raise Error(f"lattice {name} spans a box beyond the range of numbers: origin {tuple(origin)}, "
                            f"spacing {tuple(spacing)}, {nodes} nodes")
            if self.box is None:
                self.box = box
                self.doc.parameters["BoundingBox"] = box
            elif box.tolist() != self.box.tolist():
                raise Error("lattices that span different boxes cannot share the one BoundingBox of a document")
        else:
            self.curvilinear = True
            given = dataset.GetPoints()
            count = 0 if given is None else given.GetNumberOfPoints()
            if count != nodes:
                raise Error(f"lattice {name} has {count} points for its {' x '.join(map(str, dims))} nodes")
            points = vtk_to_numpy(given.GetData())
            coords = conv.native(np.array(points), f"lattice {name} points")
            self.doc.add_array(conv.COORDINATES, loc, _lattice_shape(coords, dims))
        for array_name, values in _data_arrays(dataset.GetPointData(), f"lattice {name} point", nodes,
                                                  {conv.COORDINATES} if not dataset.IsA("vtkImageData") else ()):
            self.doc.add_array(array_name, loc, _lattice_shape(values, dims))
        if dataset.GetCellData().GetNumberOfArrays():
            warnings.warn(f"cell data of lattice {name} is left out: a lattice holds node values only",
                          stacklevel=3)

    def mesh(self, name, dataset):
        tagged, _ = _tagged(dataset)
        points = dataset.GetPoints()
        coords = np.zeros((0, 3), np.float32) if points is None else np.array(vtk_to_numpy(points.GetData()))
        coords = conv.native(coords, "points")
        if self.points is None:
            self.points = coords
            self.point_data = _data_arrays(dataset.GetPointData(), "point", len(coords), {conv.COORDINATES})
        elif coords.shape != self.points.shape or not np.array_equal(coords, self.points):
            raise Error("meshes with different nodes cannot share the one Nodes location of a document")
        ncells = dataset.GetNumberOfCells()
        if not ncells:
            return
        types = np.array(vtk_to_numpy(dataset.GetCellTypesArray()) if dataset.IsA("vtkUnstructuredGrid")
                         else [dataset.GetCellType(i) for i in range(ncells)], dtype=np.int64)
        conn, offsets = self._cells(dataset, ncells)
        cell_data = _data_arrays(dataset.GetCellData(), "cell", ncells, {"Nodes", "FromTo"})
        preferred = tagged or name
        for vtk_type in dict.fromkeys(types.tolist()):
            if preferred in conv.ELEMENTS and conv.ELEMENTS[preferred].vtk_type == vtk_type:
                location = preferred
            elif vtk_type in conv.LOCATION_OF_VTK_TYPE:
                location = conv.LOCATION_OF_VTK_TYPE[vtk_type]
            else:
                raise Error(f"cells of VTK type {vtk_type} have no element location in the format")
            kind = conv.ELEMENTS[location]
            pick = np.nonzero(types == vtk_type)[0]
            sizes = offsets[pick + 1] - offsets[pick]
            if np.any(sizes != kind.corners):
                raise Error(f"cells of VTK type {vtk_type} with other than {kind.corners} corners")
            idx = (offsets[pick][:, None] + np.arange(kind.corners)[None, :])
            part = conn[idx]
            entry = self.blocks.setdefault(location, ([], []))
            entry[0].append(part)
            entry[1].append([(n, v[pick]) for n, v in cell_data])

    @staticmethod
    def _cells(dataset, ncells):
        if dataset.IsA("vtkUnstructuredGrid"):
            cells = dataset.GetCells()
            return (np.array(vtk_to_numpy(cells.GetConnectivityArray()), dtype=np.int64),
                    np.array(vtk_to_numpy(cells.GetOffsetsArray()), dtype=np.int64))
        from vtkmodules.vtkCommonCore import vtkIdList
        ids = vtkIdList()
        conn, offsets = [], [0]
        for i in range(ncells):
            dataset.GetCellPoints(i, ids)
            conn += [ids.GetId(j) for j in range(ids.GetNumberOfIds())]
            offsets.append(len(conn))
        return np.array(conn, dtype=np.int64), np.array(offsets, dtype=np.int64)

    def finish(self):
        doc = self.doc
        if self.points is not None:
            nodes = doc.add_location(conv.NODES, len(self.points))
            doc.add_array(conv.COORDINATES, nodes, self.points)
            for name, values in self.point_data:
                doc.add_array(name, nodes, values)
            for location in conv.ELEMENTS:
                if location not in self.blocks:
                    continue
                parts, data = self.blocks[location]
                kind = conv.ELEMENTS[location]
                conn = np.concatenate(parts)
                if conn.size and (conn.min() < 0 or conn.max() >= len(self.points)):
                    raise Error(f"{location} refers to a node that the points do not hold")
                loc = doc.add_location(location, len(conn))
                doc.add_array(kind.connectivity, loc, (conn + 1).astype(np.int32))
                names = [n for n, _ in data[0]] if all(len(d) == len(data[0]) for d in data) else []
                for i, name in enumerate(names):
                    if all(d[i][0] == name for d in data):
                        doc.add_array(name, loc, np.concatenate([d[i][1] for d in data]))
        if self.box is not None or self.curvilinear:
            doc.parameters["CoordType"] = "curvilinear" if self.curvilinear else "uniform"
        return doc


def from_vtk(obj):
    """A Document built from a vtkImageData, vtkStructuredGrid,
    vtkUnstructuredGrid, vtkPolyData or a vtkMultiBlockDataSet of them.

    Point data becomes node arrays, cell data arrays on the element
    locations, image geometry the BoundingBox parameter; locations keep the
    names and shapes to_vtk recorded. Values are copied (the document owns
    them); element types the format lacks are converted where no value
    changes. Raises pelxamesh.Error for what the format cannot represent.
    """
    if not isinstance(obj, vtkDataObject):
        raise TypeError(f"from_vtk takes a VTK dataset, not {type(obj).__name__}")
    builder = _Builder()
    found = False
    for name, dataset in _leaves(obj):
        if dataset.IsA("vtkImageData") or dataset.IsA("vtkStructuredGrid"):
            builder.lattice(name, dataset)
        elif dataset.IsA("vtkUnstructuredGrid") or dataset.IsA("vtkPolyData"):
            builder.mesh(name, dataset)
        else:
            raise Error(f"{dataset.GetClassName()} has no counterpart in the format")
        found = True
    if not found:
        raise Error("the VTK object holds no dataset")
    return builder.finish()


@contextlib.contextmanager
def collect_errors():
    """Catches what VTK reports while the block runs, instead of printing it:
    yields a list that holds, once the block is left, one line per error
    (VTK's readers and writers report a bad file this way, not by raising)."""
    previous = vtkOutputWindow.GetInstance()
    previous.Register(None)  # kept alive while the sink stands in for it
    sink = vtkStringOutputWindow()
    vtkOutputWindow.SetInstance(sink)
    # Errors also go to VTK's logger, which prints them on standard error
    # itself (a failed writer's pipeline dumps its whole request there).
    # It has no getter of that level: its cut-off is that level when no
    # callback listens more closely.
    verbosity = vtkLogger.GetCurrentVerbosityCutoff()
    vtkLogger.SetStderrVerbosity(vtkLogger.VERBOSITY_OFF)
    errors = []
    try:
        yield errors
    finally:
        vtkLogger.SetStderrVerbosity(verbosity)
        vtkOutputWindow.SetInstance(previous)
        previous.UnRegister(None)
        report = []
        for line in sink.GetOutput().splitlines():
            line = line.strip()
            if line.startswith("ERROR:"):
                report.append([])
            elif report and line:
                report[-1].append(line)
        # VTK's message follows the line naming the source file.
        errors.extend(" ".join(lines) for lines in report if lines)
