"""Files of the C++ side read in Python, and files Python writes read by the
C++ command-line tool (its path comes from ctest as PELXAMESH_TOOL)."""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pelxamesh
from conftest import CODECS, DTYPES, FORMATS, sample

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
TYPE_WORDS = {np.uint8: "byte", np.int16: "short", np.uint16: "ushort", np.int32: "int",
              np.float32: "float", np.float64: "double", np.complex64: "float"}


def test_lattice_example():
    doc = pelxamesh.read(EXAMPLES / "lattice.pxm")
    assert (doc.format, doc.version) == ("ascii", (3, 0))
    i, j, k = np.indices((12, 10, 8))
    r2 = (i - 4.0) ** 2 + (j - 5.0) ** 2 + (k - 3.0) ** 2
    expected = (np.floor((20.0 + 60.0 * np.exp(-r2 / 12.0)) * 8.0) / 8.0).astype(np.float32)
    np.testing.assert_array_equal(doc.array("Temperature").values, expected)
    params = doc.parameters
    assert params["BoundingBox"].dtype == np.float32 and params["BoundingBox"].tolist() == [0, 11, 0, 9, 0, 7]
    assert params["CoordType"] == "uniform"
    assert params["Materials"]["Water"]["Id"] == 1
    assert params["Materials"]["Water"]["Color"].tolist() == np.float32([0.2, 0.4, 0.9]).tolist()
    assert params["Units"].to_dict() == {"Temperature": "degC", "Spacing": 1.0}
    (field,) = doc.fields
    assert (field.name, field.method, field.arrays[0].name) == ("T", "Trilinear", "Temperature")


@pytest.mark.parametrize("lazy", [False, True])
def test_tetra_mesh_example(lazy):
    doc = pelxamesh.read(EXAMPLES / "tetra_mesh.pxm", lazy=lazy)
    assert (doc.format, doc.version) == ("little", (2, 1))
    n = 5
    # Node v = i + 6 (j + 6 k) sits at (i, j, k) / 5.
    i, j, k = [a.ravel(order="F") for a in np.indices((n + 1,) * 3)]
    np.testing.assert_array_equal(doc.array("Coordinates").values,
                                  np.stack([i, j, k], axis=-1).astype(np.float32) / np.float32(n))
    np.testing.assert_array_equal(doc.array("Pressure").values, 101325.0 + 200.0 * (n - k) + 2.0 * i * j)
    cells = doc.array("@4").values
    assert (cells.shape, cells.dtype) == ((6 * n ** 3, 4), np.int32)
    assert cells.min() == 1 and cells.max() == (n + 1) ** 3
    assert (cells[:, 0] < cells[:, 3]).all()  # every tetrahedron runs along its cell's diagonal
    materials = doc.array("Materials").values
    assert np.bincount(materials).tolist() == [0, 6 * n * n * (n // 2), 6 * n * n * (n - n // 2)]
    assert [(f.name, f.method, f.components) for f in doc.fields] == [
        ("p", "LinearTetra", 1), ("v", "LinearTetra", 3), ("material", "Constant", 1)]


def test_labels_example():
    doc = pelxamesh.read(EXAMPLES / "labels.pxm", lazy=True)
    assert doc.format == "big"
    labels = doc.array("Labels")
    assert labels.codec == "VoRLEZ" and not labels.loaded
    i, j, k = np.indices((64, 64, 64))
    expected = np.where(k < 6, 3, 0)
    expected[(i - 24) ** 2 + (j - 30) ** 2 + (k - 32) ** 2 < 18 ** 2] = 1
    expected[(i - 42) ** 2 + (j - 34) ** 2 + (k - 28) ** 2 < 14 ** 2] = 2
    np.testing.assert_array_equal(labels.values, expected)


def tool(*args):
    path = os.environ.get("PELXAMESH_TOOL")
    if not path:
        pytest.skip("PELXAMESH_TOOL names no command-line tool (ctest sets it)")
    return subprocess.run([path, *map(str, args)], check=True, capture_output=True).stdout


def file_order(values, ndims):
    """The values in the order of the file's block: nodes with the first axis
    fastest, each node's components side by side."""
    if values.dtype == np.complex64:
        values = np.stack([values.real, values.imag], axis=-1).reshape(*values.shape[:ndims], -1)
    axes = list(reversed(range(ndims))) + list(range(ndims, values.ndim))
    return np.ascontiguousarray(values.transpose(axes)).tobytes()


@pytest.mark.parametrize("fmt", FORMATS)
def test_files_written_here_read_by_the_tool(tmp_path, fmt):
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", (3, 4, 2))
    nodes = doc.add_location("Nodes", 5)
    for n, (dtype, codec) in enumerate(zip(DTYPES, CODECS * 2)):
        doc.add_array("L%d" % n, lattice, sample(dtype, (3, 4, 2), seed=n), codec=codec)
        doc.add_array("N%d" % n, nodes, sample(dtype, (5, 2), seed=n), codec=codec)
    doc.add_field("f", "L4", method="Trilinear")
    doc.parameters = {"Title": "from Python", "Sizes": np.int16([1, -2]), "Sub": {"Scale": 0.5}}
    path = tmp_path / ("doc." + fmt)
    doc.write(path, format=fmt)

    info = json.loads(tool("info", "--json", path))
    assert [(l["name"], l["dims"]) for l in info["locations"]] == [("Lattice", [3, 4, 2]), ("Nodes", [5])]
    packed = fmt != "ascii"
    lazy = pelxamesh.read(path, lazy=True)
    for n, (array, entry) in enumerate(zip(doc.arrays, info["arrays"])):
        dtype = DTYPES[n // 2]
        assert (entry["name"], entry["location"], entry["type"]) == (
            array.name, array.location.name, TYPE_WORDS[dtype])
        assert entry["dim"] == array.components * (2 if dtype == np.complex64 else 1)
        assert entry["codec"] == (array.codec if packed else None)
        assert entry["offset"] == lazy.arrays[n].file_offset
        raw = tool("extract", path, "@%d" % (n + 1), "-")
        assert raw == file_order(array.values, len(array.location.dims)), array.name
    assert [(f["name"], f["method"], f["arrays"]) for f in info["fields"]] == [("f", "Trilinear", ["@9"])]
    assert info["parameters"] == [
        {"name": "Title", "type": "char*", "value": "from Python"},
        {"name": "Sizes", "type": "short", "values": [1, -2]},
        {"name": "Sub", "entries": [{"name": "Scale", "type": "double", "values": [0.5]}]},
    ]
