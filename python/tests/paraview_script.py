"""Run by test_paraview.py in pvpython: loads the reader plugin, opens each
file given, renders it and prints what ParaView saw as one JSON line per file.

pvpython paraview_script.py PLUGIN OUTDIR FILE...
"""
import json
import os
import sys

from paraview import servermanager
from paraview.simple import (ColorBy, GetActiveViewOrCreate, GetColorTransferFunction, LoadPlugin, ResetCamera,
                             SaveScreenshot, Show)

plugin, outdir, files = sys.argv[1], sys.argv[2], sys.argv[3:]
LoadPlugin(plugin, ns=globals())
view = GetActiveViewOrCreate("RenderView")
view.ViewSize = [400, 300]
view.Background = [1, 1, 1]
view.OrientationAxesVisibility = 0
try:
    view.UseColorPaletteForBackground = 0
except AttributeError:
    pass

for path in files:
    name = os.path.basename(path)
    reader = PelxaMeshReader(FileName=path)  # noqa: F821 (made by LoadPlugin)
    listed = list(reader.GetProperty("ArraysInfo")[::2]) if reader.GetProperty("ArraysInfo") else []
    reader.UpdatePipeline()
    data = servermanager.Fetch(reader)
    result = {"file": name, "listed": listed}
    composite = data is not None and data.IsA("vtkCompositeDataSet")
    if data is None or (composite and data.GetNumberOfBlocks() == 0) or (
            not composite and data.GetNumberOfPoints() == 0):
        result["empty"] = True
        print("RESULT " + json.dumps(result), flush=True)
        continue
    info = reader.GetDataInformation()
    result["class"] = data.GetClassName()
    result["points"] = info.GetNumberOfPoints()
    result["bounds"] = list(info.GetBounds())
    ranges = {}
    for where, attrs in (("point", reader.PointData), ("cell", reader.CellData)):
        for key in attrs.keys():
            a = attrs[key]
            ranges[f"{where}:{key}"] = [list(a.GetRange(c)) for c in range(a.GetNumberOfComponents())]
    result["ranges"] = ranges
    result["blocks"] = data.GetNumberOfBlocks() if composite else None
    display = Show(reader, view)
    display.Representation = "Surface"
    first = next(iter(ranges), None)
    if first:
        where, key = first.split(":")
        ColorBy(display, ("POINTS" if where == "point" else "CELLS", key))
        lut = GetColorTransferFunction(key)
        low, high = ranges[first][0]
        # A map of pure colours, so the test can find them in the picture.
        lut.RGBPoints = [low, 1, 0, 0, (low + high) / 2, 0, 1, 0, high, 0, 0, 1]
        lut.ColorSpace = "RGB"
        lut.VectorMode = "Component"
    view.CameraPosition = [1, -2, 1.5]
    view.CameraFocalPoint = [0, 0, 0]
    view.CameraViewUp = [0, 0, 1]
    ResetCamera(view)
    shot = os.path.join(outdir, name + ".png")
    SaveScreenshot(shot, view, ImageResolution=[400, 300])
    result["screenshot"] = shot
    if data.IsA("vtkImageData"):
        # A volume's slice through its middle, seen from above.
        display.Representation = "Slice"
        display.SliceMode = "XY Plane"
        view.CameraPosition = [0, 0, 1]
        view.CameraFocalPoint = [0, 0, 0]
        view.CameraViewUp = [0, 1, 0]
        ResetCamera(view)
        shot = os.path.join(outdir, name + ".slice.png")
        SaveScreenshot(shot, view, ImageResolution=[400, 300])
        result["slice_screenshot"] = shot
    display.Visibility = 0
    # Only the first array ticked: only it reaches ParaView.
    if listed:
        reader.Arrays = [listed[0]]
        reader.UpdatePipeline()
        result["with_first_only"] = sorted(list(reader.PointData.keys()) + list(reader.CellData.keys()))
    print("RESULT " + json.dumps(result), flush=True)
print("DONE", flush=True)
