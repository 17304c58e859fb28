"""PelxaMesh files as xarray Datasets, read lazily.

``xr.open_dataset(path, engine="pelxamesh")`` (or without ``engine`` for a
``.pxm`` file or URL, or any file or open binary file object whose first line
is one of the format's magic lines)
reads only the header; each variable is served by partial reads of its array
when it is indexed or computed. With ``chunks=`` the variables are dask arrays
whose tasks read only their chunk's bytes, in this process or in the worker
processes of a ``dask.distributed`` cluster: a backend array travels as the
file's path and identity, never as an open handle.

Remote files open the same way: ``xr.open_dataset(url, engine="pelxamesh")``
for an ``http(s)://`` URL (the library's own client) or any fsspec URL, with
``storage_options=`` for its filesystem (see :mod:`pelxamesh.sources`). A
backend array then travels as the URL, the storage options and the identity
of the bytes (ETag, version or time, and size); a worker reopens the URL and
refuses it when the identity differs.

How a file becomes a Dataset
----------------------------
Variables
    One per data array, named by the array's name. Arrays sharing a name are
    told apart by their block reference: ``T@1``, ``T@2``; so is an array
    named like a dimension (the connectivity ``Nodes`` of ``Tetrahedra``
    becomes ``Nodes@4``; ``components_<n>`` counts as a dimension's name for
    every n). An unnamed array is named by its reference alone (``@3``);
    :func:`pelxamesh.write_dataset` writes it back unnamed.
Dimensions
    The axes of a variable are those of ``Array.values``: the location's
    dimensions in the file's order (the first varies fastest in the file),
    then the components. A location of one dimension gives one dimension of
    its own name (``Nodes``, ``Tetrahedra``). A location of k > 1 dimensions
    gives k dimensions named ``<location>_<axis>`` with the axes ``x``, ``y``,
    ``z``, ``w`` in order: ``define Lattice 12 10 8`` gives ``Lattice_x`` (12),
    ``Lattice_y`` (10), ``Lattice_z`` (8). Several values per node add a last
    dimension ``components_<n>``. A location whose name another location already uses
    is named ``<name>_<i>`` (its position in the document, from 1), an unnamed
    one ``Location_<i>``.
    A generated name (all but a location's own name of one dimension) never
    equals the name of a location of the file, nor another generated name:
    where it would, it takes the first free suffix ``_1``, ``_2``, ...; the
    axes of one location share one suffix. A 3-dimensional ``Lattice`` beside
    a location ``Lattice_x`` has the dimensions ``Lattice_x_1``,
    ``Lattice_y_1``, ``Lattice_z_1``; the components of a file with a
    location ``components_3`` are ``components_3_1``.
Complex values
    The format keeps a complex array as pairs of floats. Arrays written by
    :func:`pelxamesh.write_dataset` from complex64 variables are listed in the
    reserved parameter ``_Dataset.Complex`` (their names, separated by blanks)
    and read back as complex64; ``_Dataset`` does not appear among the
    attributes.
Parameters
    The parameter tree becomes the Dataset's attributes, flattened with ``.``
    (which no parameter name contains): ``Materials.Water.Color``. Values keep
    their type: texts are ``str``, one value a NumPy scalar of its type, several
    values (or none) a 1-dimensional NumPy array; an empty bundle is an empty
    ``dict``. Order is kept; :func:`unflatten_attrs` gives the tree back. An
    unnamed bundle has the empty name (``.A`` for the entry ``A`` of an
    unnamed bundle at the top); such a tree cannot be written back.
Fields
    Each field becomes an attribute of every variable it interpolates:
    ``field_<name>`` = ``"<dtype>[<components>] <method>"`` (the count only
    when above 1), such as ``"float32 Trilinear"``.
Coordinates
    A location named ``Lattice`` with three dimensions, in a file whose
    parameters hold a six-value ``BoundingBox`` (``xmin xmax ymin ymax zmin
    zmax``, the first and last node of each axis) and no ``CoordType`` other
    than ``"uniform"``, gets float64 coordinates ``Lattice_x``, ``Lattice_y``,
    ``Lattice_z``: node i of an axis of n nodes lies at ``min + i * (max -
    min) / (n - 1)``.
Chunks
    The preferred chunks (``chunks={}``) are slabs of about 64 MiB along the
    slowest-varying dimension (the location's last one, ``Lattice_z``), packed
    arrays too: a chunk of a packed array is decoded from the checkpoint of
    its block's index before it, and the index travels with the pickled
    backend array to the workers. Other chunks along the slowest dimension
    cost as little and draw no warning from xarray
    (``chunks={"Lattice_z": 16}``).
"""
import collections
import math
import os
import re
import threading

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import _core, sources

__all__ = ["PelxaMeshBackendEntrypoint", "PelxaMeshBackendArray", "dataset_from_file", "guess_can_open",
           "flatten_attrs", "unflatten_attrs"]

AXES = "xyzw"
RESERVED_BUNDLE = "_Dataset"
SLAB_BYTES = 64 << 20
_COMPONENTS_DIM = re.compile(r"components_(\d+)(?:_\d+)?")
_MAGIC = re.compile(rb"#[ \t\n]*(PelxaMesh|KorvaGrid)[^\n]*(ASCII|BINARY|FORTRAN)")


def _read_part(array, key):
    """The values of array[key] (a tuple of ints and slices, one per axis of
    array.shape) as a new ndarray, read from the file as far as the array's
    layout allows."""
    return array[key]


# ------------------------------------------------------------------ files

def _identity(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _is_file_object(target):
    return not isinstance(target, (str, bytes, os.PathLike)) and hasattr(target, "read") and hasattr(target, "seek")


def _is_remote(path, storage_options):
    """True for what is read through a source rather than as a local path."""
    return storage_options is not None or sources.is_fsspec_url(path) or _is_file_object(path)


def _options_key(storage_options):
    return None if storage_options is None else repr(storage_options)


def _changed(path, detail=None):
    name = _core.masked_url(path) if isinstance(path, str) else _source_name(path)
    return _core.Error(f"{name}: the file changed since it was read{f' ({detail})' if detail else ''}; read it again")


def _open_remote(path, identity, storage_options):
    """The lazily read document of a URL, which must still hold the bytes of
    identity."""
    try:
        doc = sources.read(path, lazy=True, storage_options=storage_options)
    except FileNotFoundError:
        raise _changed(path, "it is gone") from None
    if doc.source_identity != identity:
        raise _changed(path, "its version was " + (identity or "unknown") + ", it is now " +
                       (doc.source_identity or "unknown"))
    return doc


class _Documents:
    """The lazily read documents of this process, one per file (or URL and
    storage options) and identity, the most recently used kept."""

    def __init__(self, keep=8):
        self._lock = threading.Lock()
        self._docs = collections.OrderedDict()
        self._keep = keep

    def get(self, path, identity, storage_options=None):
        remote = _is_remote(path, storage_options)
        if not remote:
            # Every use checks the file, a document kept from before included: a
            # file replaced or cut short must fail the read, not give its bytes.
            # A remote source checks its answers itself, without a round trip.
            try:
                now = _identity(path)
            except OSError as e:
                raise _core.Error(f"{path}: the file changed since it was opened ({e.strerror})") from None
            if now != identity:
                raise _core.Error(f"{path}: the file changed since it was opened")
        key = (path, identity, _options_key(storage_options))
        with self._lock:
            doc = self._docs.get(key)
            if doc is not None:
                self._docs.move_to_end(key)
                return doc
        if remote:
            doc = _open_remote(path, identity, storage_options)
        else:
            doc = _core.read(path, lazy=True)
            # The file may have changed between the check and the read.
            if _identity(path) != identity:
                raise _core.Error(f"{path}: the file changed since it was opened")
        with self._lock:
            doc = self._docs.setdefault(key, doc)
            self._docs.move_to_end(key)
            while len(self._docs) > self._keep:
                self._docs.popitem(last=False)
        return doc

    def put(self, path, identity, doc, storage_options=None):
        with self._lock:
            self._docs[(path, identity, _options_key(storage_options))] = doc
            while len(self._docs) > self._keep:
                self._docs.popitem(last=False)

    def drop(self, path, identity, storage_options=None):
        with self._lock:
            self._docs.pop((path, identity, _options_key(storage_options)), None)


_documents = _Documents()


def _first_free(name, taken):
    """name, or the first of name_1, name_2, ... that taken does not hold."""
    if name not in taken:
        return name
    k = 1
    while f"{name}_{k}" in taken:
        k += 1
    return f"{name}_{k}"


class _Dimensions:
    """The dimension names of a document: those of each location (slowest
    first) and those of the components axes. A generated name never equals
    a name the file gives a location, nor another generated name: it takes
    the first free suffix _1, _2, ... (for a location of several dimensions,
    one suffix for all of its axes)."""

    def __init__(self, doc):
        taken = {loc.name for loc in doc.locations if loc.name}
        seen = set()
        self.of_location = {}
        for i, loc in enumerate(doc.locations, 1):
            if not loc.name:
                name = _first_free(f"Location_{i}", taken)
            elif loc.name in seen:
                name = _first_free(f"{loc.name}_{i}", taken)
            else:
                name = loc.name
            seen.add(loc.name)
            taken.add(name)
            k = len(loc.dims)
            if k <= 1:
                self.of_location[loc] = (name,)
                continue
            axes = [f"{name}_{AXES[a]}" for a in range(k)]
            suffix = 0
            while any((f"{d}_{suffix}" if suffix else d) in taken for d in axes):
                suffix += 1
            dims = tuple(f"{d}_{suffix}" if suffix else d for d in axes)
            taken.update(dims)
            self.of_location[loc] = dims
        self._taken = taken
        self._location_dims = {d for dims in self.of_location.values() for d in dims}
        self._components = {}

    def components(self, n):
        """The dimension of n values per node."""
        if n not in self._components:
            self._components[n] = _first_free(f"components_{n}", self._taken)
        return self._components[n]

    def is_dimension(self, name):
        """True when name is, or could be, a dimension of the document: a
        location's, or that of some number of components."""
        if name in self._location_dims:
            return True
        m = _COMPONENTS_DIM.fullmatch(name)
        return bool(m) and self.components(int(m.group(1))) == name


def _dims_of_locations(doc):
    """Dimension names of each location (slowest first), by location."""
    return _Dimensions(doc).of_location


def flatten_attrs(params):
    """The parameter tree (a pelxamesh.Parameters or nested dicts) as one flat
    dict of dotted names."""
    flat = {}

    def walk(bundle, prefix):
        for key, value in bundle.items():
            name = prefix + ("" if key is None else key)
            if isinstance(value, (_core.Parameters, dict)):
                if len(value) == 0:
                    flat[name] = {}
                else:
                    walk(value, name + ".")
            else:
                flat[name] = value

    walk(params, "")
    return flat


def unflatten_attrs(attrs):
    """The nested dicts of a parameter tree from flat dotted attributes."""
    tree = {}
    for name, value in attrs.items():
        parts = name.split(".")
        node = tree
        for part in parts[:-1]:
            node = node.setdefault(part, {})
            if not isinstance(node, dict):
                raise ValueError(f"attribute {name!r}: {part!r} is both a value and a bundle")
        if parts[-1] in node:
            raise ValueError(f"attribute {name!r}: {parts[-1]!r} is both a value and a bundle")
        node[parts[-1]] = dict(value) if isinstance(value, dict) else value
    return tree


def field_text(field):
    """A field's attribute value: "<dtype>[<components>] <method>"."""
    count = f"[{field.components}]" if field.components != 1 else ""
    return f"{np.dtype(field.dtype).name}{count} {field.method}"


def parse_field_text(text):
    """(dtype, components, method) from a field's attribute value."""
    m = re.fullmatch(r"\s*(\w+)(?:\[(\d+)\])?\s+(\w+)\s*", str(text))
    if not m:
        raise ValueError(f"field attribute {text!r} is not '<dtype>[<components>] <method>'")
    return np.dtype(m.group(1)), int(m.group(2) or 1), m.group(3)


def _lattice_coords_from(doc, params):
    """Coordinates of a uniform Lattice from the BoundingBox parameter (a
    dict by dimension name)."""
    dims_of = _dims_of_locations(doc)
    box = params.get("BoundingBox")
    coord_type = params.get("CoordType", "uniform")
    if box is None or coord_type != "uniform" or np.ndim(box) != 1 or len(box) != 6:
        return {}
    for loc in doc.locations:
        if loc.name == "Lattice" and len(loc.dims) == 3:
            dims = dims_of[loc]
            coords = {}
            for axis, n in enumerate(loc.dims):
                lo, hi = float(box[2 * axis]), float(box[2 * axis + 1])
                step = (hi - lo) / (n - 1) if n > 1 else 0.0
                coords[dims[axis]] = lo + step * np.arange(n, dtype=np.float64)
            return coords
    return {}


def open_layout(path):
    """Reads the header of path lazily: (document, identity of the file)."""
    path = os.fspath(path)
    identity = _identity(path)
    doc = _core.read(path, lazy=True)
    if _identity(path) != identity:
        raise _core.Error(f"{path}: the file changed while its header was read")
    return doc, identity


class PelxaMeshBackendArray(BackendArray):
    """One data array of a file, read in parts on demand. Pickled as the
    file's path (or URL and storage options) and identity, the array's
    position and its shape, so a worker process opens the file itself (and
    refuses it if it changed). A packed array also carries the checkpoint
    index of its block, built once where it is pickled, so that each worker
    decodes only its chunks' stretches instead of indexing the block again."""

    def __init__(self, path, identity, index, shape, dtype, is_complex, storage_options=None, packed=False,
                 packed_index=None):
        self.path = path
        self.identity = identity
        self.index = index
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.is_complex = is_complex
        self.storage_options = storage_options
        self.packed = packed
        self.packed_index = packed_index

    def __reduce__(self):
        return (type(self), (self.path, self.identity, self.index, self.shape, self.dtype.str, self.is_complex,
                             self.storage_options, self.packed, self._index_to_travel()))

    def _index_to_travel(self):
        if not self.packed:
            return None
        if self.packed_index is None:
            array = self._array()
            array.index_packed()
            self.packed_index = array.packed_index
        return self.packed_index

    def _array(self):
        doc = _documents.get(self.path, self.identity, self.storage_options)
        arrays = doc.arrays
        if self.index >= len(arrays):
            raise _changed(self.path)
        array = arrays[self.index]
        if self.packed_index is not None and not array.has_packed_index:
            array.packed_index = self.packed_index
        return array

    def __getitem__(self, key):
        if not isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)):
            return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC,
                                                      self._getitem)
        # Slices of negative step are read as their positive counterpart and
        # turned round here: xarray's own conversion of them picks the wrong
        # elements in some of its releases (::-3 of 12 gave 10, 7, 4, 1).
        parts, flips, axis = [], set(), 0
        for k, n in zip(key.tuple, self.shape):
            if isinstance(k, slice):
                start, stop, step = k.indices(n)
                if step < 0:
                    r = range(start, stop, step)
                    k = slice(r[-1], r[0] + 1, -step) if len(r) else slice(0, 0)
                    flips.add(axis)
            parts.append(k)
            axis += not isinstance(k, (int, np.integer))
        values = indexing.explicit_indexing_adapter(type(key)(tuple(parts)), self.shape,
                                                    indexing.IndexingSupport.BASIC, self._getitem)
        if flips:
            values = values[tuple(slice(None, None, -1) if i in flips else slice(None) for i in range(values.ndim))]
        return values

    def _getitem(self, key):
        array = self._array()
        if not self.is_complex:
            return _read_part(array, key)
        # Complex values are float pairs in the file: read whole pairs, then
        # pick the components.
        lead = key[:len(array.shape) - 1]
        pairs = _read_part(array, tuple(lead) + (slice(None),))
        values = np.ascontiguousarray(pairs).view(np.complex64)
        if len(self.shape) == len(array.shape):  # a components axis of its own
            return values[(Ellipsis, key[-1])]
        return values[..., 0]


def _variable_names(doc, dimensions=None):
    """The variable name of each array: its name, or name and block reference
    where the name is shared or is a dimension's, or the reference alone."""
    dimensions = dimensions or _Dimensions(doc)
    counts = collections.Counter(a.name for a in doc.arrays)
    names = []
    for i, a in enumerate(doc.arrays, 1):
        reference = a.reference or f"@{i}"
        if a.name is None:
            names.append(reference)
        elif counts[a.name] > 1 or dimensions.is_dimension(a.name):
            names.append(f"{a.name}{reference}")
        else:
            names.append(a.name)
    return names


class _SlabsSplitAnywhere(tuple):
    """The chunk sizes of an array's slowest axis: slabs, which
    xarray takes as the chunks of chunks={}. xarray also takes the stops
    between them (all sizes but the last, summed up) as the only places
    where a split costs nothing, and warns about chunks that split elsewhere;
    along this axis every layer is such a place, so those stops are every
    index."""

    def __getitem__(self, key):
        if key == slice(None, -1, None):
            return (1,) * (sum(self) - 1)
        return tuple.__getitem__(self, key)


def _preferred_chunks(dims, shape, slowest, itemsize):
    """Slabs along the axis slowest, whole otherwise (packed arrays too: a
    slab of one decodes from the checkpoint before it)."""
    chunks = dict(zip(dims, shape))
    if not shape:
        return chunks
    layer = itemsize * math.prod(shape[:slowest] + shape[slowest + 1:])
    slab = max(1, SLAB_BYTES // layer) if layer else shape[slowest]
    slab = min(shape[slowest], slab) or 1
    n = shape[slowest]
    chunks[dims[slowest]] = _SlabsSplitAnywhere([slab] * (n // slab) + ([n % slab] if n % slab else [])) if n else 1
    return chunks


def _source_name(f):
    """What messages and encoding["source"] call an open file object."""
    name = getattr(f, "name", None)
    return _core.masked_url(name) if isinstance(name, str) else f"<{type(f).__name__}>"


def dataset_from_file(path, drop_variables=None, storage_options=None):
    """The lazily read Dataset of a PelxaMesh file, URL or open binary file
    object (what open_dataset returns). A file object is read where it is,
    so its variables cannot travel to other processes."""
    if _is_file_object(path):
        doc = sources.read(path, lazy=True)
        identity = doc.source_identity
        source = _source_name(path)
    elif _is_remote(os.fspath(path), storage_options):
        path = os.fspath(path)
        doc = sources.read(path, lazy=True, storage_options=storage_options)
        identity = doc.source_identity
        source = _core.masked_url(path)
    else:
        path = os.path.abspath(os.fspath(path))
        doc, identity = open_layout(path)
        source = path
    _documents.put(path, identity, doc, storage_options)

    params = doc.parameters.to_dict()
    reserved = params.pop(RESERVED_BUNDLE, {})
    complex_names = set(str(reserved.get("Complex", "")).split()) if isinstance(reserved, dict) else set()
    attrs = flatten_attrs(params)
    dimensions = _Dimensions(doc)
    names = _variable_names(doc, dimensions)
    drop = set([drop_variables] if isinstance(drop_variables, str) else drop_variables or ())

    field_attrs = collections.defaultdict(dict)
    for f in doc.fields:
        for a in f.arrays:
            if a is not None and f.name is not None:
                field_attrs[a][f"field_{f.name}"] = field_text(f)

    variables = {}
    for index, (name, array) in enumerate(zip(names, doc.arrays)):
        if name in drop:
            continue
        if array.location is None:
            continue
        loc_dims = dimensions.of_location[array.location]
        shape = tuple(array.shape)
        dtype = np.dtype(array.dtype)
        is_complex = name in complex_names and dtype == np.float32 and array.components % 2 == 0
        components = array.components // 2 if is_complex else array.components
        if is_complex:
            dtype = np.dtype(np.complex64)
            shape = shape[:len(loc_dims)] + ((components,) if components != 1 else ())
        dims = loc_dims + ((dimensions.components(components),) if len(shape) > len(loc_dims) else ())
        backend = PelxaMeshBackendArray(path, identity, index, shape, dtype, is_complex, storage_options,
                                        packed=array.codec is not None and array.file_offset is not None)
        data = indexing.LazilyIndexedArray(backend)
        encoding = {"preferred_chunks": _preferred_chunks(dims, shape, len(loc_dims) - 1, dtype.itemsize),
                    "source": source}
        # fastpath: data is xarray's own lazy wrapper, nothing to convert.
        variables[name] = xr.Variable(dims, data, attrs=field_attrs.get(array, {}), encoding=encoding,
                                      fastpath=True)

    coords = {}
    for dim, values in _lattice_coords_from(doc, params).items():
        coords[dim] = xr.Variable((dim,), values)
    ds = xr.Dataset(variables, coords=coords, attrs=attrs)
    # xarray sets the URL as given only where the backend set nothing.
    ds.encoding["source"] = source
    ds.set_close(lambda: _documents.drop(path, identity, storage_options))
    return ds


def _is_magic(head):
    return bool(_MAGIC.match(head.split(b"\n", 1)[0] + b"\n"))


def _names_pxm_url(target):
    """True for a URL (http, s3, a chain, ...) whose file name ends in .pxm."""
    return sources.is_fsspec_url(target) and re.split(r"[?#]", target, maxsplit=1)[0].lower().endswith(".pxm")


def guess_can_open(filename_or_obj):
    """True for a path or URL ending in .pxm, or a local file or open binary
    file object whose first line is one of the format's magic lines."""
    if _is_file_object(filename_or_obj):
        try:
            position = filename_or_obj.tell()
            filename_or_obj.seek(0)
            try:
                head = filename_or_obj.read(512)
            finally:
                filename_or_obj.seek(position)
        except (OSError, ValueError, AttributeError):
            return False
        return isinstance(head, bytes) and _is_magic(head)
    try:
        path = os.fspath(filename_or_obj)
    except TypeError:
        return False
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if sources.is_fsspec_url(path):
        # Nothing is fetched to guess: the name of the file decides.
        return _names_pxm_url(path)
    if path.lower().endswith(".pxm"):
        return True
    try:
        with open(path, "rb") as f:
            head = f.read(512)
    except OSError:
        return False
    return _is_magic(head)


def _leave_pxm_urls_to_us():
    """xarray asks its netCDF4 engine first whatever the installed engines
    are, and that engine claims every URL (for OPeNDAP) without looking at
    it: without an engine= a .pxm URL went to it and failed. It now leaves
    URLs whose file name ends in .pxm to this backend and answers as before
    for everything else."""
    try:
        from xarray.backends.netCDF4_ import NetCDF4BackendEntrypoint
    except ImportError:
        return
    claims = NetCDF4BackendEntrypoint.guess_can_open
    if getattr(claims, "leaves_pxm_urls", False):
        return

    def guess_can_open(self, filename_or_obj):
        if isinstance(filename_or_obj, str) and _names_pxm_url(filename_or_obj):
            return False
        return claims(self, filename_or_obj)

    guess_can_open.leaves_pxm_urls = True
    guess_can_open.__doc__ = claims.__doc__
    NetCDF4BackendEntrypoint.guess_can_open = guess_can_open


_leave_pxm_urls_to_us()


class PelxaMeshBackendEntrypoint(BackendEntrypoint):
    """xarray's engine "pelxamesh"."""

    description = "Open PelxaMesh files (.pxm) lazily, with partial reads, from disk or by URL"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "storage_options")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, storage_options=None):
        """The lazily read Dataset of a file or URL (storage_options for an
        fsspec filesystem); see the module's conventions."""
        return dataset_from_file(filename_or_obj, drop_variables=drop_variables, storage_options=storage_options)

    def guess_can_open(self, filename_or_obj):
        """True for a .pxm path or URL, or a file or file object that starts
        with a magic line."""
        return guess_can_open(filename_or_obj)
