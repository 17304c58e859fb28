"""Writing an xarray Dataset as a PelxaMesh file, in the conventions that the
xarray backend reads (see pelxamesh.xarray_backend), so that
``xr.open_dataset`` of the file gives the Dataset back identical.

- Variables whose dimensions (without a last ``components_<n>`` dimension)
  are the same go on one location: a single dimension ``D`` on the location
  ``D``; the dimensions ``L_x, L_y`` (, ``L_z``, ``L_w``) on the location
  ``L`` of those sizes.
- complex64 variables are written as float pairs and named in the reserved
  parameter ``_Dataset.Complex``.
- Attributes of the Dataset become the parameter tree (dotted names are
  nested bundles); attributes ``field_<name>`` of a variable become fields
  over its array. Other variable attributes have no place in the format
  and are refused.
- Coordinates are left out when they are the ones the backend derives from
  the parameters (a uniform Lattice's); any other coordinate is refused.
- A variable named ``<name>@<n>`` (how the backend tells apart arrays that
  share a name) is written under ``<name>``.
"""
import os
import re

import numpy as np

from . import _core
from .xarray_backend import AXES, RESERVED_BUNDLE, _lattice_coords_from, parse_field_text, unflatten_attrs

_COMPONENTS = re.compile(r"components_(\d+)")
_DTYPES = [np.dtype(t) for t in (np.uint8, np.int16, np.uint16, np.int32, np.float32, np.float64, np.complex64)]


def _location_of(name, dims, sizes):
    """(location name, location dims fastest first) for a variable's
    dimensions without components."""
    if len(dims) == 1:
        return dims[0], (sizes[dims[0]],)
    k = len(dims)
    if 2 <= k <= 4:
        base = dims[0].rsplit("_", 1)[0]
        expected = tuple(f"{base}_{AXES[a]}" for a in range(k))
        if dims == expected:
            return base, tuple(sizes[d] for d in dims)
    raise ValueError(
        f"variable {name!r}: dimensions {dims} name no location: use one dimension, or two to four "
        f"named '<location>_<axis>' (such as ('Lattice_x', 'Lattice_y', 'Lattice_z'))")


def _array_name(name):
    return re.sub(r"@\d+$", "", str(name))


def write_dataset(ds, path, format="binary", codec=None):
    """Writes the Dataset ds to path as a PelxaMesh file (format 'ascii',
    'binary', 'little' or 'big'; codec packs every array) so that
    ``xr.open_dataset(path, engine="pelxamesh")`` gives it back identical.
    Raises ValueError for a part of ds that the format cannot carry."""
    doc = _core.Document()
    params = unflatten_attrs(ds.attrs)
    if RESERVED_BUNDLE in params:
        raise ValueError(f"attribute names starting with {RESERVED_BUNDLE!r} are reserved")
    complex_names = [str(n) for n, v in ds.data_vars.items() if v.dtype == np.complex64]
    if complex_names:
        params[RESERVED_BUNDLE] = {"Complex": " ".join(complex_names)}

    # Check everything before the document is built: nothing is written for
    # a Dataset that would not come back.
    plans = []
    locations = {}
    for name, var in ds.data_vars.items():
        if var.dtype not in _DTYPES:
            raise ValueError(f"variable {name!r}: the format has no {var.dtype} values "
                             f"(it has {', '.join(str(d) for d in _DTYPES)})")
        dims = tuple(str(d) for d in var.dims)
        components = 1
        m = _COMPONENTS.fullmatch(dims[-1]) if dims else None
        if m and len(dims) > 1:
            components = int(m.group(1))
            if var.shape[-1] != components:
                raise ValueError(f"variable {name!r}: dimension {dims[-1]!r} has {var.shape[-1]} values")
            dims = dims[:-1]
        if not dims:
            raise ValueError(f"variable {name!r} has no dimension of a location")
        loc, loc_dims = _location_of(name, dims, ds.sizes)
        if locations.setdefault(loc, loc_dims) != loc_dims:
            raise ValueError(f"location {loc!r} has two shapes: {locations[loc]} and {loc_dims}")
        fields = {}
        for key, value in var.attrs.items():
            if not str(key).startswith("field_"):
                raise ValueError(f"variable {name!r}: attribute {key!r} has no place in the format "
                                 f"(only 'field_<name>' attributes do)")
            fields[str(key)[len("field_"):]] = parse_field_text(value)
        plans.append((name, loc, var, fields))

    doc.parameters = params
    for loc, loc_dims in locations.items():
        doc.add_location(loc, loc_dims if len(loc_dims) > 1 else loc_dims[0])

    derived = _lattice_coords_from(doc, params)
    for cname, coord in ds.coords.items():
        if cname not in derived or coord.dims != (cname,) or coord.attrs \
                or not np.array_equal(coord.values, derived[cname]) or coord.dtype != derived[cname].dtype:
            raise ValueError(f"coordinate {cname!r} is not one the file's parameters give "
                             f"(only a uniform Lattice's, from BoundingBox)")

    for name, loc, var, fields in plans:
        values = np.asarray(var.values)
        array = doc.add_array(_array_name(name), loc, values)
        for fname, (dtype, components, method) in fields.items():
            doc.add_field(fname, array, method=method, dtype=dtype, components=components)
    doc.write(os.fspath(path), format=format, codec=codec)
