"""Files anywhere: pelxamesh.read and xarray by http(s) URL (the library's own
client, against nginx), through fsspec's stores and from file objects, read
whole, lazily and in parts, equal to the local read; what reads cost; no
credentials in messages; datasets that travel to a dask cluster's worker
processes as URLs and fetch only their chunks."""
import contextlib
import faulthandler
import io
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid
import warnings

import numpy as np
import pytest

import pelxamesh
from conftest import sample, same_typed, served_here

fsspec = pytest.importorskip("fsspec")

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.pxm"))
FAULT_SERVER = pathlib.Path(__file__).resolve().parents[2] / "tests" / "http" / "fault_server.py"
sys.path.insert(0, str(FAULT_SERVER.parent))
from nginx_server import NginxServer, executable as nginx_executable  # noqa: E402


class Served:
    """The folder nginx serves and the URLs of its files."""

    def __init__(self, server):
        self.root = server.root
        self.port = server.port
        self.url = server.url

    def put(self, name, data):
        path = self.root / name
        path.write_bytes(data)
        return path


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """nginx on a free loopback port (tests/http/nginx_server.py), serving
    the samples and the files the tests write."""
    if nginx_executable() is None:
        pytest.skip("nginx is not installed (Debian: nginx-light)")
    folder = tmp_path_factory.mktemp("nginx")
    (folder / "www").mkdir()
    for path in EXAMPLES:
        shutil.copy(path, folder / "www" / path.name)
    with NginxServer(folder, folder / "www") as nginx:
        yield Served(nginx)


def parts_file(format="little"):
    """Bytes of a file with boxes to cut: a lattice of floats (one packed),
    node vectors and small integers."""
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (24, 18, 10))
    doc.add_location("Nodes", 300)
    doc.add_array("T", "Lattice", sample(np.float32, (24, 18, 10), seed=1))
    doc.add_array("P", "Lattice", sample(np.float64, (24, 18, 10), seed=2), codec="VoZip")
    doc.add_array("V", "Nodes", sample(np.float32, (300, 3), seed=3))
    doc.add_array("N", "Nodes", sample(np.int16, (300,), seed=4))
    doc.parameters = {"Content": "parts", "BoundingBox": np.array([0, 23, 0, 17, 0, 9], np.float32)}
    return written(doc, format)


def lattice_file(n, arrays=(("T", np.float32),)):
    """A document of an n x n x n lattice of unpacked arrays, and its bytes."""
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (n, n, n))
    for seed, (name, dtype) in enumerate(arrays):
        doc.add_array(name, "Lattice", sample(dtype, (n, n, n), seed=seed))
    return doc, written(doc)


def written(doc, format="little"):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "f.pxm"
        doc.write(path, format=format)
        return path.read_bytes()


# ------------------------------------------------------------------ where the bytes come from

HOWS = ["http", "fsspec-http", "simplecache", "memory", "file", "file-object", "fsspec-file-object"]


@pytest.fixture
def place(server, tmp_path):
    """place(how, name, data) -> (what pelxamesh.read takes, its keywords):
    data served by nginx as name and reached the way how says."""
    opened = contextlib.ExitStack()
    memory_paths = []

    def place_(how, name, data=None):
        path = server.root / name if data is None else server.put(name, data)
        if how in ("fsspec-http", "simplecache", "fsspec-file-object"):
            pytest.importorskip("aiohttp")
        if how == "http":
            return server.url(name), {}
        if how == "fsspec-http":
            return server.url(name), {"storage_options": {}}
        if how == "simplecache":
            return "simplecache::" + server.url(name), {
                "storage_options": {"simplecache": {"cache_storage": str(tmp_path / "cache")}}}
        if how == "memory":
            key = f"/pelxamesh-tests/{uuid.uuid4().hex}/{name}"
            fsspec.filesystem("memory").pipe(key, path.read_bytes())
            memory_paths.append(key)
            return "memory://" + key, {}
        if how == "file":
            return path.as_uri(), {}
        if how == "file-object":
            return opened.enter_context(open(path, "rb")), {}
        if how == "fsspec-file-object":
            return opened.enter_context(fsspec.open(server.url(name)).open()), {}
        raise AssertionError(how)

    yield place_
    opened.close()
    for key in memory_paths:
        fsspec.filesystem("memory").rm(key)


def same_tree(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_tree(a[k], b[k]) for k in a)
    return same_typed(a, b)


def assert_same_document(doc, local, lazy):
    assert (doc.format, doc.version) == (local.format, local.version)
    assert [(l.name, l.dims) for l in doc.locations] == [(l.name, l.dims) for l in local.locations]
    assert [(f.name, f.method, f.components) for f in doc.fields] == \
           [(f.name, f.method, f.components) for f in local.fields]
    assert same_tree(doc.parameters.to_dict(), local.parameters.to_dict())
    for got, want in zip(doc.arrays, local.arrays, strict=True):
        assert (got.name, got.reference, got.codec, got.shape, got.dtype) == \
               (want.name, want.reference, want.codec, want.shape, want.dtype)
        values = want.values
        if lazy and values.size:
            # Parts first, while the array is not loaded: they come by ranges.
            for key in [(slice(None, None, 2),), (Ellipsis, -1), (slice(-3, None),)]:
                assert same_typed(got[key], values[key]), (got, key)
        assert same_typed(got.values, values), got


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_samples_from_anywhere_equal_the_local_read(place, how, lazy, path):
    target, kw = place(how, path.name)
    doc = pelxamesh.read(target, lazy=lazy, **kw)
    assert_same_document(doc, pelxamesh.read(path), lazy)
    counters = doc.source_counters
    assert counters["requests"] >= 1 and counters["bytes"] >= 1
    if isinstance(target, str):
        assert doc.source_name == target


KEYS = {  # by the number of axes
    3: [(slice(3, 9), slice(None), slice(2, 5)), (slice(None, None, 5), 4, slice(None, None, -3)), (-1, -1, -1),
        (Ellipsis, 7), (slice(5, 5),)],
    2: [(slice(100, 180), 1), (slice(None, None, 7),), (-1, Ellipsis), (slice(290, 10, -13), slice(None, None, 2))],
    1: [(slice(100, 180),), (slice(None, None, -7),), (-1,), (slice(5, 5),)],
}


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("format", ["little", "big", "ascii"])
def test_boxes_of_unpacked_and_packed_arrays(server, place, how, format):
    name = f"parts-{format}.pxm"
    target, kw = place(how, name, parts_file(format))
    doc = pelxamesh.read(target, lazy=True, **kw)
    local = pelxamesh.read(server.root / name)
    rng = np.random.default_rng(7)
    for got, want in zip(doc.arrays, local.arrays, strict=True):
        values = want.values
        keys = KEYS[values.ndim] + [tuple(slice(int(a), int(a) + int(rng.integers(1, 6)), int(rng.integers(1, 4)))
                                          for a in rng.integers(0, values.shape)) for _ in range(8)]
        for key in keys:
            assert same_typed(got[key], values[key]), (got, key)
        # Parts of a block, packed or not, are read from the source, never
        # loaded whole (an ASCII file's values came with its header).
        assert got.loaded == (format == "ascii"), got


def test_a_box_costs_its_ranges_not_the_file(server):
    # 4 MiB of floats; the header, a slab and a box cost a small part of them.
    doc, data = lattice_file(100)
    size = server.put("costs.pxm", data).stat().st_size
    lazy = pelxamesh.read(server.url("costs.pxm"), lazy=True)
    header = lazy.source_counters
    assert header["bytes"] < 256 << 10, header
    values = doc.array("T").values
    # Two whole layers of 40000 bytes: one request. A box of 4 rows in each
    # of 7 layers 640 KB apart: a request per layer at most, not one per row.
    for key, most_bytes, most_requests in [((Ellipsis, slice(10, 12)), 2 * 40000 + (256 << 10), 1),
                                           ((slice(3, 6), slice(5, 9), slice(0, 100, 16)), 7 * 40000, 7)]:
        before = lazy.source_counters
        np.testing.assert_array_equal(lazy.array("T")[key], values[key])
        after = lazy.source_counters
        assert after["bytes"] - before["bytes"] <= most_bytes, (key, before, after)
        assert after["requests"] - before["requests"] <= most_requests, (key, before, after)
    assert not lazy.array("T").loaded
    assert lazy.source_counters["bytes"] < size / 2


def test_a_packed_array_with_an_index_fetches_only_its_stretches(server):
    # A 4 MiB zip-packed lattice; its index, built from a local copy, lets a
    # remote reader fetch a slab's stretch of packed bytes instead of the block.
    doc = pelxamesh.Document()
    doc.add_location("Lattice", (128, 128, 64))
    values = (np.arange(128 * 128 * 64, dtype=np.float32) % 977).reshape(128, 128, 64)
    values += sample(np.float32, (128, 128, 64)) * 1e-3
    doc.add_array("T", "Lattice", values, codec="VoZip")
    size = server.put("packed.pxm", written(doc)).stat().st_size
    spacing = pelxamesh.get_checkpoint_spacing()
    pelxamesh.set_checkpoint_spacing(128 << 10)
    try:
        local = pelxamesh.read(server.root / "packed.pxm", lazy=True).array("T")
        local.index_packed()
    finally:
        pelxamesh.set_checkpoint_spacing(spacing)
    lazy = pelxamesh.read(server.url("packed.pxm"), lazy=True)
    lazy.array("T").packed_index = local.packed_index
    before = lazy.source_counters
    np.testing.assert_array_equal(lazy.array("T")[:, :, 40:42], values[:, :, 40:42])
    box = (slice(30, 90), slice(40, 100), slice(10, 60, 16))
    np.testing.assert_array_equal(lazy.array("T")[box], values[box])
    after = lazy.source_counters
    assert after["bytes"] - before["bytes"] < size / 2, (before, after, size)
    # The box's four stretches come in a few requests, not one after another.
    assert after["requests"] - before["requests"] <= 4, (before, after)
    assert not lazy.array("T").loaded


def test_fsspec_ranges_go_to_cat_ranges_together(place, monkeypatch):
    """A remote store gets a box's ranges in one cat_ranges call (which an
    asynchronous store fetches at once), neighbours joined; the header comes
    by cat_file in growing pieces."""
    from fsspec.implementations.memory import MemoryFileSystem

    calls = []
    inside = threading.local()  # the store's cat_ranges calls its own cat_file
    for method in ("cat_file", "cat_ranges"):
        original = getattr(MemoryFileSystem, method)

        def spy(self, *args, _original=original, _method=method, **kwargs):
            if not getattr(inside, "depth", 0):
                calls.append((_method, args))
            inside.depth = getattr(inside, "depth", 0) + 1
            try:
                return _original(self, *args, **kwargs)
            finally:
                inside.depth -= 1

        monkeypatch.setattr(MemoryFileSystem, method, spy)
    doc, data = lattice_file(64)
    target, _ = place("memory", "ranges.pxm", data)
    lazy = pelxamesh.read(target, lazy=True)
    assert {c[0] for c in calls} == {"cat_file"} and len(calls) <= 3, calls
    del calls[:]
    key = (slice(0, 64, 9), slice(0, 64, 21), slice(0, 64, 30))  # 8 * 4 * 3 points, far apart
    np.testing.assert_array_equal(lazy.array("T")[key], doc.array("T").values[key])
    assert [c[0] for c in calls] == ["cat_ranges"], calls
    paths, starts, ends = calls[0][1]
    assert len(paths) == len(starts) == len(ends) and len(set(paths)) == 1
    # 96 points on 12 rows of 3 layers 480 KiB apart: a request or a few per
    # layer, and a small part of the 1 MiB of values.
    assert 3 <= len(paths) <= 12 and sum(e - s for s, e in zip(starts, ends)) < 256 << 10, (starts, ends)


# ------------------------------------------------------------------ failures

@pytest.mark.parametrize("how", ["http", "fsspec-http"])
def test_credentials_never_show_in_messages(server, how):
    if how == "fsspec-http":
        pytest.importorskip("aiohttp")
    kw = {"storage_options": {}} if how == "fsspec-http" else {}
    server.put("invalid.pxm", b"# PelxaMesh 3D BINARY 3.0\nnNodes -4\n")
    masked = f"http://***@127.0.0.1:{server.port}/"
    for name, error in [("missing.pxm", FileNotFoundError), ("invalid.pxm", pelxamesh.Error)]:
        with pytest.raises(error) as raised:
            pelxamesh.read(server.url(name, "user:secret@"), **kw)
        text = str(raised.value) + repr(raised.value) + repr(getattr(raised.value, "messages", ""))
        assert "secret" not in text and "user" not in text, text
        assert masked + name in text, text


@pytest.mark.parametrize("how", ["http", "file", "file-object", "memory"])
def test_a_file_replaced_after_a_lazy_read_is_refused(place, server, how):
    _, data = lattice_file(64)
    target, kw = place(how, "replaced.pxm", data)
    if how == "http":
        target = server.url("replaced.pxm", "user:secret@")
    doc = pelxamesh.read(target, lazy=True, **kw)
    # The same size, other bytes, another time: a mix of both files must not come back.
    other = data[:-20] + bytes(20)
    if how == "memory":
        fsspec.filesystem("memory").pipe(target[len("memory://"):], other)
    else:
        path = server.put("replaced.pxm", other)
        os.utime(path, (time.time() + 10, time.time() + 10))
    # The last layer: bytes that no read so far has fetched.
    with pytest.raises(pelxamesh.Error, match="changed since it was read") as raised:
        doc.array("T")[..., -1]
    assert "secret" not in str(raised.value)


def test_fsspec_is_needed_only_for_its_urls(server, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "fsspec", None)
    with pytest.raises(ImportError, match=r"memory://f\.pxm needs fsspec"):
        pelxamesh.read("memory://f.pxm")
    with pytest.raises(ImportError, match="needs fsspec"):
        pelxamesh.read(server.url("lattice.pxm"), storage_options={})
    sample_ = EXAMPLES[0]
    assert_same_document(pelxamesh.read(server.url(sample_.name)), pelxamesh.read(sample_), False)
    with open(sample_, "rb") as f:
        assert_same_document(pelxamesh.read(f), pelxamesh.read(sample_), False)


def test_file_objects_that_cannot_serve(tmp_path):
    path = tmp_path / "f.pxm"
    path.write_bytes(parts_file())
    with open(path) as text, pytest.raises(TypeError, match="binary file object"):
        pelxamesh.read(text)
    r, w = os.pipe()
    with os.fdopen(r, "rb") as pipe, os.fdopen(w, "wb"):
        with pytest.raises(ValueError, match="can seek"):
            pelxamesh.read(pipe)
    with open(path, "rb") as f, pytest.raises(TypeError, match="storage_options"):
        pelxamesh.read(f, storage_options={})


class FailingFile(io.BytesIO):
    """A file object whose reads of bytes raise error once armed."""

    def __init__(self, data, error, armed):
        super().__init__(data)
        self.error, self.armed = error, armed

    def read(self, n=-1):
        if self.armed and n != 0:
            raise self.error
        return super().read(n)


@pytest.mark.parametrize("error, raised, later", [(OSError("the disk is gone"), pelxamesh.Error, OSError),
                                                  (KeyboardInterrupt(), KeyboardInterrupt, KeyboardInterrupt)])
def test_a_failing_file_object_fails_the_read_and_an_interrupt_stays_one(error, raised, later):
    doc, data = lattice_file(64)
    for lazy in (False, True):
        f = FailingFile(data, error, armed=not lazy)
        if not lazy:
            with pytest.raises(raised) as caught:
                pelxamesh.read(f)
        else:
            # A part read later fails as the file object did: an I/O error.
            part = pelxamesh.read(f, lazy=True).array("T")
            f.armed = True
            with pytest.raises(later) as caught:
                part[..., -1]
            assert not isinstance(caught.value, pelxamesh.Error)
        if isinstance(error, OSError):
            assert "OSError: the disk is gone" in str(caught.value)


def test_a_failing_store_fails_the_read_without_credentials(place, monkeypatch):
    from fsspec.implementations.memory import MemoryFileSystem

    doc, data = lattice_file(64)
    fsspec.filesystem("memory").pipe("/user:secret@host/f.pxm", data)
    try:
        lazy = pelxamesh.read("memory://user:secret@host/f.pxm", lazy=True)
        # Asynchronous stores return each failed range's exception in its place.
        monkeypatch.setattr(MemoryFileSystem, "cat_ranges",
                            lambda self, paths, starts, ends, **kw: [OSError(f"{p}: unreachable") for p in paths])
        with pytest.raises(OSError, match=r"memory://\*\*\*@host/f\.pxm: OSError: .*\*\*\*@host/f\.pxm: "
                                          r"unreachable") as caught:
            lazy.array("T")[..., -1]
        assert "secret" not in str(caught.value)
    finally:
        fsspec.filesystem("memory").rm("/user:secret@host/f.pxm")


def _stride_2(piece):
    return np.repeat(np.frombuffer(piece, np.uint8), 2)[::2]


def _stride_minus_1(piece):
    return np.frombuffer(piece[::-1], np.uint8)[::-1]


# What a file object's read() or a store's cat_file may answer instead of
# bytes: views whose bytes do not lie one after the other from their start
# are taken in their order (through bytes()); what holds no bytes or more
# than was asked is refused.
ODD_ANSWERS = [
    ("stride 2", _stride_2, None),
    ("stride -1", _stride_minus_1, None),
    ("memoryview of floats", lambda piece: memoryview(piece[: len(piece) // 4 * 4]).cast("f")
     if len(piece) % 4 == 0 else piece, None),
    ("str", lambda piece: piece.decode("latin-1"), "gave str, not bytes"),
    ("one byte more", lambda piece: piece + b"!", r"gave \d+ bytes|came back as"),
]


class AnsweringFile(io.BytesIO):
    """A file object whose reads answer what answer makes of the bytes."""

    def __init__(self, data, answer):
        super().__init__(data)
        self.answer = answer

    def read(self, n=-1):
        piece = super().read(n)
        return self.answer(piece) if n != 0 else piece


@pytest.mark.parametrize("name, answer, refused", ODD_ANSWERS, ids=[a[0] for a in ODD_ANSWERS])
@pytest.mark.parametrize("how", ["file-object", "memory"])
def test_answers_not_in_one_piece_are_read_in_order_or_refused(how, name, answer, refused, monkeypatch):
    from fsspec.implementations.memory import MemoryFileSystem

    doc, data = lattice_file(32)
    want = doc.array("T").values
    key = (slice(0, 32, 7), slice(None), -1)
    if how == "memory":
        path = f"/pelxamesh-tests/{uuid.uuid4().hex}/odd.pxm"
        fsspec.filesystem("memory").pipe(path, data)
        original = MemoryFileSystem.cat_file
        # cat_ranges of the memory store answers each range with cat_file.
        monkeypatch.setattr(MemoryFileSystem, "cat_file", lambda self, *a, **kw: answer(original(self, *a, **kw)))
        target = lambda: "memory://" + path  # noqa: E731
    else:
        target = lambda: AnsweringFile(data, answer)  # noqa: E731
    try:
        if refused:
            with pytest.raises(pelxamesh.Error, match=refused):
                pelxamesh.read(target())
            return
        np.testing.assert_array_equal(pelxamesh.read(target()).array("T").values, want)
        np.testing.assert_array_equal(pelxamesh.read(target(), lazy=True).array("T")[key], want[key])
    finally:
        if how == "memory":
            fsspec.filesystem("memory").rm(path)


@pytest.fixture(scope="module")
def faulty(tmp_path_factory):
    """The tests' misbehaving server (tests/http/fault_server.py) on a free
    loopback port, serving one lattice of 8 MiB as /MODE/f.pxm; it ends by
    itself after its lifetime, and is stopped by its process id first."""
    root = tmp_path_factory.mktemp("faults")
    local, data = lattice_file(128)
    (root / "f.pxm").write_bytes(data)
    process = subprocess.Popen([sys.executable, str(FAULT_SERVER), str(root), "--lifetime", "600", "--stall", "5"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        port = int(process.stdout.readline())

        def command(what):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/{what}", timeout=30) as answer:
                answer.read()

        yield port, local, command
    finally:
        process.terminate()
        process.wait(30)
        process.stdout.close()


@pytest.mark.parametrize("mode, error", [("garbage", OSError), ("drop", OSError), ("404", FileNotFoundError),
                                         ("403", PermissionError)])
def test_a_server_that_fails_after_a_lazy_read_raises_an_os_error(faulty, mode, error):
    port, local, command = faulty
    command("_reset")
    url = f"http://127.0.0.1:{port}/{mode}.armed/f.pxm"
    doc = pelxamesh.read(url, lazy=True)
    command("_arm")
    # A part of bytes no read has fetched, and a whole load.
    for read in (lambda: doc.array("T")[..., -1], lambda: doc.array("T").values):
        with pytest.raises(error) as raised:
            read()
        assert not isinstance(raised.value, pelxamesh.Error), repr(raised.value)
        assert url in str(raised.value)


def test_a_server_without_ranges_serves_lazy_reads_from_the_whole_file(faulty):
    port, local, command = faulty
    command("_reset")
    doc = pelxamesh.read(f"http://127.0.0.1:{port}/norange/f.pxm", lazy=True)
    expected = local.array("T").values
    np.testing.assert_array_equal(doc.array("T")[5:9, ::3, -1], expected[5:9, ::3, -1])
    np.testing.assert_array_equal(doc.array("T").values, expected)


# ------------------------------------------------------------------ threads and the GIL

def test_url_reads_let_go_of_the_gil(deadline):
    """The answers come from a thread of this process: reads that kept the
    GIL while they waited would never get them."""
    doc, data = lattice_file(64)
    with served_here(data) as (url, server):
        eager = pelxamesh.read(url)
        lazy = pelxamesh.read(url, lazy=True)
        asked = len(server.ranges)
        np.testing.assert_array_equal(lazy.array("T").values, doc.array("T").values)
        assert len(server.ranges) > asked
    np.testing.assert_array_equal(eager.array("T").values, doc.array("T").values)


@pytest.mark.parametrize("how", ["http", "memory", "file-object"])
def test_threads_read_parts_of_one_remote_document_at_once(server, place, how, deadline):
    target, kw = place(how, "threads.pxm", parts_file())
    doc = pelxamesh.read(target, lazy=True, **kw)
    values = pelxamesh.read(server.root / "threads.pxm").array("T").values
    failures = []

    def work(seed):
        rng = np.random.default_rng(seed)
        for _ in range(10):
            z = int(rng.integers(0, 10))
            key = (slice(int(rng.integers(0, 12)), None, 2), Ellipsis, z)
            if not np.array_equal(doc.array("T")[key], values[key]):
                failures.append(key)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


# ------------------------------------------------------------------ xarray and dask

xr = pytest.importorskip("xarray")
dask = pytest.importorskip("dask")
from pelxamesh import xarray_backend  # noqa: E402


def backend_of(variable):
    backend = variable.variable._data
    while not isinstance(backend, xarray_backend.PelxaMeshBackendArray):
        backend = backend.array  # xarray's lazy wrappers
    return backend


@pytest.mark.parametrize("how", ["http", "fsspec-http", "memory"])
@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_datasets_by_url_equal_the_local_ones(place, how, path):
    target, kw = place(how, path.name)
    local = xr.open_dataset(path, engine="pelxamesh").load()
    for chunks in (None, {}):
        with xr.open_dataset(target, engine="pelxamesh", chunks=chunks, **kw) as ds:
            xr.testing.assert_identical(ds.load(), local)
    assert xarray_backend.guess_can_open(target)


@pytest.mark.parametrize("how", ["http", "memory", "file-object"])
def test_datasets_by_url_open_without_an_engine(place, how):
    """xarray asks its netCDF engine first, which claims every URL (for
    OPeNDAP): a .pxm URL or a file object of ours must still come here."""
    path = EXAMPLES[0]
    target, kw = place(how, path.name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no engine fails while guessing
        with xr.open_dataset(target, **kw) as ds:
            xr.testing.assert_identical(ds.load(), xr.open_dataset(path, engine="pelxamesh").load())


def test_backend_arrays_travel_as_url_and_identity(server):
    data = parts_file()
    server.put("travel.pxm", data)
    url = server.url("travel.pxm", "user:secret@")
    ds = xr.open_dataset(url, engine="pelxamesh")
    masked = url.replace("user:secret@", "***@")
    assert ds["T"].encoding["source"] == ds.encoding["source"] == masked
    backend = backend_of(ds["T"])
    pickled = pickle.dumps(backend)
    # The URL and the version of its bytes, no values (T alone is 17 KiB) and no handle.
    assert len(pickled) < 1000 and url.encode() in pickled and backend.identity.encode() in pickled
    expected = ds["T"].values
    xarray_backend._documents.drop(url, backend.identity)
    copy = pickle.loads(pickled)
    from xarray.core.indexing import BasicIndexer
    np.testing.assert_array_equal(copy[BasicIndexer((slice(1, 3), 4, slice(None)))], expected[1:3, 4, :])
    # A worker that finds other bytes behind the URL refuses them.
    path = server.put("travel.pxm", data.replace(b"parts", b"PARTS"))
    os.utime(path, (time.time() + 10, time.time() + 10))
    xarray_backend._documents.drop(url, backend.identity)
    with pytest.raises(pelxamesh.Error, match=r"http://\*\*\*@.*travel\.pxm: the file changed since it was read"):
        pickle.loads(pickled)[BasicIndexer((0, 0, 0))]
    path.unlink()
    with pytest.raises(pelxamesh.Error, match=r"travel\.pxm: the file changed since it was read \(it is gone\)"):
        pickle.loads(pickled)[BasicIndexer((0, 0, 0))]


def test_distributed_cluster_reads_its_chunks_by_url(server):
    distributed = pytest.importorskip("distributed")
    # Worker processes start slowly under the sanitizers on a busy machine:
    # a longer bound than the other tests', still a bound.
    faulthandler.dump_traceback_later(300, exit=True, file=sys.__stderr__)
    doc, data = lattice_file(64, (("T", np.float32), ("P", np.float64)))
    size = server.put("cluster.pxm", data).stat().st_size
    cluster = client = None
    try:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           worker_dashboard_address=None, silence_logs=50)
        client = distributed.Client(cluster, timeout=30)
        ds = xr.open_dataset(server.url("cluster.pxm"), engine="pelxamesh", chunks={"Lattice_z": 8})
        # Each worker computes the means of one half of the lattice.
        workers = sorted(client.scheduler_info()["workers"])
        halves = [client.compute({name: ds[name].isel(Lattice_z=part).mean() for name in ds.data_vars},
                                 workers=[worker])
                  for part, worker in zip((slice(0, 32), slice(32, 64)), workers)]
        lower, upper = (half.result() for half in halves)
        for name in ds.data_vars:
            want = doc.array(name).values.mean(dtype=np.float64)
            assert (float(lower[name]) + float(upper[name])) / 2 == pytest.approx(float(want), rel=1e-6), name

        def fetched():
            docs = list(xarray_backend._documents._docs.values())
            return sum(d.source_counters["bytes"] for d in docs), len(docs)

        per_worker = client.run(fetched)
        # Each worker opened the URL itself, and fetched the header and the
        # ranges of its own chunks: about half of the file.
        assert sorted(per_worker) == workers and all(n == 1 for _, n in per_worker.values()), per_worker
        assert all(0.45 * size < b < 0.6 * size for b, _ in per_worker.values()), (per_worker, size)
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        faulthandler.cancel_dump_traceback_later()
