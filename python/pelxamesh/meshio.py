"""The PelxaMesh format for meshio: `import pelxamesh.meshio` registers it.

    import meshio
    import pelxamesh.meshio  # noqa: F401
    mesh = meshio.read("mesh.pxm")
    meshio.write("mesh.pxm", mesh)            # or file_format="pelxamesh"

Meshes follow docs/conventions.md: Nodes and its Coordinates give the points,
each element location one cell block (line, triangle, quad, tetra, pyramid,
wedge, hexahedron), node arrays the point data and element arrays the cell
data. Lattices have no meshio form: reading leaves their arrays out with a
warning (use pelxamesh.vtk for them).
"""
# This module is named like the package it serves: absolute imports reach the real one.
import warnings

import meshio as _meshio
import numpy as np

from . import conventions as conv
from ._core import Document, Error, read as _read

__all__ = ["read", "write", "to_meshio", "from_meshio", "FORMAT", "EXTENSIONS"]

FORMAT = "pelxamesh"
EXTENSIONS = [".pxm"]


def to_meshio(doc):
    """The meshio.Mesh of a document's mesh. Lattice arrays and cell arrays
    that not every cell block has are left out with a warning (meshio's cell
    data covers every block). Raises pelxamesh.Error for node indices
    outside Nodes, ValueError for a document without a mesh."""
    layout = conv.layout(doc)
    for a, reason in layout.skipped:
        warnings.warn(f"array {a.name or a.reference} is left out: {reason}", stacklevel=2)
    for lat in layout.lattices:
        warnings.warn(f"lattice {lat.location.name} is left out: meshio has no lattices", stacklevel=2)
    mesh = layout.mesh
    if mesh is None:
        raise ValueError("the document holds no mesh (Nodes with Coordinates)")
    points = conv.flat_values(mesh.coordinates)
    point_data = {a.name or a.reference: conv.flat_values(a) for a in mesh.arrays}
    cells = [(b.kind.meshio_type, conv.zero_based(b, mesh.nodes)) for b in mesh.blocks]
    names = [[a.name or a.reference for a in b.arrays] for b in mesh.blocks]
    cell_data = {}
    for name in dict.fromkeys(n for ns in names for n in ns):
        if all(name in ns for ns in names):
            cell_data[name] = [conv.flat_values(b.arrays[ns.index(name)]) for b, ns in zip(mesh.blocks, names)]
        else:
            warnings.warn(f"cell array {name} is left out: meshio needs it on every cell block", stacklevel=2)
    return _meshio.Mesh(points, cells, point_data=point_data, cell_data=cell_data)


def from_meshio(mesh):
    """A Document of a meshio.Mesh: Nodes with float[3] Coordinates (2-D
    points get z = 0), one element location per cell kind (blocks of one
    kind are joined), point and cell data as node and element arrays.
    Raises pelxamesh.Error for cells or values the format cannot hold."""
    doc = Document()
    points = np.asarray(mesh.points)
    if points.ndim != 2 or points.shape[1] not in (1, 2, 3):
        raise Error(f"points of shape {points.shape} are not 1-, 2- or 3-D positions")
    if points.shape[1] < 3:
        points = np.hstack([points, np.zeros((len(points), 3 - points.shape[1]), points.dtype)])
    if points.dtype not in (np.float32, np.float64):
        points = points.astype(np.float64)
    nodes = doc.add_location(conv.NODES, len(points))
    doc.add_array(conv.COORDINATES, nodes, np.ascontiguousarray(points))
    taken = {conv.COORDINATES}
    for name, values in mesh.point_data.items():
        doc.add_array(conv.array_name(name, taken), nodes, conv.native(values, f"point data {name}"))

    groups = {}  # location -> [block indices]
    for i, block in enumerate(mesh.cells):
        location = conv.LOCATION_OF_MESHIO_TYPE.get(block.type)
        if location is None:
            raise Error(f"cells of type {block.type} have no element location in the format")
        groups.setdefault(location, []).append(i)
    for location in conv.ELEMENTS:
        if location not in groups:
            continue
        kind = conv.ELEMENTS[location]
        blocks = groups[location]
        conn = np.concatenate([np.asarray(mesh.cells[i].data, dtype=np.int64).reshape(-1, kind.corners)
                               for i in blocks])
        if conn.size and (conn.min() < 0 or conn.max() >= len(points)):
            raise Error(f"{kind.meshio_type} cells refer to a node that the points do not hold")
        loc = doc.add_location(location, len(conn))
        doc.add_array(kind.connectivity, loc, (conn + 1).astype(np.int32))
        taken = {kind.connectivity}
        for name, per_block in mesh.cell_data.items():
            values = np.concatenate([np.asarray(per_block[i]) for i in blocks])
            doc.add_array(conv.array_name(name, taken), loc, conv.native(values, f"cell data {name}"))
    return doc


def read(filename):
    """meshio's reader of the format."""
    return to_meshio(_read(str(filename), lazy=True))


def write(filename, mesh, format="binary", codec=None, exact=False):
    """meshio's writer of the format: format 'binary', 'little', 'big' or
    'ascii'; codec packs every array (see pelxamesh.codecs); exact writes
    ASCII values as text that reads back to the same value."""
    from_meshio(mesh).write(str(filename), format=format, codec=codec, exact=exact)


_meshio.register_format(FORMAT, EXTENSIONS, read, {FORMAT: write})
