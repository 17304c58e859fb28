"""Where pelxamesh.read finds its bytes.

* A local path (str, bytes, os.PathLike): the library opens the file itself.
* An ``http://`` or ``https://`` URL: the library's own HTTP client reads it
  by byte ranges (credentials from ``~/.netrc`` or the environment variable
  ``PELXAMESH_HTTP_AUTHORIZATION``; see the README).
* Any other URL fsspec knows (``file://``, ``memory://``, ``s3://``,
  ``simplecache::https://...``), or any URL or path given with
  ``storage_options``: the file of that fsspec filesystem, read with
  ``cat_file`` and, for stores that are not the local disk, ``cat_ranges``
  (concurrent requests on asynchronous stores). fsspec is imported only then.
* An open binary file object (``read`` and ``seek``): read by seek and read,
  one call at a time.

A read looks for the side index (``.pxi`` appended to the file's path, see
docs/side-index.md) in the same store: one ``cat_file`` asks for its start,
and one that is not there costs nothing more. A file object looks beside the
local file it reads, when its ``name`` still leads to that file.

No message shows the user or password of a URL.
"""
import errno
import io
import os
import re
import stat
import threading

from . import _core

__all__ = ["open_source", "read", "is_fsspec_url"]

_PROTOCOL = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*(://|::)")
_HTTP = re.compile(r"https?://", re.IGNORECASE)


def is_fsspec_url(text):
    """True for a text that names a file through fsspec rather than a local
    path: a protocol (``s3://``) or a chain of them (``simplecache::...``)."""
    return isinstance(text, str) and bool(_PROTOCOL.match(text))


def _identity_of(info):
    """The identity of a file from fsspec's info: its ETag, else the store's
    version id, modification time or inode, with its size."""
    lower = {str(k).lower(): v for k, v in info.items()}
    size = lower.get("size")
    for key, kind in [("etag", "etag"), ("e_tag", "etag"), ("versionid", "version"), ("version_id", "version"),
                      ("generation", "version")]:
        if lower.get(key):
            return f"{kind}:{lower[key]}:{size}"
    parts = [f"{key}={lower[key]}" for key in ("ino", "mtime", "lastmodified", "last_modified", "updated",
                                               "modified", "created") if lower.get(key) is not None]
    return f"{' '.join(parts)}:{size}" if parts else f"size:{size}"


def _kind_of(fs):
    """(remote, in_process) of a filesystem: whether its reads cost round
    trips, and whether asking for a file's info costs nothing."""
    from fsspec.implementations.local import LocalFileSystem
    from fsspec.implementations.memory import MemoryFileSystem

    return not isinstance(fs, LocalFileSystem), isinstance(fs, (LocalFileSystem, MemoryFileSystem))


# What a side file's first request asks for: its header and table, for the
# files that are not huge, whole.
_SIDE_PIECE = 64 << 10


def _beside(text, suffix):
    """text (a path, or a URL whose path may be followed by a query or a
    fragment) with suffix at the end of its path."""
    scheme = text.find("://")
    if scheme >= 0:
        end = len(text)
        for mark in "?#":
            at = text.find(mark, scheme + 3)
            if at >= 0:
                end = min(end, at)
        return text[:end] + suffix + text[end:]
    return text + suffix


def _fsspec_beside(fs, path, url, remote):
    """The function that opens the file of fs beside path: one request for
    its first piece, which a file that is not there answers with
    FileNotFoundError, and a second for its size only when it is larger."""

    def beside(suffix):
        other = _beside(path, suffix)
        first = fs.cat_file(other, 0, _SIDE_PIECE)
        size = len(first) if len(first) < _SIDE_PIECE else fs.size(other)
        if size is None:
            raise OSError(f"{_core.masked_url(_beside(url, suffix))}: the store does not tell its size")
        return _core._fsspec_source(fs, other, _beside(url, suffix), "", int(size), remote, None,
                                    None, bytes(first) if remote else b"")

    return beside


def _fsspec_source(url, storage_options):
    masked = _core.masked_url(url)
    try:
        import fsspec
    except ImportError:
        raise ImportError(f"reading {masked} needs fsspec (Debian: python3-fsspec, pip: fsspec)") from None
    try:
        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
        info = fs.info(path)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), masked) from None
    except ImportError as e:  # the package of a protocol (s3fs, aiohttp) is missing
        raise ImportError(f"reading {masked}: {_core._masked(str(e), url)}") from None
    except Exception as e:
        raise OSError(f"{masked}: {type(e).__name__}: {_core._masked(str(e), url)}") from None
    if info.get("type") == "directory":
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), masked)
    size = info.get("size")
    if size is None:
        raise OSError(f"{masked}: the store does not tell the file's size, which reads by range need")
    remote, in_process = _kind_of(fs)
    identity = _identity_of(info)
    # Only where it costs no round trip is the file's identity asked for again
    # before each later read; a remote store's answers are taken as they come.
    identity_now = (lambda: _identity_of(fs.info(path))) if in_process else None
    return _core._fsspec_source(fs, path, url, identity, int(size), remote, identity_now,
                                _fsspec_beside(fs, path, url, remote))


def _file_object_source(f):
    if hasattr(f, "seekable") and not f.seekable():
        raise ValueError("pelxamesh.read needs a file object that can seek")
    if isinstance(f.read(0), str):
        raise TypeError("pelxamesh.read needs a binary file object (opened with 'rb'), not a text one")
    lock = threading.Lock()
    name = getattr(f, "name", None)
    if not isinstance(name, str):
        name = getattr(f, "path", None)
    local = _local_path_of(f, name)
    name = _core.masked_url(name) if isinstance(name, str) else f"<{type(f).__name__}>"

    def identity_now():
        """The name and size, and for a file of the disk its device, inode
        and time, which tell a file rewritten in place."""
        with lock:
            try:
                st = os.fstat(f.fileno())
            except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
                st = None
            if st is not None and stat.S_ISREG(st.st_mode):
                return st.st_size, f"{name}:{st.st_dev}:{st.st_ino}:{st.st_size}:{st.st_mtime_ns}"
            position = f.tell()
            try:
                size = f.seek(0, os.SEEK_END)
            finally:
                f.seek(position)
            return size, f"{name}:{size}"

    size, identity = identity_now()
    return _core._file_object_source(f, lock, name, identity, int(size), lambda: identity_now()[1], local or "")


def _local_path_of(f, name):
    """The path of the local file f reads, when its name still leads to that
    very file (the same device and inode), else None: a name relative to
    another directory, or of a file replaced since, has no side file of f's."""
    if not isinstance(name, str) or not name:
        return None
    try:
        mine = os.fstat(f.fileno())
        theirs = os.stat(name)
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None
    if not stat.S_ISREG(mine.st_mode) or (mine.st_dev, mine.st_ino) != (theirs.st_dev, theirs.st_ino):
        return None
    return os.path.abspath(name)


def open_source(target, storage_options=None):
    """The source pelxamesh.read takes its bytes from for target (see the
    module's text), or None for a local path that the library opens itself."""
    if isinstance(target, _core._Source):
        return target
    if not isinstance(target, (str, bytes, os.PathLike)) and hasattr(target, "read") and hasattr(target, "seek"):
        if storage_options is not None:
            raise TypeError("storage_options go with a URL, not with a file object")
        return _file_object_source(target)
    if storage_options is not None:
        if isinstance(target, bytes) or not isinstance(target, (str, os.PathLike)):
            raise TypeError(f"storage_options go with a URL (str), not with {type(target).__name__}")
        return _fsspec_source(os.fspath(target), storage_options)
    if isinstance(target, str) and _HTTP.match(target):
        return _core._open_url(target)
    if is_fsspec_url(target):
        return _fsspec_source(target, None)
    return None


def read(source, lazy=False, *, storage_options=None):
    """Reads a PelxaMesh file into a Document: from a local path (str, bytes
    or os.PathLike), an http(s) URL, an fsspec URL (with storage_options for
    its filesystem), or an open binary file object.

    With lazy=True binary arrays are only located, and each is loaded the
    first time its values are asked for, or read in parts by Array[key]: from
    the same file, URL or file object, which the document keeps (for a URL,
    by byte ranges, many at once). Raises pelxamesh.Error with the library's
    messages for an invalid file, OSError (FileNotFoundError, ...) for one that
    cannot be opened. Document.source_counters tells what the read cost."""
    opened = open_source(source, storage_options)
    return _core.read(source if opened is None else opened, lazy)
