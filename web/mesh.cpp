// A mesh's outer surface for the page's 3-D view, coloured as slices are.
#include "web/viewer.h"

#include "render/mesh_surface.h"
#include "render/slice.h"
#include "render/values.h"

#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace web {

namespace {

// The names of a mesh's physical groups by their number: meshio keeps
// Gmsh's in the bundle FieldData, one bundle per group holding its number
// and dimension as Values (and its name as Name when the name could not be
// a header name).
std::vector<std::pair<double, std::string>> groupNames(const PelxaMesh& mesh)
{
    std::vector<std::pair<double, std::string>> names;
    const VoParamBase* top = mesh.parameters.find("FieldData");
    if (!top || !top->isBundle()) return names;
    const VoParamBundle& groups = *static_cast<const VoParamBundle*>(top);
    for (int i = 0; i < groups.size(); ++i) {
        const VoParamBase* g = groups.entry(i);
        if (!g || !g->isBundle() || !g->name()) continue;
        const VoParamBundle& group = *static_cast<const VoParamBundle*>(g);
        const VoParamBase* v = group.find("Values");
        if (!v || v->isBundle()) continue;
        const VoParameter* values = static_cast<const VoParameter*>(v);
        const int type = values->primType();
        if (type == ZnPrimType::STRING || type == ZnPrimType::COMPLEX || values->dim() < 1 || !values->data())
            continue;
        std::string name = g->name();
        const VoParamBase* n = group.find("Name");
        if (n && !n->isBundle() && static_cast<const VoParameter*>(n)->primType() == ZnPrimType::STRING &&
            static_cast<const VoParameter*>(n)->getString())
            name = static_cast<const VoParameter*>(n)->getString();
        names.emplace_back(render::itemAsDouble(values->data(), type, 0), name);
    }
    return names;
}

}  // namespace

// Every path returns an object with ok and messages: failure() when there is no document or no
// surface, otherwise the surface's geometry, one RGB triple per vertex and the colour key.
val Viewer::meshSurface(int array, int component, const std::string& colormap, double low, double high)
{
    // messages is shared with every other call, so clearing it first leaves only this call's
    // reports in the answer.
    messages.clear();
    if (!mesh_) return failure("no document");
    std::string why;
    render::MeshSurface surface;
    if (!render::meshSurface(*mesh_, surface, why)) return failure(name_ + ": " + why);

    // The colours' values: node data per corner, cell data per face of
    // the array's own cell location.
    Data* colour = arrayAt(array);
    std::vector<double> nodeValues, cellValues;
    // arrayAt gives null for an index that names no array; both value lists then stay empty and
    // every vertex is grey.
    if (colour) {
        // Only a location named exactly "Nodes" counts as node data; an array on any other
        // location, or on one with no name, is treated as cell data.
        const bool onNodes = colour->location() && colour->location()->name() &&
                             strcmp(colour->location()->name(), "Nodes") == 0;
        std::vector<double>& into = onNodes ? nodeValues : cellValues;
        if (!render::arrayComponent(*colour, component, into, why)) return failure(label(*colour) + " " + why);
    }
    // shown is the node values, or the cell values when there are none, or empty when no array
    // colours the surface.
    const std::vector<double>& shown = nodeValues.empty() ? cellValues : nodeValues;
    std::vector<double> distinct;
    // distinct and few come from the values actually shown; few gates both the label colormap and
    // the label key below.
    const bool few = slice::distinctValues(shown, slice::kMaxLabels, distinct);
    // The mesh's own choice: viridis, and labels whatever range is given.
    const slice::Colormap map = slice::chooseColormap(colormap, slice::Colormap::Viridis, false,
                                                      colour && few && slice::isLabelType(colour->primType(), true));
    double min = 0, max = 0;
    // With no finite value the range is 0 to 0; a low or high that is not NaN then replaces either
    // end.
    if (!slice::finiteRange(shown, min, max)) min = max = 0;
    if (!isnan(low)) min = low;
    if (!isnan(high)) max = high;

    // Node data colour each corner, cell data the faces (segments, points)
    // of their own cells; the rest is grey.
    const auto colours = [&](const std::vector<int64_t>& node, const std::vector<int64_t>& cell,
                             const std::vector<const PelxaMesh::Location*>& location) {
        // node[k] indexes nodeValues and cell[k] indexes cellValues. Cell data colours a vertex
        // only when its cell's location is the array's own, so faces of other cell sets stay grey.
        // colour is dereferenced only when cellValues is filled, which needs a non-null colour.
        std::vector<uint8_t> rgb;
        rgb.reserve(node.size() * 3);
        for (size_t k = 0; k < node.size(); ++k) {
            slice::Rgb col = {200, 200, 200};
            if (!nodeValues.empty())
                col = slice::colourOf(map, nodeValues[(size_t)node[k]], min, max);
            else if (!cellValues.empty() && location[k] == colour->location())
                col = slice::colourOf(map, cellValues[(size_t)cell[k]], min, max);
            rgb.push_back(col.r);
            rgb.push_back(col.g);
            rgb.push_back(col.b);
        }
        return rgb;
    };
    // The same rule colours the three kinds of vertex: triangle corners, segment ends and points.
    const std::vector<uint8_t> rgb = colours(surface.node, surface.cell, surface.cellLocation);
    const std::vector<uint8_t> lineRgb = colours(surface.lines.node, surface.lines.cell, surface.lines.cellLocation);
    const std::vector<uint8_t> pointRgb =
        colours(surface.points.node, surface.points.cell, surface.points.cellLocation);
    val r = val::object();
    r.set("ok", true);
    // Three corners make a triangle, so 300 corners report 100 triangles.
    r.set("triangles", (double)(surface.corners() / 3));
    r.set("nodes", (double)surface.nodes);
    // A Float32Array built from a memory view copies it, which is needed here: surface and the
    // colour vectors are locals freed when this returns.
    r.set("position", val::global("Float32Array")
                          .new_(emscripten::typed_memory_view(surface.position.size(), surface.position.data())));
    r.set("normal", val::global("Float32Array")
                        .new_(emscripten::typed_memory_view(surface.normal.size(), surface.normal.data())));
    r.set("colour", val::global("Uint8Array").new_(emscripten::typed_memory_view(rgb.size(), rgb.data())));
    const auto floats = [](const std::vector<float>& v) {
        return val::global("Float32Array").new_(emscripten::typed_memory_view(v.size(), v.data()));
    };
    const auto bytes = [](const std::vector<uint8_t>& v) {
        return val::global("Uint8Array").new_(emscripten::typed_memory_view(v.size(), v.data()));
    };
    // Each segment has two ends in the lines' lists, so the count is half their size.
    r.set("lines", (double)(surface.lines.size() / 2));
    r.set("linePosition", floats(surface.lines.position));
    r.set("lineColour", bytes(lineRgb));
    r.set("points", (double)surface.points.size());
    r.set("pointPosition", floats(surface.points.position));
    r.set("pointColour", bytes(pointRgb));
    val bounds = val::array();
    for (int i = 0; i < 6; ++i) bounds.set(i, surface.bounds[i]);
    r.set("bounds", bounds);
    val kindList = val::array();
    for (size_t i = 0; i < surface.locations.size(); ++i) kindList.set(i, surface.locations[i]);
    r.set("locations", kindList);
    r.set("colormap", std::string(slice::colormapName(map)));
    // The key of the labels: each value's colour, and its group's name.
    val labels = val::array();
    // The key is built only for the label colormap with few enough values; otherwise labels stays
    // an empty array.
    if (map == slice::Colormap::Labels && few) {
        const auto names = groupNames(*mesh_);
        for (size_t i = 0; i < distinct.size(); ++i) {
            val entry = labelEntry(distinct[i]);
            std::string name;
            // A value several groups share gets all their names joined: 2 named "wall" in one
            // dimension and "fluid" in another gives "wall, fluid". A value no group has gets a
            // null name.
            for (const auto& n : names)
                if (n.first == distinct[i]) name += (name.empty() ? "" : ", ") + n.second;
            entry.set("name", name.empty() ? val::null() : val(name));
            labels.set(i, entry);
        }
    }
    r.set("labels", labels);
    // Tells the page that labels are being drawn but there are too many values for a key.
    r.set("manyLabels", map == slice::Colormap::Labels && !few);
    r.set("low", min);
    r.set("high", max);
    // With no array colouring the surface, 7 digits are reported.
    r.set("digits", colour ? digitsOf(*colour) : 7);
    r.set("messages", messageList());
    return r;
}

}  // namespace web
