"""Reads, writes and loads let go of the GIL, and threads that share the
module get their own documents and their own error messages.

The GIL tests block a call on a named pipe that only the main thread can
open from the other end, or on a URL that a thread of the test serves: a
call that kept the GIL while it waited would hang the test, which the
deadline fixture turns into a failure."""
import os
import threading

import numpy as np
import pytest

import pelxamesh
from conftest import sample, served_here


@pytest.fixture
def source(tmp_path):
    doc = pelxamesh.Document()
    doc.add_array("X", doc.add_location("Nodes", 1000), sample(np.float64, (1000,)), codec="VoZip")
    path = tmp_path / "source.pxm"
    doc.write(path, format="big")
    return doc, path


def in_thread(call):
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except Exception as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def test_read_lets_go_of_the_gil(tmp_path, source, deadline):
    doc, path = source
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    thread, outcome = in_thread(lambda: pelxamesh.read(pipe))
    with open(pipe, "wb") as f:
        f.write(path.read_bytes())
    thread.join()
    np.testing.assert_array_equal(outcome["result"].array("X").values, doc.array("X").values)


def test_write_lets_go_of_the_gil(tmp_path, source, deadline):
    doc, path = source
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    thread, outcome = in_thread(lambda: doc.write(pipe, format="big"))
    with open(pipe, "rb") as f:
        written = f.read()
    thread.join()
    assert "error" not in outcome
    assert written == path.read_bytes()


def test_load_lets_go_of_the_gil(tmp_path, deadline):
    """A lazily read document keeps its file open, so a load no longer waits
    for a pipe put in the file's place: it waits for the answers of a URL
    that a thread of this process serves instead."""
    doc = pelxamesh.Document()
    doc.add_array("X", doc.add_location("Nodes", 100000), sample(np.float64, (100000,)), codec="VoZip")
    path = tmp_path / "load.pxm"
    doc.write(path, format="big")
    with served_here(path.read_bytes()) as (url, server):
        lazy = pelxamesh.read(url, lazy=True)
        asked = len(server.ranges)
        values = lazy.array("X").values
        assert len(server.ranges) > asked
    np.testing.assert_array_equal(values, doc.array("X").values)


def test_threads_get_their_own_documents_and_messages(source):
    doc, path = source
    expected = doc.array("X").values

    def work(n):
        # Each thread's bad text fails on a line of its own.
        bad = "# PelxaMesh 3D ASCII 3.0\n" + "\n" * n + "nNodes 1\nFoo { int X } @1\n"
        for _ in range(20):
            np.testing.assert_array_equal(pelxamesh.read(path).array("X").values, expected)
            with pytest.raises(pelxamesh.Error) as caught:
                pelxamesh.read_string(bad)
            assert caught.value.messages == ["PelxaMesh: Undefined data location (<string>, line %d)" % (n + 3)]
            lazy = pelxamesh.read(path, lazy=True)
            np.testing.assert_array_equal(lazy.array("X").values, expected)
        return n

    runs = [in_thread(lambda n=n: work(n)) for n in range(4)]
    for thread, _ in runs:
        thread.join()
    assert [outcome.get("error") or outcome["result"] for _, outcome in runs] == [0, 1, 2, 3]


def test_threads_share_one_document(tmp_path, source):
    doc, _ = source
    paths = [tmp_path / ("w%d.pxm" % n) for n in range(4)]
    runs = [in_thread(lambda p=p: [doc.write(p, format=f) for f in ("big", "ascii", "little")]) for p in paths]
    for n in range(50):
        doc.parameters["Step%d" % n] = n
        doc.array("X").values
    for thread, outcome in runs:
        thread.join()
        assert "error" not in outcome
    for p in paths:
        np.testing.assert_array_equal(pelxamesh.read(p).array("X").values, doc.array("X").values)


@pytest.fixture
def threads_setting():
    saved = pelxamesh.get_threads()
    yield
    pelxamesh.set_threads(saved)


def test_thread_count_and_level_change_neither_values_nor_other_files(tmp_path, threads_setting):
    doc = pelxamesh.Document()
    nodes = doc.add_location("Nodes", 200000)
    ramp = np.sin(np.arange(200000) / 700.0)
    for name, codec in (("A", "VoZip"), ("B", "VoRLEZ"), ("C", None), ("D", "VoZip")):
        doc.add_array(name, nodes, (ramp * ord(name)).astype(np.float32), codec=codec)
    files = {}
    for threads in (1, 3):
        pelxamesh.set_threads(threads)
        assert pelxamesh.get_threads() == threads
        for level in (None, 1):
            path = tmp_path / f"t{threads}_l{level}.pxm"
            doc.write(path, format="big", level=level)
            files[threads, level] = path.read_bytes()
    assert files[1, None] == files[3, None]
    assert files[1, 1] == files[3, 1]
    assert files[1, 1] != files[1, None]
    back = pelxamesh.read(tmp_path / "t3_l1.pxm")
    for name in "ABCD":
        assert np.array_equal(back.array(name).values, doc.array(name).values)


@pytest.mark.parametrize("level", [0, 10, -1])
def test_level_outside_one_to_nine_is_refused(tmp_path, level):
    doc = pelxamesh.Document()
    doc.add_array("A", doc.add_location("Nodes", 3), np.zeros(3, np.float32), codec="VoZip")
    with pytest.raises(ValueError):
        doc.write(tmp_path / "x.pxm", level=level)
    assert not (tmp_path / "x.pxm").exists()


def test_negative_thread_count_is_refused(threads_setting):
    with pytest.raises(ValueError):
        pelxamesh.set_threads(-1)
    pelxamesh.set_threads(0)
    assert pelxamesh.get_threads() == 0
