"""python3 -m pelxamesh convert IN OUT: between PelxaMesh files and the formats
of VTK and meshio, chosen by extension. python3 -m pelxamesh view FILE...:
the viewer page and the files, served on 127.0.0.1 (see view.py).

VTK's own readers and writers serve .vti, .vts, .vtu, .vtm and legacy .vtk
(and read .vtp); meshio every other extension it knows (.msh, .xdmf, .med,
.obj, .stl, .off, ...); .pxm is PelxaMesh. A .msh output is Gmsh's format 4.1
(meshio's first choice for the extension is another program's); --format
NAME writes any format of meshio's, whatever the extension, as meshio's own
convert does (gmsh22 for Gmsh's older format). Everything goes through a
Document, following docs/conventions.md. Exit codes as the pelxamesh tool:
0 done, 1 a file that cannot be read, converted or written, 2 a usage error.

Outputs are replaced as the tool replaces them: written into a temporary
folder beside the target, then renamed over it with every file the writer
made beside it, so that a failure keeps the old files. A meshio output is
read back: what its format left out is named, and an output that holds none
of the mesh's cells is a failure.
"""
import argparse
import contextlib
import errno
import io
import os
import shutil
import stat
import sys
import tempfile
import warnings
from pathlib import Path

_VTK_READ = {".vti", ".vts", ".vtu", ".vtp", ".vtm", ".vtk"}
# meshio's format for an extension where its first choice is not the one
# users mean.
_MESHIO_FORMAT = {".msh": "gmsh"}
_GMSH_FORMATS = {"gmsh", "gmsh22"}
# Extension -> (VTK writer class, what the dataset must be, what to say otherwise)
_VTK_WRITE = {
    ".vti": ("vtkXMLImageDataWriter", "vtkImageData", "a uniform lattice"),
    ".vts": ("vtkXMLStructuredGridWriter", "vtkStructuredGrid", "a curvilinear lattice"),
    ".vtu": ("vtkXMLUnstructuredGridWriter", "vtkUnstructuredGrid", "a mesh"),
    ".vtm": ("vtkXMLMultiBlockDataWriter", None, None),
    ".vtk": ("vtkDataSetWriter", "vtkDataSet", "one dataset"),
}


class _Failure(Exception):
    """A file-dependent failure: exit status 1."""


class _OutputFailure(_Failure):
    """The output itself could not be made, said as the tool says it:
    "OUT: cannot write: No space left on device"."""

    def __init__(self, path, what, cause):
        super().__init__(f"{path}: {what}: {cause}")


# What a failed write leaves in errno (full disk, quota, file size limit,
# failing disk, a FIFO where the writer seeks); other values there may be
# left over from calls that failed harmlessly (a file looked for and not
# found).
_WRITE_ERRNOS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.ESPIPE}


class _CErrno:
    """The C library's errno of this thread. VTK's writers and numpy's
    tofile (meshio's binary formats) report a failed write without its
    cause, which errno still holds right after they return."""

    def __init__(self):
        try:
            import ctypes

            # getattr: a double underscore name in a class body would be mangled.
            location = getattr(ctypes.CDLL(None), "__errno_location")
            location.restype = ctypes.POINTER(ctypes.c_int)
            self._location = location
        except (OSError, AttributeError):  # not glibc's (or musl's) name for it
            self._location = None

    def clear(self):
        if self._location:
            self._location()[0] = 0

    def cause(self):
        """errno when it says why a write failed, else 0."""
        value = self._location()[0] if self._location else 0
        return value if value in _WRITE_ERRNOS else 0


def _write_errno(e, c_errno):
    """The errno of a failed write: of an OSError in the chain of exception
    e, else the C library's."""
    seen = set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        if isinstance(e, OSError) and e.errno:
            return e.errno
        e = e.__cause__ or e.__context__
    return c_errno.cause()


def _extension(path):
    ext = os.path.splitext(path)[1].lower()
    return ext


def _read_vtk(path, ext):
    from vtkmodules.vtkIOLegacy import vtkDataSetReader
    from vtkmodules.vtkIOXML import vtkXMLGenericDataObjectReader

    from . import vtk as bridge

    reader = vtkDataSetReader() if ext == ".vtk" else vtkXMLGenericDataObjectReader()
    reader.SetFileName(path)
    with bridge.collect_errors() as errors:
        reader.Update()
        # Asking a failed reader for its output runs its pipeline again.
        data = reader.GetOutputDataObject(0)
    if errors or data is None:
        raise _Failure(errors[0] if errors else "VTK read nothing from it")
    return bridge.from_vtk(data)


def _read(path):
    import pelxamesh

    ext = _extension(path)
    if ext == ".pxm":
        return pelxamesh.read(path)
    if ext in _VTK_READ:
        return _read_vtk(path, ext)
    import meshio

    from . import meshio as bridge

    try:
        mesh = meshio.read(path)
    except (meshio.ReadError, SystemExit) as e:
        # meshio ends the process on some files it cannot read.
        raise _Failure(str(e) if isinstance(e, meshio.ReadError) else "meshio cannot read it") from e
    return bridge.from_meshio(mesh)


def _write_vtk(doc, path, ext):
    import vtkmodules.vtkIOLegacy
    import vtkmodules.vtkIOXML

    from . import vtk as bridge

    writer_name, needed, what = _VTK_WRITE[ext]
    data = bridge.to_vtk(doc, merge_mesh=ext in (".vtu", ".vtk"))
    if needed and not data.IsA(needed):
        raise _Failure(f"a {ext} file holds {what}, but the document gives a {data.GetClassName()}"
                       f"{' (write .vtm)' if data.IsA('vtkMultiBlockDataSet') else ''}")
    if ext == ".vtm" and not data.IsA("vtkMultiBlockDataSet"):
        from vtkmodules.vtkCommonDataModel import vtkMultiBlockDataSet

        single, data = data, vtkMultiBlockDataSet()
        data.SetBlock(0, single)
    module = vtkmodules.vtkIOLegacy if ext == ".vtk" else vtkmodules.vtkIOXML
    writer = getattr(module, writer_name)()
    writer.SetFileName(path)
    writer.SetInputData(data)
    if ext == ".vtk":
        writer.SetFileTypeToBinary()
    from vtkmodules.vtkCommonCore import vtkCommand, vtkOutputWindow

    c_errno = _CErrno()
    causes = []
    with bridge.collect_errors() as errors:
        # errno is read as each error is reported too: a writer that fails
        # removes the files it wrote before it returns, and a removal that
        # finds nothing sets errno again.
        vtkOutputWindow.GetInstance().AddObserver(vtkCommand.ErrorEvent, lambda *_: causes.append(c_errno.cause()))
        c_errno.clear()
        ok = writer.Write()
        causes.append(c_errno.cause())
    if errors or not ok or writer.GetErrorCode():
        cause = next((c for c in causes if c), 0)
        if cause:
            raise OSError(cause, os.strerror(cause), path)
        # The pipeline's report that the writer failed says nothing more.
        own = [e for e in errors if "returned failure for request" not in e]
        raise _Failure(own[0] if own else "VTK could not write it")


def _resolve(path):
    """The file that writing to path reaches, as the library's atomic
    replacement finds it: symbolic links followed, also when the last one
    names nothing yet; ELOOP for a chain that goes round."""
    resolved = path
    for hops in range(41):  # as many links as Linux follows in one lookup
        try:
            link = os.readlink(resolved)
        except OSError as e:
            if e.errno in (errno.EINVAL, errno.ENOENT):  # not a link, or nothing there
                return resolved
            raise
        if hops == 40:
            break
        resolved = os.path.join(os.path.dirname(resolved), link)
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _sync(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _replace(path, write):
    """Runs write(name) so that the file it writes, and every file it makes
    beside it (an .xdmf's .h5, a .vtm's folder of pieces), replace what path
    names only once all of them are complete and synced: a failure leaves the
    old files as they were, and no temporary. As the tool's outputs do, a
    symbolic link is followed (the file it names is replaced, or made where
    it points), a replaced file keeps its permissions and, where it may, its
    owner, a file that could not be written is refused, and a FIFO or a
    device is written in place."""
    def failure(e, what="cannot create"):
        return _OutputFailure(path, what, e.strerror or os.strerror(e.errno))

    try:
        target = _resolve(path)
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    except OSError as e:
        raise failure(e) from None
    if old is not None and stat.S_ISDIR(old.st_mode):
        raise failure(OSError(errno.EISDIR, os.strerror(errno.EISDIR)))
    if old is not None and not stat.S_ISREG(old.st_mode):
        # A FIFO or a device has no folder entry to replace: its reader or
        # driver takes the bytes as they come.
        _written(path, write, target)
        return
    if old is not None and not os.access(target, os.W_OK):
        raise failure(OSError(errno.EACCES, os.strerror(errno.EACCES)))
    folder, base = os.path.split(target)
    folder = folder or "."
    try:
        temporary = tempfile.mkdtemp(prefix=f".{base}.pxm-tmp-", dir=folder)
    except OSError as e:
        # A missing folder is the target's own failure, as for any file;
        # else the target could be written, its folder not.
        if e.errno in (errno.ENOENT, errno.ENOTDIR):
            raise failure(e) from None
        raise failure(e, f"cannot create a temporary folder in {folder}") from None
    try:
        _written(path, write, os.path.join(temporary, base))
        made = sorted(os.listdir(temporary), key=lambda name: name == base)  # the target last
        try:
            for name in made:
                for where, _, files in os.walk(os.path.join(temporary, name)):
                    for f in files:
                        _sync(os.path.join(where, f))
                if not os.path.isdir(os.path.join(temporary, name)):
                    _sync(os.path.join(temporary, name))
            for name in made:
                _put_in_place(os.path.join(temporary, name), os.path.join(folder, name), temporary)
        except OSError as e:
            raise failure(e, "cannot write") from None
        # The renames survive a crash of the machine too, where the
        # filesystem can sync a folder.
        with contextlib.suppress(OSError):
            _sync(folder)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)


def _written(path, write, name):
    """write(name), with what a failed write says turned into the cause,
    naming path."""
    c_errno = _CErrno()
    c_errno.clear()
    try:
        write(name)
    except _Failure:
        raise
    except Exception as e:
        cause = _write_errno(e, c_errno)
        if cause:
            raise _OutputFailure(path, "cannot write", os.strerror(cause)) from None
        raise


def _put_in_place(made, target, temporary):
    """Renames made over target, keeping the permissions and owner of a file
    it replaces; a folder it replaces is moved into temporary, which goes."""
    try:
        old = os.lstat(target)
    except FileNotFoundError:
        old = None
    if old is not None and stat.S_ISDIR(old.st_mode) and os.path.isdir(made):
        # rename() puts a folder only over an empty one.
        kept = os.path.join(tempfile.mkdtemp(dir=temporary), "old")
        os.rename(target, kept)
        try:
            os.rename(made, target)
        except OSError:
            os.rename(kept, target)
            raise
        return
    if old is not None and stat.S_ISREG(old.st_mode):
        with contextlib.suppress(OSError):  # another user's file, replaced by one who is not root
            os.chown(made, old.st_uid, old.st_gid)
        os.chmod(made, stat.S_IMODE(old.st_mode))
    os.replace(made, target)


@contextlib.contextmanager
def _meshio_messages(pass_on=True):
    """Catches what meshio prints while the block runs (it warns on standard
    error, without saying that it is meshio) and passes each message on as a
    warning, or drops them."""
    caught = io.StringIO()
    columns = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "100000"  # its console would wrap long messages
    try:
        with contextlib.redirect_stderr(caught), contextlib.redirect_stdout(caught):
            yield
    finally:
        if columns is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = columns
        messages = []
        for line in caught.getvalue().splitlines():
            line = line.strip()
            if line.startswith(("Warning:", "Error:")) or not messages:
                messages.append(line.removeprefix("Warning:").strip())
            elif line:
                messages[-1] += " " + line
        for m in messages:
            if m and pass_on:
                warnings.warn(f"meshio: {m}")


def _cells(mesh):
    counts = {}
    for block in mesh.cells:
        counts[block.type] = counts.get(block.type, 0) + len(block.data)
    return counts


@contextlib.contextmanager
def _swallowed_errors():
    """Yields a list of the exceptions that are reported as unraisable while
    the block runs: h5py says so, from its destructors, that writing an
    .xdmf file's .h5 failed, and meshio returns as if it had written it."""
    caught = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: caught.append(report.exc_value)
    try:
        yield caught
    finally:
        sys.unraisablehook = previous


def _meshio_format(path):
    import meshio._helpers as helpers

    ext = _extension(path)
    return _MESHIO_FORMAT.get(ext) or helpers._filetypes_from_path(Path(path))[0]


def _with_blocks(mesh, keep):
    """The mesh with only its cell blocks numbered in keep, and their data."""
    import meshio

    return meshio.Mesh(mesh.points, [mesh.cells[i] for i in keep], point_data=mesh.point_data,
                       cell_data={k: [v[i] for i in keep] for k, v in mesh.cell_data.items()},
                       field_data=mesh.field_data,
                       cell_sets={k: [v[i] for i in keep] for k, v in mesh.cell_sets.items()})


def _write_meshio(doc, path, name, file_format=None):
    """Writes name with meshio (in file_format, else the one of the
    extension), reads it back and says what its format left out; fails when
    it holds none of the mesh's cells or does not read back."""
    import meshio
    import meshio._helpers as helpers

    from . import meshio as bridge

    mesh = bridge.to_meshio(doc)
    file_format = file_format or _meshio_format(path)
    if file_format in _GMSH_FORMATS:
        try:
            mesh = bridge.for_gmsh(mesh)
        except ValueError as e:
            raise _Failure(str(e)) from e

    def write(written, pass_on=True):
        with _meshio_messages(pass_on), _swallowed_errors() as swallowed:
            try:
                meshio.write(name, written, file_format=file_format)
            except meshio.WriteError as e:
                raise _Failure(str(e)) from e
        if swallowed:
            # Raised with its errno where one says it, for _written to name the cause.
            raise next((e for e in swallowed if isinstance(e, OSError) and e.errno), swallowed[0])

    def read_back():
        """The mesh read from name, or the text of why it cannot be."""
        # What it says while reading its own file back is about that reading.
        with _meshio_messages(pass_on=False):
            try:
                return meshio.read(name, file_format=file_format)
            except (Exception, SystemExit) as e:
                return f"{type(e).__name__}: {e}" if str(e) else type(e).__name__

    write(mesh)
    if file_format not in helpers.reader_map:
        return  # a format meshio writes but cannot read (.svg): what it said while writing has to do
    back = read_back()
    dropped = []
    if isinstance(back, str):
        # Some formats write cells of a kind that they cannot read back
        # beside others (xdmf's second-order triangles beside triangles): the
        # blocks kept are those with which the file still reads back.
        failure, keep = back, []
        for i in range(len(mesh.cells)):
            write(_with_blocks(mesh, keep + [i]), pass_on=False)
            if not isinstance(read_back(), str):
                keep.append(i)
        if not keep:
            raise _Failure(f"meshio cannot read the {file_format} file back ({failure})")
        write(_with_blocks(mesh, keep))
        back = read_back()
        if isinstance(back, str):
            raise _Failure(f"meshio cannot read the {file_format} file back ({back})")
        dropped = [mesh.cells[i] for i in range(len(mesh.cells)) if i not in keep]
        lost = {}
        for block in dropped:
            lost[block.type] = lost.get(block.type, 0) + len(block.data)
        kept = sorted({mesh.cells[i].type for i in keep})
        lost_text = ", ".join(f"{n} {kind} cell{'s' if n > 1 else ''}" for kind, n in lost.items())
        warnings.warn(f"{path} leaves out {lost_text}: meshio cannot read them back from {file_format} files "
                      f"beside {', '.join(kept)} cells")
    given, held = _cells(mesh), _cells(back)
    if given and not any(held.get(kind) for kind in given):
        raise _Failure(f"{file_format} files hold none of the mesh's cells "
                       f"({', '.join(f'{n} {kind}' for kind, n in given.items())})")
    for kind, n in given.items():
        if held.get(kind, 0) < n and not any(block.type == kind for block in dropped):
            lost = n - held.get(kind, 0)
            warnings.warn(f"{path} leaves out {lost} {kind} cell{'s' if lost > 1 else ''}: "
                          f"{file_format} files do not hold them")
    for what, given_data, held_data in (("point", mesh.point_data, back.point_data),
                                        ("cell", mesh.cell_data, back.cell_data)):
        missing = [a for a in given_data if a not in held_data]
        if missing:
            warnings.warn(f"{path} leaves out {what} array{'s' if len(missing) > 1 else ''} {', '.join(missing)}: "
                          f"{file_format} files do not hold {'them' if len(missing) > 1 else 'it'}")


def _write(doc, path, fmt, exact=False, file_format=None):
    ext = _extension(path)
    if file_format:
        _replace(path, lambda name: _write_meshio(doc, path, name, file_format))
    elif ext == ".pxm":
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _replace(path, lambda name: doc.write(name, format=fmt, exact=exact))
        for w in caught:
            text = str(w.message)
            if "exact=True" in text:
                # Said of the temporary file, with the keyword of Python's write: here the target and the option.
                text = f"{path}: " + text.rsplit(".pxm: ", 1)[-1].replace("write(..., exact=True)", "--exact")
            warnings.warn(text)
    elif ext in _VTK_WRITE:
        _replace(path, lambda name: _write_vtk(doc, name, ext))
    else:
        _replace(path, lambda name: _write_meshio(doc, path, name))


def _meshio_formats():
    try:
        import meshio._helpers as helpers
    except ImportError:
        return []
    return sorted(helpers._writer_map)


def _supported(path, writing):
    ext = _extension(path)
    if ext == ".pxm" or ext in (_VTK_WRITE if writing else _VTK_READ):
        return True
    try:
        import meshio._helpers as helpers
    except ImportError:
        return False
    return ext in helpers.extension_to_filetypes


def convert(args):
    if args.format and args.format not in _meshio_formats():
        print(f"pelxamesh: --format: no meshio format '{args.format}' (formats: {', '.join(_meshio_formats())})",
              file=sys.stderr)
        return 2
    if args.exact and (args.format or _extension(args.output) != ".pxm" or not args.ascii):
        print("pelxamesh: --exact: it is for ASCII .pxm outputs (with --ascii)", file=sys.stderr)
        return 2
    for path, writing in ((args.input, False), (args.output, True)):
        if writing and args.format:
            continue
        if not _supported(path, writing):
            print(f"pelxamesh: {path}: no format for the extension '{_extension(path)}'", file=sys.stderr)
            return 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        status = _convert(args)
    # Said after a failure too: what was left out may be why nothing was
    # left (meshio's own remarks on a write that failed are not).
    for w in caught:
        if status == 0 or not str(w.message).startswith("meshio: "):
            print(f"pelxamesh: warning: {w.message}", file=sys.stderr)
    return status


def _convert(args):
    # Every reader says it in its own words (VTK's with an address in them).
    if not os.path.lexists(args.input):
        print(f"pelxamesh: {args.input}: no such file", file=sys.stderr)
        return 1
    try:
        doc = _read(args.input)
    except FileNotFoundError:
        print(f"pelxamesh: {args.input}: no such file", file=sys.stderr)
        return 1
    except Exception as e:  # every reader's failure names what was wrong
        said = str(e)
        # The library's own message of a foreign file names it already.
        if said.startswith(f"{args.input}: not a PelxaMesh file"):
            print(f"pelxamesh: {said}", file=sys.stderr)
        else:
            print(f"pelxamesh: cannot read {args.input}: {said}", file=sys.stderr)
        return 1
    try:
        _write(doc, args.output, "ascii" if args.ascii else "binary", args.exact, args.format)
    except _OutputFailure as e:
        print(f"pelxamesh: {e}", file=sys.stderr)
        return 1
    except Exception as e:
        print(f"pelxamesh: cannot convert {args.input} to {args.output}: {e}", file=sys.stderr)
        return 1
    return 0


def _view(args):
    from . import view
    return view.run(args)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m pelxamesh",
                                     description="PelxaMesh files and the formats of VTK and meshio.")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("convert", help="convert IN to OUT, formats chosen by extension",
                            description="Converts IN to OUT; .pxm is PelxaMesh, .vti/.vts/.vtu/.vtm/.vtk "
                                        "go through VTK, other extensions through meshio.")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--ascii", action="store_true", help="write a .pxm output as ASCII (default: binary)")
    p.add_argument("--exact", action="store_true",
                   help="with --ascii: values as the shortest text that reads back to the same value "
                        "(default: 6 significant digits, as the format's own files)")
    p.add_argument("--format", metavar="NAME",
                   help="write OUT in this meshio format whatever its extension (gmsh, gmsh22, vtu, xdmf, ...); "
                        "by default the extension's (.msh: gmsh, format 4.1)")
    p.set_defaults(run=convert)
    p = commands.add_parser("view", help="serve the viewer page and FILEs on 127.0.0.1, and print their links",
                            description="Serves the viewer page (built by `make web`) and the FILEs on 127.0.0.1 "
                                        "with byte ranges, prints a link to each file's view, and runs until "
                                        "interrupted.")
    p.add_argument("files", metavar="FILE", nargs="+")
    p.add_argument("--port", type=int, default=0, help="the port to listen on (default: a free one)")
    p.add_argument("--site", metavar="DIR", help="the built viewer page (default: build/web of the source tree)")
    p.add_argument("--open", action="store_true", help="open the first file's link in the web browser")
    p.set_defaults(run=_view)
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
