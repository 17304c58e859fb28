"""Errors raise pelxamesh.Error (a ValueError) with the library's messages,
and calls the format cannot carry are refused before anything is written."""
import numpy as np
import pytest

import pelxamesh

HEAD = "# PelxaMesh 3D ASCII 3.0\nnNodes 2\n"
LITTLE = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 4\n"

BAD_INPUTS = [
    # Input that is not ours is said to be so first, the grammar's words after.
    ("", ["%s: not a PelxaMesh file (it is empty)", "syntax error, unexpected $end (%s, line 1)"]),
    ("not a header\n", ['%s: not a PelxaMesh file (its first line is "not a header")',
                        "syntax error, unexpected NAME, expecting '{' (%s, line 1)"]),
    ("$MeshFormat\n4.1 0 8\n", ['%s: not a PelxaMesh file (its first line is "$MeshFormat")',
                               "syntax error, unexpected $undefined (%s, line 1)"]),
    (HEAD + "Foo { float X } @1\n", ["Undefined data location (%s, line 3)"]),
    (HEAD + "Nodes { float X } @1\n@1\n1 2\n@2\n3\n", ["Undefined reference (%s, line 6)"]),
    (HEAD + "Parameters { int[3] A 1 2 }\n", ["Not enough items in parameter value list (%s, line 3)"]),
    (HEAD + "Nodes { float X } @1\n@1\n1 x\n",
     ["Illegal characters in data section (%s, line 5)",
      "Unexpected end of input in data block @1 (1 values missing) (%s, line 6)"]),
    (LITTLE + "Nodes { int X } @1\n@1\nab",
     ["Data block @1 needs 16 bytes, but only 2 are left in the input (%s, line 6)"]),
    (LITTLE + "Nodes { byte X } @1(VoZip,4)\n@1\nabcd\n", ["Corrupt VoZip data in array X (@1) (%s, line 7)"]),
]


@pytest.mark.parametrize("text,messages", BAD_INPUTS)
@pytest.mark.parametrize("source", ["string", "file"])
def test_bad_input_raises_the_librarys_messages(tmp_path, text, messages, source):
    if source == "string":
        name = "<string>"
        read = lambda: pelxamesh.read_string(text)
    else:
        path = tmp_path / "bad.pxm"
        path.write_text(text)
        name = str(path)
        read = lambda: pelxamesh.read(path)
    with pytest.raises(pelxamesh.Error) as caught:
        read()
    expected = [("" if m.startswith("%s: ") else "PelxaMesh: ") + m.replace("%s", name) for m in messages]
    assert isinstance(caught.value, ValueError)
    assert caught.value.messages == expected
    foreign = messages[0].startswith("%s: ")
    assert str(caught.value) == (expected[0] if foreign else "\n".join(expected))


def test_an_array_without_its_block():
    with pytest.raises(pelxamesh.Error, match=r"^<string>: an array declared in the header has no data block$"):
        pelxamesh.read_string(HEAD + "Nodes { float X } @1\n")


@pytest.mark.parametrize("name,error", [("missing.pxm", FileNotFoundError), (".", IsADirectoryError)])
def test_a_file_that_cannot_be_read(tmp_path, name, error):
    with pytest.raises(error) as caught:
        pelxamesh.read(tmp_path / name)
    assert caught.value.filename == str(tmp_path / name)


def test_packed_bytes_of_an_unknown_codec(tmp_path):
    doc = pelxamesh.read_string(LITTLE.replace("4", "2") + "Nodes { byte X } @1(Foo,2)\n@1\nab\n")
    (array,) = doc.arrays
    assert array.codec == "Foo" and not array.loaded
    with pytest.raises(pelxamesh.Error, match=r"array X \(@1\) holds only packed bytes of the unknown codec 'Foo'"):
        array.values
    with pytest.raises(pelxamesh.Error, match="go only into binary files"):
        doc.write(tmp_path / "a.pxm", format="ascii")
    # A binary file takes them as they are.
    doc.write(tmp_path / "b.pxm", format="big", codec="VoZip")
    assert b"@1(Foo,2)" in (tmp_path / "b.pxm").read_bytes()


def test_strings_go_only_into_binary_files(tmp_path):
    doc = pelxamesh.read_string(LITTLE.replace("4", "2") + "Nodes { char* Tag } @1\n@1\nr \n")
    with pytest.raises(pelxamesh.Error, match=r"array Tag \(@1\) holds strings, which have no ASCII form"):
        doc.write(tmp_path / "a.pxm", format="ascii")
    assert not (tmp_path / "a.pxm").exists()
    doc.write(tmp_path / "b.pxm", format="big")
    assert pelxamesh.read(tmp_path / "b.pxm").array("Tag").values.tobytes() == b"r "


def test_write_to_a_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        pelxamesh.Document().write(tmp_path / "no" / "such.pxm")


def test_write_refuses_parameters_the_header_cannot_carry(tmp_path):
    doc = pelxamesh.Document()
    doc.parameters["Scale"] = float("nan")
    with pytest.raises(pelxamesh.Error, match="the parameters hold a form the header cannot carry"):
        doc.write(tmp_path / "nan.pxm")
    assert not (tmp_path / "nan.pxm").exists()


def _doc():
    doc = pelxamesh.Document()
    doc.add_array("X", doc.add_location("Lattice", (2, 3)), np.zeros((2, 3), np.float32))
    return doc


MISUSE = [
    (lambda d: d.add_location("Lattice", 4), ValueError, "has a location 'Lattice'"),
    (lambda d: d.add_location("two words", 4), ValueError, "not a header word"),
    (lambda d: d.add_location("Field", 4), ValueError, "not a header word"),
    (lambda d: d.add_location("Big", (1, 2, 3, 4, 5)), ValueError, "one to four dimensions"),
    (lambda d: d.add_location("Neg", -1), ValueError, "from 0 to"),
    (lambda d: d.add_array("Y", "Nowhere", np.zeros(3)), KeyError, "no location named 'Nowhere'"),
    (lambda d: d.add_array("Y", "Lattice", np.zeros((3, 2))), ValueError, r"do not fit location 'Lattice'"),
    (lambda d: d.add_array("Y", "Lattice", np.zeros((2, 3, 1, 1))), ValueError, "do not fit"),
    (lambda d: d.add_array("Y", "Lattice", np.zeros((2, 3), np.int64) + 2**40), ValueError, "int32 range"),
    (lambda d: d.add_array("Y", "Lattice", np.zeros((2, 3), np.complex128)), TypeError, "complex128"),
    (lambda d: d.add_array("Y", "Lattice", np.zeros((2, 3)), codec="gzip"), ValueError, "unknown codec"),
    (lambda d: d.add_array("1st", "Lattice", np.zeros((2, 3))), ValueError, "not a header word"),
    (lambda d: d.add_array("Y", pelxamesh.Document().add_location("Lattice", (2, 3)), np.zeros((2, 3))),
     ValueError, "another document"),
    (lambda d: d.add_field("F", "X", method="Cubic"), ValueError, "unknown method"),
    (lambda d: d.add_field("F", "Nothing"), KeyError, "no array named"),
    (lambda d: d.array("@9"), KeyError, "no array named"),
    (lambda d: d.write("x.pxm", format="text"), ValueError, "format must be"),
    (lambda d: d.write("x.pxm", version=(3, 70000)), ValueError, "0 to 65535"),
    (lambda d: setattr(d.array("X"), "codec", "zip"), ValueError, "unknown codec"),
    (lambda d: pelxamesh.read_string(b"# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\n\0"), ValueError, "NUL byte"),
]


@pytest.mark.parametrize("call,error,message", MISUSE)
def test_misuse_is_refused_with_a_reason(call, error, message):
    doc = _doc()
    with pytest.raises(error, match=message):
        call(doc)
    assert [a.name for a in doc.arrays] == ["X"]
    assert [l.name for l in doc.locations] == ["Lattice"]


def test_array_lookup_by_name_and_reference():
    doc = pelxamesh.read_string(HEAD + "define L 2\nNodes { int A } @1\nL { int A } @2\nNodes { int B } @3\n"
                                "@1\n1 2\n@2\n3 4\n@3\n5 6\n")
    assert doc.array("@2").values.tolist() == [3, 4]
    assert doc.array("B") == doc.array("@3")
    with pytest.raises(KeyError, match="several arrays are named 'A'"):
        doc.array("A")
