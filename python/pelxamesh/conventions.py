"""What the locations and arrays of a document mean as a grid or a mesh.

docs/conventions.md states the rules; this module is their one
implementation, which the VTK, meshio and ParaView bridges share. It needs
nothing but NumPy.
"""
import re
from collections import namedtuple

import numpy as np

from ._core import Error

# A cell kind: the name of the node-index array of its element location, the
# corners of one cell, VTK's cell type number and meshio's name of the kind.
CellKind = namedtuple("CellKind", "connectivity corners vtk_type meshio_type")

# Element locations by name, in the order a document built by a bridge lists them.
ELEMENTS = {
    "VertexCells": CellKind("Nodes", 1, 1, "vertex"),
    "Edges": CellKind("FromTo", 2, 3, "line"),
    "Triangles": CellKind("Nodes", 3, 5, "triangle"),
    "BoundaryTriangles": CellKind("Nodes", 3, 5, "triangle"),
    "Quadrilaterals": CellKind("Nodes", 4, 9, "quad"),
    "Tetrahedra": CellKind("Nodes", 4, 10, "tetra"),
    "Pyramids": CellKind("Nodes", 5, 14, "pyramid"),
    "Prisms": CellKind("Nodes", 6, 13, "wedge"),
    "Hexahedra": CellKind("Nodes", 8, 12, "hexahedron"),
    # Second-order cells, their nodes in VTK's order (corners, then the
    # middle nodes of edges, then of faces and the centre).
    "QuadraticEdges": CellKind("Nodes", 3, 21, "line3"),
    "QuadraticTriangles": CellKind("Nodes", 6, 22, "triangle6"),
    "QuadraticQuadrilaterals": CellKind("Nodes", 8, 23, "quad8"),
    "BiquadraticQuadrilaterals": CellKind("Nodes", 9, 28, "quad9"),
    "QuadraticTetrahedra": CellKind("Nodes", 10, 24, "tetra10"),
    "QuadraticPyramids": CellKind("Nodes", 13, 27, "pyramid13"),
    "QuadraticPrisms": CellKind("Nodes", 15, 26, "wedge15"),
    "BiquadraticPrisms": CellKind("Nodes", 18, 32, "wedge18"),
    "QuadraticHexahedra": CellKind("Nodes", 20, 25, "hexahedron20"),
    "TriquadraticHexahedra": CellKind("Nodes", 27, 29, "hexahedron27"),
}

# The element location that cells of a kind go to when nothing else names one.
LOCATION_OF_VTK_TYPE = {}
LOCATION_OF_MESHIO_TYPE = {}
for _name, _kind in ELEMENTS.items():
    LOCATION_OF_VTK_TYPE.setdefault(_kind.vtk_type, _name)
    LOCATION_OF_MESHIO_TYPE.setdefault(_kind.meshio_type, _name)
del _name, _kind

NODES = "Nodes"
COORDINATES = "Coordinates"

# The lattice, the mesh and what could not be placed, as found by `layout`.
Lattice = namedtuple("Lattice", "location arrays coordinates")
ElementBlock = namedtuple("ElementBlock", "location kind connectivity arrays")
Mesh = namedtuple("Mesh", "nodes coordinates arrays blocks")
Layout = namedtuple("Layout", "lattices mesh skipped")


def _finite_pairs(box, ndim):
    box = np.asarray(box, dtype=np.float64).ravel()
    if box.size < 2 * ndim:
        raise Error(f"BoundingBox has {box.size} numbers, a lattice of {ndim} dimensions needs {2 * ndim}")
    if not np.all(np.isfinite(box)):
        raise Error("BoundingBox holds a number that is not finite")
    return box


def lattice_geometry(doc, location):
    """(origin, spacing) of a uniform lattice location, each three floats.

    Node-centred: the top-level BoundingBox spans the outermost nodes, so the
    spacing along an axis of n nodes is (max - min) / (n - 1). Without a
    BoundingBox the origin is 0 and the spacing 1. Axes beyond the lattice's
    own have spacing 1 and their origin from any further pair of the box.
    Raises pelxamesh.Error for a box that would give a wrong grid.
    """
    dims = tuple(location.dims)
    ndim = len(dims)
    params = doc.parameters
    origin, spacing = [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]
    if "BoundingBox" not in params:
        return tuple(origin), tuple(spacing)
    box = params["BoundingBox"]
    if isinstance(box, (str, type(params))):
        raise Error("BoundingBox is not a list of numbers")
    box = _finite_pairs(box, ndim)
    for axis in range(min(3, box.size // 2)):
        lo, hi = float(box[2 * axis]), float(box[2 * axis + 1])
        origin[axis] = lo
        if axis >= ndim:
            continue
        n = dims[axis]
        if hi < lo or (hi == lo and n > 1):
            raise Error(f"BoundingBox gives axis {axis} the range {lo:g} to {hi:g}, "
                        f"which cannot hold {n} nodes")
        if n > 1:
            spacing[axis] = (hi - lo) / (n - 1)
    return tuple(origin), tuple(spacing)


def node_coordinates(doc, location):
    """One 1-D float64 array of node positions per axis of a uniform lattice."""
    origin, spacing = lattice_geometry(doc, location)
    return [origin[a] + spacing[a] * np.arange(n, dtype=np.float64)
            for a, n in enumerate(location.dims)]


def bounding_box(origin, spacing, dims):
    """The BoundingBox parameter of a lattice of `dims` nodes: float32 when
    every number is a float32 exactly, float64 otherwise."""
    box = []
    for a, n in enumerate(dims):
        box += [origin[a], origin[a] + spacing[a] * (n - 1)]
    if len(dims) == 2 and origin[2] != 0:
        box += [origin[2], origin[2]]
    box = np.array(box, dtype=np.float64)
    single = box.astype(np.float32)
    return single if np.array_equal(single.astype(np.float64), box) else box


def _chosen(doc, arrays):
    """The set of Array objects `arrays` selects (None: all of them)."""
    every = list(doc.arrays)
    if arrays is None:
        return set(every)
    if isinstance(arrays, str):
        arrays = [arrays]
    chosen = set()
    for key in arrays:
        if isinstance(key, str):
            found = [a for a in every if key in (a.name, a.reference)]
            if not found:
                raise KeyError(f"the document has no array {key!r}")
            chosen.update(found)
        else:
            chosen.add(key)
    return chosen


def _location_name(array):
    loc = array.location
    return loc.name if loc is not None else None


def layout(doc, arrays=None):
    """Sorts a document's arrays into lattices, one mesh and what is left over.

    `arrays` selects the data arrays to carry (names, references or Array
    objects; None for all); the geometry of a mesh (node coordinates and
    connectivity) is part of the layout whatever is selected. Nothing is
    loaded here. `skipped` lists (array, reason) for chosen arrays that have
    no place in a grid or mesh.
    """
    chosen = _chosen(doc, arrays)
    skipped = []
    by_location = {}
    for a in doc.arrays:
        by_location.setdefault(a.location, []).append(a)

    lattices, blocks = [], []
    nodes = coords = None
    node_arrays = []
    for loc in doc.locations:
        mine = by_location.get(loc, [])
        name = loc.name
        if name == NODES:
            nodes = loc
            for a in mine:
                if a.name == COORDINATES and a.components == 3 and a.dtype.kind == "f" and coords is None:
                    coords = a
                elif a in chosen:
                    node_arrays.append(a)
        elif name in ELEMENTS:
            kind = ELEMENTS[name]
            conn = next((a for a in mine if a.name == kind.connectivity and a.dtype.kind in "iu"
                         and a.components == kind.corners), None)
            if conn is None:
                skipped += [(a, f"{name} has no node-index array {kind.connectivity} of "
                                f"{kind.corners} integers") for a in mine if a in chosen]
                continue
            blocks.append(ElementBlock(loc, kind, conn, [a for a in mine if a is not conn and a in chosen]))
        elif 1 <= len(loc.dims) <= 3:
            curvilinear = next((a for a in mine if a.name == COORDINATES and a.components == 3
                                and a.dtype.kind == "f"), None)
            lattices.append(Lattice(loc, [a for a in mine if a is not curvilinear and a in chosen], curvilinear))
        else:
            skipped += [(a, f"location {name} has {len(loc.dims)} dimensions") for a in mine if a in chosen]
    for a in by_location.get(None, []):
        if a in chosen:
            skipped.append((a, "it has no location"))

    mesh = None
    if nodes is not None or blocks:
        if nodes is None or coords is None:
            reason = "the document has no Nodes" if nodes is None else "Nodes has no float[3] Coordinates"
            skipped += [(a, reason) for a in node_arrays]
            for b in blocks:
                skipped += [(a, reason) for a in b.arrays]
        else:
            mesh = Mesh(nodes, coords, node_arrays, blocks)
    return Layout(lattices, mesh, skipped)


def zero_based(block, nodes):
    """The block's node indices as a (cells, corners) int64 array counted from
    0, after checking every one names a node of `nodes` (one-based in files)."""
    conn = np.asarray(block.connectivity.values).reshape(-1, block.kind.corners)
    count = nodes.nodes
    if conn.size:
        lo, hi = int(conn.min()), int(conn.max())
        if lo < 1 or hi > count:
            bad = lo if lo < 1 else hi
            raise Error(f"{block.location.name} {block.kind.connectivity} refers to node {bad}, "
                        f"but Nodes numbers its {count} nodes from 1 to {count}")
    return conn.astype(np.int64) - 1


def flat_values(array):
    """The values of an array as (nodes, components), or (nodes,) for one
    component, in node order, sharing the library's memory when its layout
    allows (it does for every array the library holds). Complex values
    become pairs of floats."""
    v = array.values
    loc_ndim = len(array.location.dims)
    count = int(np.prod(v.shape[:loc_ndim], dtype=np.int64))
    shape = (count,) + v.shape[loc_ndim:]
    if v.strides == _node_major_strides(v.shape, loc_ndim, v.itemsize):
        # The library keeps nodes in order with each node's components side
        # by side: seen through strides, not copied.
        flat = v.ravel(order="K").reshape(shape)  # memory order: a view
    else:
        order = list(range(loc_ndim))[::-1] + list(range(loc_ndim, v.ndim))
        flat = np.ascontiguousarray(v.transpose(order)).reshape(shape)
    if flat.dtype.kind == "c":
        flat = flat.view(np.float32).reshape(count, -1)
    return flat


def _c_strides(shape, itemsize):
    strides, step = [], itemsize
    for n in reversed(shape):
        strides.append(step)
        step *= n
    return tuple(strides[::-1])


def _node_major_strides(shape, loc_ndim, itemsize):
    inner = _c_strides(shape[loc_ndim:], itemsize) if len(shape) > loc_ndim else ()
    step = itemsize * int(np.prod(shape[loc_ndim:], dtype=np.int64))
    outer = []
    for n in shape[:loc_ndim]:
        outer.append(step)
        step *= n
    return tuple(outer) + inner


# Array dtypes the format holds, and the lossless way to get there from others.
_NATIVE = {np.dtype(t) for t in (np.uint8, np.int16, np.uint16, np.int32, np.float32, np.float64)}


def native(values, what):
    """`values` in an element type the format has, converted only where no
    value changes; raises pelxamesh.Error naming `what` otherwise."""
    values = np.asarray(values)
    dt = values.dtype
    if dt in _NATIVE:
        return values
    if dt == np.bool_:
        return values.astype(np.uint8)
    if dt == np.int8:
        return values.astype(np.int16)
    if dt.kind in "iu":
        info = np.iinfo(np.int32)
        if values.size == 0 or (int(values.min()) >= info.min and int(values.max()) <= info.max):
            return values.astype(np.int32)
        raise Error(f"{what} holds integers beyond 32 bits, which the format cannot store")
    if dt == np.float16:
        return values.astype(np.float32)
    if dt.kind == "f" and dt.itemsize > 8:
        raise Error(f"{what} has the element type {dt}, which the format cannot store")
    if dt.kind == "c":
        return values.astype(np.complex64) if dt == np.complex64 else _complex_refused(what, dt)
    raise Error(f"{what} has the element type {dt}, which the format cannot store")


def _complex_refused(what, dt):
    raise Error(f"{what} has the element type {dt}, which the format cannot store (it has complex64 only)")


def array_name(name, taken=()):
    """A name the header can carry for an array named `name` elsewhere:
    letters, digits, '_' and '-', starting with a letter, and not in
    `taken` (a set that the name is added to)."""
    text = re.sub(r"[^A-Za-z0-9_-]", "_", str(name or "")) or "Array"
    if not text[0].isalpha():
        text = "A" + text
    unique, k = text, 2
    while unique in taken:
        unique, k = f"{text}_{k}", k + 1
    if isinstance(taken, set):
        taken.add(unique)
    return unique
