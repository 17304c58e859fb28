"""lazy=True: binary arrays are located by the read and loaded on first use."""
import os

import numpy as np
import pytest

import pelxamesh
from conftest import sample

ARRAYS = {
    "Labels": (np.uint8, None),
    "Heights": (np.int16, None),
    "Vectors": (np.float64, "VoRLEZ"),
    "Weights": (np.float32, "VoZip"),
}


@pytest.fixture(params=["big", "little"])
def written(request, tmp_path):
    doc = pelxamesh.Document()
    nodes = doc.add_location("Nodes", 50)
    given = {}
    for seed, (name, (dtype, codec)) in enumerate(ARRAYS.items()):
        shape = (50, 3) if name == "Vectors" else (50,)
        given[name] = sample(dtype, shape, seed=seed)
        doc.add_array(name, nodes, given[name], codec=codec)
    path = tmp_path / "lazy.pxm"
    doc.write(path, format=request.param)
    return path, given


def test_each_array_loads_on_first_use(written):
    path, given = written
    doc = pelxamesh.read(path, lazy=True)
    offsets = [a.file_offset for a in doc.arrays]
    assert all(isinstance(o, int) and o > 0 for o in offsets) and offsets == sorted(offsets)
    assert not any(a.loaded for a in doc.arrays)
    for name in ["Vectors", "Heights"]:
        np.testing.assert_array_equal(doc.array(name).values, given[name])
    assert [a.loaded for a in doc.arrays] == [False, True, True, False]
    # Packed arrays keep their codec; the bytes were located where the read said.
    assert [a.codec for a in doc.arrays] == [c for _, c in ARRAYS.values()]


def test_a_lazy_read_leaves_later_reads_eager(written):
    path, _ = written
    pelxamesh.read(path, lazy=True)
    assert all(a.loaded and a.file_offset is None for a in pelxamesh.read(path).arrays)


def test_an_array_whose_bytes_are_gone_cannot_load(written):
    path, given = written
    doc = pelxamesh.read(path, lazy=True)
    first = doc.array("Labels").values
    last = doc.array("Weights")
    data = path.read_bytes()
    path.write_bytes(data[: last.file_offset + 3])
    with pytest.raises(pelxamesh.Error, match=r"cannot load array Weights \(@4\) from .*lazy\.pxm at byte %d: .*"
                       r"the file changed since it was read \(its size is" % last.file_offset):
        last.values
    assert not last.loaded
    np.testing.assert_array_equal(first, given["Labels"])
    # Whole again, the file is still not the one that was read (its time is
    # set apart: file times are coarse); read again, it loads.
    path.write_bytes(data)
    os.utime(path, ns=(0, 10**18))
    with pytest.raises(pelxamesh.Error, match="the file changed since it was read"):
        last.values
    np.testing.assert_array_equal(pelxamesh.read(path, lazy=True).array("Weights").values, given["Weights"])


def test_a_lazy_document_writes_back_over_its_own_file(written):
    path, given = written
    pelxamesh.read(path, lazy=True).write(path, format="ascii")
    back = pelxamesh.read(path)
    assert back.format == "ascii"
    for name, values in given.items():
        np.testing.assert_array_equal(back.array(name).values, values)


def test_ascii_arrays_are_read_at_once(tmp_path):
    doc = pelxamesh.read_string("# PelxaMesh 3D ASCII 3.0\nnNodes 2\nNodes { int X } @1\n@1\n5\n6\n")
    doc.write(tmp_path / "a.pxm", format="ascii")
    (array,) = pelxamesh.read(tmp_path / "a.pxm", lazy=True).arrays
    assert array.loaded and array.file_offset is None
    assert array.values.tolist() == [5, 6]


@pytest.mark.parametrize("codec", [None, "VoZip", "VoByteRLE"])
@pytest.mark.parametrize("use", ["key", "values", "write"])
def test_the_codec_to_write_with_does_not_change_how_the_block_reads(written, tmp_path, codec, use):
    path, given = written
    doc = pelxamesh.read(path, lazy=True)
    for a in doc.arrays:
        a.codec = codec
    if use == "key":
        for name, values in given.items():
            np.testing.assert_array_equal(doc.array(name)[:4], values[:4])
    elif use == "values":
        for name, values in given.items():
            np.testing.assert_array_equal(doc.array(name).values, values)
    else:
        doc.write(tmp_path / "out.pxm")
        back = pelxamesh.read(tmp_path / "out.pxm")
        for name, values in given.items():
            assert back.array(name).codec == codec
            np.testing.assert_array_equal(back.array(name).values, values)


@pytest.mark.parametrize("lazy", [False, True])
def test_a_block_given_twice_is_refused(tmp_path, lazy):
    path = tmp_path / "twice.pxm"
    path.write_bytes(b"# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 3\nNodes { byte v } @1\n"
                     b"# Data section follows\n@1\n\x01\x02\x03\n@1\n\x07\x08\x09\n")
    with pytest.raises(pelxamesh.Error, match="Ambiguous reference"):
        pelxamesh.read(path, lazy=lazy)
