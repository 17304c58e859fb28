"""The parameter tree both ways: typed values read from files, and trees
made from dicts written and read back with the same types."""
import numpy as np
import pytest

import pelxamesh
from conftest import FORMATS, same_typed

TEXT = r"""# PelxaMesh 3D ASCII 3.0
Parameters {
    byte[2] B 1 255,
    short S -3,
    ushort[2] U 1 65535,
    Count 3,
    Empty,
    float[3] Origin 0 0.5 1e-07,
    Scale 0.5 1.0 2,
    complex C 1 2,
    Label "a \"quoted\" word",
    Materials {
        Water { Id 1 }
        { Name "Steel" Id 2 }
    }
}
"""

READ = {
    "B": np.array([1, 255], np.uint8),
    "S": np.int16(-3),
    "U": np.array([1, 65535], np.uint16),
    "Count": np.int32(3),
    "Empty": np.zeros(0, np.int32),
    "Origin": np.array([0, 0.5, 1e-7], np.float32),
    "Scale": np.array([0.5, 1.0, 2.0]),
    "C": np.complex64(1 + 2j),
    "Label": 'a "quoted" word',
    "Materials": {"Water": {"Id": np.int32(1)}, "Steel": {"Name": "Steel", "Id": np.int32(2)}},
}


def assert_tree(actual, expected):
    assert list(actual) == list(expected)
    for key, value in expected.items():
        if isinstance(value, dict):
            assert isinstance(actual[key], pelxamesh.Parameters), key
            assert_tree(actual[key], value)
        else:
            assert same_typed(actual[key], value), (key, actual[key], value)


def test_values_read_with_their_types():
    params = pelxamesh.read_string(TEXT).parameters
    assert_tree(params, READ)
    assert params.to_dict()["Materials"]["Steel"] == {"Name": "Steel", "Id": 2}


GIVEN = {
    "Count": 7,                                    # int -> int32
    "Scale": 0.25,                                 # float -> float64
    "Phase": 1 - 2j,                               # complex -> complex64
    "Title": "Ünïcode \\ text",
    "Flags": np.array([0, 200], np.uint8),
    "Steps": np.array([-5, 5], np.int16),
    "Sizes": [1, 2, 3],                            # a list of ints -> int32
    "Spacing": np.float32(0.125),
    "Extent": np.array([1e-300, 1e300]),
    "Ports": np.array([80, 65535], np.uint16),
    "Empty": np.zeros(0, np.int32),                # only int lists may be empty
    "Units": {"Length": "mm", "Deep": {"Level": np.int16(2)}},
}

WRITTEN = dict(GIVEN, Count=np.int32(7), Scale=np.float64(0.25), Phase=np.complex64(1 - 2j),
               Sizes=np.array([1, 2, 3], np.int32),
               Units={"Length": "mm", "Deep": {"Level": np.int16(2)}})


@pytest.mark.parametrize("fmt", FORMATS)
def test_trees_from_dicts_read_back_the_same(tmp_path, fmt):
    doc = pelxamesh.Document()
    doc.parameters = GIVEN
    assert_tree(doc.parameters, WRITTEN)
    doc.write(tmp_path / "p.pxm", format=fmt)
    assert_tree(pelxamesh.read(tmp_path / "p.pxm").parameters, WRITTEN)


def test_edits_keep_the_order_of_entries(tmp_path):
    doc = pelxamesh.read_string(TEXT)
    params = doc.parameters
    params["Count"] = np.array([4, 5], np.int32)      # replaced where it stood
    del params["S"]
    params.update({"Added": "yes", "B": 9})
    materials = params["Materials"]
    materials["Water"]["Color"] = np.float32([0, 0, 1])
    assert list(params) == ["B", "U", "Count", "Empty", "Origin", "Scale", "C", "Label", "Materials", "Added"]
    assert "S" not in params and "Added" in params and len(params) == 10
    assert params.get("S", "none") == "none"
    doc.write(tmp_path / "e.pxm", format="ascii")
    back = pelxamesh.read(tmp_path / "e.pxm").parameters
    assert same_typed(back["Count"], np.array([4, 5], np.int32))
    assert same_typed(back["B"], np.int32(9))
    assert same_typed(back["Materials"]["Water"]["Color"], np.float32([0, 0, 1]))


def test_a_bundle_taken_from_the_tree_is_not_used_after_it_is_gone():
    params = pelxamesh.read_string(TEXT).parameters
    water = params["Materials"]["Water"]
    del params["Materials"]
    with pytest.raises(KeyError, match="no longer in the document"):
        water["Id"]


def test_bundles_are_copied_between_documents():
    source = pelxamesh.read_string(TEXT)
    target = pelxamesh.Document()
    target.parameters["Copied"] = source.parameters["Materials"]
    source.parameters["Materials"]["Water"]["Id"] = 5
    assert same_typed(target.parameters["Copied"]["Water"]["Id"], np.int32(1))
    # A whole tree too, also onto itself.
    target.parameters = source.parameters
    source.parameters = source.parameters
    assert_tree(target.parameters, dict(READ, Materials={"Water": {"Id": np.int32(5)},
                                                         "Steel": {"Name": "Steel", "Id": np.int32(2)}}))
    assert list(source.parameters) == list(READ)


@pytest.mark.parametrize("name,value,error,message", [
    ("origin", 1, ValueError, "use 'Origin'"),
    ("Two words", 1, ValueError, "not a header word"),
    ("Field", 1, ValueError, "not a header word"),
    ("Names", ["a", "b"], TypeError, "has no PelxaMesh type"),
    ("Matrix", np.eye(2), ValueError, "one axis"),
    ("Huge", 2**40, ValueError, "int32 range"),
    ("Text", "a\0b", ValueError, "NUL"),
    ("Nested", {"lower": 1}, ValueError, "use 'Lower'"),
])
def test_values_the_header_cannot_carry_are_refused(name, value, error, message):
    doc = pelxamesh.Document()
    with pytest.raises(error, match=message):
        doc.parameters[name] = value
    assert len(doc.parameters) == 0
