// The library as the viewer's worker sees it: one document at a time, read
// through a byte source that the worker's scripts serve (a File read with
// FileReaderSync, a URL read with synchronous range requests), and asked
// for what the page shows: the document's description, one slice of an
// array coloured as `pelxamesh slice` colours it, an array's figures and a
// mesh's surface. Everything crosses to JavaScript as plain objects and
// typed arrays. The Viewer's parts: viewer.cpp (opening, description),
// slices.cpp (slices, figures), mesh.cpp (mesh surface); the byte source:
// browser_source.cpp.
#include "web/viewer.h"

#include "render/slice.h"

#include <emscripten/bind.h>

#include <stdint.h>

namespace {

using emscripten::val;

// The 256 colours (RGB, one after the other) of a ramp of the slices:
// "gray" or "viridis", for the page's colour bars.
val rampColours(const std::string& name)
{
    const slice::Colormap map = name == "viridis" ? slice::Colormap::Viridis : slice::Colormap::Gray;
    uint8_t rgb[256 * 3];
    for (int i = 0; i < 256; ++i) {
        const slice::Rgb c = slice::rampColour(map, i, 0, 255);
        rgb[3 * i] = c.r;
        rgb[3 * i + 1] = c.g;
        rgb[3 * i + 2] = c.b;
    }
    return val::global("Uint8Array").new_(emscripten::typed_memory_view(sizeof rgb, rgb));
}

}  // namespace

EMSCRIPTEN_BINDINGS(pelxamesh_web)
{
    emscripten::function("rampColours", &rampColours);
    emscripten::class_<web::Viewer>("Viewer")
        .constructor<>()
        .function("open", &web::Viewer::open)
        .function("slice", &web::Viewer::sliceOf)
        // The same without a step, as before series: embind tells the two
        // apart by their number of arguments.
        .function("slice", emscripten::optional_override([](web::Viewer& v, int array, int axis, double index,
                                                            int component, const std::string& colormap, double low,
                                                            double high) {
                      return v.sliceOf(array, axis, index, component, colormap, low, high);
                  }))
        .function("stats", &web::Viewer::stats)
        .function("readAhead", &web::Viewer::readAhead)
        .function("mesh", &web::Viewer::meshSurface);
}
