"""python3 -m pelxamesh convert IN OUT: between PelxaMesh files and the formats
of VTK and meshio, chosen by extension.

VTK's own readers and writers serve .vti, .vts, .vtu, .vtm and legacy .vtk
(and read .vtp); meshio every other extension it knows (.msh, .xdmf, .med,
.obj, .stl, .off, ...); .pxm is PelxaMesh. Everything goes through a
Document, following docs/conventions.md. Exit codes as the pelxamesh tool:
0 done, 1 a file that cannot be read, converted or written, 2 a usage error.
"""
import argparse
import os
import sys
import tempfile
import warnings

_VTK_READ = {".vti", ".vts", ".vtu", ".vtp", ".vtm", ".vtk"}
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
    with bridge.collect_errors() as errors:
        ok = writer.Write()
    if errors or not ok:
        raise _Failure(errors[0] if errors else "VTK could not write it")


def _replace(path, write):
    """Runs write(temporary path) beside `path`, then puts the result in its
    place in one step: a failed conversion leaves an existing file as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=_extension(path),
                                     dir=folder)
    os.close(fd)
    try:
        write(temporary)
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def _write(doc, path, fmt):
    ext = _extension(path)
    if ext == ".pxm":
        _replace(path, lambda p: doc.write(p, format=fmt))
    elif ext == ".vtm":
        # Its pieces go to a folder named after the file, which names them.
        _write_vtk(doc, path, ext)
    elif ext in _VTK_WRITE:
        _replace(path, lambda p: _write_vtk(doc, p, ext))
    else:
        import meshio

        from . import meshio as bridge

        mesh = bridge.to_meshio(doc)
        existed = os.path.exists(path)
        try:
            # Some of meshio's formats write companion files named after the
            # output (.xdmf beside .h5), so the file is written in place.
            meshio.write(path, mesh)
        except BaseException as e:
            if not existed and os.path.exists(path):
                os.unlink(path)
            if isinstance(e, meshio.WriteError):
                raise _Failure(str(e)) from e
            raise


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
    for path, writing in ((args.input, False), (args.output, True)):
        if not _supported(path, writing):
            print(f"pelxamesh: {path}: no format for the extension '{_extension(path)}'", file=sys.stderr)
            return 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            doc = _read(args.input)
        except FileNotFoundError:
            print(f"pelxamesh: cannot open {args.input}", file=sys.stderr)
            return 1
        except Exception as e:  # every reader's failure names what was wrong
            print(f"pelxamesh: cannot read {args.input}: {e}", file=sys.stderr)
            return 1
        try:
            _write(doc, args.output, "ascii" if args.ascii else "binary")
        except Exception as e:
            print(f"pelxamesh: cannot convert {args.input} to {args.output}: {e}", file=sys.stderr)
            return 1
    for w in caught:
        print(f"pelxamesh: warning: {w.message}", file=sys.stderr)
    return 0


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
    p.set_defaults(run=convert)
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
