"""Ctrl-C (SIGINT) during a long read or write raises KeyboardInterrupt
promptly, and a write it stops leaves the target file as it was."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import pelxamesh

# Long enough under the sanitizers that the signal lands in the middle.
SIDE = 256


def big_document():
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", (SIDE, SIDE, SIDE))
    values = (np.arange(SIDE**3, dtype=np.float32) % 9973).reshape(SIDE, SIDE, SIDE) * np.float32(0.5)
    doc.add_array("Values", lattice, values)
    return doc


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("interrupt")
    doc = big_document()
    paths = {}
    for fmt in ("ascii", "little"):
        paths[fmt] = folder / f"big_{fmt}.pxm"
        doc.write(paths[fmt], format=fmt)
    return paths


def interrupted(call):
    """Runs call with SIGINT sent to the process 0.1 s in; returns the seconds
    from the signal to the KeyboardInterrupt, or None when call ended first."""
    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.1, send)
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - sent[0]
    finally:
        timer.join()
    return None


def test_a_long_read_is_interrupted(files):
    delay = interrupted(lambda: pelxamesh.read(files["ascii"]))
    assert delay is not None, "the read ended before the signal"
    assert delay < 0.2
    # Nothing of the stopped read is left in the way of the next one.
    assert pelxamesh.read(files["little"]).array("Values").values.shape == (SIDE, SIDE, SIDE)


def test_a_long_write_is_interrupted_and_the_old_file_kept(tmp_path):
    # 256 MiB written big-endian: long enough to be stopped in the middle,
    # with the progress checks as often as a real write has them.
    side = 400
    doc = pelxamesh.Document()
    doc.add_array("Values", doc.add_location("Lattice", (side, side, side)), np.ones((side, side, side), np.float32))
    target = tmp_path / "out.pxm"
    target.write_bytes(b"old contents")
    delay = interrupted(lambda: doc.write(target, format="big"))
    assert delay is not None, "the write ended before the signal"
    assert delay < 0.2
    assert target.read_bytes() == b"old contents"
    assert sorted(os.listdir(tmp_path)) == ["out.pxm"]
    # The document is whole (back in host order) and writes as before.
    assert doc.array("Values").values[side - 1, side - 1, side - 1] == 1.0
    small = pelxamesh.Document()
    small.add_array("V", small.add_location("Nodes", 3), np.float32([1, 2, 3]))
    small.write(target, format="big")
    assert pelxamesh.read(target).array("V").values.tolist() == [1, 2, 3]
