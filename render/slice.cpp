/*
 * Extracts one axis-aligned slice of a lattice array as a grid of doubles and turns such grids
 * into RGB images. checkPlane validates the location's shape, the step, the type, the slice index,
 * the component and the image size. readPlane then asks the library for a box one node thick and
 * converts it with the converter chosen for the array's scalar type. The colour code maps values
 * either onto a 256-step ramp (gray or viridis) between a min and a max, or onto label colours
 * built from the low 16 bits of rounded values. finiteRange, distinctValues and chooseColormap
 * help a caller pick the map and range before render draws the plane.
 */
#include "slice.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace slice {

namespace {

using Data = PelxaMesh::Data;

int scalarType(const Data& d)
{
    // A complex array is read one component at a time, and each component is a float, so it
    // converts like FLOAT32.
    return d.primType() == ZnPrimType::COMPLEX ? (int)ZnPrimType::FLOAT32 : (int)d.primType();
}

std::string locationLabel(const PelxaMesh::Location& l)
{
    return l.name() ? l.name() : "(unnamed)";
}

// n values of type T at p as doubles.
template <typename T>
void convert(const unsigned char* p, int64_t n, double* out)
{
    // Each value is copied out through memcpy, so p needs no alignment for T; the source offset
    // advances by sizeof(T) per value.
    for (int64_t t = 0; t < n; ++t) {
        T v;
        memcpy(&v, p + t * sizeof(T), sizeof(T));
        out[t] = (double)v;
    }
}

typedef void (*Converter)(const unsigned char* p, int64_t n, double* out);

// Only numeric scalar types have a converter. Any other type, strings included, gives nullptr,
// which checkPlane reports as text.
Converter converterFor(int type)
{
    switch (type) {
    case ZnPrimType::UINT8: return convert<uint8_t>;
    case ZnPrimType::INT16: return convert<int16_t>;
    case ZnPrimType::INT32: return convert<int32_t>;
    case ZnPrimType::FLOAT32: return convert<float>;
    case ZnPrimType::FLOAT64: return convert<double>;
    case ZnPrimType::UINT16: return convert<uint16_t>;
    default: return nullptr;
    }
}

}  // namespace

// dims receives the first three lattice sizes padded with 1, so a 2-D location of 64 x 32 gives
// {64, 32, 1}. Passing steps admits a 4-D location and returns its fourth size there (1 when there
// are fewer dimensions); without steps, only 2 or 3 dimensions pass.
bool latticeDims(const Data& d, int64_t dims[3], std::string& why, int64_t* steps)
{
    const PelxaMesh::Location* l = d.location();
    if (!l) {
        why = "is on no location";
        return false;
    }
    // steps is set before the dimension check, so it holds a value even when false is returned.
    if (steps) *steps = l->nDim() == 4 ? l->dims()[3] : 1;
    if (l->nDim() < 2 || l->nDim() > (steps ? 4 : 3)) {
        why = "is on " + locationLabel(*l) + ", a " + std::to_string(l->nDim()) +
              "-dimensional location; slices need a 2- or 3-dimensional lattice";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        dims[i] = i < l->nDim() ? l->dims()[i] : 1;
        if (dims[i] <= 0) {
            why = "is on " + locationLabel(*l) + ", which has no nodes";
            return false;
        }
    }
    return true;
}

int componentCount(const Data& d)
{
    // A dim below 1 counts as one component. Complex doubles the count, since the real and
    // imaginary parts are separate components: complex dim 3 gives 6.
    int dim = d.dim() > 0 ? d.dim() : 1;
    return d.primType() == ZnPrimType::COMPLEX ? 2 * dim : dim;
}

bool readsFromFile(const Data& d)
{
    // True only when the values sit solely in the file as plain bytes: nothing in memory, a known
    // position and file name, no codec, and at least one byte.
    return !d.dataPtr() && d.getFilePos() > 0 && d.getFileName() && !d.getCodec() && d.byteCount() > 0;
}

bool checkPlane(const Data& d, Axis axis, int64_t index, int component, int64_t dims[3], std::string& why,
                int64_t step)
{
    int64_t steps = 1;
    // A negative step means no series step is wanted: steps stays 1, so the step test below
    // passes, and latticeDims refuses a 4-D location. With a fourth size of 5, step 5 is refused
    // with the range 0..4.
    if (!latticeDims(d, dims, why, step >= 0 ? &steps : nullptr)) return false;
    if (step >= steps || steps <= 0) {
        why = "has " + std::to_string(steps) + " steps in its fourth dimension (0.." + std::to_string(steps - 1) +
              "), no step " + std::to_string(step);
        return false;
    }
    if (!converterFor(scalarType(d))) {
        why = "holds text, not numbers";
        return false;
    }
    if (d.byteCount() < 0) {
        why = "has more bytes than 64-bit offsets reach";
        return false;
    }
    static const char* const axisNames[] = {"x", "y", "z"};
    if (index < 0 || index >= dims[axis]) {
        why = "has " + std::to_string(dims[axis]) + " slices along " + axisNames[axis] + " (0.." +
              std::to_string(dims[axis] - 1) + "), no slice " + std::to_string(index);
        return false;
    }
    const int comps = componentCount(d);
    if (component < 0 || component >= comps) {
        why = "has " + std::to_string(comps) + (comps == 1 ? " component" : " components") + " (0.." +
              std::to_string(comps - 1) + "), no component " + std::to_string(component);
        return false;
    }
    // u and v are the two axes across the slice, in order: an x slice spans y and z, a y slice
    // spans x and z, and a z slice spans x and y.
    const int u = axis == AxisX ? 1 : 0, v = axis == AxisZ ? 1 : 2;
    // Each side within the limit keeps their product from overflowing.
    if (dims[u] > kMaxPixels || dims[v] > kMaxPixels || dims[u] * dims[v] > kMaxPixels) {
        why = "has a slice of " + std::to_string(dims[u]) + " x " + std::to_string(dims[v]) +
              " nodes, more than an image may hold (" + std::to_string(kMaxPixels) + " pixels)";
        return false;
    }
    return true;
}

std::string reasonOf(const Data&, const ZnString& why)
{
    // The library's message names the array and its file first.
    return why.reason();
}

bool readPlane(Data& d, Axis axis, int64_t index, int component, Plane& out, std::string& why, int64_t step)
{
    int64_t dims[3];
    if (!checkPlane(d, axis, index, component, dims, why, step)) return false;
    // The plane is a box one node thick across axis (and one step of a
    // series); the library reads it from memory or from the file,
    // whichever holds the values.
    Data::Box box = d.wholeBox();
    // The whole box is narrowed to a single index along axis; the other axes keep their full
    // extent.
    box.first[axis] = index;
    box.count[axis] = 1;
    if (d.location()->nDim() == 4) {
        box.first[3] = step;
        box.count[3] = 1;
    }
    ZnString reason;
    // bytes is the size of the asked component alone. A negative result short-circuits, so readBox
    // is not called.
    const int64_t bytes = d.boxBytes(box, component, &reason);
    std::vector<unsigned char> buffer(bytes > 0 ? (size_t)bytes : 0);
    if (bytes < 0 || !d.readBox(box, component, buffer.data(), bytes, &reason)) {
        why = "cannot be read: " + reasonOf(d, reason);
        return false;
    }
    // The same u and v axes as checkPlane give the image size, which checkPlane has already
    // bounded by kMaxPixels.
    out.width = dims[axis == AxisX ? 1 : 0];
    out.height = dims[axis == AxisZ ? 1 : 2];
    out.values.assign((size_t)(out.width * out.height), 0.0);
    // The buffer's values are converted in the order readBox stored them; scalarType sends a
    // complex array to the float converter.
    converterFor(scalarType(d))(buffer.data(), out.width * out.height, out.values.data());
    return true;
}

// ------------------------------------------------------------------ colours

namespace {

// viridis (by Nathaniel J. Smith, Stefan van der Walt and Eric Firing,
// dedicated to the public domain under CC0), its 256 colours rounded to 8 bits.
const Rgb kViridis[256] = {
    {68, 1, 84}, {68, 2, 86}, {69, 4, 87}, {69, 5, 89}, {70, 7, 90}, {70, 8, 92},
    {70, 10, 93}, {70, 11, 94}, {71, 13, 96}, {71, 14, 97}, {71, 16, 99}, {71, 17, 100},
    {71, 19, 101}, {72, 20, 103}, {72, 22, 104}, {72, 23, 105}, {72, 24, 106}, {72, 26, 108},
    {72, 27, 109}, {72, 28, 110}, {72, 29, 111}, {72, 31, 112}, {72, 32, 113}, {72, 33, 115},
    {72, 35, 116}, {72, 36, 117}, {72, 37, 118}, {72, 38, 119}, {72, 40, 120}, {72, 41, 121},
    {71, 42, 122}, {71, 44, 122}, {71, 45, 123}, {71, 46, 124}, {71, 47, 125}, {70, 48, 126},
    {70, 50, 126}, {70, 51, 127}, {70, 52, 128}, {69, 53, 129}, {69, 55, 129}, {69, 56, 130},
    {68, 57, 131}, {68, 58, 131}, {68, 59, 132}, {67, 61, 132}, {67, 62, 133}, {66, 63, 133},
    {66, 64, 134}, {66, 65, 134}, {65, 66, 135}, {65, 68, 135}, {64, 69, 136}, {64, 70, 136},
    {63, 71, 136}, {63, 72, 137}, {62, 73, 137}, {62, 74, 137}, {62, 76, 138}, {61, 77, 138},
    {61, 78, 138}, {60, 79, 138}, {60, 80, 139}, {59, 81, 139}, {59, 82, 139}, {58, 83, 139},
    {58, 84, 140}, {57, 85, 140}, {57, 86, 140}, {56, 88, 140}, {56, 89, 140}, {55, 90, 140},
    {55, 91, 141}, {54, 92, 141}, {54, 93, 141}, {53, 94, 141}, {53, 95, 141}, {52, 96, 141},
    {52, 97, 141}, {51, 98, 141}, {51, 99, 141}, {50, 100, 142}, {50, 101, 142}, {49, 102, 142},
    {49, 103, 142}, {49, 104, 142}, {48, 105, 142}, {48, 106, 142}, {47, 107, 142}, {47, 108, 142},
    {46, 109, 142}, {46, 110, 142}, {46, 111, 142}, {45, 112, 142}, {45, 113, 142}, {44, 113, 142},
    {44, 114, 142}, {44, 115, 142}, {43, 116, 142}, {43, 117, 142}, {42, 118, 142}, {42, 119, 142},
    {42, 120, 142}, {41, 121, 142}, {41, 122, 142}, {41, 123, 142}, {40, 124, 142}, {40, 125, 142},
    {39, 126, 142}, {39, 127, 142}, {39, 128, 142}, {38, 129, 142}, {38, 130, 142}, {38, 130, 142},
    {37, 131, 142}, {37, 132, 142}, {37, 133, 142}, {36, 134, 142}, {36, 135, 142}, {35, 136, 142},
    {35, 137, 142}, {35, 138, 141}, {34, 139, 141}, {34, 140, 141}, {34, 141, 141}, {33, 142, 141},
    {33, 143, 141}, {33, 144, 141}, {33, 145, 140}, {32, 146, 140}, {32, 146, 140}, {32, 147, 140},
    {31, 148, 140}, {31, 149, 139}, {31, 150, 139}, {31, 151, 139}, {31, 152, 139}, {31, 153, 138},
    {31, 154, 138}, {30, 155, 138}, {30, 156, 137}, {30, 157, 137}, {31, 158, 137}, {31, 159, 136},
    {31, 160, 136}, {31, 161, 136}, {31, 161, 135}, {31, 162, 135}, {32, 163, 134}, {32, 164, 134},
    {33, 165, 133}, {33, 166, 133}, {34, 167, 133}, {34, 168, 132}, {35, 169, 131}, {36, 170, 131},
    {37, 171, 130}, {37, 172, 130}, {38, 173, 129}, {39, 173, 129}, {40, 174, 128}, {41, 175, 127},
    {42, 176, 127}, {44, 177, 126}, {45, 178, 125}, {46, 179, 124}, {47, 180, 124}, {49, 181, 123},
    {50, 182, 122}, {52, 182, 121}, {53, 183, 121}, {55, 184, 120}, {56, 185, 119}, {58, 186, 118},
    {59, 187, 117}, {61, 188, 116}, {63, 188, 115}, {64, 189, 114}, {66, 190, 113}, {68, 191, 112},
    {70, 192, 111}, {72, 193, 110}, {74, 193, 109}, {76, 194, 108}, {78, 195, 107}, {80, 196, 106},
    {82, 197, 105}, {84, 197, 104}, {86, 198, 103}, {88, 199, 101}, {90, 200, 100}, {92, 200, 99},
    {94, 201, 98}, {96, 202, 96}, {99, 203, 95}, {101, 203, 94}, {103, 204, 92}, {105, 205, 91},
    {108, 205, 90}, {110, 206, 88}, {112, 207, 87}, {115, 208, 86}, {117, 208, 84}, {119, 209, 83},
    {122, 209, 81}, {124, 210, 80}, {127, 211, 78}, {129, 211, 77}, {132, 212, 75}, {134, 213, 73},
    {137, 213, 72}, {139, 214, 70}, {142, 214, 69}, {144, 215, 67}, {147, 215, 65}, {149, 216, 64},
    {152, 216, 62}, {155, 217, 60}, {157, 217, 59}, {160, 218, 57}, {162, 218, 55}, {165, 219, 54},
    {168, 219, 52}, {170, 220, 50}, {173, 220, 48}, {176, 221, 47}, {178, 221, 45}, {181, 222, 43},
    {184, 222, 41}, {186, 222, 40}, {189, 223, 38}, {192, 223, 37}, {194, 223, 35}, {197, 224, 33},
    {200, 224, 32}, {202, 225, 31}, {205, 225, 29}, {208, 225, 28}, {210, 226, 27}, {213, 226, 26},
    {216, 226, 25}, {218, 227, 25}, {221, 227, 24}, {223, 227, 24}, {226, 228, 24}, {229, 228, 25},
    {231, 228, 25}, {234, 229, 26}, {236, 229, 27}, {239, 229, 28}, {241, 229, 29}, {244, 230, 30},
    {246, 230, 32}, {248, 230, 33}, {251, 231, 35}, {253, 231, 37},
};

// The step of a value from min (0) to max (255) on a ramp of 256 colours.
// Halved first, so that the width of a range near the ends of the double
// range stays finite.
int rampStep(double v, double min, double max)
{
    // These tests are negated so that NaN and values at or below min give 0, and values at or
    // above max give 255. When min equals max or exceeds it, no value reaches the division.
    if (!(v > min)) return 0;
    if (!(v < max)) return 255;
    // Example: with min 0, max 10 and v 5, t is 0.5 and step is (int)(128.0) = 128; the added 0.5
    // rounds to the nearest step.
    double t = (0.5 * v - 0.5 * min) / (0.5 * max - 0.5 * min);
    int step = (int)(t * 255 + 0.5);
    return step < 0 ? 0 : step > 255 ? 255 : step;
}

}  // namespace

Rgb labelColour(int64_t label)
{
    // Label 0 is black. Any other label uses only its low 16 bits, so 65537 gets the same colour
    // as 1.
    if (label == 0) return {0, 0, 0};
    // Blocks of 480 hues around the colour wheel, each block with its own
    // brightest and darkest channel: every 16-bit value gets its own colour,
    // since the channels give back the block (the largest and smallest) and
    // the hue (which channel rises or falls, and how far). A chroma of at
    // least 103 keeps the 80 hues of each sixth of the wheel apart. Stepping
    // round the wheel by 299 of 480 (about the golden ratio) gives labels
    // that follow each other colours far apart; label 1 is red.
    const uint32_t u = (uint32_t)((uint64_t)label & 0xffff);
    // For label 2, block is 0 and hue is (2 * 299 + 181) % 480 = 299, which lies in the fourth
    // sixth of the wheel with hue % 80 = 59.
    const uint32_t block = u / 480, hue = ((u % 480) * 299 + 181) % 480;
    // block is at most 136 (65535 / 480), so high ranges from 255 down to 175 and low from 8 up to
    // 72.
    const int high = 255 - 5 * (int)(block % 17);
    const int low = 8 + 8 * (int)(block / 17);
    const int chroma = high - low;
    // x is how far the changing channel has moved across the current sixth, from 0 at its start to
    // just under chroma. For label 2 it is 247 * 59 / 80 = 182, giving (8, 73, 255).
    const int x = chroma * (int)(hue % 80) / 80;
    auto rgb = [](int r, int g, int b) { return Rgb{(uint8_t)r, (uint8_t)g, (uint8_t)b}; };
    // Each sixth holds one channel at high and one at low, and moves the third up or down by x.
    switch (hue / 80) {
    case 0: return rgb(high, low + x, low);
    case 1: return rgb(high - x, high, low);
    case 2: return rgb(low, high, low + x);
    case 3: return rgb(low, high - x, high);
    case 4: return rgb(low + x, low, high);
    default: return rgb(high, low, high - x);
    }
}

Rgb rampColour(Colormap map, double v, double min, double max)
{
    // NaN gets the fixed colour. With finite min and max, infinities clamp through rampStep to
    // step 0 or 255. Gray repeats the step in all three channels.
    if (isnan(v)) return kNanColour;
    int step = rampStep(v, min, max);
    if (map == Colormap::Viridis) return kViridis[step];
    return {(uint8_t)step, (uint8_t)step, (uint8_t)step};
}

bool finiteRange(const std::vector<double>& values, double& min, double& max)
{
    // Non-finite values are skipped. With no finite value, min stays +inf and max stays -inf, and
    // false is returned.
    min = INFINITY;
    max = -INFINITY;
    for (double v : values) {
        if (!isfinite(v)) continue;
        if (v < min) min = v;
        if (v > max) max = v;
    }
    return min <= max;
}

bool isLabelType(int type, bool int32Labels)
{
    // INT32 counts as a label type only when the caller allows it.
    return type == ZnPrimType::UINT8 || type == ZnPrimType::UINT16 || (int32Labels && type == ZnPrimType::INT32);
}

Colormap chooseColormap(const std::string& asked, Colormap fallback, bool rangeGiven, bool fewLabels)
{
    // A known name wins. An unknown or empty name yields fallback, except that an empty request
    // with no given range and few labels picks Labels.
    if (asked == "gray") return Colormap::Gray;
    if (asked == "viridis") return Colormap::Viridis;
    if (asked == "labels") return Colormap::Labels;
    return asked.empty() && !rangeGiven && fewLabels ? Colormap::Labels : fallback;
}

const char* colormapName(Colormap map)
{
    return map == Colormap::Labels ? "labels" : map == Colormap::Viridis ? "viridis" : "gray";
}

Rgb labelColourOf(double value)
{
    // The value is rounded to the nearest integer first. fmod keeps the sign, so -1 stays -1 and
    // its low 16 bits make it 65535 in labelColour, while 65537 wraps to 1.
    if (!isfinite(value)) return kNanColour;
    return labelColour((int64_t)fmod(nearbyint(value), 65536.0));
}

Rgb colourOf(Colormap map, double v, double min, double max)
{
    return map == Colormap::Labels ? labelColourOf(v) : rampColour(map, v, min, max);
}

bool distinctValues(const std::vector<double>& values, size_t limit, std::vector<double>& out)
{
    // out is kept sorted and free of duplicates by inserting each new finite value at its
    // lower_bound. The function returns false as soon as a value beyond limit distinct ones
    // appears, leaving limit entries in out; with limit 0, any finite value gives false.
    out.clear();
    for (double v : values) {
        if (!isfinite(v)) continue;
        auto at = std::lower_bound(out.begin(), out.end(), v);
        if (at != out.end() && *at == v) continue;
        if (out.size() == limit) return false;
        out.insert(at, v);
    }
    return true;
}

std::vector<uint8_t> render(const Plane& plane, Colormap map, double min, double max, int scale)
{
    // Each value becomes a scale x scale block of pixels of three bytes each. Width 2, height 1
    // and scale 3 give rows of 18 bytes and 54 bytes in all.
    const int64_t rowBytes = plane.width * scale * 3;
    std::vector<uint8_t> rgb((size_t)(rowBytes * plane.height * scale));
    uint8_t* row = rgb.data();
    for (int64_t r = 0; r < plane.height; ++r) {
        // The image's top row shows the plane's last line, so that v grows upwards.
        const double* line = plane.values.data() + (plane.height - 1 - r) * plane.width;
        uint8_t* p = row;
        for (int64_t u = 0; u < plane.width; ++u) {
            const double v = line[u];
            const Rgb c = colourOf(map, v, min, max);
            for (int s = 0; s < scale; ++s) {
                *p++ = c.r;
                *p++ = c.g;
                *p++ = c.b;
            }
        }
        // The first pixel row of this plane line is drawn in full and then copied scale - 1 times
        // below itself.
        for (int s = 1; s < scale; ++s) memcpy(row + s * rowBytes, row, (size_t)rowBytes);
        row += rowBytes * scale;
    }
    return rgb;
}

}  // namespace slice
