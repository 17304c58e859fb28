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
// Bins of the histogram counted before the values' own range is known:
// grouped into kBins at the end.
const int kFineBins = 128 * 64;

// A histogram counted in one pass, while the values' range is still
// unknown: kFineBins bins over a range that doubles (neighbouring bins
// merged) whenever a value falls outside it; at the end the bins that
// hold values are grouped into at most kBins. Every count is exact; a bin's
// edges are those of the fine bins it groups.
class OnePassHistogram {
public:
    explicit OnePassHistogram(bool integral) : integral_(integral) {}

    void add(double v)
    {
        if (!isfinite(v)) return;
        if (!started_) {
            start(v);
            return;
        }
        if (width_ == 0) {
            if (v == low_) {
                ++constant_;
                return;
            }
            spread(v);
        }
        while (v < low_) grow(true);
        while (v >= low_ + width_ * kFineBins) grow(false);
        int64_t b = (int64_t)((v - low_) / width_);
        fine_[(size_t)std::min<int64_t>(std::max<int64_t>(b, 0), kFineBins - 1)] += 1;
    }

    // The histogram from min, the values' own smallest, as the page draws it.
    void finish(double min, bool integerBins, double& low, double& width, std::vector<double>& bins) const
    {
        bins.clear();
        low = min;
        width = 1;
        if (!started_) return;
        if (width_ == 0) {
            // One value only.
            bins.assign(1, (double)constant_);
            width = integerBins ? 1 : 0;
            return;
        }
        int first = 0, last = kFineBins - 1;
        while (first < last && fine_[(size_t)first] == 0) ++first;
        while (last > first && fine_[(size_t)last] == 0) --last;
        const int used = last - first + 1;
        // Small integers keep a bin each (the fine bins are one wide then).
        const int group = integerBins && width_ == 1 ? 1 : (used + kBins - 1) / kBins;
        low = low_ + width_ * first;
        width = width_ * group;
        bins.assign((size_t)((used + group - 1) / group), 0);
        for (int i = 0; i < used; ++i) bins[(size_t)(i / group)] += fine_[(size_t)(first + i)];
    }

private:
    void start(double v)
    {
        started_ = true;
        // Integers start with bins one wide around the first value, so that
        // any that lie within kFineBins / 2 of it (all of a range small
        // enough for a bin per integer) keep a bin each: widening would
        // merge neighbours.
        low_ = integral_ ? floor(v) - kFineBins / 2 : v;
        width_ = integral_ ? 1 : 0;
        constant_ = 1;
        fine_.assign(kFineBins, 0);
        if (integral_) fine_[(size_t)(v - low_)] += 1, constant_ = 0;
    }

    // A second value: the range spans both, with room on either side.
    void spread(double v)
    {
        const double lo = std::min(low_, v), hi = std::max(low_, v);
        const double c = low_;
        width_ = (hi - lo) / (kFineBins / 2);
        if (!(width_ > 0) || !isfinite(width_)) width_ = std::max(fabs(hi) * 1e-12, 1e-300);
        low_ = lo - width_ * (kFineBins / 4);
        fine_[(size_t)((c - low_) / width_)] += (double)constant_;
        constant_ = 0;
    }

    void grow(bool down)
    {
        std::vector<double> merged(kFineBins, 0);
        const int shift = down ? kFineBins / 2 : 0;
        for (int i = 0; i < kFineBins; ++i) merged[(size_t)(shift + i / 2)] += fine_[(size_t)i];
        if (down) low_ -= width_ * kFineBins;
        width_ *= 2;
        fine_.swap(merged);
    }

    bool integral_;
    bool started_ = false;
    double low_ = 0, width_ = 0;
    int64_t constant_ = 0;
    std::vector<double> fine_;
};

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
        for (size_t i = 0; i < distinct.size(); ++i) labels.set(i, labelEntry(distinct[i]));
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
    // One pass: the figures and the histogram together, each value read once.
    OnePassHistogram histogram(render::isIntegral(type));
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
        for (int64_t i = 0; i < count; ++i)
            for (int c = 0; c < comps; ++c) {
                const double v = itemAsDouble(p, type, i * comps + c);
                sums[(size_t)c].add(v);
                if (c == component) histogram.add(v);
            }
        reportProgress((double)((first + count) * nodeBytes), (double)(nodes * nodeBytes));
    }
    const Summary& shown = sums[(size_t)component];
    const bool integerBins = render::isIntegral(type) && shown.finite && shown.max - shown.min < 256;
    double binLow = 0, binWidth = 1;
    std::vector<double> bins;
    if (shown.finite) histogram.finish(shown.min, integerBins, binLow, binWidth, bins);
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
