// A mesh's outer surface for the page's 3-D view, coloured as slices are.
#include "web/viewer.h"

#include "render/mesh_surface.h"
#include "render/slice.h"

#include <math.h>
#include <string.h>

namespace web {

val Viewer::meshSurface(int array, int component, const std::string& colormap, double low, double high)
{
    messages.clear();
    if (!mesh_) return failure("no document");
    std::string why;
    render::MeshSurface surface;
    if (!render::meshSurface(*mesh_, surface, why)) return failure(name_ + ": " + why);

    // The colours' values: node data per corner, cell data per face of
    // the array's own cell location.
    Data* colour = arrayAt(array);
    std::vector<double> nodeValues, cellValues;
    if (colour) {
        const bool onNodes = colour->location() && colour->location()->name() &&
                             strcmp(colour->location()->name(), "Nodes") == 0;
        std::vector<double>& into = onNodes ? nodeValues : cellValues;
        if (!render::arrayComponent(*colour, component, into, why)) return failure(label(*colour) + " " + why);
    }
    const std::vector<double>& shown = nodeValues.empty() ? cellValues : nodeValues;
    std::vector<double> distinct;
    const bool few = slice::distinctValues(shown, slice::kMaxLabels, distinct);
    // The mesh's own choice: viridis, and labels whatever range is given.
    const slice::Colormap map = slice::chooseColormap(colormap, slice::Colormap::Viridis, false,
                                                      colour && few && slice::isLabelType(colour->primType(), true));
    double min = 0, max = 0;
    if (!slice::finiteRange(shown, min, max)) min = max = 0;
    if (!isnan(low)) min = low;
    if (!isnan(high)) max = high;

    std::vector<uint8_t> rgb;
    rgb.reserve(surface.corners() * 3);
    for (size_t k = 0; k < surface.corners(); ++k) {
        slice::Rgb col = {200, 200, 200};
        if (!nodeValues.empty())
            col = slice::colourOf(map, nodeValues[(size_t)surface.node[k]], min, max);
        else if (!cellValues.empty() && surface.cellLocation[k] == colour->location())
            col = slice::colourOf(map, cellValues[(size_t)surface.cell[k]], min, max);
        rgb.push_back(col.r);
        rgb.push_back(col.g);
        rgb.push_back(col.b);
    }
    val r = val::object();
    r.set("ok", true);
    r.set("triangles", (double)(surface.corners() / 3));
    r.set("nodes", (double)surface.nodes);
    r.set("position", val::global("Float32Array")
                          .new_(emscripten::typed_memory_view(surface.position.size(), surface.position.data())));
    r.set("normal", val::global("Float32Array")
                        .new_(emscripten::typed_memory_view(surface.normal.size(), surface.normal.data())));
    r.set("colour", val::global("Uint8Array").new_(emscripten::typed_memory_view(rgb.size(), rgb.data())));
    val bounds = val::array();
    for (int i = 0; i < 6; ++i) bounds.set(i, surface.bounds[i]);
    r.set("bounds", bounds);
    val kindList = val::array();
    for (size_t i = 0; i < surface.locations.size(); ++i) kindList.set(i, surface.locations[i]);
    r.set("locations", kindList);
    r.set("colormap", std::string(slice::colormapName(map)));
    r.set("low", min);
    r.set("high", max);
    r.set("digits", colour ? digitsOf(*colour) : 7);
    r.set("messages", messageList());
    return r;
}

}  // namespace web
