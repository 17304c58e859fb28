// The library as the viewer's worker sees it: one document at a time, read
// through a byte source that the worker's scripts serve (a File read with
// FileReaderSync, a URL read with synchronous range requests), and asked
// for what the page shows: the document's description, one slice of an
// array coloured as `pelxamesh slice` colours it, and an array's figures.
// Everything crosses to JavaScript as plain objects and typed arrays.
#include <pelxamesh/pelxamesh.h>

#include "web/browser_source.h"

#include "render/mesh_surface.h"
#include "render/slice.h"
#include "render/summary.h"
#include "render/values.h"

#include <emscripten.h>
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using emscripten::val;
using Data = PelxaMesh::Data;
using render::formatName;
using render::itemAsDouble;
using render::methodName;
using render::Summary;

// Tells the page how far a long read has come.
EM_JS(void, pxm_progress, (double done, double expected), { self.pxmProgress(done, expected); });

namespace {

// What the library reports while it works: its error handler, its log and
// (through the worker's printErr) what it writes to standard error.
std::vector<std::string> messages;

void keepError(const char* text)
{
    std::string m = text ? text : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    messages.push_back(m);
}

void keepLog(int, const char*, const char* text, void*)
{
    keepError(text);
}

bool onProgress(int64_t done, int64_t expected, void*)
{
    pxm_progress((double)done, (double)expected);
    return true;
}

val messageList()
{
    val list = val::array();
    for (size_t i = 0; i < messages.size(); ++i) list.set(i, messages[i]);
    return list;
}

val failure(const std::string& text)
{
    val r = val::object();
    r.set("ok", false);
    r.set("error", text);
    r.set("messages", messageList());
    return r;
}

val number(double v)
{
    return isfinite(v) ? val(v) : val::null();
}

val text(const char* s)
{
    return s ? val(std::string(s)) : val::null();
}

val parameterTree(const VoParamBundle& bundle)
{
    val list = val::array();
    for (int i = 0; i < bundle.size(); ++i) {
        const VoParamBase* entry = bundle.entry(i);
        val e = val::object();
        e.set("name", text(entry->name()));
        if (entry->isBundle()) {
            e.set("entries", parameterTree(*static_cast<const VoParamBundle*>(entry)));
        } else {
            const VoParameter* p = static_cast<const VoParameter*>(entry);
            e.set("type", text(ZnPrimType::nameOf(p->primType())));
            if (p->primType() == ZnPrimType::STRING) {
                e.set("value", text(p->getString()));
            } else {
                val values = val::array();
                const int items = p->primType() == ZnPrimType::COMPLEX ? 2 * p->dim() : p->dim();
                for (int k = 0; k < items && p->data(); ++k)
                    values.set(k, number(itemAsDouble(p->data(), p->primType(), k)));
                e.set("values", values);
            }
        }
        list.set(i, e);
    }
    return list;
}

// Significant digits of a value shown, as the tool prints them.
int digitsOf(const Data& d)
{
    return render::significantDigits(d.primType());
}

// Why source is not a file of the format at all, as the tool says it, or
// empty when it may be one.
std::string notOurs(PelxaMeshSource& source)
{
    char head[4096];
    const int64_t n = source.readAt(0, head, sizeof head, nullptr);
    return n > 0 ? PelxaMesh::notPelxaMeshReason(head, (size_t)n) : std::string();
}

// Bins of a histogram of values that are not small integers.
const int kBins = 128;

}  // namespace

// One document open in the worker.
class Viewer {
public:
    Viewer()
    {
        PelxaMesh::setThreads(1);
        PelxaMesh::recordFilePosition = 1;
        PelxaMesh::setErrorHandler(keepError);
        ZnLogFile::theLogInstance().setSink(keepLog, nullptr);
        PelxaMesh::setProgressHandler(onProgress, nullptr);
    }

    val open(int handle, const std::string& name, double size, bool remote, const std::string& identity)
    {
        messages.clear();
        mesh_.reset();
        source_.reset();
        shownArray_ = -1;
        auto source = std::make_shared<BrowserSource>(handle, name, (int64_t)size, remote, identity);
        PelxaMesh* mesh = nullptr;
        try {
            mesh = PelxaMesh::read(source);
        } catch (const std::exception& e) {
            return failure(name + ": " + e.what());
        }
        if (!mesh) {
            // The library says what it could not read; a file that is not of
            // this format at all is also told as such, since its first error
            // (a syntax error somewhere) would not say it.
            const std::string foreign = notOurs(*source);
            if (!foreign.empty()) return failure(name + ": " + foreign);
            return failure(messages.empty() ? name + ": the file could not be read" : std::string());
        }
        mesh_.reset(mesh);
        source_ = source;
        name_ = name;
        val r = val::object();
        r.set("ok", true);
        r.set("info", describe());
        r.set("messages", messageList());
        return r;
    }

    // A slice of array (its index in the document's list): component at
    // index along axis (0 x, 1 y, 2 z; an index < 0 is the middle one),
    // coloured by colormap ("gray", "viridis", "labels", or "" for the
    // tool's automatic choice) between low and high (each NaN: the slice's
    // own smallest and largest finite values).
    val sliceOf(int array, int axis, double index, int component, const std::string& colormap, double low,
                double high)
    {
        messages.clear();
        Data* d = arrayAt(array);
        if (!d) return failure("no array " + std::to_string(array));
        if (axis < 0 || axis > 2) return failure("no axis " + std::to_string(axis));
        int64_t dims[3];
        std::string why;
        if (!slice::latticeDims(*d, dims, why)) return failure(label(*d) + " " + why);
        // A packed array shown before was loaded whole: its memory goes back
        // once another array is shown.
        if (Data* before = arrayAt(shownArray_))
            if (before != d) before->releaseValues();
        shownArray_ = array;
        const int64_t at = index >= 0 ? (int64_t)index : dims[axis] / 2;
        slice::Plane plane;
        try {
            if (!slice::readPlane(*d, (slice::Axis)axis, at, component, plane, why))
                return failure(label(*d) + " " + why);
        } catch (const std::exception& e) {
            return failure(label(*d) + " cannot be read: " + e.what());
        }
        std::vector<double> distinct;
        const bool few = slice::distinctValues(plane.values, slice::kMaxLabels, distinct);
        const bool lowGiven = !isnan(low), highGiven = !isnan(high);
        const slice::Colormap map = slice::chooseColormap(colormap, slice::Colormap::Gray, lowGiven || highGiven,
                                                          few && slice::isLabelType(d->primType(), false));
        double min = 0, max = 0;
        if (!slice::finiteRange(plane.values, min, max)) min = max = 0;
        if (lowGiven) min = low;
        if (highGiven) max = high;

        const std::vector<uint8_t> rgb = slice::render(plane, map, min, max, 1);
        const size_t pixels = rgb.size() / 3;
        rgba_.resize(pixels * 4);
        for (size_t p = 0; p < pixels; ++p) {
            rgba_[4 * p] = rgb[3 * p];
            rgba_[4 * p + 1] = rgb[3 * p + 1];
            rgba_[4 * p + 2] = rgb[3 * p + 2];
            rgba_[4 * p + 3] = 255;
        }
        int64_t nan = 0;
        for (double v : plane.values) nan += isnan(v) ? 1 : 0;

        val r = val::object();
        r.set("ok", true);
        r.set("array", array);
        r.set("axis", axis);
        r.set("index", (double)at);
        r.set("component", component);
        r.set("components", slice::componentCount(*d));
        val shape = val::array();
        for (int i = 0; i < 3; ++i) shape.set(i, (double)dims[i]);
        r.set("dims", shape);
        r.set("nDim", d->location()->nDim());
        r.set("width", (double)plane.width);
        r.set("height", (double)plane.height);
        r.set("colormap", std::string(slice::colormapName(map)));
        r.set("low", min);
        r.set("high", max);
        val labels = val::array();
        if (map == slice::Colormap::Labels && few)
            for (size_t i = 0; i < distinct.size(); ++i) {
                val entry = val::object();
                const slice::Rgb c = slice::labelColourOf(distinct[i]);
                entry.set("value", distinct[i]);
                val rgb = val::array();
                rgb.set(0, c.r);
                rgb.set(1, c.g);
                rgb.set(2, c.b);
                entry.set("rgb", rgb);
                labels.set(i, entry);
            }
        r.set("labels", labels);
        r.set("manyLabels", map == slice::Colormap::Labels && !few);
        r.set("nan", (double)nan);
        r.set("digits", digitsOf(*d));
        r.set("integral", render::isIntegral(d->primType()));
        // Copies: the memory views would move when the heap grows.
        r.set("rgba", val::global("Uint8ClampedArray")
                          .new_(emscripten::typed_memory_view(rgba_.size(), rgba_.data())));
        r.set("values", val::global("Float64Array")
                            .new_(emscripten::typed_memory_view(plane.values.size(), plane.values.data())));
        r.set("messages", messageList());
        r.set("requests", (double)sourceCounters().requests);
        r.set("bytes", (double)sourceCounters().bytes);
        return r;
    }

    // Reads the plane of a slice that will likely be asked for next, so
    // that its bytes are at hand (the worker keeps what its source read);
    // nothing is reported, since nobody waits for it.
    void readAhead(int array, int axis, double index, int component)
    {
        Data* d = arrayAt(array);
        if (!d || axis < 0 || axis > 2) return;
        slice::Plane plane;
        std::string why;
        PelxaMesh::ProgressHandler quiet = nullptr;
        PelxaMesh::setProgressHandler(quiet, nullptr);
        try {
            slice::readPlane(*d, (slice::Axis)axis, (int64_t)index, component, plane, why);
        } catch (const std::exception&) {
            // The slice, when asked for, says what is wrong.
        }
        PelxaMesh::setProgressHandler(onProgress, nullptr);
        messages.clear();
    }

    // The figures of `pelxamesh stats` for every component of array, and a
    // histogram of component: read a piece at a time, so that an array
    // larger than the page's memory is summed without being held.
    val stats(int array, int component)
    {
        messages.clear();
        Data* d = arrayAt(array);
        if (!d) return failure("no array " + std::to_string(array));
        const int type = d->primType();
        if (type == ZnPrimType::STRING || ZnPrimType::sizeOf(type) <= 0) return failure(label(*d) + " holds no numbers");
        const int comps = slice::componentCount(*d);
        if (component < 0 || component >= comps) component = 0;
        const int64_t nodes = d->location() ? d->location()->nNodes() : 0;
        const int elem = ZnPrimType::sizeOf(type == ZnPrimType::COMPLEX ? (int)ZnPrimType::FLOAT32 : type);
        const int64_t nodeBytes = (int64_t)comps * elem;
        const int64_t piece = std::max<int64_t>(1, (int64_t(8) << 20) / std::max<int64_t>(1, nodeBytes));
        std::vector<unsigned char> buffer;
        std::vector<Summary> sums((size_t)comps);
        std::vector<double> bins;
        double binLow = 0, binWidth = 1;
        bool integerBins = false;
        // Two passes: the figures, then the histogram over the range they give.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                const Summary& s = sums[(size_t)component];
                if (s.finite == 0) break;
                integerBins = render::isIntegral(type) && s.max - s.min < 256;
                const int n = integerBins ? (int)(s.max - s.min) + 1 : kBins;
                bins.assign((size_t)n, 0);
                binLow = s.min;
                binWidth = integerBins ? 1 : (s.max - s.min) / kBins;
            }
            for (int64_t first = 0; first < nodes; first += piece) {
                const int64_t count = std::min(piece, nodes - first);
                buffer.resize((size_t)(count * nodeBytes));
                ZnString why;
                bool ok;
                try {
                    ok = d->readNodes(first, count, buffer.data(), (int64_t)buffer.size(), &why);
                } catch (const std::exception& e) {
                    return failure(label(*d) + " cannot be read: " + e.what());
                }
                if (!ok) return failure(label(*d) + " cannot be read: " + why.getString());
                const void* p = buffer.data();
                if (pass == 0) {
                    for (int64_t i = 0; i < count; ++i)
                        for (int c = 0; c < comps; ++c) sums[(size_t)c].add(itemAsDouble(p, type, i * comps + c));
                } else {
                    const int n = (int)bins.size();
                    for (int64_t i = 0; i < count; ++i) {
                        const double v = itemAsDouble(p, type, i * comps + component);
                        if (!isfinite(v)) continue;
                        int b = binWidth > 0 ? (int)((v - binLow) / binWidth) : 0;
                        bins[(size_t)(b < 0 ? 0 : b >= n ? n - 1 : b)] += 1;
                    }
                }
                pxm_progress((double)((pass * nodes + first + count) * nodeBytes), (double)(2 * nodes * nodeBytes));
            }
        }
        val r = val::object();
        r.set("ok", true);
        r.set("array", array);
        r.set("component", component);
        r.set("digits", digitsOf(*d));
        val list = val::array();
        for (int c = 0; c < comps; ++c) {
            const Summary& s = sums[(size_t)c];
            val e = val::object();
            e.set("min", s.finite ? number(s.min) : val::null());
            e.set("max", s.finite ? number(s.max) : val::null());
            e.set("mean", number(s.mean()));
            e.set("nan", (double)s.nan);
            e.set("infinite", (double)s.infinite);
            list.set(c, e);
        }
        r.set("components", list);
        val h = val::object();
        h.set("low", binLow);
        h.set("width", binWidth);
        h.set("integers", integerBins);
        val counts = val::array();
        for (size_t i = 0; i < bins.size(); ++i) counts.set(i, bins[i]);
        h.set("counts", counts);
        r.set("histogram", h);
        r.set("messages", messageList());
        return r;
    }

    // The surface of the document's unstructured mesh (docs/conventions.md):
    // triangles with flat normals, coloured by array (an index in the list;
    // -1 for none) as slices are: node data per corner, cell data per cell.
    val meshSurface(int array, int component, const std::string& colormap, double low, double high)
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

private:
    Data* arrayAt(int i) const
    {
        return mesh_ && i >= 0 && i < mesh_->dataList.size() ? mesh_->dataList[i] : nullptr;
    }

    std::string label(const Data& d) const
    {
        return name_ + ": array " + PelxaMesh::arrayLabel(d);
    }

    PelxaMeshSource::Counters sourceCounters() const { return source_ ? source_->counters() : PelxaMeshSource::Counters{0, 0}; }

    val describe()
    {
        const PelxaMesh& m = *mesh_;
        val info = val::object();
        info.set("file", name_);
        info.set("format", std::string(formatName(PelxaMesh::format)));
        info.set("version", std::to_string(PelxaMesh::versionMajor) + "." + std::to_string(PelxaMesh::versionMinor));
        val locations = val::array();
        for (int i = 0; i < m.locationList.size(); ++i) {
            const PelxaMesh::Location* l = m.locationList[i];
            val e = val::object();
            e.set("name", text(l->name()));
            val dims = val::array();
            for (int k = 0; k < l->nDim(); ++k) dims.set(k, l->dims()[k]);
            e.set("dims", dims);
            e.set("nodes", (double)l->nNodes());
            locations.set(i, e);
        }
        info.set("locations", locations);
        val arrays = val::array();
        for (int i = 0; i < m.dataList.size(); ++i) {
            const Data* d = m.dataList[i];
            val e = val::object();
            e.set("index", i);
            e.set("name", text(d->name()));
            e.set("reference", text(d->reference()));
            e.set("location", d->location() ? text(d->location()->name()) : val::null());
            e.set("type", text(ZnPrimType::nameOf(d->primType())));
            e.set("dim", d->dim());
            e.set("codec", text(d->getCodec()));
            e.set("packedBytes", d->getCodec() ? val((double)(uint32_t)d->getCodedSize()) : val::null());
            e.set("bytes", (double)d->byteCount());
            int64_t dims[3];
            std::string why;
            const bool lattice = d->primType() != ZnPrimType::STRING && ZnPrimType::sizeOf(d->primType()) > 0 &&
                                 slice::latticeDims(*d, dims, why);
            e.set("lattice", lattice);
            e.set("components", slice::componentCount(*d));
            arrays.set(i, e);
        }
        info.set("arrays", arrays);
        val fields = val::array();
        for (int i = 0; i < m.fieldList.size(); ++i) {
            const PelxaMesh::Field* f = m.fieldList[i];
            val e = val::object();
            e.set("name", text(f->name()));
            e.set("type", text(ZnPrimType::nameOf(f->primType())));
            e.set("dim", f->dim());
            e.set("method", std::string(methodName(f->methodId())));
            val refs = val::array();
            for (int k = 0; k < f->nData(); ++k) refs.set(k, f->data(k) ? text(f->data(k)->reference()) : val::null());
            e.set("arrays", refs);
            fields.set(i, e);
        }
        info.set("fields", fields);
        info.set("parameters", parameterTree(m.parameters));
        return info;
    }

    std::unique_ptr<PelxaMesh> mesh_;
    std::shared_ptr<BrowserSource> source_;
    std::string name_;
    std::vector<uint8_t> rgba_;
    int shownArray_ = -1;
};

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

EMSCRIPTEN_BINDINGS(pelxamesh_web)
{
    emscripten::function("rampColours", &rampColours);
    emscripten::class_<Viewer>("Viewer")
        .constructor<>()
        .function("open", &Viewer::open)
        .function("slice", &Viewer::sliceOf)
        .function("stats", &Viewer::stats)
        .function("readAhead", &Viewer::readAhead)
        .function("mesh", &Viewer::meshSurface);
}
