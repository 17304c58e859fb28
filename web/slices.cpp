// Slices of a lattice array coloured as `pelxamesh slice` colours them, the
// slice likely to be asked for next read ahead, and an array's figures.
#include "web/viewer.h"

#include "render/slice.h"
#include "render/summary.h"
#include "render/values.h"

#include <math.h>

#include <algorithm>

namespace web {

namespace {

// Bins of a histogram of values that are not small integers.
const int kBins = 128;

}  // namespace

using render::itemAsDouble;
using render::Summary;

val Viewer::sliceOf(int array, int axis, double index, int component, const std::string& colormap, double low,
            double high, double step)
{
    messages.clear();
    Data* d = arrayAt(array);
    if (!d) return failure("no array " + std::to_string(array));
    if (axis < 0 || axis > 2) return failure("no axis " + std::to_string(axis));
    int64_t dims[3];
    std::string why;
    int64_t steps = 1;
    if (!slice::latticeDims(*d, dims, why, &steps)) return failure(label(*d) + " " + why);
    // A packed array shown before was loaded whole: its memory goes back
    // once another array is shown.
    if (Data* before = arrayAt(shownArray_))
        if (before != d) before->releaseValues();
    shownArray_ = array;
    const int64_t at = index >= 0 ? (int64_t)index : dims[axis] / 2;
    slice::Plane plane;
    try {
        if (!slice::readPlane(*d, (slice::Axis)axis, at, component, plane, why, (int64_t)step))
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
    r.set("nDim", std::min(3, d->location()->nDim()));
    r.set("step", step);
    r.set("steps", (double)steps);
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

void Viewer::readAhead(int array, int axis, double index, int component)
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

val Viewer::stats(int array, int component)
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
            reportProgress((double)((pass * nodes + first + count) * nodeBytes), (double)(2 * nodes * nodeBytes));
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

}  // namespace web
