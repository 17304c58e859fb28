// pelxamesh slice: one slice of a lattice array drawn as a PNG image; the
// drawing itself is in slice.cpp.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "output.h"
#include "progress.h"
#include "png_image.h"
#include "render/slice.h"
#include "render/values.h"

#include <CLI/CLI.hpp>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace tool {

namespace {

// What slice was asked for.
struct SliceRequest {
    std::string file, out, array, range, colormap;
    std::string axis = "z";
    int64_t index = -1;  // the middle slice
    int component = 0;
    int scale = 1;
};

// One end of --range; an empty one is left to the slice.
bool parseRangeEnd(const std::string& text, bool& given, double& value)
{
    // An empty end is not an error; given stays false and value is left untouched.
    given = !text.empty();
    if (!given) return true;
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, value);
    // The whole text must parse and be finite: '2x' stops short, '1e999' is out of range, and
    // 'inf' or 'nan' parse but fail isfinite.
    return r.ec == std::errc() && r.ptr == end && isfinite(value);
}

// --range MIN:MAX, either end left out or both given in order. Reports what is wrong.
bool parseRange(const std::string& text, bool given[2], double ends[2])
{
    // Exactly one colon is required: ':' alone leaves both ends open, '5:' sets only MIN, and
    // '1:2:3' or '5' are rejected.
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos ||
        !parseRangeEnd(text.substr(0, colon), given[0], ends[0]) ||
        !parseRangeEnd(text.substr(colon + 1), given[1], ends[1])) {
        complain("--range: '%s' is not MIN:MAX (two finite numbers, either of which may be left out)", text.c_str());
        return false;
    }
    // The ends can be compared only when both are given; '3:3' is rejected as not increasing.
    if (given[0] && given[1] && !(ends[0] < ends[1])) {
        complain("--range: MIN must be less than MAX in '%s'", text.c_str());
        return false;
    }
    return true;
}

// The first array a slice can show: numbers on a 2- or 3-dimensional
// location with nodes.
Data* firstLatticeArray(const PelxaMesh& mesh)
{
    int64_t dims[3];
    std::string why;
    // Null entries, strings and types of no size are passed over before latticeDims is asked, and
    // its reason is discarded here.
    for (Data* d : mesh.dataList)
        if (d && d->primType() != ZnPrimType::STRING && ZnPrimType::sizeOf(d->primType()) > 0 &&
            slice::latticeDims(*d, dims, why))
            return d;
    return nullptr;
}

int runSlice(const SliceRequest& q, const bool rangeGiven[2], const double rangeEnds[2])
{
    Input doc;
    // Only the array shown is loaded, and from an unpacked binary block only
    // the bytes of the slice are read.
    if (!openInput(q.file, Values::PositionsWherePossible, true, doc)) return kBadFile;
    const char* name = doc.name.c_str();
    Data* d;
    if (!q.array.empty()) {
        d = findArray(*doc.mesh, doc.name, q.array);
    } else if (!(d = firstLatticeArray(*doc.mesh))) {
        complain("%s: no array of numbers on a 2- or 3-dimensional location (arrays: %s)", name,
                 arrayList(*doc.mesh).c_str());
    }
    if (!d) return kBadFile;

    // Anything but x or y means z; the option check allows only those three.
    const slice::Axis axis = q.axis == "x" ? slice::AxisX : q.axis == "y" ? slice::AxisY : slice::AxisZ;
    int64_t dims[3];
    std::string why;
    bool known = slice::latticeDims(*d, dims, why);
    // An explicit index wins; otherwise the middle slice is used, e.g. 4 for both 8 and 9 nodes
    // along the axis. When the dims are unknown the 0 is never used, because the next line fails
    // first.
    const int64_t index = q.index >= 0 ? q.index : known ? dims[axis] / 2 : 0;
    if (!known || !slice::checkPlane(*d, axis, index, q.component, dims, why)) {
        complain("%s: array %s %s", name, arrayLabel(d).c_str(), why.c_str());
        return kBadFile;
    }
    // The slice keeps the other two dimensions in order: x gives dims[1] by dims[2], y gives
    // dims[0] by dims[2], and z gives dims[0] by dims[1].
    const int64_t width = dims[axis == slice::AxisX ? 1 : 0], height = dims[axis == slice::AxisZ ? 1 : 2];
    // Checked before any values are read; e.g. 1000 x 1000 nodes at --scale 4 make 16,000,000
    // pixels.
    if (width * q.scale * height * q.scale > slice::kMaxPixels) {
        complain("%s: --scale %d: a slice of %lld x %lld nodes would be an image of more than %lld pixels", name,
                 q.scale, (long long)width, (long long)height, (long long)slice::kMaxPixels);
        return kBadFile;
    }

    // Values are loaded whole only when readPlane cannot take them straight from the file; the bar
    // lives for this block, so it is erased as loading ends.
    if (!slice::readsFromFile(*d)) {
        ProgressBar bar("loading", doc.name, d->byteCount());
        if (!valuesOf(d, doc.name)) return kBadFile;
    }
    slice::Plane plane;
    {
        // A size of 0 keeps the bar hidden when the values are already in memory.
        ProgressBar bar("reading", doc.name, slice::readsFromFile(*d) ? d->byteCount() : 0);
        if (!slice::readPlane(*d, axis, index, q.component, plane, why)) {
            complain("%s: array %s %s", name, arrayLabel(d).c_str(), why.c_str());
            return kBadFile;
        }
    }

    std::vector<double> distinct;
    // few is true when the plane holds at most kMaxLabels distinct values, which the summary lists
    // when labels are shown.
    const bool few = slice::distinctValues(plane.values, slice::kMaxLabels, distinct);
    const slice::Colormap map = slice::chooseColormap(q.colormap, slice::Colormap::Gray, rangeGiven[0] || rangeGiven[1],
                                                      few && slice::isLabelType(d->primType(), false));
    double low = 0, high = 0;
    if (!slice::finiteRange(plane.values, low, high)) low = high = 0;  // nothing but NaN and infinities
    // A given end replaces the computed one, so '--range 0:' keeps the slice's largest finite
    // value as high.
    if (rangeGiven[0]) low = rangeEnds[0];
    if (rangeGiven[1]) high = rangeEnds[1];

    const std::vector<uint8_t> rgb = slice::render(plane, map, low, high, q.scale);
    Output output(q.out);
    FILE* fp = output.stream();
    if (!fp) return kBadFile;
    const char* outName = output.name();
    // writePng refuses rgb unless its length is three bytes per scaled pixel.
    bool ok = slice::writePng(fp, width * q.scale, height * q.scale, rgb, why);
    if (!ok) {
        complain("%s: cannot write the image: %s", outName, why.c_str());
        return kBadFile;
    }
    // A stream error is checked apart from writePng's result, before commit.
    if (ferror(fp)) {
        complain("%s: write failed: %s", outName, strerror(errno));
        return kBadFile;
    }
    if (!output.commit()) return kBadFile;
    // Standard output then holds the PNG, so no summary is printed into it.
    if (q.out == "-") return kOk;  // the image is the output

    // What the picture shows, and which values its colours stand for.
    static const char* const axisNames[] = {"x", "y", "z"};
    const int digits = render::significantDigits(d->primType());
    printf("%s: %s", outName, arrayLabel(d).c_str());
    if (slice::componentCount(*d) > 1) printf(" component %d", q.component);
    // The range shown is of node indices along the axis, e.g. 0..8 for 9 nodes.
    printf(", slice %s = %lld of 0..%lld, %lld x %lld nodes", axisNames[axis], (long long)index,
           (long long)dims[axis] - 1, (long long)width, (long long)height);
    if (q.scale > 1) printf(" (x %d)", q.scale);
    if (map == slice::Colormap::Labels) {
        printf(", labels");
        // Labels may be asked for with too many values, and then only the limit is printed.
        if (few)
            for (double v : distinct) printf(" %.*g", digits, v);
        else
            printf(" (more than %zu values)", slice::kMaxLabels);
    } else {
        printf(", %s from %.*g to %.*g", slice::colormapName(map), digits, low, digits, high);
    }
    int64_t nan = 0;
    // NaN values are counted across the plane, not the image, so the scale does not multiply them.
    for (double v : plane.values) nan += isnan(v) ? 1 : 0;
    if (nan) printf(", %lld NaN", (long long)nan);
    printf("\n");
    return finishOutput(stdout, "standard output") ? kOk : kBadFile;
}

int runSliceCommand(const SliceRequest& q)
{
    bool rangeGiven[2] = {false, false};
    double rangeEnds[2] = {0, 0};
    // parseRange has already reported a bad range; usage only picks the hint and the exit code.
    bool usage = !q.range.empty() && !parseRange(q.range, rangeGiven, rangeEnds);
    // Only an explicit labels request is checked here; chooseColormap is told separately whether a
    // range was given.
    if (!usage && !q.range.empty() && q.colormap == "labels") {
        complain("--range: the labels colour map has no range");
        usage = true;
    }
    if (usage) {
        fprintf(stderr, "Run 'pelxamesh slice --help' for more.\n");
        return kUsage;
    }
    return runSlice(q, rangeGiven, rangeEnds);
}

}  // namespace

Run addSlice(CLI::App& command)
{
    // Shared so the option fields bound below stay alive after this returns, held by the Run
    // lambda.
    auto q = std::make_shared<SliceRequest>();
    // CLI11's own check for this names the largest double as the limit.
    const CLI::Validator index(
        [](std::string& text) {
            // An empty string accepts; only text starting with '-' is refused, e.g. '-3' gives
            // ''-3' is below 0', and anything else is left to CLI11's conversion to an integer.
            return text.empty() || text[0] != '-' ? std::string() : "'" + text + "' is below 0";
        },
        "", "0 or more");
    command.description("Draws one slice of an array on a 2- or 3-dimensional location as a PNG image");
    command.add_option("FILE", q->file, "The file ('-': standard input)")->required();
    command.add_option("-o,--output", q->out, "The PNG image to write ('-': standard output)")->required()->check(localOutput);
    command.add_option("--array", q->array, "The array: its name or reference (default: the first array of "
                                            "numbers on a 2- or 3-dimensional location)");
    command.add_option("--axis", q->axis, "The axis across the slice (default z)")
        ->check(CLI::IsMember({"x", "y", "z"}));
    command.add_option("--index", q->index, "The slice's index along the axis, from 0 (default: the middle slice)")
        ->check(index);
    command.add_option("--component", q->component, "The component shown, from 0 (default 0)")->check(index);
    command.add_option("--range", q->range, "The values at the ends of the colour map, MIN:MAX; either may be left "
                                            "out (default: the slice's smallest and largest finite values)");
    command.add_option("--colormap", q->colormap, "gray, viridis or labels (default: labels for a byte or ushort "
                                                  "slice of at most 64 values, else gray)")
        ->check(CLI::IsMember({"gray", "viridis", "labels"}));
    command.add_option("--scale", q->scale, "Pixels per node along each side, 1 to 64 (default 1)")
        ->check(CLI::Range(1, 64));
    return [q] { return runSliceCommand(*q); };
}

}  // namespace tool
