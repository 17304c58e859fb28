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
import io
import os
import sys
import warnings
from pathlib import Path

from ._atomic import CErrno as _CErrno
from ._atomic import Failure as _Failure
from ._atomic import OutputFailure as _OutputFailure
from ._atomic import replace as _replace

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
        import pelxamesh

        for w in caught:
            text = str(w.message)
            if isinstance(w.message, pelxamesh.InexactWarning):
                # Python's warning names the temporary file and write's keyword: here the target and the option.
                count = w.message.count
                text = (f"{path}: {count} value{'' if count == 1 else 's'} changed by the ASCII form's "
                        "6 significant digits; --exact writes every value exactly")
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
