"""Run by the tests in pvpython or pvbatch: loads the compiled reader plugin
and prints what ParaView made of each file as one JSON line ("RESULT {...}"),
saving the values it got beside (NumPy .npz) for the test to compare.

pvpython pv_read.py PLUGIN OUTDIR open FILE...       every file, as File > Open does
pvpython pv_read.py PLUGIN OUTDIR views FILE         a Slice and a Contour, to pictures
pvbatch --symmetric pv_read.py PLUGIN OUTDIR pieces URL [Z NX NY]
                                                     each rank's piece, or one z-slice through ExtractSubset
"""
import json
import os
import sys

import numpy as np
from paraview import servermanager
from paraview.simple import (ColorBy, Contour, ExtractSubset, GetActiveViewOrCreate, GetColorTransferFunction,
                             LoadPlugin, OpenDataFile, ResetCamera, SaveScreenshot, Show, Slice)
from vtkmodules.util.numpy_support import vtk_to_numpy

plugin, outdir, mode, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
LoadPlugin(plugin, ns=globals())


def say(**result):
    print("RESULT " + json.dumps(result), flush=True)


def attributes(data, where):
    out = {}
    attrs = data.GetPointData() if where == "point" else data.GetCellData()
    for i in range(attrs.GetNumberOfArrays()):
        a = attrs.GetArray(i)
        out[f"{where}:{a.GetName()}"] = vtk_to_numpy(a)
    return out


def leaves(data):
    if data.IsA("vtkMultiBlockDataSet"):
        for i in range(data.GetNumberOfBlocks()):
            yield from ((f"{i}/{name}", leaf) for name, leaf in leaves(data.GetBlock(i)))
    else:
        yield "", data


def describe(data):
    """What a dataset is, and its values by name, for each leaf."""
    info, values = {}, {}
    for prefix, leaf in leaves(data):
        d = {"class": leaf.GetClassName(), "points": leaf.GetNumberOfPoints(), "cells": leaf.GetNumberOfCells()}
        if leaf.IsA("vtkImageData"):
            d.update(origin=list(leaf.GetOrigin()), spacing=list(leaf.GetSpacing()), extent=list(leaf.GetExtent()))
        if leaf.IsA("vtkStructuredGrid"):
            d["extent"] = list(leaf.GetExtent())
        if leaf.IsA("vtkPointSet") and leaf.GetPoints() is not None:
            values[prefix + "points"] = vtk_to_numpy(leaf.GetPoints().GetData())
        if leaf.IsA("vtkUnstructuredGrid") and leaf.GetCells() is not None:
            values[prefix + "types"] = vtk_to_numpy(leaf.GetCellTypesArray()) if leaf.GetNumberOfCells() else \
                np.zeros(0, np.uint8)
            values[prefix + "offsets"] = vtk_to_numpy(leaf.GetCells().GetOffsetsArray())
            values[prefix + "connectivity"] = vtk_to_numpy(leaf.GetCells().GetConnectivityArray())
        for where in ("point", "cell"):
            values.update({prefix + k: v for k, v in attributes(leaf, where).items()})
        fields = leaf.GetFieldData()
        d["fields"] = sorted(fields.GetAbstractArray(i).GetName() for i in range(fields.GetNumberOfArrays()))
        info[prefix or "."] = d
    return info, values


if mode == "open":
    for path in args:
        name = os.path.basename(path)
        reader = OpenDataFile(path)
        result = {"file": name, "reader": reader.GetXMLName() if reader else None}
        if reader is None:
            say(**result)
            continue
        listed = list(reader.GetProperty("ArraysInfo")[::2]) if reader.GetProperty("ArraysInfo") else []
        reader.UpdatePipeline()
        data = servermanager.Fetch(reader)
        result["listed"] = listed
        result["class"] = data.GetClassName()
        result["leaves"], values = describe(data)
        np.savez(os.path.join(outdir, name + ".npz"), **values)
        if listed:
            # Only the first array ticked: the others are neither read nor shown.
            reader.Arrays = [listed[0]]
            reader.UpdatePipeline()
            _, only = describe(servermanager.Fetch(reader))
            result["with_first_only"] = sorted({k.rsplit(":", 1)[1] for k in only if ":" in k})
        say(**result)
elif mode == "views":
    path = args[0]
    view = GetActiveViewOrCreate("RenderView")
    view.ViewSize = [400, 300]
    view.OrientationAxesVisibility = 0
    view.Background = [1, 1, 1]
    try:
        view.UseColorPaletteForBackground = 0
    except AttributeError:
        pass
    reader = OpenDataFile(path)
    name = reader.PointData.keys()[0]
    low, high = reader.PointData[name].GetRange(0)
    lut = GetColorTransferFunction(name)
    # Pure colours, for the test to find in the picture.
    lut.RGBPoints = [low, 1, 0, 0, (low + high) / 2, 0, 1, 0, high, 0, 0, 1]
    lut.ColorSpace = "RGB"
    shots = {}
    for kind in ("slice", "contour"):
        if kind == "slice":
            shown = Slice(Input=reader)
            shown.SliceType.Normal = [0, 0, 1]
        else:
            shown = Contour(Input=reader, ContourBy=["POINTS", name], Isosurfaces=[(low + high) / 2],
                            ComputeScalars=1)
        display = Show(shown, view)
        ColorBy(display, ("POINTS", name))
        view.CameraPosition = [1, -2, 1.5] if kind == "contour" else [0, 0, 1]
        view.CameraFocalPoint = [0, 0, 0]
        view.CameraViewUp = [0, 0, 1] if kind == "contour" else [0, 1, 0]
        ResetCamera(view)
        shots[kind] = os.path.join(outdir, f"{os.path.basename(path)}.{kind}.png")
        SaveScreenshot(shots[kind], view, ImageResolution=[400, 300])
        shown_data = servermanager.Fetch(shown)
        shots[kind + "_points"] = shown_data.GetNumberOfPoints()
        display.Visibility = 0
    say(file=os.path.basename(path), **shots)
elif mode == "pieces":
    url = args[0]
    pm = servermanager.vtkProcessModule.GetProcessModule()
    rank, ranks = pm.GetPartitionId(), pm.GetNumberOfLocalPartitions()
    reader = globals()["PelxaMeshReader"](FileName=url)
    if len(args) > 1:
        z, nx, ny = map(int, args[1:4])
        subset = ExtractSubset(Input=reader, VOI=[0, nx - 1, 0, ny - 1, z, z])
        subset.UpdatePipeline()
        out = subset.GetClientSideObject().GetOutputDataObject(0)
        values = vtk_to_numpy(out.GetPointData().GetArray(0)) if out.GetNumberOfPoints() else np.zeros(0)
        say(rank=rank, ranks=ranks, extent=list(out.GetExtent()), sum=float(values.astype(np.float64).sum()),
            count=int(values.size))
    else:
        reader.UpdatePipeline()
        out = reader.GetClientSideObject().GetOutputDataObject(0)
        if out.IsA("vtkUnstructuredGrid"):
            # Which cells the piece holds, and whether their corners are the
            # right points: the sum of every cell's corner positions.
            points = vtk_to_numpy(out.GetPoints().GetData()).astype(np.float64)
            corners = vtk_to_numpy(out.GetCells().GetConnectivityArray())
            say(rank=rank, ranks=ranks, cells=out.GetNumberOfCells(), points=out.GetNumberOfPoints(),
                corner_sum=float(points[corners].sum()))
        else:
            values = vtk_to_numpy(out.GetPointData().GetArray(0))
            say(rank=rank, ranks=ranks, extent=list(out.GetExtent()), sum=float(values.astype(np.float64).sum()),
                count=int(values.size))
print("DONE", flush=True)
