"""Reading and writing PelxaMesh files, with array values as NumPy arrays that
share the library's memory.

The compiled core lives in ``pelxamesh._core``; everything it defines is
re-exported here. The bridges to other tools are modules of this package that
import their dependencies only when they are imported themselves, so that
``import pelxamesh`` needs nothing beyond NumPy.
"""
from ._core import (  # noqa: F401
    Array,
    Document,
    Error,
    Field,
    InexactWarning,
    Location,
    Parameters,
    __version__,
    codecs,
    get_checkpoint_spacing,
    get_threads,
    index,
    masked_url,
    read_string,
    set_checkpoint_spacing,
    set_threads,
)
from .sources import read  # noqa: F401

# The classes present themselves as members of this package, where users find them.
for _cls in (Array, Document, Field, Location, Parameters):
    _cls.__module__ = __name__
del _cls


def write_dataset(ds, path, format="binary", codec=None):
    """Writes an xarray Dataset to path so that xr.open_dataset(path,
    engine="pelxamesh") gives it back identical; see
    pelxamesh.dataset_writer for the conventions. Needs xarray."""
    from .dataset_writer import write_dataset as write

    write(ds, path, format=format, codec=codec)


__all__ = [
    "Array",
    "Document",
    "Error",
    "Field",
    "InexactWarning",
    "Location",
    "Parameters",
    "__version__",
    "codecs",
    "get_checkpoint_spacing",
    "get_threads",
    "index",
    "masked_url",
    "read",
    "read_string",
    "set_checkpoint_spacing",
    "set_threads",
    "write_dataset",
]
