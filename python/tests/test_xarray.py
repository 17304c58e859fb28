"""The xarray backend and write_dataset: conventions, laziness, partial
reads, dask chunks, a dask.distributed cluster and bad input."""
import faulthandler
import os
import pathlib
import pickle
import re
import sys

import warnings

import numpy as np
import pytest

import pelxamesh

xr = pytest.importorskip("xarray")
dask = pytest.importorskip("dask")
from pelxamesh import xarray_backend  # noqa: E402

from conftest import sample  # noqa: E402

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.pxm"))


def open_(path, **kw):
    return xr.open_dataset(path, engine="pelxamesh", **kw)


def eager_values(path):
    """Variable name -> values of the eager read, complex pairs left as floats."""
    doc = pelxamesh.read(str(path))
    names = xarray_backend._variable_names(doc)
    return {n: a.values.copy() for n, a in zip(names, doc.arrays)}


def multi_array_file(path, format="binary", codec=None):
    """A lattice of two float arrays (one of them sharing its name with a node
    array), node vectors, a packed label array and parameters."""
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (12, 10, 8))
    doc.add_location("Nodes", 50)
    doc.add_array("T", "Lattice", sample(np.float32, (12, 10, 8), seed=1))
    doc.add_array("P", "Lattice", sample(np.float64, (12, 10, 8), seed=2))
    doc.add_array("T", "Nodes", sample(np.int16, (50,), seed=3))
    doc.add_array("V", "Nodes", sample(np.float32, (50, 3), seed=4))
    labels = doc.add_array("L", "Lattice", (np.arange(960, dtype=np.uint8) // 100).reshape(12, 10, 8))
    labels.codec = "VoRLEZ"
    doc.parameters = {"BoundingBox": np.array([0, 11, 0, 9, 0, 7], np.float32), "Content": "fixture"}
    doc.write(str(path), format=format, codec=codec)
    return path


# ------------------------------------------------------------------ reading

@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
@pytest.mark.parametrize("chunks", [None, {}])
def test_samples_equal_the_eager_read(path, chunks):
    eager = eager_values(path)
    with xr.open_dataset(path, chunks=chunks) as ds:  # found by guess_can_open
        assert sorted(ds.data_vars) == sorted(eager)
        for name, values in eager.items():
            var = ds[name]
            assert (var.chunks is not None) == (chunks is not None)
            got = var.values
            assert got.dtype == values.dtype
            np.testing.assert_array_equal(got, values)


def test_conventions_of_the_lattice_sample():
    path = next(p for p in EXAMPLES if p.name == "lattice.pxm")
    ds = open_(path)
    t = ds["Temperature"]
    assert t.dims == ("Lattice_x", "Lattice_y", "Lattice_z")
    assert t.shape == (12, 10, 8)
    assert t.attrs == {"field_T": "float32 Trilinear"}
    # BoundingBox 0 11 0 9 0 7 over 12 x 10 x 8 nodes: unit spacing.
    for dim, n in [("Lattice_x", 12), ("Lattice_y", 10), ("Lattice_z", 8)]:
        np.testing.assert_array_equal(ds[dim].values, np.arange(n, dtype=np.float64))
    assert ds.attrs["CoordType"] == "uniform"
    assert ds.attrs["Units.Spacing"] == np.float64(1)
    np.testing.assert_array_equal(ds.attrs["Materials.Water.Color"], np.array([0.2, 0.4, 0.9], np.float32))
    assert ds.attrs["Materials.Steel.Id"] == np.int32(2)
    tree = xarray_backend.unflatten_attrs(ds.attrs)
    assert _same_tree(tree, pelxamesh.read(str(path)).parameters.to_dict())


def _same_tree(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(_same_tree(a[k], b[k]) for k in a)
    return type(a) == type(b) and np.array_equal(a, b)


def test_conventions_of_the_mesh_sample():
    ds = open_(next(p for p in EXAMPLES if p.name == "tetra_mesh.pxm"))
    assert ds["Coordinates"].dims == ("Nodes", "components_3")
    assert ds["Pressure"].dims == ("Nodes",)
    assert ds["Nodes@4"].dims == ("Tetrahedra", "components_4")
    assert ds["Materials"].dims == ("Tetrahedra",)
    assert ds["Velocity"].attrs == {"field_v": "float32[3] LinearTetra"}
    assert not ds.coords


def test_parameters_of_every_shape_become_attributes(tmp_path):
    path = tmp_path / "params.pxm"
    path.write_text('# PelxaMesh 3D ASCII 3.0\nnNodes 2\n'
                    'Parameters { { A 1 } B { } C { D { E "x y" } } F, G 1 2 3 }\n'
                    'Nodes { int X } @1\n@1\n4 5\n')
    attrs = open_(path).attrs
    assert list(attrs) == [".A", "B", "C.D.E", "F", "G"]
    assert attrs[".A"] == 1 and attrs["B"] == {} and attrs["C.D.E"] == "x y"
    assert attrs["F"].dtype == np.int32 and attrs["F"].shape == (0,)
    np.testing.assert_array_equal(attrs["G"], np.array([1, 2, 3], np.int32))


HEAD = "# PelxaMesh 3D ASCII 3.0\n"


@pytest.mark.parametrize("text, dims", [
    # A location named like the axis of a lattice: the lattice's axes yield,
    # its coordinates with them.
    ("define Lattice 2 2 1\ndefine Lattice_x 3\nParameters { BoundingBox 0 1 0 2 0 0 }\n"
     "Lattice { float T } @1\nLattice_x { float S } @2\nLattice_x { int Lattice_y_1 } @3\n"
     "@1\n1 2 3 4\n@2\n5 6 7\n@3\n8 9 10\n",
     {"T": ("Lattice_x_1", "Lattice_y_1", "Lattice_z_1"), "S": ("Lattice_x",), "Lattice_y_1@3": ("Lattice_x",)}),
    # A location named like the components of its own array.
    ("define components_3 2\nnNodes 2\ncomponents_3 { float[3] V } @1\nNodes { short[3] W } @2\n"
     "@1\n1 2 3 4 5 6\n@2\n7 8 9 10 11 12\n",
     {"V": ("components_3", "components_3_1"), "W": ("Nodes", "components_3_1")}),
    # Unnamed arrays, one of them after a named one.
    ("nNodes 2\nNodes { int } @1\nNodes { float X } @2\nNodes { float[2] } @3\n@1\n1 2\n@2\n3 4\n@3\n5 6 7 8\n",
     {"@1": ("Nodes",), "X": ("Nodes",), "@3": ("Nodes", "components_2")}),
])
def test_generated_names_and_the_way_back_to_the_file(tmp_path, text, dims):
    path = tmp_path / "names.pxm"
    path.write_text(HEAD + text)
    eager = eager_values(path)
    ds = open_(path).load()
    assert {name: var.dims for name, var in ds.data_vars.items()} == dims
    for name, values in eager.items():
        np.testing.assert_array_equal(ds[name].values, values)
    pelxamesh.write_dataset(ds, tmp_path / "back.pxm")
    xr.testing.assert_identical(open_(tmp_path / "back.pxm").load(), ds)
    source, back = pelxamesh.read(str(path)), pelxamesh.read(str(tmp_path / "back.pxm"))
    assert [(l.name, l.dims) for l in back.locations] == [(l.name, l.dims) for l in source.locations]
    assert [a.name for a in back.arrays] == [a.name for a in source.arrays]


def test_names_shared_by_arrays_drop_variables_and_laziness(tmp_path):
    path = multi_array_file(tmp_path / "multi.pxm")
    ds = open_(path, drop_variables=["P"])
    assert list(ds.data_vars) == ["T@1", "T@3", "V", "L"]
    assert ds["T@3"].dims == ("Nodes",) and ds["T@1"].dims == ("Lattice_x", "Lattice_y", "Lattice_z")
    # Opening read the header only: no array of the process's document is loaded.
    doc = xarray_backend._documents.get(os.path.abspath(path), xarray_backend._identity(path))
    assert not any(a.loaded for a in doc.arrays)
    np.testing.assert_array_equal(ds["V"].values, eager_values(path)["V"])


@pytest.mark.parametrize("format", ["ascii", "little", "big"])
def test_isel_of_slabs_boxes_and_points(tmp_path, format):
    path = multi_array_file(tmp_path / "multi.pxm", format=format)
    eager = eager_values(path)
    for chunks in (None, {"Lattice_z": 3}):
        ds = open_(path, chunks=chunks)
        for name in ("T@1", "P", "L"):
            t, e = ds[name], eager[name]
            for key in [dict(Lattice_z=slice(2, 5)),
                        dict(Lattice_z=slice(1, 7, 2), Lattice_y=slice(3, 4), Lattice_x=slice(None, None, -3)),
                        dict(Lattice_z=-1, Lattice_y=0, Lattice_x=11),
                        dict(Lattice_y=[1, 7, 2]),  # outer indexing on top of basic reads
                        dict(Lattice_z=slice(5, None, 2**62))]:  # one node, whatever the step
                expected = e[tuple(key.get(d, slice(None)) for d in t.dims)]
                np.testing.assert_array_equal(t.isel(key).values, expected, err_msg=f"{name} {key}")
        np.testing.assert_array_equal(ds["V"].isel(Nodes=slice(10, 20), components_3=1).values,
                                      eager["V"][10:20, 1])


def _bytes_read():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar")).split()[1])


def test_isel_reads_only_the_bytes_it_needs(tmp_path):
    # 4 MiB of floats; a slab, a box and a point read a small part of them.
    path = tmp_path / "big.pxm"
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (128, 128, 64))
    doc.add_array("T", "Lattice", sample(np.float32, (128, 128, 64)))
    doc.write(str(path))
    eager = eager_values(path)["T"]
    ds = open_(path)
    for key, limit in [(dict(Lattice_z=slice(10, 12)), 2 * 65536 + 65536),
                       (dict(Lattice_z=slice(0, 64, 16), Lattice_y=slice(5, 9), Lattice_x=slice(3, 6)), 256 << 10),
                       (dict(Lattice_z=63, Lattice_y=127, Lattice_x=0), 64 << 10)]:
        before = _bytes_read()
        got = ds["T"].isel(key).values
        read = _bytes_read() - before
        np.testing.assert_array_equal(got, eager[tuple(key.get(d, slice(None)) for d in ds["T"].dims)])
        assert read <= limit, (key, read)
    # A dask task reads its chunk's bytes: one slab of 8 layers is 512 KiB.
    chunked = open_(path, chunks={"Lattice_z": 8})["T"].data
    before = _bytes_read()
    got = chunked.blocks[0, 0, 3].compute(scheduler="synchronous")
    assert _bytes_read() - before <= (512 + 64) << 10
    np.testing.assert_array_equal(got, eager[:, :, 24:32])
    doc = xarray_backend._documents.get(os.path.abspath(path), xarray_backend._identity(path))
    assert not doc.arrays[0].loaded


def test_a_packed_array_in_chunks_is_indexed_once_then_read_by_stretches(tmp_path):
    path = tmp_path / "packed.pxm"
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (64, 64, 64))
    doc.add_array("T", "Lattice", sample(np.float32, (64, 64, 64)), codec="VoZip")  # ~1 MiB packed
    doc.write(str(path))
    packed = os.path.getsize(path)
    ds = open_(path, chunks={"Lattice_z": 8})
    assert len(ds["T"].chunks[2]) == 8
    before = _bytes_read()
    spacing = pelxamesh.get_checkpoint_spacing()
    pelxamesh.set_checkpoint_spacing(32 << 10)  # a few checkpoints per 128 KiB chunk
    try:
        with dask.config.set(scheduler="synchronous"):
            got = ds["T"].values
    finally:
        pelxamesh.set_checkpoint_spacing(spacing)
    # One pass to index the block, then each chunk's stretch from the
    # checkpoint before it: about twice the packed bytes (8 chunks each
    # decoding from the block's start would read 9 times as many).
    assert _bytes_read() - before < 3 * packed
    np.testing.assert_array_equal(got, eager_values(path)["T"])
    array = xarray_backend._documents.get(os.path.abspath(path), xarray_backend._identity(path)).arrays[0]
    assert array.has_packed_index and not array.loaded


def test_preferred_chunks_are_slabs_packed_arrays_too(tmp_path, monkeypatch):
    path = multi_array_file(tmp_path / "multi.pxm")
    # A float layer of the lattice is 12 x 10 x 4 = 480 bytes: three per 1500.
    monkeypatch.setattr(xarray_backend, "SLAB_BYTES", 1500)
    ds = open_(path, chunks={})
    assert ds["T@1"].chunks == ((12,), (10,), (3, 3, 2))
    assert ds["P"].chunks == ((12,), (10,), (1,) * 8)
    assert ds["L"].chunks == ((12,), (10,), (8,))
    assert ds["V"].chunks == ((50,), (3,))
    monkeypatch.setattr(xarray_backend, "SLAB_BYTES", 360)
    assert open_(path, chunks={})["L"].chunks == ((12,), (10,), (3, 3, 2))  # packed: slabs as well
    np.testing.assert_array_equal(ds["P"].values, eager_values(path)["P"])
    # Other splits along the slowest dimension cost next to nothing, packed
    # arrays' too, and xarray says nothing of them.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = open_(path, chunks={"Lattice_z": 5})
    assert [str(w.message) for w in caught] == []
    assert ds["T@1"].chunks == ((12,), (10,), (5, 3))
    assert ds["L"].chunks == ((12,), (10,), (5, 3))
    np.testing.assert_array_equal(ds["L"].values, eager_values(path)["L"])


README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_what_the_readme_says_of_packed_arrays_is_what_they_do(tmp_path):
    """The README's xarray section (its paragraph on preferred chunks) and
    its list of the Python API (a[key] of a packed block), against the code."""
    text = " ".join(README.read_text().split())
    said = re.search(r"The preferred chunks \(`chunks=\{\}`\) are slabs of about (\d+) MiB along the slowest "
                     r"dimension \(`Lattice_z`\), for packed arrays too: a (\d+) GiB array gets (\d+) chunks", text)
    assert said, "the README's paragraph on preferred chunks"
    slab, gib, count = map(int, said.groups())
    assert xarray_backend.SLAB_BYTES == slab << 20
    dims = ("Lattice_x", "Lattice_y", "Lattice_z")
    shape = (512, 512, 1024 * gib)  # float32: gib GiB
    assert len(xarray_backend._preferred_chunks(dims, shape, 2, 4)["Lattice_z"]) == count
    assert "nothing of the values is kept, so a second part of it is read and decoded again" in text
    assert "each `a[key]` reads and decodes its own stretch again, keeping nothing but the index" in text

    # A packed array of a real file: slabs (with the slab made small), no
    # warning for another split, and a second part read again.
    path = tmp_path / "packed.pxm"
    doc = pelxamesh.Document()
    doc.add_array("T", doc.add_location("Lattice", (64, 64, 64)), sample(np.float32, (64, 64, 64)), codec="VoZip")
    doc.write(str(path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = open_(path, chunks={"Lattice_z": 16})
        assert ds["T"].chunks[2] == (16,) * 4
        layers = 8
        old = xarray_backend.SLAB_BYTES
        xarray_backend.SLAB_BYTES = 64 * 64 * 4 * layers
        try:
            assert open_(path, chunks={})["T"].chunks[2] == (layers,) * (64 // layers)
        finally:
            xarray_backend.SLAB_BYTES = old
    # (What the first use of dask imports may say of itself is not about chunks.)
    assert [str(w.message) for w in caught if not issubclass(w.category, DeprecationWarning)] == []
    array = pelxamesh.read(str(path), lazy=True).array("T")
    spacing = pelxamesh.get_checkpoint_spacing()
    pelxamesh.set_checkpoint_spacing(32 << 10)
    try:
        first = array[:, :, 40]
        assert array.has_packed_index and not array.loaded
        before = _bytes_read()
        np.testing.assert_array_equal(array[:, :, 40], first)
        again = _bytes_read() - before
    finally:
        pelxamesh.set_checkpoint_spacing(spacing)
    assert 0 < again < os.path.getsize(path) / 2 and not array.loaded


def test_backend_arrays_travel_by_path(tmp_path):
    path = multi_array_file(tmp_path / "multi.pxm")
    backend = open_(path)["T@1"].variable._data
    while not isinstance(backend, xarray_backend.PelxaMeshBackendArray):
        backend = backend.array  # xarray's lazy wrappers
    data = pickle.dumps(backend)
    assert len(data) < 1000 and b"multi.pxm" in data
    xarray_backend._documents.drop(os.path.abspath(path), backend.identity)
    copy = pickle.loads(data)
    from xarray.core.indexing import BasicIndexer
    np.testing.assert_array_equal(copy[BasicIndexer((slice(1, 3), 4, slice(None)))],
                                  eager_values(path)["T@1"][1:3, 4, :])


def test_a_packed_backend_array_travels_with_its_index(tmp_path):
    path = tmp_path / "labels.pxm"
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (96, 96, 64))
    labels = (np.arange(96 * 96 * 64) // 5000 % 7).astype(np.uint8).reshape(96, 96, 64)
    labels[::3, 1::2, :] = sample(np.uint8, (32, 48, 64))
    doc.add_array("L", "Lattice", labels, codec="VoRLEZ")
    doc.write(str(path))
    spacing = pelxamesh.get_checkpoint_spacing()
    pelxamesh.set_checkpoint_spacing(32 << 10)
    try:
        backend = open_(path)["L"].variable._data
        while not isinstance(backend, xarray_backend.PelxaMeshBackendArray):
            backend = backend.array
        data = pickle.dumps(backend)
    finally:
        pelxamesh.set_checkpoint_spacing(spacing)
    here = xarray_backend._documents.get(os.path.abspath(path), backend.identity).arrays[0]
    assert here.packed_index and here.packed_index in data
    # As in a worker process that opens the file itself: it takes the index
    # and reads its slab's stretch, not the whole block.
    xarray_backend._documents.drop(os.path.abspath(path), backend.identity)
    copy = pickle.loads(data)
    from xarray.core.indexing import BasicIndexer
    before = _bytes_read()
    got = copy[BasicIndexer((slice(None), slice(None), 40))]
    assert _bytes_read() - before < os.path.getsize(path) / 4
    np.testing.assert_array_equal(got, labels[:, :, 40])
    there = xarray_backend._documents.get(os.path.abspath(path), backend.identity).arrays[0]
    assert there is not here and there.packed_index == here.packed_index and not there.loaded


def test_packed_index_bytes_are_checked(tmp_path):
    path = multi_array_file(tmp_path / "multi.pxm")
    doc = pelxamesh.read(str(path), lazy=True)
    labels = doc.array("L")
    assert labels.packed_index is None and not labels.has_packed_index
    labels.index_packed()
    index = labels.packed_index
    other = pelxamesh.read(str(path), lazy=True).array("L")
    with pytest.raises(pelxamesh.Error, match="damaged"):
        other.packed_index = index[:-1] + bytes([index[-1] ^ 1])
    with pytest.raises(pelxamesh.Error, match="has no recorded packed block"):
        doc.array("P").packed_index = index
    other.packed_index = index
    np.testing.assert_array_equal(other[:, :, 2], eager_values(path)["L"][:, :, 2])


# ------------------------------------------------------------------ writing

def dataset():
    """A Dataset in the backend's conventions: lattice coordinates from a
    BoundingBox, node vectors, complex values with and without components,
    nested parameters and fields."""
    box = np.array([0, 2.75, -1, 1, 0, 0], np.float32)
    lattice = ("Lattice_x", "Lattice_y", "Lattice_z")
    return xr.Dataset(
        {
            "Temperature": (lattice, sample(np.float32, (12, 5, 1)), {"field_T": "float32 Trilinear"}),
            "Labels": (lattice, (np.arange(60, dtype=np.uint8) % 3).reshape(12, 5, 1)),
            "Coordinates": (("Nodes", "components_3"), sample(np.float64, (7, 3)),
                            {"field_x": "float64[3] Linear"}),
            "Z": (("Nodes",), sample(np.complex64, (7,))),
            "W": (("Nodes", "components_2"), sample(np.complex64, (7, 2), seed=5)),
            "Cells": (("Tetrahedra", "components_4"), sample(np.int32, (3, 4))),
        },
        coords={"Lattice_x": 0.25 * np.arange(12), "Lattice_y": np.linspace(-1, 1, 5), "Lattice_z": [0.0]},
        attrs={"BoundingBox": box, "Content": "written", "Materials.Water.Id": np.int32(1),
               "Materials.Water.Color": np.array([0.2, 0.4, 0.9], np.float32), "Materials.Empty": {},
               "Scale": np.float64(0.5), "Counts": np.array([], np.int32)},
    )


@pytest.mark.parametrize("format,codec", [("binary", None), ("big", "VoZip"), ("little", "VoRLEZ"),
                                          ("ascii", None)])
def test_write_dataset_round_trip(tmp_path, format, codec):
    ds = dataset()
    path = tmp_path / "ds.pxm"
    pelxamesh.write_dataset(ds, path, format=format, codec=codec)
    for chunks in (None, {}):
        with open_(path, chunks=chunks) as back:
            xr.testing.assert_identical(back.load(), ds)
    assert "_Dataset" not in back.attrs
    assert pelxamesh.read(str(path)).format == {"binary": "little"}.get(format, format)


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_samples_written_back_read_identical(tmp_path, path):
    ds = open_(path).load()
    pelxamesh.write_dataset(ds, tmp_path / "back.pxm")
    xr.testing.assert_identical(open_(tmp_path / "back.pxm").load(), ds)


@pytest.mark.parametrize("change,message", [
    (lambda ds: ds.assign(Q=(("a", "b"), np.zeros((2, 2), np.float32))), "name no location"),
    (lambda ds: ds.assign(Q=(("Lattice_y", "Lattice_x"), np.zeros((5, 12), np.float32))), "name no location"),
    (lambda ds: ds.assign(Q=(("Nodes",), np.zeros(7), {"units": "m"})), "attribute 'units'"),
    (lambda ds: ds.assign_coords(Lattice_x=ds.Lattice_x + 1), "coordinate 'Lattice_x'"),
    (lambda ds: ds.assign_coords(Nodes=np.arange(7)), "coordinate 'Nodes'"),
    (lambda ds: ds.assign(Q=(("Nodes", "components_3"), np.zeros((7, 2)))), "components_3"),
    (lambda ds: ds.assign_attrs({"_Dataset.Complex": "Q"}), "reserved"),
    (lambda ds: ds.assign_attrs({"Materials": 1}), "both a value and a bundle"),
    (lambda ds: ds.assign_attrs({"bad name": 1}), "parameter name"),
    (lambda ds: ds.assign(Q=(("Nodes",), np.zeros(7, np.int64))), "no int64 values"),
    # One value per node has no components dimension in the file.
    (lambda ds: ds.assign(Q=(("Nodes", "components_1"), np.zeros((7, 1), np.float32))), "'components_1'"),
    (lambda ds: ds.assign(Q=(("Nodes", "components_1"), np.zeros((7, 1), np.complex64))), "'components_1'"),
    # Names and dimensions that the file would give otherwise.
    (lambda ds: ds.rename({"Z": "Z@4"}), "'Z@4' would come back as 'Z'"),
    (lambda ds: ds.rename({"Z": "@2"}), "'@2' would come back as '@4'"),
    (lambda ds: ds.rename({f"Lattice_{a}": f"Lattice_{a}_1" for a in "xyz"}), "would come back as"),
    (lambda ds: ds.assign(Q=(("Lattice_x",), np.zeros(12, np.float32))), "would come back as"),
    # Attributes that no parameter holds.
    (lambda ds: ds.assign_attrs({"Names": ["a", "b"]}), "attribute 'Names'"),
    (lambda ds: ds.assign_attrs({"Materials.Water.Note": None}), "attribute 'Materials.Water.Note'"),
    (lambda ds: ds.assign_attrs({"Mixed": [1, None]}), "attribute 'Mixed'"),
])
def test_write_dataset_refuses_what_would_not_come_back(tmp_path, change, message):
    path = tmp_path / "ds.pxm"
    with pytest.raises(ValueError, match=message):
        pelxamesh.write_dataset(change(dataset()), path)
    assert not path.exists()


def lattice_dataset(**attrs):
    """A 8 x 4 x 3 lattice whose coordinates its BoundingBox gives: x at 0 to
    7, y at 0 to 1.5, z at 10 to 12."""
    lattice = ("Lattice_x", "Lattice_y", "Lattice_z")
    values = np.arange(96, dtype=np.float32).reshape(8, 4, 3)
    return xr.Dataset({"T": (lattice, values)},
                      coords={"Lattice_x": np.arange(8.0), "Lattice_y": 0.5 * np.arange(4),
                              "Lattice_z": 10.0 + np.arange(3)},
                      attrs={"BoundingBox": np.float32([0, 7, 0, 1.5, 10, 12]), **attrs})


def without_box(ds):
    ds = ds.copy()
    del ds.attrs["BoundingBox"]
    return ds


# Crops (and coordinates set by hand) that are written where their nodes
# lie: the box they imply, the other axes' from the attribute.
@pytest.mark.parametrize("crop, box", [
    (lambda ds: without_box(ds.isel(Lattice_x=slice(2, 6))), [2, 5, 0, 1.5, 10, 12]),
    (lambda ds: without_box(ds.isel(Lattice_x=slice(1, None, 3), Lattice_z=slice(1, 2))), [1, 7, 0, 1.5, 11, 11]),
    (lambda ds: ds.isel(Lattice_y=slice(1, 3)).assign_attrs(BoundingBox=np.float32([0, 7, 0.5, 1, 10, 12])),
     [0, 7, 0.5, 1, 10, 12]),
    (lambda ds: ds.assign_coords(Lattice_x=0.1 * np.arange(8)).assign_attrs(BoundingBox=[0, 0.7, 0, 1.5, 10, 12]),
     [0, 0.7, 0, 1.5, 10, 12]),
    (lambda ds: without_box(ds.assign_coords(Lattice_y=np.linspace(-3, 3, 4))), [0, 7, -3, 3, 10, 12]),
])
def test_write_dataset_places_a_crop_where_its_coordinates_say(tmp_path, crop, box):
    ds = crop(lattice_dataset())
    path = tmp_path / "crop.pxm"
    pelxamesh.write_dataset(ds, path)
    np.testing.assert_allclose(pelxamesh.read(str(path)).parameters["BoundingBox"], box, rtol=1e-6)
    with open_(path) as back:
        for axis in ("Lattice_x", "Lattice_y", "Lattice_z"):
            np.testing.assert_allclose(back[axis].values, ds[axis].values, rtol=1e-6, atol=1e-12)
        np.testing.assert_array_equal(back["T"].values, ds["T"].values)


@pytest.mark.parametrize("change, message", [
    # The box a crop keeps places the nodes at the old ones.
    (lambda ds: ds.isel(Lattice_x=slice(2, 6)),
     r"coordinate 'Lattice_x' runs from 2 to 5, but the attribute BoundingBox gives 0 to 7"),
    (lambda ds: ds.assign_coords(Lattice_z=[10.0, 10.5, 11.0]),
     r"coordinate 'Lattice_z' runs from 10 to 11, but the attribute BoundingBox gives 10 to 12"),
    (lambda ds: without_box(ds.assign_coords(Lattice_x=[0.0, 1, 2, 3, 4, 5, 6, 8])), "'Lattice_x' is not evenly"),
    (lambda ds: without_box(ds.isel(Lattice_x=slice(None, None, -1))), "'Lattice_x' runs downward"),
    (lambda ds: without_box(ds.assign_coords(Lattice_x=np.arange(8)).drop_vars("Lattice_y")),
     "coordinate 'Lattice_x' is not one"),
    (lambda ds: ds.assign_attrs(CoordType="curvilinear"), "coordinate 'Lattice_x' is not one"),
])
def test_write_dataset_refuses_coordinates_and_a_box_that_disagree(tmp_path, change, message):
    path = tmp_path / "crop.pxm"
    with pytest.raises(ValueError, match=message):
        pelxamesh.write_dataset(change(lattice_dataset()), path)
    assert not path.exists()


# ------------------------------------------------------------------ bad input

def test_guess_can_open(tmp_path):
    magic = tmp_path / "data.bin"
    magic.write_bytes(b"# PelxaMesh 3D ASCII 3.0\nnNodes 2\nNodes { int X } @1\n@1\n4 5\n")
    other = tmp_path / "table.csv"
    other.write_text("a,b\n1,2\n")
    foreign = tmp_path / "foreign.dat"
    foreign.write_bytes(b"CDF\x01" + bytes(60))
    entry = xarray_backend.PelxaMeshBackendEntrypoint()
    for path, expected in [(magic, True), (other, False), (foreign, False), (tmp_path / "none.pxm", True),
                           (tmp_path / "missing.bin", False), (tmp_path, False)]:
        assert entry.guess_can_open(str(path)) is expected, path
    np.testing.assert_array_equal(xr.open_dataset(magic)["X"].values, [4, 5])
    assert "pelxamesh" in xr.backends.list_engines()
    # An open file object by its first line, read where it is.
    for path, expected in [(magic, True), (other, False), (foreign, False)]:
        with open(path, "rb") as f:
            f.seek(3)
            assert entry.guess_can_open(f) is expected, path
            assert f.tell() == 3
    with open(magic, "rb") as f:
        with xr.open_dataset(f) as ds:
            np.testing.assert_array_equal(ds["X"].values, [4, 5])
            assert ds.encoding["source"] == str(magic)
    # The engine that xarray asks first still claims its own URLs.
    engines = xr.backends.list_engines()
    if "netcdf4" in engines:
        assert engines["netcdf4"].guess_can_open("http://127.0.0.1:9/data.nc")
        assert not engines["netcdf4"].guess_can_open("http://127.0.0.1:9/data.pxm?version=2")
        assert xr.backends.plugins.guess_engine("http://127.0.0.1:9/data.pxm?version=2") == "pelxamesh"


def test_a_foreign_file_named_with_the_engine_raises_the_library_message(tmp_path):
    foreign = tmp_path / "table.csv"
    foreign.write_text("a,b\n1,2\n")
    with pytest.raises(pelxamesh.Error) as error:
        open_(foreign)
    assert isinstance(error.value, ValueError) and "table.csv" in str(error.value)


@pytest.mark.parametrize("chunks", [None, {}])
@pytest.mark.parametrize("damage", ["truncate", "replace", "remove"])
def test_a_file_changed_after_opening_fails_the_computation(tmp_path, chunks, damage):
    path = multi_array_file(tmp_path / "multi.pxm")
    ds = open_(path, chunks=chunks)
    if damage == "truncate":
        os.truncate(path, os.path.getsize(path) // 2)
    elif damage == "replace":  # another file of the same size renamed over it
        other = tmp_path / "other.pxm"
        other.write_bytes(path.read_bytes().replace(b"fixture", b"FIXTURE"))
        os.replace(other, path)
    else:
        path.unlink()
    with pytest.raises(pelxamesh.Error, match="changed"):
        ds["P"].values


# ------------------------------------------------------------------ scale out

def test_distributed_cluster_of_two_worker_processes(tmp_path):
    distributed = pytest.importorskip("distributed")
    # Worker processes start slowly under the sanitizers on a busy machine
    # (25 s seen): a longer bound than the other tests', still a bound.
    faulthandler.dump_traceback_later(300, exit=True, file=sys.__stderr__)
    path = multi_array_file(tmp_path / "multi.pxm")
    eager = eager_values(path)
    cluster = client = None
    try:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           worker_dashboard_address=None, silence_logs=50)
        client = distributed.Client(cluster, timeout=30)
        ds = open_(path, chunks={"Lattice_z": 2, "Nodes": 20})
        stats = dask.compute({name: (ds[name].mean(), ds[name].max()) for name in ds.data_vars})[0]
        for name, (mean, high) in stats.items():
            values = eager[name]
            assert float(mean) == pytest.approx(float(values.mean(dtype=np.float64)), rel=1e-6), name
            assert high.values == values.max(), name
        # The worker processes opened the file themselves, and took the
        # packed array's index from the tasks instead of building their own.
        opened = client.run(lambda: len(xarray_backend._documents._docs))
        assert len(opened) == 2 and any(opened.values())
        index = pelxamesh.read(str(path), lazy=True).array("L")
        index.index_packed()
        indexes = client.run(lambda: [a.packed_index for d in xarray_backend._documents._docs.values()
                                      for a in d.arrays if a.has_packed_index])
        assert all(got == [index.packed_index] for got in indexes.values() if got), indexes
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        faulthandler.cancel_dump_traceback_later()
