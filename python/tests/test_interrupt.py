"""Ctrl-C (SIGINT) during a long read, load, partial read or write raises
KeyboardInterrupt promptly, and a write it stops leaves the target file as it
was.

Promptly is judged by the bytes the operation moved after the signal, not by
the clock: a busy machine may pause the process for any time, but an
operation that heeds the signal moves little more, and one that ignores it
moves the rest."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import pelxamesh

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


def io_count(name):
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(name + ":"))


def interrupted(call, counter, after=16 << 20):
    """Runs call with SIGINT sent once the process has read (counter "rchar")
    or written ("wchar") after more bytes: in the middle of the operation,
    however fast the machine is. Returns the bytes moved from the signal to
    the KeyboardInterrupt, or None when call ended first."""
    sent = []
    done = threading.Event()
    start = io_count(counter)

    def watch():
        while not done.is_set():
            if io_count(counter) - start >= after:
                sent.append(io_count(counter))
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.0002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        call()
    except KeyboardInterrupt:
        return io_count(counter) - sent[0]
    finally:
        done.set()
        watcher.join()
    return None


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    # 256 MiB in one unpacked block: a load or a big slab of it reads long
    # after the signal is sent.
    side = 400
    doc = pelxamesh.Document()
    values = (np.arange(side**3) % 9973).astype(np.float32).reshape(side, side, side)
    doc.add_array("Values", doc.add_location("Lattice", (side, side, side)), values)
    path = tmp_path_factory.mktemp("interrupt") / "large.pxm"
    doc.write(path, format="little")
    return path, side


def test_a_long_read_is_interrupted(files):
    moved = interrupted(lambda: pelxamesh.read(files["ascii"]), "rchar")
    assert moved is not None, "the read ended before the signal"
    assert moved < os.path.getsize(files["ascii"]) / 2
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
    moved = interrupted(lambda: doc.write(target, format="big"), "wchar")
    assert moved is not None, "the write ended before the signal"
    assert moved < side**3 * 4 / 2
    assert target.read_bytes() == b"old contents"
    assert sorted(os.listdir(tmp_path)) == ["out.pxm"]
    # The document is whole (back in host order) and writes as before.
    assert doc.array("Values").values[side - 1, side - 1, side - 1] == 1.0
    small = pelxamesh.Document()
    small.add_array("V", small.add_location("Nodes", 3), np.float32([1, 2, 3]))
    small.write(target, format="big")
    assert pelxamesh.read(target).array("V").values.tolist() == [1, 2, 3]


def test_a_long_load_is_interrupted_and_can_be_done_again(large):
    path, side = large
    doc = pelxamesh.read(path, lazy=True)
    array = doc.array("Values")
    moved = interrupted(lambda: array.values, "rchar")
    assert moved is not None, "the load ended before the signal"
    assert moved < side**3 * 4 / 2
    assert not array.loaded
    at = (side - 1, side - 2, side - 3)
    assert array.values[at] == (at[0] * side * side + at[1] * side + at[2]) % 9973


def test_a_long_partial_read_is_interrupted(large):
    path, side = large
    array = pelxamesh.read(path, lazy=True).array("Values")
    moved = interrupted(lambda: array[:, :, : side - 1], "rchar")
    assert moved is not None, "the partial read ended before the signal"
    assert moved < side**3 * 4 / 2
    assert not array.loaded
    # The next partial read is whole.
    assert array[side - 1, :, side - 2].tolist() == [((side - 1) * side * side + j * side + side - 2) % 9973
                                                      for j in range(side)]


# ------------------------------------------------------------------ a server that sends nothing

FAULT_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "http",
                            "fault_server.py")
# How long the server keeps a request waiting: far longer than a heeded
# interrupt takes, and than the read's own time-out of a silent server.
STALL = 90


@pytest.fixture(scope="module")
def stalling(tmp_path_factory):
    """(base URL, get): the fault server on a loopback port, serving a 4 MiB
    lattice; get(path) asks it for its own pages (/_log, /_arm, /_reset)."""
    import subprocess
    import sys
    import urllib.request

    root = tmp_path_factory.mktemp("stall")
    doc = pelxamesh.Document()
    doc.add_array("T", doc.add_location("Lattice", (128, 128, 64)), np.ones((128, 128, 64), np.float32))
    doc.write(root / "f.pxm", format="little")
    process = subprocess.Popen([sys.executable, FAULT_SERVER, str(root), "--lifetime", "600", "--stall", str(STALL)],
                               stdout=subprocess.PIPE, text=True)
    try:
        base = "http://127.0.0.1:%d" % int(process.stdout.readline())

        def get(path):
            with urllib.request.urlopen(base + path, timeout=30) as answer:
                return answer.read().decode()

        yield base, get
    finally:
        process.kill()
        process.wait(30)


def interrupted_while_waiting(call, requests_seen):
    """Runs call with SIGINT sent once the server has received a request
    beyond the requests_seen() it had: while the read waits for an answer
    that takes STALL seconds. Returns the seconds from the signal to the
    KeyboardInterrupt."""
    sent = []
    done = threading.Event()
    before = requests_seen()

    def watch():
        while not done.is_set():
            if requests_seen() > before:
                time.sleep(0.2)  # well inside the wait
                sent.append(time.monotonic())
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                return
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - sent[0]
    finally:
        done.set()
        watcher.join()


@pytest.mark.parametrize("what", ["read", "lazy read", "part"])
def test_a_read_waiting_on_a_silent_server_is_interrupted(stalling, what, deadline):
    base, get = stalling
    get("/_reset")

    def requests_seen():
        text = get("/_log")
        return len(text.splitlines()) if text.strip() else 0

    if what == "part":
        doc = pelxamesh.read(base + "/stall.armed/f.pxm", lazy=True)
        get("/_arm")
        call = lambda: doc.array("T")[..., -1]  # noqa: E731
    else:
        call = lambda: pelxamesh.read(base + "/stall/f.pxm", lazy=what == "lazy read")  # noqa: E731
    # Without the check, the wait would last until the server gives up or
    # the read's own time-out: tens of seconds.
    assert interrupted_while_waiting(call, requests_seen) < 5
    if what == "part":
        # The document reads on once the server answers again.
        get("/_reset")
        assert doc.array("T")[0, 0, -1] == 1.0
