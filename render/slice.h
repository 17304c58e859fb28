// Slices of lattice arrays, for the tool's slice command and the viewer: the
// plane of nodes at one index along an axis, read from the values in memory
// or straight from an unpacked binary block, and coloured. Only the
// library's public API is used; the image file is the front end's business.
#ifndef PELXAMESH_RENDER_SLICE_H
#define PELXAMESH_RENDER_SLICE_H

#include <pelxamesh/pelxamesh.h>

#include <stdint.h>
#include <stddef.h>

#include <string>
#include <vector>

namespace slice {

enum Axis { AxisX = 0, AxisY = 1, AxisZ = 2 };

// Most pixels a slice may have (after scaling): 16384 x 16384.
const int64_t kMaxPixels = int64_t(1) << 28;

// The shape of the lattice an array lies on, with z of size 1 for a
// 2-dimensional location. False, with the reason, when the array is not on
// a 2- or 3-dimensional location with nodes. With steps given, a
// 4-dimensional location is taken too, as a series of 3-dimensional
// lattices: steps receives its fourth size (1 for a lattice of fewer).
bool latticeDims(const PelxaMesh::Data& d, int64_t dims[3], std::string& why, int64_t* steps = nullptr);

// Values per node: a complex value counts as two, real and imaginary part.
int componentCount(const PelxaMesh::Data& d);

// Node (i, j, k) of the lattice shown at column u, counted from the left,
// and row v, counted from the bottom: the plane across axis is spanned by
// the other two axes in order (x then y, x then z, y then z).
struct Plane {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<double> values;  // width x height, u fastest, v = 0 first
};

// Whether a plane of component at index along axis exists: false, with the
// reason, when the array is not on a lattice, holds no numbers, or has no
// such slice or component, or the plane is too large for an image. dims
// receives the lattice's shape.
// A step of 0 or more asks for a plane of that step of a series (a
// 4-dimensional location); -1, of a 2- or 3-dimensional lattice only.
bool checkPlane(const PelxaMesh::Data& d, Axis axis, int64_t index, int component, int64_t dims[3],
                std::string& why, int64_t step = -1);

// True when the plane will be read straight from the file the array was
// located in (an unpacked binary block whose values are not in memory),
// rather than from values in memory or loaded first.
bool readsFromFile(const PelxaMesh::Data& d);

// The reason of a failed partial read without the array's name and file,
// which the tool's messages give their own way.
std::string reasonOf(const PelxaMesh::Data& d, const ZnString& why);

// Reads component of the nodes in the plane at index along axis through the
// library's partial reads: from the values in memory, or only the plane's
// bytes of an unpacked block in the file (a packed block is loaded whole and
// kept). The library's progress handler hears the bytes read. False, with
// the reason, when the values cannot be had (none loaded, a file that
// changed or was cut short, a cancelled read).
bool readPlane(PelxaMesh::Data& d, Axis axis, int64_t index, int component, Plane& out, std::string& why,
               int64_t step = -1);

// -------------------------------------------------------------- colours

enum class Colormap { Gray, Viridis, Labels };

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// NaN in every colour map: a colour none of them uses for a number.
const Rgb kNanColour = {255, 0, 255};

// The automatic choice takes labels for at most this many distinct values.
const size_t kMaxLabels = 64;

// Whether values of type count as labels for the automatic choice: byte and
// ushort, and int too where int32Labels (the viewer's mesh colours, whose
// cell data are often region numbers).
bool isLabelType(int type, bool int32Labels);

// The colour map a picture is drawn with: the one asked for by name ("gray",
// "viridis", "labels"), else labels when nothing was asked, no range was
// given and the values are few labels, else fallback.
Colormap chooseColormap(const std::string& asked, Colormap fallback, bool rangeGiven, bool fewLabels);

// The name of map, as asked for: "gray", "viridis" or "labels".
const char* colormapName(Colormap map);

// The colour of label: black for 0; every other value of 16 bits its own
// bright colour, the same in every slice. Values that differ by a multiple
// of 65536 share one.
Rgb labelColour(int64_t label);

// The colour of a value drawn as a label: that of its nearest integer, or
// kNanColour for NaN and infinities.
Rgb labelColourOf(double value);

// Colour of value v on the ramp from min (the ramp's first colour) to max
// (its last): gray levels 0 to 255, or the 256 colours of viridis. Values
// beyond the ends take the end's colour.
Rgb rampColour(Colormap map, double v, double min, double max);

// The colour of v in map: a label's colour, or its place on the ramp from
// min to max.
Rgb colourOf(Colormap map, double v, double min, double max);

// Smallest and largest finite value; false when there is none.
bool finiteRange(const std::vector<double>& values, double& min, double& max);

// The distinct values in ascending order, up to limit of them; false when
// there are more (out then holds the first limit found).
bool distinctValues(const std::vector<double>& values, size_t limit, std::vector<double>& out);

// The plane as 8-bit RGB rows, top row first (v grows upwards), each node a
// square of scale x scale pixels.
std::vector<uint8_t> render(const Plane& plane, Colormap map, double min, double max, int scale);

}  // namespace slice

#endif
