"""The PelxaMesh format for meshio: `import pelxamesh.meshio` registers it.

    import meshio
    import pelxamesh.meshio  # noqa: F401
    mesh = meshio.read("mesh.pxm")
    meshio.write("mesh.pxm", mesh)            # or file_format="pelxamesh"

Meshes follow docs/conventions.md: Nodes and its Coordinates give the points,
each element location one cell block (vertex, line, triangle, quad, tetra,
pyramid, wedge, hexahedron and their common second-order forms), node arrays
the point data and element arrays the cell data. A mesh's field_data goes to
the parameter bundle FieldData, its cell_sets to one byte array per set on
every element location (1 for a cell in the set). Lattices have no meshio
form: reading leaves their arrays out with a warning (use pelxamesh.vtk for
them).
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

# meshio's keys for the tags of its formats, which a header name cannot
# spell: their header names turn back into them on the way to meshio, so
# that a Gmsh mesh written again keeps its entities and physical groups.
_MESHIO_KEYS = ("gmsh:physical", "gmsh:geometrical", "gmsh:dim_tags", "medit:ref", "flac3d:zone")
_KEY_OF_NAME = {conv.array_name(k): k for k in _MESHIO_KEYS}

# The parameter bundle of a mesh's field_data, and the prefix of the arrays
# that hold its cell_sets.
FIELD_DATA = "FieldData"
CELL_SET_PREFIX = "CellSet-"
# A cell set of Gmsh's reader that lists entities bounding each block, not
# cells: it has no place in a document.
_NOT_CELLS = {"gmsh:bounding_entities"}


def _meshio_name(name):
    return _KEY_OF_NAME.get(name, name)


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
    point_data = {_meshio_name(a.name or a.reference): conv.flat_values(a) for a in mesh.arrays}
    cells = [(b.kind.meshio_type, conv.zero_based(b, mesh.nodes)) for b in mesh.blocks]
    names = [[a.name or a.reference for a in b.arrays] for b in mesh.blocks]
    cell_data, cell_sets = {}, {}
    for name in dict.fromkeys(n for ns in names for n in ns):
        if all(name in ns for ns in names):
            per_block = [conv.flat_values(b.arrays[ns.index(name)]) for b, ns in zip(mesh.blocks, names)]
            if name.startswith(CELL_SET_PREFIX) and all(v.ndim == 1 and v.dtype == np.uint8 for v in per_block):
                cell_sets[name[len(CELL_SET_PREFIX):]] = [np.nonzero(v)[0] for v in per_block]
            else:
                cell_data[_meshio_name(name)] = per_block
        else:
            warnings.warn(f"cell array {name} is left out: meshio needs it on every cell block", stacklevel=2)
    return _meshio.Mesh(points, cells, point_data=point_data, cell_data=cell_data,
                        field_data=_field_data(doc), cell_sets=cell_sets)


def _field_data(doc):
    """meshio's field_data from the FieldData bundle: one entry per bundle
    in it, named by its Name (or the bundle's name), holding its Values."""
    params = doc.parameters
    if FIELD_DATA not in params or not isinstance(params[FIELD_DATA], type(params)):
        return {}
    out = {}
    bundle = params[FIELD_DATA]
    for key in bundle:
        entry = bundle[key]
        if isinstance(entry, type(params)) and "Values" in entry:
            name = entry["Name"] if "Name" in entry and isinstance(entry["Name"], str) else key
            out[name] = np.atleast_1d(np.asarray(entry["Values"]))
    return out


def _put_field_data(doc, field_data):
    """field_data as the FieldData bundle (see _field_data); entries that are
    not numbers are left out with a warning."""
    bundle, taken = {}, set()
    for name, values in field_data.items():
        values = np.asarray(values)
        if values.dtype.kind not in "iuf" or values.size == 0:
            warnings.warn(f"field data {name} is left out: the format's parameters hold numbers only", stacklevel=3)
            continue
        key = conv.array_name(name, taken)
        entry = {"Values": values.ravel().astype(np.int32 if values.dtype.kind in "iu" else np.float64)}
        if key != name:
            entry["Name"] = str(name)
        bundle[key] = entry
    if bundle:
        doc.parameters[FIELD_DATA] = bundle


def from_meshio(mesh):
    """A Document of a meshio.Mesh: Nodes with float[3] Coordinates (2-D
    points get z = 0), one element location per cell kind (blocks of one
    kind are joined), point and cell data as node and element arrays.
    Cells of kinds the format has no element location for (polygons,
    higher orders) are left out with one warning naming them; field_data
    and cell_sets are carried (see the module's text). Raises
    pelxamesh.Error for values the format cannot hold."""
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
    dropped = {}  # meshio type -> cells left out
    for i, block in enumerate(mesh.cells):
        location = conv.LOCATION_OF_MESHIO_TYPE.get(block.type)
        if location is None:
            dropped[block.type] = dropped.get(block.type, 0) + len(block.data)
            continue
        groups.setdefault(location, []).append(i)
    if dropped:
        warnings.warn("cells the format has no element location for are left out: " +
                      ", ".join(f"{n} {kind}" for kind, n in dropped.items()), stacklevel=2)
    sets = {}
    for name, per_block in (getattr(mesh, "cell_sets", None) or {}).items():
        if name in _NOT_CELLS:
            warnings.warn(f"cell set {name} is left out: it lists Gmsh entities, not cells", stacklevel=2)
            continue
        sets[name] = per_block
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
        for name, per_block in sets.items():
            masks = []
            for i in blocks:
                mask = np.zeros(len(mesh.cells[i].data), np.uint8)
                members = per_block[i] if i < len(per_block) else None
                if members is not None and len(members):
                    members = np.asarray(members, dtype=np.int64).ravel()
                    if members.min() < 0 or members.max() >= len(mask):
                        raise Error(f"cell set {name} names a cell that its {mesh.cells[i].type} block "
                                    f"does not hold")
                    mask[members] = 1
                masks.append(mask)
            doc.add_array(conv.array_name(CELL_SET_PREFIX + str(name), taken), loc, np.concatenate(masks))
    _put_field_data(doc, getattr(mesh, "field_data", None) or {})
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


_GMSH_DIM = {"vertex": 0, "line": 1, "line3": 1, "triangle": 2, "triangle6": 2, "quad": 2, "quad8": 2, "quad9": 2}


def for_gmsh(mesh):
    """The mesh as meshio's Gmsh writers need it: one cell block per Gmsh
    entity (blocks that the document joined are split again by their
    gmsh:geometrical tags), and the entity and physical tags of every cell
    and node. A mesh that did not come from Gmsh gets one entity per block,
    physical tag 0, and each node the entity of the lowest-dimensional block
    that holds it (every entity needs a node of its own). Raises ValueError
    when some entity cannot get one."""
    geometrical = mesh.cell_data.get("gmsh:geometrical")
    physical = mesh.cell_data.get("gmsh:physical")
    cells, data, sets = [], {k: [] for k in mesh.cell_data}, {k: [] for k in mesh.cell_sets}
    for i, block in enumerate(mesh.cells):
        tags = np.asarray(geometrical[i]).ravel() if geometrical is not None else np.zeros(len(block.data), int)
        for tag in dict.fromkeys(tags.tolist()):
            pick = np.nonzero(tags == tag)[0]
            cells.append(_meshio.CellBlock(block.type, np.asarray(block.data)[pick]))
            for k, v in mesh.cell_data.items():
                data[k].append(np.asarray(v[i])[pick])
            for k, v in mesh.cell_sets.items():
                members = v[i] if i < len(v) and v[i] is not None else np.zeros(0, int)
                sets[k].append(np.nonzero(np.isin(pick, members))[0])
    dims = [_GMSH_DIM.get(b.type, 3) for b in cells]
    if geometrical is None:
        count = {}
        for j, b in enumerate(cells):
            count[dims[j]] = count.get(dims[j], 0) + 1
            data["gmsh:geometrical"] = data.get("gmsh:geometrical", []) + [np.full(len(b.data), count[dims[j]])]
    if physical is None:
        data["gmsh:physical"] = [np.zeros(len(b.data), int) for b in cells]
    point_data = dict(mesh.point_data)
    if "gmsh:dim_tags" not in point_data:
        owner = np.full(len(mesh.points), -1)
        for j in sorted(range(len(cells)), key=lambda j: dims[j]):
            nodes = np.unique(cells[j].data)
            free = nodes[owner[nodes] < 0]
            if not free.size:
                # Taken from an entity that keeps another node.
                counts = np.bincount(owner[owner >= 0], minlength=len(cells))
                spare = nodes[counts[owner[nodes]] > 1]
                if not spare.size:
                    raise ValueError(f"Gmsh's entities need a node each, and the {cells[j].type} cells of "
                                     f"one have none to spare")
                free = spare[:1]
            owner[free] = j
        tags = [int(data["gmsh:geometrical"][j][0]) for j in range(len(cells))]
        dim_tags = np.zeros((len(mesh.points), 2), int)
        held = owner >= 0
        dim_tags[held, 0] = np.asarray(dims)[owner[held]]
        dim_tags[held, 1] = np.asarray(tags)[owner[held]]
        if not held.all():
            # Nodes of no cell: a point entity of their own.
            dim_tags[~held] = (0, max([t for t, d in zip(tags, dims) if d == 0], default=0) + 1)
        point_data["gmsh:dim_tags"] = dim_tags
    return _meshio.Mesh(mesh.points, cells, point_data=point_data, cell_data=data, field_data=mesh.field_data,
                        cell_sets=sets if any(len(v) for v in sets.values()) else {})
