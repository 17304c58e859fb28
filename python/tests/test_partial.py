"""Array indexing: a[key] equals a.values[key] for every kind of array and
basic key, reads only what the key selects from a lazily read file or URL,
lets go of the GIL, serves several threads at once and refuses a file that changed."""
import itertools
import os
import threading

import numpy as np
import pytest

import pelxamesh
from conftest import DTYPES, sample, same_typed, served_here

SHAPES = [(37,), (9, 6), (7, 5, 4), (3, 4, 2, 5)]

KEYS = [
    0, -1, slice(None), slice(None, None, -1), slice(1, -1, 2), slice(5, 1, -2), slice(3, 3), Ellipsis,
    (Ellipsis, 0), (Ellipsis, -1), (None, 0), (0, None), (slice(None), None, Ellipsis), (np.int64(1),),
    # 0-d integer arrays are integers to NumPy, not index arrays
    np.array(1), (Ellipsis, np.array(-1, np.int16)), (np.array(0, np.uint8), None),
    # a step that only one node fits: its product with a node's bytes overflowed
    slice(5, None, 2**62), slice(None, None, -2**62), (Ellipsis, slice(0, None, 2**63 - 1)),
]


def random_key(rng, shape):
    """A basic key of ints, slices (any step), an Ellipsis and None."""
    key = []
    for n in shape:
        kind = rng.integers(4)
        if kind == 0:
            i = int(rng.integers(-n, n))
            key.append(np.array(i) if rng.integers(3) == 0 else i)
        else:
            ends = [None if rng.integers(4) == 0 else int(rng.integers(-n - 2, n + 2)) for _ in range(2)]
            step = int(rng.choice([1, 1, 2, 3, -1, -2]))
            key.append(slice(ends[0], ends[1], step))
    if rng.integers(3) == 0:
        at = int(rng.integers(len(key) + 1))
        cut = int(rng.integers(at, len(key) + 1))
        key[at:cut] = [Ellipsis]
    if rng.integers(4) == 0:
        key.insert(int(rng.integers(len(key) + 1)), None)
    return tuple(key)


def document(dtype, components, codec=None):
    doc = pelxamesh.Document()
    for i, shape in enumerate(SHAPES):
        values = sample(dtype, shape + ((components,) if components > 1 else ()), seed=i)
        doc.add_array(f"A{i}", doc.add_location(f"L{i}", shape), values, codec=codec)
    return doc


def check_keys(array, expected, keys):
    for key in keys:
        got, want = array[key], expected[key]
        assert type(got) is type(want), key  # a scalar where NumPy gives one, else an ndarray
        assert same_typed(got, want), key
        assert np.shape(got) == np.shape(want), key
        if isinstance(want, np.ndarray):
            assert isinstance(got, np.ndarray) and not np.shares_memory(got, expected), key


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("components", [1, 3])
@pytest.mark.parametrize("how", ["little", "big", "VoZip", "eager", "memory"])
def test_keys_give_what_values_give(tmp_path, dtype, components, how):
    source = document(dtype, components, codec="VoZip" if how == "VoZip" else None)
    if how == "memory":
        doc = source
    else:
        path = tmp_path / "parts.pxm"
        source.write(path, format="big" if how == "big" else "little")
        doc = pelxamesh.read(path, lazy=how != "eager")
    # Complex values come back from a file as pairs of floats: the file's
    # arrays read whole are the reference.
    reference = source if how == "memory" else pelxamesh.read(path)
    rng = np.random.default_rng(5)
    for theirs, mine in zip(reference.arrays, doc.arrays):
        expected = theirs.values
        keys = KEYS + [random_key(rng, expected.shape) for _ in range(25)]
        if expected.ndim > len(theirs.location.dims):
            keys += [(Ellipsis, 1), (0, Ellipsis, slice(None, None, -1)), (Ellipsis, slice(0, 2))]
        check_keys(mine, expected, keys)
        if how in ("little", "big"):
            assert not mine.loaded, "an unpacked block is read where it lies"
        assert (len(mine), mine.ndim, mine.size, mine.shape, mine.dtype) == (
            len(expected), expected.ndim, expected.size, expected.shape, expected.dtype)
        assert same_typed(np.asarray(mine), expected)
        wider = np.complex128 if expected.dtype.kind == "c" else np.float64
        assert same_typed(np.asarray(mine, dtype=wider), expected.astype(wider))


def test_other_keys_index_the_whole_array(tmp_path):
    source = document(np.int32, 3)
    path = tmp_path / "parts.pxm"
    source.write(path)
    a = pelxamesh.read(path, lazy=True).array("A2")
    expected = source.array("A2").values
    for key in [[0, 2], (slice(None), [1, 0]), expected > 0, (True,), np.array(True), np.array([1]),
                (0, np.array([[1]]))]:
        assert same_typed(a[key], expected[key])


@pytest.mark.parametrize("key", [7, -8, (0, 5), (0, 0, 4), (0, 0, 0, 3), (0, 0, 0, 0, 0), (Ellipsis, Ellipsis),
                                 np.array(7), (0, np.array(-6))])
def test_out_of_range_is_an_index_error(tmp_path, key):
    source = document(np.float32, 3)
    path = tmp_path / "parts.pxm"
    source.write(path)
    a = pelxamesh.read(path, lazy=True).array("A2")  # shape (7, 5, 4, 3)
    with pytest.raises(IndexError):
        a[key]


@pytest.mark.parametrize("change", ["replace", "truncate", "touch"])
def test_a_changed_file_raises_error(tmp_path, change):
    path = tmp_path / "parts.pxm"
    document(np.float64, 1).write(path)
    a = pelxamesh.read(path, lazy=True).array("A2")
    assert a[0, 0, 0] == a[0, 0, 0]
    if change == "replace":
        document(np.float64, 1).write(tmp_path / "other.pxm")
        os.replace(tmp_path / "other.pxm", path)
    elif change == "truncate":
        os.truncate(path, os.path.getsize(path) - 1)
    else:
        os.utime(path, ns=(0, 10**18))
    with pytest.raises(pelxamesh.Error, match="changed since it was read"):
        a[1:3]
    with pytest.raises(pelxamesh.Error, match="changed since it was read"):
        a.values


@pytest.mark.parametrize("read", [lambda a: a[0], lambda a: a.values, lambda a: a[1:3]])
def test_a_fifo_in_the_files_place_is_refused_at_once(tmp_path, deadline, read):
    """Opening a named pipe for reading waits for a writer: a read that
    opened the path anew would hang there instead of failing."""
    path = tmp_path / "parts.pxm"
    document(np.float32, 1).write(path)
    a = pelxamesh.read(path, lazy=True).array("A2")
    os.unlink(path)
    os.mkfifo(path)
    with pytest.raises(pelxamesh.Error, match="another file now has its name"):
        read(a)


def test_indexing_lets_go_of_the_gil(tmp_path, deadline):
    """a[key] of a URL waits for answers that a thread of this process
    gives, which it could not do if the waiting thread kept the GIL."""
    values = sample(np.float32, (64, 64, 16))
    doc = pelxamesh.Document()
    doc.add_array("A", doc.add_location("L", values.shape), values)
    path = tmp_path / "parts.pxm"
    doc.write(path)
    with served_here(path.read_bytes()) as (url, server):
        a = pelxamesh.read(url, lazy=True).array("A")
        asked = len(server.ranges)
        got = a[..., -1]  # the last 16 KiB, which the header's read did not bring
        assert len(server.ranges) > asked
    np.testing.assert_array_equal(got, values[..., -1])


def test_threads_read_parts_at_once(tmp_path, deadline):
    source = pelxamesh.Document()
    lattice = source.add_location("Lattice", (48, 40, 32))
    expected = {name: sample(np.float32, (48, 40, 32, 2), seed=i) for i, name in enumerate(["raw", "packed"])}
    source.add_array("raw", lattice, expected["raw"])
    source.add_array("packed", lattice, expected["packed"], codec="VoZip")
    path = tmp_path / "parts.pxm"
    source.write(path, format="big")
    doc = pelxamesh.read(path, lazy=True)
    wrong = []

    def run(seed):
        rng = np.random.default_rng(seed)
        for k in range(40):
            name = ["raw", "packed"][(seed + k) % 2]
            key = random_key(rng, expected[name].shape)
            if not same_typed(doc.array(name)[key], expected[name][key]):
                wrong.append((name, key))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
    assert not doc.array("raw").loaded


def test_index_writes_a_side_index_that_later_reads_find(tmp_path):
    path = tmp_path / "packed.pxm"
    source = document(np.float32, 1, codec="VoZip")
    source.write(path)
    assert pelxamesh.index(path) == f"{path}.pxi"
    assert (tmp_path / "packed.pxm.pxi").stat().st_size > 48
    lazy = pelxamesh.read(path, lazy=True)
    for theirs, mine in zip(source.arrays, lazy.arrays):
        assert np.array_equal(mine[..., 1:], theirs.values[..., 1:])
        assert mine.has_packed_index and not mine.loaded
    with pytest.raises(OSError):
        pelxamesh.index(tmp_path / "missing.pxm")
