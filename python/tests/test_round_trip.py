"""NumPy -> file -> NumPy in every element type, format and codec."""
import subprocess
import sys
import warnings

import numpy as np
import pytest

import pelxamesh
from conftest import CODECS, DTYPES, FORMATS, sample

LATTICE = (5, 4, 3)
NODES = 7


def build(dtype, codec):
    """A document of a scalar lattice and 3-vectors on nodes, and the values
    given for each array (in NumPy's own order, which the document copies)."""
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", LATTICE)
    nodes = doc.add_location("Nodes", NODES)
    given = {"Scalars": sample(dtype, LATTICE, seed=1), "Vectors": sample(dtype, (NODES, 3), seed=2)}
    doc.add_array("Scalars", lattice, given["Scalars"], codec=codec)
    doc.add_array("Vectors", nodes, given["Vectors"], codec=codec)
    doc.add_field("S", "Scalars", method="Trilinear")
    return doc, given


def as_written(values, dims):
    """What reading gives back: complex values come back as float pairs."""
    if values.dtype != np.complex64:
        return values
    return np.stack([values.real, values.imag], axis=-1).reshape(*dims, -1)


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_round_trip(tmp_path, dtype, fmt, codec):
    doc, given = build(dtype, codec)
    path = tmp_path / "doc.pxm"
    doc.write(path, format=fmt)
    back = pelxamesh.read(path)

    assert back.format == {"binary": "little"}.get(fmt, fmt)
    assert back.version == (3, 0)
    assert [(l.name, l.dims) for l in back.locations] == [("Lattice", LATTICE), ("Nodes", (NODES,))]
    for original, read in zip(doc.arrays, back.arrays):
        expected = as_written(given[original.name], original.location.dims)
        assert read.name == original.name
        assert read.location.name == original.location.name
        assert read.values.dtype == expected.dtype
        assert read.values.shape == expected.shape
        np.testing.assert_array_equal(read.values, expected)
        # Only binary blocks are packed.
        assert read.codec == (codec if fmt != "ascii" else None)
    (field,) = back.fields
    assert (field.name, field.method, field.arrays) == ("S", "Trilinear", (back.array("Scalars"),))


def test_complex_values_read_back_as_float_pairs(tmp_path):
    z = sample(np.complex64, (NODES, 2))
    doc = pelxamesh.Document()
    doc.add_array("Z", doc.add_location("Nodes", NODES), z)
    assert doc.array("Z").values.dtype == np.complex64
    doc.write(tmp_path / "z.pxm")
    read = pelxamesh.read(tmp_path / "z.pxm").array("Z")
    assert (read.dtype, read.components) == (np.float32, 4)
    np.testing.assert_array_equal(read.values.view(np.complex64), z)


def test_lattice_nodes_run_first_axis_fastest(tmp_path):
    # values[i, j, k] is node i + nx * (j + ny * k): the block holds the first
    # axis fastest, and each node's components side by side.
    nx, ny, nz = LATTICE
    idx = np.indices(LATTICE)
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", LATTICE)
    doc.add_array("Index", lattice, (idx[0] + nx * (idx[1] + ny * idx[2])).astype(np.int32))
    doc.add_array("Pairs", lattice, np.stack([idx[0], idx[2]], axis=-1).astype(np.int16))
    doc.write(tmp_path / "l.pxm", format="little")
    data = (tmp_path / "l.pxm").read_bytes()
    first = data.index(b"\n@1\n") + 4
    assert np.frombuffer(data, np.int32, nx * ny * nz, first).tolist() == list(range(nx * ny * nz))
    second = data.index(b"\n@2\n") + 4
    pairs = np.frombuffer(data, np.int16, 2 * nx * ny * nz, second).reshape(-1, 2)
    assert pairs[:, 0].tolist() == [i for _ in range(ny * nz) for i in range(nx)]
    assert pairs[:, 1].tolist() == [k for k in range(nz) for _ in range(nx * ny)]

    back = pelxamesh.read(tmp_path / "l.pxm")
    np.testing.assert_array_equal(back.array("Pairs").values, doc.array("Pairs").values)


@pytest.mark.parametrize("version", [(2, 1), (3, 0)])
def test_version_of_the_file_read_is_written_again(tmp_path, version):
    doc, _ = build(np.float32, None)
    doc.write(tmp_path / "a.pxm", format="little", version=version)
    read = pelxamesh.read(tmp_path / "a.pxm")
    assert read.version == version
    read.write(tmp_path / "b.pxm", format="ascii")
    assert (tmp_path / "b.pxm").read_bytes().startswith(b"# PelxaMesh 3D ASCII %d.%d\n" % version)


def test_write_codec_packs_every_array_for_that_write_only(tmp_path):
    doc, _ = build(np.uint8, "VoByteRLE")
    doc.write(tmp_path / "zip.pxm", format="big", codec="VoZip")
    assert [a.codec for a in pelxamesh.read(tmp_path / "zip.pxm").arrays] == ["VoZip", "VoZip"]
    assert [a.codec for a in doc.arrays] == ["VoByteRLE", "VoByteRLE"]
    doc.array("Vectors").codec = None
    doc.write(tmp_path / "own.pxm", format="big")
    assert [a.codec for a in pelxamesh.read(tmp_path / "own.pxm").arrays] == ["VoByteRLE", None]


def test_empty_location_and_document(tmp_path):
    doc = pelxamesh.Document()
    doc.write(tmp_path / "empty.pxm", format="ascii")
    assert pelxamesh.read(tmp_path / "empty.pxm").arrays == ()
    doc.add_array("None", doc.add_location("Nothing", 0), np.zeros(0, np.float32))
    doc.write(tmp_path / "zero.pxm", format="little")
    values = pelxamesh.read(tmp_path / "zero.pxm").array("None").values
    assert (values.shape, values.dtype) == ((0,), np.float32)


def test_ascii_keeps_six_digits_with_a_warning_unless_exact(tmp_path):
    doc = pelxamesh.Document()
    nodes = doc.add_location("Nodes", 4)
    pressure = np.array([101325.5, 16777217.0, 0.1, -0.0])
    ratio = np.float32([1 / 3, 0.5, 1e-45, 3.4028235e38])
    doc.add_array("Pressure", nodes, pressure)
    doc.add_array("Ratio", nodes, ratio)
    with pytest.warns(pelxamesh.InexactWarning) as caught:
        doc.write(tmp_path / "rounded.pxm", format="ascii")
    assert [str(w.message) for w in caught] == [
        f"{tmp_path / 'rounded.pxm'}: 4 values changed by the ASCII form's 6 significant digits; "
        "write(..., exact=True) writes every value exactly"]
    assert caught[0].message.count == 4 and issubclass(caught[0].category, UserWarning)
    assert pelxamesh.read(tmp_path / "rounded.pxm").array("Pressure").values[0] == 101326
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        doc.write(tmp_path / "exact.pxm", format="ascii", exact=True)
    back = pelxamesh.read(tmp_path / "exact.pxm")
    assert back.array("Pressure").values.tobytes() == pressure.tobytes()
    assert back.array("Ratio").values.tobytes() == ratio.tobytes()
    # The command says it with its own option.
    done = subprocess.run([sys.executable, "-m", "pelxamesh", "convert", tmp_path / "exact.pxm",
                           tmp_path / "again.pxm", "--ascii"], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, f"pelxamesh: warning: {tmp_path / 'again.pxm'}: 4 values changed "
                                                 "by the ASCII form's 6 significant digits; --exact writes every "
                                                 "value exactly\n")
    done = subprocess.run([sys.executable, "-m", "pelxamesh", "convert", tmp_path / "exact.pxm",
                           tmp_path / "again.pxm", "--ascii", "--exact"], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "again.pxm").read_bytes() == (tmp_path / "exact.pxm").read_bytes()


@pytest.mark.parametrize("name", ["tiny.mnc", "minc1_1_scale.mnc", "functional.nii"])
def test_real_volumes_through_ascii(name, tmp_path):
    # The volumes nibabel ships, scaled to floats as nibabel reads them: the
    # default ASCII write counts exactly the values that "%g" changes, and
    # the exact one gives back every bit.
    nibabel = pytest.importorskip("nibabel")
    import os

    path = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", name)
    values = np.asarray(nibabel.load(path).get_fdata(), dtype=np.float64)
    values = values.reshape(values.shape[:3] + (-1,))[..., 0]  # the first volume of a series
    doc = pelxamesh.Document()
    doc.add_array("Intensity", doc.add_location("Lattice", values.shape), values)
    flat = values.ravel()
    changed = int(np.count_nonzero(np.array([float("%g" % v) for v in flat]) != flat))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        doc.write(tmp_path / "rounded.pxm", format="ascii")
    assert [str(w.message).split(": ", 1)[1].split(" ")[0] for w in caught] == ([str(changed)] if changed else [])
    assert changed > 0
    doc.write(tmp_path / "exact.pxm", format="ascii", exact=True)
    assert pelxamesh.read(tmp_path / "exact.pxm").array("Intensity").values.tobytes() == \
        doc.array("Intensity").values.tobytes()
