"""The side index through a host's sources: a file of an fsspec store looks
for FILE.pxi beside its path in the same store, a file object beside the
local file its name still leads to; a stale one is ignored with a warning
and its absence costs one request."""
import io
import os
import subprocess
import threading
import uuid

import numpy as np
import pytest

import pelxamesh

fsspec = pytest.importorskip("fsspec")

SHAPE = (32, 64, 64)


def values(seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 1000, size=SHAPE).astype(np.float32)


def write(path, seed, indexed=True):
    doc = pelxamesh.Document()
    doc.add_array("packed", doc.add_location("Lattice", SHAPE), values(seed), codec="VoZip")
    doc.write(path)
    if indexed:
        index_every(path, 64 << 10)


def index_every(path, spacing):
    """Writes path's side index with checkpoints spacing bytes of values apart."""
    before = pelxamesh.get_checkpoint_spacing()
    pelxamesh.set_checkpoint_spacing(spacing)
    try:
        pelxamesh.index(path)
    finally:
        pelxamesh.set_checkpoint_spacing(before)


@pytest.fixture
def reach(tmp_path, monkeypatch):
    """reach(how, path) -> (what pelxamesh.read takes, the name messages
    give it): the file at path (and its side file, if any) reached as how says."""
    memory = fsspec.filesystem("memory")
    keys, files = [], []

    def reach_(how, path):
        if how == "file":
            return path.as_uri(), path.as_uri()
        if how == "memory":
            key = f"/pelxamesh-side/{uuid.uuid4().hex}/{path.name}"
            for suffix in ("", ".pxi"):
                if path.with_name(path.name + suffix).exists():
                    memory.pipe(key + suffix, path.with_name(path.name + suffix).read_bytes())
                    keys.append(key + suffix)
            return "memory://" + key, "memory://" + key
        if how == "file-object":
            files.append(open(path, "rb"))
            return files[-1], str(path)
        if how == "bytes-object":
            return io.BytesIO(path.read_bytes()), None
        if how == "file-object-elsewhere":
            # Opened by a relative name that, from the directory the read
            # runs in, leads to another file with a side index of its own.
            monkeypatch.chdir(path.parent)
            files.append(open(path.name, "rb"))
            other = tmp_path / "elsewhere"
            other.mkdir()
            write(other / path.name, seed=9)
            monkeypatch.chdir(other)
            return files[-1], None
        raise AssertionError(how)

    yield reach_
    for f in files:
        f.close()
    for key in keys:
        memory.rm(key)


@pytest.mark.parametrize("how, found", [
    ("file", True), ("memory", True), ("file-object", True),
    ("bytes-object", False), ("file-object-elsewhere", False)])
def test_a_side_index_beside_the_source_is_used(tmp_path, reach, capfd, how, found):
    path = tmp_path / "packed.pxm"
    write(path, seed=1)
    packed_bytes = path.stat().st_size
    target, _ = reach(how, path)
    doc = pelxamesh.read(target, lazy=True)
    before = doc.source_counters["bytes"]
    # The last plane (the last axis varies slowest): without an index, the
    # whole block is decoded to reach it.
    assert np.array_equal(doc.array("packed")[..., -1], values(1)[..., -1])
    fetched = doc.source_counters["bytes"] - before
    if found:
        assert fetched < packed_bytes / 3
    else:
        assert fetched > packed_bytes / 2
    assert "side index" not in capfd.readouterr().err


@pytest.mark.parametrize("how", ["file", "memory", "file-object"])
def test_a_stale_side_index_is_ignored_with_a_warning(tmp_path, reach, capfd, how):
    path = tmp_path / "packed.pxm"
    write(path, seed=1)
    side = path.with_name("packed.pxm.pxi").read_bytes()
    write(path, seed=2, indexed=False)  # the same layout, other values
    path.with_name("packed.pxm.pxi").write_bytes(side)
    target, name = reach(how, path)
    doc = pelxamesh.read(target, lazy=True)
    assert np.array_equal(doc.array("packed")[..., -1], values(2)[..., -1])
    assert np.array_equal(doc.array("packed")[..., :2], values(2)[..., :2])
    err = capfd.readouterr().err
    assert f"PelxaMesh: ignoring the side index {name}.pxi: it is of another file, or of this file before it " \
           "changed" in err
    assert err.count("ignoring the side index") == 1


@pytest.mark.parametrize("indexed", [False, True])
def test_the_side_file_is_asked_for_once_a_document(tmp_path, reach, monkeypatch, indexed):
    path = tmp_path / "packed.pxm"
    write(path, seed=1, indexed=indexed)
    target, _ = reach("memory", path)
    fs = fsspec.filesystem("memory")
    asked, inside = [], threading.local()
    for method in ("cat_file", "cat_ranges", "info", "size", "open"):
        def counted(*args, _call=getattr(fs, method), _method=method, **kwargs):
            # A call the store makes of its own within another is not a request.
            if not getattr(inside, "depth", 0):
                first = args[0] if args else None
                paths = first if isinstance(first, list) else [first]
                asked.extend((_method, p) for p in paths if isinstance(p, str) and p.endswith(".pxi"))
            inside.depth = getattr(inside, "depth", 0) + 1
            try:
                return _call(*args, **kwargs)
            finally:
                inside.depth -= 1
        monkeypatch.setattr(fs, method, counted)
    doc = pelxamesh.read(target, lazy=True)
    array = doc.array("packed")
    for key in ((Ellipsis, -1), (Ellipsis, 0), (Ellipsis, slice(5, 7))):
        assert np.array_equal(array[key], values(1)[key])
    if indexed:
        # Its first piece, then the array's part of it.
        assert [m for m, _ in asked][:1] == ["cat_file"] and len(asked) <= 3
    else:
        assert asked == [("cat_file", asked[0][1])]


TOOL = os.environ.get("PELXAMESH_TOOL")


@pytest.mark.skipif(not TOOL, reason="the tool is not built (PELXAMESH_TOOL)")
@pytest.mark.parametrize("codec", pelxamesh.codecs)
@pytest.mark.parametrize("order", ["little", "big"])
def test_convert_through_a_side_index_writes_the_same_bytes(tmp_path, codec, order):
    """convert decodes an input with a side index stretch by stretch on
    every thread; its output is the one of a read of standard input, which
    has no side index and decodes each array whole."""
    path = tmp_path / "in.pxm"
    doc = pelxamesh.Document()
    lattice = doc.add_location("Lattice", SHAPE)
    doc.add_array("f", lattice, values(3), codec=codec)
    doc.add_array("i", lattice, (values(4) * 30 - 15000).astype(np.int16), codec=codec)
    doc.write(path, format=order)
    index_every(path, 32 << 10)
    for options in (["--little-endian"], ["--big-endian", "--codec", "VoRLEZ"], ["--codec", "none"]):
        indexed, whole = tmp_path / "indexed.pxm", tmp_path / "whole.pxm"
        run = subprocess.run([TOOL, "--threads", "2", "convert", str(path), str(indexed), *options],
                             capture_output=True, text=True)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        with open(path, "rb") as stdin:
            run = subprocess.run([TOOL, "--threads", "1", "convert", "-", str(whole), *options], stdin=stdin,
                                 capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert indexed.read_bytes() == whole.read_bytes(), options
