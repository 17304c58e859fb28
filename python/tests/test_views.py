"""Array values are views of the library's buffers, never copies, and keep
their document alive."""
import gc
import weakref

import numpy as np
import pytest

import pelxamesh
from conftest import sample


@pytest.fixture
def lattice_file(tmp_path):
    doc = pelxamesh.Document()
    doc.add_array("Density", doc.add_location("Lattice", (6, 5, 4)), sample(np.float32, (6, 5, 4)))
    doc.add_array("Normals", doc.add_location("Nodes", 9), sample(np.float64, (9, 3)), codec="VoZip")
    path = tmp_path / "lattice.pxm"
    doc.write(path, format="big")
    return path


@pytest.mark.parametrize("name", ["Density", "Normals"])
def test_values_share_the_documents_buffer(lattice_file, tmp_path, name):
    doc = pelxamesh.read(lattice_file)
    array = doc.array(name)
    first, second = array.values, array.values
    assert not first.flags.owndata and first.flags.writeable
    assert np.shares_memory(first, second)
    # A change through a view is a change of the document: it is what gets written.
    first[(0,) * first.ndim] = 42
    assert second[(0,) * second.ndim] == 42
    doc.write(tmp_path / "changed.pxm", format="little")
    assert pelxamesh.read(tmp_path / "changed.pxm").array(name).values[(0,) * first.ndim] == 42


def test_a_view_keeps_its_document_alive(lattice_file):
    doc = pelxamesh.read(lattice_file)
    expected = doc.array("Density").values.copy()
    alive = weakref.ref(doc)
    view = doc.array("Density").values
    del doc
    gc.collect()
    assert alive() is not None
    np.testing.assert_array_equal(view, expected)
    del view
    gc.collect()
    assert alive() is None


def test_parts_keep_their_document_alive(lattice_file):
    array = pelxamesh.read(lattice_file).array("Normals")
    location = pelxamesh.read(lattice_file).location("Lattice")
    gc.collect()
    assert array.values.shape == (9, 3)
    assert location.dims == (6, 5, 4)


def test_values_laid_out_as_the_library_keeps_them_are_not_copied(tmp_path):
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", (4, 3, 2))
    nodes = doc.add_location("Nodes", 5)
    fortran = np.asfortranarray(sample(np.int32, (4, 3, 2)))
    vectors = sample(np.float64, (5, 3))
    complex_ = sample(np.complex64, (5, 2))
    # As .values shows them: components of a node side by side, first axis fastest.
    pairs = np.moveaxis(np.asfortranarray(np.moveaxis(sample(np.int16, (4, 3, 2, 2)), -1, 0)), 0, -1)
    for name, loc, values in [("F", lattice, fortran), ("V", nodes, vectors), ("Z", nodes, complex_),
                              ("P", lattice, pairs)]:
        array = doc.add_array(name, loc, values)
        assert np.shares_memory(array.values, values), name
    fortran[1, 2, 1] = -7
    doc.write(tmp_path / "shared.pxm", format="little")
    assert pelxamesh.read(tmp_path / "shared.pxm").array("F").values[1, 2, 1] == -7
    # Packing big-endian blocks swaps the values in place, and back.
    kept = [v.copy() for v in (fortran, vectors, complex_, pairs)]
    doc.write(tmp_path / "big.pxm", format="big", codec="VoZip")
    for before, after in zip(kept, (fortran, vectors, complex_, pairs)):
        np.testing.assert_array_equal(before, after)
    back = pelxamesh.read(tmp_path / "big.pxm")
    np.testing.assert_array_equal(back.array("P").values, pairs)


@pytest.mark.parametrize("make", [
    lambda v: np.ascontiguousarray(v),               # C order: the first axis runs slowest
    lambda v: np.asfortranarray(v)[::-1, :, :],      # negative strides
    lambda v: np.asfortranarray(v).astype(">f4"),    # big-endian memory
    lambda v: np.frombuffer(np.asfortranarray(v).tobytes(order="F"), np.float32)
                .reshape(v.shape, order="F"),        # read-only memory
], ids=["c-order", "reversed", "big-endian", "read-only"])
def test_other_values_are_copied_by_index(tmp_path, make):
    values = sample(np.float32, (4, 3, 2))
    given = make(values)
    doc = pelxamesh.Document()
    array = doc.add_array("X", doc.add_location("Lattice", (4, 3, 2)), given, codec="VoZip")
    assert not np.shares_memory(array.values, given)
    np.testing.assert_array_equal(array.values, given)
    doc.write(tmp_path / "copied.pxm", format="big")
    np.testing.assert_array_equal(pelxamesh.read(tmp_path / "copied.pxm").array("X").values, given)
    np.testing.assert_array_equal(given, make(values))  # the caller's values are left as they were


@pytest.mark.parametrize("order", ["C", "F"])
def test_a_last_axis_of_one_component_is_taken_as_none(tmp_path, order):
    doc = pelxamesh.Document()
    lattice, nodes = doc.add_location("Lattice", (4, 3, 2)), doc.add_location("Nodes", 5)
    for name, loc, shape in [("L", lattice, (4, 3, 2)), ("N", nodes, (5,))]:
        given = np.asarray(sample(np.float32, shape + (1,)), order=order)
        assert doc.add_array(name, loc, given).values.shape == shape
        np.testing.assert_array_equal(doc.array(name).values, given[..., 0])
    doc.write(tmp_path / "one.pxm", format="little")
    back = pelxamesh.read(tmp_path / "one.pxm")
    np.testing.assert_array_equal(back.array("L").values, doc.array("L").values)
    assert back.array("N").components == 1
