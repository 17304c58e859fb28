"""Writing an xarray Dataset as a PelxaMesh file, in the conventions that the
xarray backend reads (see pelxamesh.xarray_backend), so that
``xr.open_dataset`` of the file gives the Dataset back identical. What would
not come back identical is refused with a ValueError, before anything is
written.

- Variables whose dimensions (without a last ``components_<n>`` dimension)
  are the same go on one location: a single dimension ``D`` on the location
  ``D``; the dimensions ``L_x, L_y`` (, ``L_z``, ``L_w``) on the location
  ``L`` of those sizes, as do ``L_x_<k>, L_y_<k>``, ... (the names the
  backend gives them where ``L_x`` is another location's name). A
  ``components_1`` dimension is refused: one value per node has no
  components dimension in the file, so it would not come back.
- complex64 variables are written as float pairs and named in the reserved
  parameter ``_Dataset.Complex``.
- Attributes of the Dataset become the parameter tree (dotted names are
  nested bundles): texts, numbers and one axis of numbers, and ``{}`` for an
  empty bundle. Attributes ``field_<name>`` of a variable become fields
  over its array. Other variable attributes have no place in the format
  and are refused.
- Coordinates of a uniform ``Lattice`` of three dimensions (``Lattice_x``,
  ``Lattice_y``, ``Lattice_z``), evenly spaced, give the ``BoundingBox``
  they imply (first and last node of each axis), so a cropped Dataset
  (``ds.isel(Lattice_x=slice(2, 6))``) is written where its nodes lie. A
  ``BoundingBox`` attribute that places them elsewhere is refused, naming
  both; without coordinates the attribute is written as it is. Any other
  coordinate is refused.
- A variable named ``<name>@<n>`` (how the backend tells apart arrays that
  share a name) is written under ``<name>``, one named ``@<n>`` (an unnamed
  array) as an unnamed array. The file numbers arrays in the order of the
  variables, so ``<n>`` must be the variable's place among them, as it is
  in a Dataset opened from a file with all of its variables.
"""
import collections
import os
import re

import numpy as np

from . import _core
from .xarray_backend import (AXES, RESERVED_BUNDLE, _Dimensions, _lattice_coords_from, _variable_names,
                             parse_field_text, unflatten_attrs)

_COMPONENTS = re.compile(r"components_(\d+)(?:_\d+)?")
_AXIS_DIM = re.compile(r"(.+)_([xyzw])(?:_(\d+))?")
_DTYPES = [np.dtype(t) for t in (np.uint8, np.int16, np.uint16, np.int32, np.float32, np.float64, np.complex64)]


def _location_of(name, dims, sizes):
    """(location name, location dims fastest first) for a variable's
    dimensions without components."""
    if len(dims) == 1:
        return dims[0], (sizes[dims[0]],)
    k = len(dims)
    if 2 <= k <= 4:
        parts = [_AXIS_DIM.fullmatch(d) for d in dims]
        if all(parts) and len({(m.group(1), m.group(3)) for m in parts}) == 1 \
                and "".join(m.group(2) for m in parts) == AXES[:k]:
            return parts[0].group(1), tuple(sizes[d] for d in dims)
    raise ValueError(
        f"variable {name!r}: dimensions {dims} name no location: use one dimension, or two to four "
        f"named '<location>_<axis>' (such as ('Lattice_x', 'Lattice_y', 'Lattice_z'))")


def _array_name(name):
    """The array name of a variable: None for an unnamed array ('@3')."""
    return re.sub(r"@\d+$", "", str(name)) or None


def _check_attributes(tree, prefix=""):
    """Refuses attribute values that no parameter can hold: the parameter
    tree takes a text, numbers (one axis at most) or a bundle."""
    for key, value in tree.items():
        name = prefix + str(key)
        if isinstance(value, dict):
            _check_attributes(value, name + ".")
            continue
        if isinstance(value, (str, bytes)):
            continue
        try:
            kind = np.asarray(value).dtype.kind
        except ValueError:  # ragged sequences
            kind = "O"
        if kind not in "biufc":
            raise ValueError(f"attribute {name!r}: {value!r} has no place in the format "
                             f"(a parameter holds a text, numbers, or a bundle)")


def _names_coming_back(locations, plans):
    """The variable names and dimensions that reading the file written from
    plans gives: the backend's own naming, applied to the locations and
    arrays of that file (arrays numbered @1, @2, ... in their order)."""
    locs = {name: _Location(name, dims) for name, dims in locations.items()}
    arrays = [_Array(_array_name(name), None, locs[loc]) for name, loc, _, _, _ in plans]
    layout = _Layout(list(locs.values()), arrays)
    dimensions = _Dimensions(layout)
    names = _variable_names(layout, dimensions)
    dims = [dimensions.of_location[locs[loc]] + ((dimensions.components(n),) if n != 1 else ())
            for _, loc, n, _, _ in plans]
    return names, dims


_Location = collections.namedtuple("_Location", "name dims")
_Array = collections.namedtuple("_Array", "name reference location")
_Layout = collections.namedtuple("_Layout", "locations arrays")


def _close(a, b, scale):
    """Equal up to the rounding of float32 numbers of the axis' magnitude."""
    return abs(a - b) <= 1e-6 * scale


def _bounding_box(doc, params, coords):
    """The BoundingBox that the coordinates imply, None when the parameters
    are to be written as they are. Raises ValueError for a coordinate the
    file cannot give back, and for coordinates and a BoundingBox attribute
    that place the nodes differently."""
    # The coordinates the backend gives a file of these locations, by any box.
    axes = list(_lattice_coords_from(doc, {**params, "BoundingBox": np.zeros(6)}))
    given = {}
    for cname, coord in coords.items():
        if cname not in axes or coord.dims != (cname,) or coord.attrs or coord.dtype.kind != "f":
            raise ValueError(f"coordinate {cname!r} is not one the file's parameters give "
                             f"(only a uniform Lattice's, from BoundingBox)")
        values = np.asarray(coord.values, dtype=np.float64)
        n = len(values)
        lo, hi = float(values[0]), float(values[-1])
        even = lo + (hi - lo) / (n - 1) * np.arange(n) if n > 1 else values
        scale = max(abs(lo), abs(hi), 1e-30)
        if not np.all(np.isfinite(values)) or not all(_close(v, e, scale) for v, e in zip(values, even)):
            raise ValueError(f"coordinate {cname!r} is not evenly spaced: a Lattice's coordinates come from "
                             f"BoundingBox, which places its nodes evenly")
        if n > 1 and hi <= lo:
            raise ValueError(f"coordinate {cname!r} runs downward or stands still ({lo:g} to {hi:g}), while the "
                             f"nodes of a BoundingBox go upward (ds.sortby({cname!r}) turns it round)")
        given[axes.index(cname)] = (lo, hi)
    if not given:
        return None
    stated = params.get("BoundingBox")
    if stated is not None:
        stated = None if isinstance(stated, (str, dict)) else np.asarray(stated).ravel()
        if stated is not None and (stated.size != 6 or stated.dtype.kind not in "iuf"):
            stated = None  # no box the backend reads: the coordinates give it
        if stated is not None:
            for axis, (lo, hi) in sorted(given.items()):
                slo, shi = float(stated[2 * axis]), float(stated[2 * axis + 1])
                scale = max(abs(lo), abs(hi), abs(slo), abs(shi), 1e-30)
                if not (_close(lo, slo, scale) and _close(hi, shi, scale)):
                    raise ValueError(
                        f"coordinate {axes[axis]!r} runs from {lo:g} to {hi:g}, but the attribute BoundingBox "
                        f"gives {slo:g} to {shi:g}: set BoundingBox to agree, or delete it (the coordinates "
                        f"then give it)")
            if len(given) == 3:
                return None
    # Axes without a coordinate keep the stated box, else node i at i.
    dims = next(loc.dims for loc in doc.locations if loc.name == "Lattice" and len(loc.dims) == 3)
    box = []
    for axis, n in enumerate(dims):
        if axis in given:
            box += given[axis]
        elif stated is not None:
            box += [float(stated[2 * axis]), float(stated[2 * axis + 1])]
        else:
            box += [0.0, float(n - 1)]
    box = np.array(box, dtype=np.float64)
    single = box.astype(np.float32)
    # float32 where that is exact, as the bridges write a box.
    return single if np.array_equal(single.astype(np.float64), box) else box


def write_dataset(ds, path, format="binary", codec=None):
    """Writes the Dataset ds to path as a PelxaMesh file (format 'ascii',
    'binary', 'little' or 'big'; codec packs every array) so that
    ``xr.open_dataset(path, engine="pelxamesh")`` gives it back identical.
    Raises ValueError, before anything is written, for a part of ds that
    would not come back."""
    params = unflatten_attrs(ds.attrs)
    if RESERVED_BUNDLE in params:
        raise ValueError(f"attribute names starting with {RESERVED_BUNDLE!r} are reserved")
    _check_attributes(params)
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
            if components == 1:
                raise ValueError(f"variable {name!r}: a dimension {dims[-1]!r} would not come back, as one "
                                 f"value per node has no components dimension in the file "
                                 f"(ds.squeeze({dims[-1]!r}) drops it)")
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
        plans.append((name, loc, components, var, fields))

    names, dims = _names_coming_back(locations, plans)
    for (name, _, _, var, _), back, back_dims in zip(plans, names, dims):
        if back != name:
            raise ValueError(f"variable {name!r} would come back as {back!r}: a block reference in a name "
                             f"('T@2', '@3') is the array's place among the variables, from 1, and only "
                             f"arrays that share a name or are named like a dimension carry one")
        if back_dims != var.dims:
            raise ValueError(f"variable {name!r}: dimensions {var.dims} would come back as {back_dims}")

    doc = _core.Document()
    for loc, loc_dims in locations.items():
        doc.add_location(loc, loc_dims if len(loc_dims) > 1 else loc_dims[0])
    box = _bounding_box(doc, params, ds.coords)
    if box is not None:
        params["BoundingBox"] = box
    try:
        doc.parameters = params
    except TypeError as e:  # what _check_attributes did not foresee
        raise ValueError(f"attributes: {e}") from None

    for name, loc, _, var, fields in plans:
        values = np.asarray(var.values)
        array = doc.add_array(_array_name(name), loc, values)
        for fname, (dtype, components, method) in fields.items():
            doc.add_field(fname, array, method=method, dtype=dtype, components=components)
    doc.write(os.fspath(path), format=format, codec=codec)
