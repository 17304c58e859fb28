// `pelxamesh slice`: images decoded back with libpng and held against the
// values of small lattices whose every node is known, in each file format;
// the label colours; and what a slice of a large binary file costs in bytes
// read, counted by the kernel.
#include <pelxamesh/pelxamesh.h>

#include "test_util.h"
#include "render/slice.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using Data = PelxaMesh::Data;
using testutil::TempFile;
using slice::Rgb;

// Exit code and standard output of the tool run through the shell with args.
int runTool(const std::string& args, std::string* out = nullptr)
{
    std::string command = std::string(PELXAMESH_TOOL) + " " + args + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const
    {
        const uint8_t* p = &rgb[((size_t)y * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// The PNG file at path as 8-bit RGB; fails the test when libpng cannot read it.
Image decode(const std::string& path)
{
    Image image;
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        ADD_FAILURE() << path << ": " << png.message;
        return image;
    }
    EXPECT_EQ(png.format, (png_uint_32)PNG_FORMAT_RGB) << "written as 8-bit RGB";
    png.format = PNG_FORMAT_RGB;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << png.message;
        png_image_free(&png);
        return image;
    }
    image.width = (int)png.width;
    image.height = (int)png.height;
    return image;
}

std::string text(Rgb c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// ------------------------------------------------- planes in every format

// A 4 x 3 x 2 lattice of float pairs, each value telling its node and
// component apart and no larger than 255, so that drawn in gray over 0..255
// every pixel shows the value itself.
const int kNx = 4, kNy = 3, kNz = 2;
float nodeValue(int i, int j, int k, int c)
{
    return (float)(64 * k + 16 * j + i + 4 * c);
}

std::vector<float> latticeValues()
{
    std::vector<float> v;
    for (int k = 0; k < kNz; ++k)
        for (int j = 0; j < kNy; ++j)
            for (int i = 0; i < kNx; ++i)
                for (int c = 0; c < 2; ++c) v.push_back(nodeValue(i, j, k, c));
    return v;
}

// The lattice array after an array on a 1-dimensional location, which the
// default choice passes over; written by the library in format, packed by codec.
std::string writtenLattice(PelxaMesh::Format format, const char* codec)
{
    PelxaMesh mesh;
    PelxaMesh::Location* points = mesh.setNElements("Points", 3);
    Data* weights = new Data("Weights", points, ZnPrimType::FLOAT32, 1);
    std::fill_n(static_cast<float*>(weights->dataPtr()), 3, 1000.f);
    mesh.insert(weights);
    Data* pair = new Data("Pair", mesh.setNElements("Lattice", kNx, kNy, kNz), ZnPrimType::FLOAT32, 2);
    std::vector<float> v = latticeValues();
    std::copy(v.begin(), v.end(), static_cast<float*>(pair->dataPtr()));
    pair->setCodec(codec);
    mesh.insert(pair);
    return testutil::captureStream([&](FILE* fp) { EXPECT_EQ(mesh.write(fp, format, 2, 1), 1); });
}

// The same lattice in big-endian blocks framed by 4 bytes each side, which
// the writer does not make.
std::string framedLattice()
{
    std::string file = "# PelxaMesh 3D FORTRAN 2.1\ndefine Lattice 4 3 2\nLattice { float[2] Pair } @1\n\n@1\n";
    std::string block;
    for (float f : latticeValues()) {
        uint32_t bits;
        memcpy(&bits, &f, 4);
        for (int s = 24; s >= 0; s -= 8) block += (char)(bits >> s);
    }
    const std::string frame("\0\0\0\xc0", 4);  // 192 bytes
    return file + frame + block + frame + "\n";
}

struct Format {
    const char* name;
    std::string (*file)();
    bool fromStdin;
};

const Format kFormats[] = {
    {"Ascii", [] { return writtenLattice(PelxaMesh::ASCII, nullptr); }, false},
    {"BigEndian", [] { return writtenLattice(PelxaMesh::FORTRAN_BINARY, nullptr); }, false},
    {"LittleEndian", [] { return writtenLattice(PelxaMesh::BINARY_LITTLE_ENDIAN, nullptr); }, false},
    {"Framed", framedLattice, false},
    {"PackedBigEndian", [] { return writtenLattice(PelxaMesh::FORTRAN_BINARY, "VoZip"); }, false},
    {"LittleEndianFromStdin", [] { return writtenLattice(PelxaMesh::BINARY_LITTLE_ENDIAN, nullptr); }, true},
};

void PrintTo(const Format& format, std::ostream* os)
{
    *os << format.name;
}

class SlicePlanes : public testing::TestWithParam<Format> {};

// Every pixel of every plane: axis and index pick the plane, the component
// the value, and the image shows x (or y) to the right and y (or z) upwards.
TEST_P(SlicePlanes, EveryPixelShowsItsNode)
{
    const Format& format = GetParam();
    TempFile file(format.file());
    TempFile png("");
    struct Case {
        const char* args;
        char axis;
        int index, component;
    };
    const Case cases[] = {
        {"", 'z', 1, 0},  // the middle of two slices
        {"--axis z --index 0 --component 1", 'z', 0, 1},
        {"--axis y --index 2", 'y', 2, 0},
        {"--axis y --index 0 --component 1", 'y', 0, 1},
        {"--axis x --index 3 --component 1", 'x', 3, 1},
        {"--axis x --index 0", 'x', 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string input = format.fromStdin ? std::string("- < ") + file.path() : file.path();
        ASSERT_EQ(runTool("slice " + input + " " + c.args + " --range 0:255 -o " + png.path()), 0);
        Image image = decode(png.path());
        const int width = c.axis == 'x' ? kNy : kNx, height = c.axis == 'z' ? kNy : kNz;
        ASSERT_EQ(image.width, width);
        ASSERT_EQ(image.height, height);
        for (int row = 0; row < height; ++row)
            for (int u = 0; u < width; ++u) {
                const int v = height - 1 - row;
                const int i = c.axis == 'x' ? c.index : u;
                const int j = c.axis == 'x' ? u : c.axis == 'y' ? c.index : v;
                const int k = c.axis == 'z' ? c.index : v;
                const uint8_t g = (uint8_t)nodeValue(i, j, k, c.component);
                ASSERT_EQ(image.at(u, row), (Rgb{g, g, g})) << "pixel " << u << ", " << row << " is "
                                                            << text(image.at(u, row));
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SlicePlanes, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- colours

// A 2-dimensional lattice of 3 x 2 values of type, little-endian.
std::string smallLattice(const char* type, const void* values, int valueBytes)
{
    std::string file = std::string("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Grid 3 2\nGrid { ") + type +
                       " V } @1\n\n@1\n";
    file.append(static_cast<const char*>(values), (size_t)(6 * valueBytes));
    return file + "\n";
}

// The pixels of the 3 x 2 image, in node order (bottom row first).
std::vector<Rgb> pixels(const Image& image)
{
    std::vector<Rgb> out;
    for (int row = image.height - 1; row >= 0; --row)
        for (int u = 0; u < image.width; ++u) out.push_back(image.at(u, row));
    return out;
}

TEST(SliceColours, RampsRunFromTheSmallestToTheLargestValue)
{
    const float values[6] = {1, -2.5f, 7.5f, NAN, 0, 3};
    TempFile file(smallLattice("float", values, 4));
    TempFile png("");
    const Rgb nan = {255, 0, 255};
    struct Case {
        const char* args;
        std::vector<Rgb> expected;
    };
    const Case cases[] = {
        // -2.5 .. 7.5 onto 0 .. 255: the ends exactly, 0 at 63.75, 1 at 89.25, 3 at 140.25.
        {"", {{89, 89, 89}, {0, 0, 0}, {255, 255, 255}, nan, {64, 64, 64}, {140, 140, 140}}},
        // The viridis ends; beyond a given end values take its colour.
        {"--colormap viridis --range 1:3",
         {{68, 1, 84}, {68, 1, 84}, {253, 231, 37}, nan, {68, 1, 84}, {253, 231, 37}}},
        // -2.5 .. 10: 1 at 71.4, 7.5 at 204, 0 at 51, 3 at 112.2.
        {"--range :10", {{71, 71, 71}, {0, 0, 0}, {204, 204, 204}, nan, {51, 51, 51}, {112, 112, 112}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(runTool(std::string("slice ") + file.path() + " " + c.args + " -o " + png.path()), 0);
        std::vector<Rgb> got = pixels(decode(png.path()));
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t n = 0; n < got.size(); ++n)
            EXPECT_EQ(got[n], c.expected[n]) << "node " << n << " is " << text(got[n]);
    }
}

// Byte and ushort slices of few values are drawn as labels unless a ramp is
// asked for; other types, and slices of many values, as a gray ramp.
TEST(SliceColours, LabelsForFewByteOrUshortValues)
{
    const uint8_t bytes[6] = {0, 1, 2, 7, 1, 0};
    const uint16_t ushorts[6] = {300, 0, 65535, 300, 2, 2};
    const int16_t shorts[6] = {0, 1, 2, 7, 1, 0};
    struct Case {
        std::string file;
        const char* args;
        std::vector<double> values;
        bool labels;
    };
    const Case cases[] = {
        {smallLattice("byte", bytes, 1), "", {0, 1, 2, 7, 1, 0}, true},
        {smallLattice("ushort", ushorts, 2), "", {300, 0, 65535, 300, 2, 2}, true},
        {smallLattice("short", shorts, 2), "", {0, 1, 2, 7, 1, 0}, false},
        {smallLattice("byte", bytes, 1), "--range 0:7", {0, 1, 2, 7, 1, 0}, false},
        {smallLattice("short", shorts, 2), "--colormap labels", {0, 1, 2, 7, 1, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 60) + c.args);
        TempFile file(c.file);
        TempFile png("");
        ASSERT_EQ(runTool(std::string("slice ") + file.path() + " " + c.args + " -o " + png.path()), 0);
        std::vector<Rgb> got = pixels(decode(png.path()));
        ASSERT_EQ(got.size(), 6u);
        for (size_t n = 0; n < 6; ++n) {
            if (c.labels) {
                EXPECT_EQ(got[n], slice::labelColour((int64_t)c.values[n])) << "node " << n;
                EXPECT_EQ(got[n] == (Rgb{0, 0, 0}), c.values[n] == 0) << "node " << n << ": 0, and only 0, is black";
            } else {
                EXPECT_TRUE(got[n].r == got[n].g && got[n].g == got[n].b) << "node " << n << " is " << text(got[n]);
            }
        }
    }

    // A hundred byte values make a picture, not labels.
    std::vector<uint8_t> ramp(100);
    for (int n = 0; n < 100; ++n) ramp[(size_t)n] = (uint8_t)(2 * n);
    TempFile file(std::string("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Grid 10 10\nGrid { byte V } @1\n\n@1\n") +
                  std::string(ramp.begin(), ramp.end()) + "\n");
    TempFile png("");
    ASSERT_EQ(runTool(std::string("slice ") + file.path() + " -o " + png.path()), 0);
    Image image = decode(png.path());
    EXPECT_EQ(image.at(0, 9), (Rgb{0, 0, 0}));
    EXPECT_EQ(image.at(9, 0), (Rgb{255, 255, 255}));
}

// The one rule for the automatic colour map that the tool's slices and the
// viewer's slices and meshes follow: a name asked for wins; else few label
// values (of a label type, at most kMaxLabels of them, NaN aside) with no
// range given are labels; else the caller's own ramp.
TEST(SliceColours, OneRuleChoosesTheColourMap)
{
    using slice::Colormap;
    auto fewLabels = [](int type, bool int32Labels, size_t distinct) {
        std::vector<double> values;
        for (size_t i = 0; i < distinct; ++i) values.push_back((double)i);
        values.push_back(NAN);
        std::vector<double> seen;
        return slice::distinctValues(values, slice::kMaxLabels, seen) && slice::isLabelType(type, int32Labels);
    };
    struct Case {
        const char* asked;
        Colormap fallback;
        bool rangeGiven;
        int type;
        bool int32Labels;
        size_t distinct;
        Colormap expected;
    };
    const Case cases[] = {
        // The tool and the viewer's slices: gray unless labels.
        {"", Colormap::Gray, false, ZnPrimType::UINT8, false, 7, Colormap::Labels},
        {"", Colormap::Gray, false, ZnPrimType::UINT16, false, slice::kMaxLabels, Colormap::Labels},
        {"", Colormap::Gray, false, ZnPrimType::UINT16, false, slice::kMaxLabels + 1, Colormap::Gray},
        {"", Colormap::Gray, true, ZnPrimType::UINT8, false, 7, Colormap::Gray},
        {"", Colormap::Gray, false, ZnPrimType::INT16, false, 7, Colormap::Gray},
        {"", Colormap::Gray, false, ZnPrimType::INT32, false, 7, Colormap::Gray},
        {"", Colormap::Gray, false, ZnPrimType::FLOAT32, false, 2, Colormap::Gray},
        {"viridis", Colormap::Gray, false, ZnPrimType::UINT8, false, 7, Colormap::Viridis},
        {"labels", Colormap::Gray, true, ZnPrimType::FLOAT64, false, 1000, Colormap::Labels},
        {"gray", Colormap::Viridis, false, ZnPrimType::UINT8, false, 7, Colormap::Gray},
        // The viewer's meshes: viridis, and int cell data (region numbers) as labels.
        {"", Colormap::Viridis, false, ZnPrimType::INT32, true, 5, Colormap::Labels},
        {"", Colormap::Viridis, false, ZnPrimType::INT32, true, 500, Colormap::Viridis},
        {"", Colormap::Viridis, false, ZnPrimType::FLOAT32, true, 5, Colormap::Viridis},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("asked '") + c.asked + "', type " + ZnPrimType::nameOf(c.type) + ", " +
                     std::to_string(c.distinct) + " values");
        const Colormap got =
            slice::chooseColormap(c.asked, c.fallback, c.rangeGiven, fewLabels(c.type, c.int32Labels, c.distinct));
        EXPECT_EQ(slice::colormapName(got), std::string(slice::colormapName(c.expected)));
    }
}

// Each 16-bit label its own colour, none black (that is 0) and none the
// colour of NaN: labels that follow each other stay told apart in any slice.
TEST(SliceColours, EverySixteenBitLabelHasItsOwnColour)
{
    std::set<uint32_t> seen;
    for (int64_t label = 1; label <= 0xffff; ++label) {
        Rgb c = slice::labelColour(label);
        ASSERT_FALSE(c == (Rgb{0, 0, 0})) << label;
        ASSERT_FALSE(c == slice::kNanColour) << label;
        ASSERT_TRUE(seen.insert((uint32_t)c.r << 16 | (uint32_t)c.g << 8 | c.b).second)
            << "label " << label << " repeats colour " << text(c);
    }
    EXPECT_EQ(slice::labelColour(0), (Rgb{0, 0, 0}));
    EXPECT_EQ(slice::labelColour(-1), slice::labelColour(0xffff));
}

// ----------------------------------------------------- what a slice reads

// Bytes this process has taken through read calls so far, as the kernel counts them.
int64_t bytesReadByProcess()
{
    FILE* fp = fopen("/proc/self/io", "r");
    if (!fp) return -1;
    long long rchar = -1;
    char line[128];
    while (fgets(line, sizeof line, fp))
        if (sscanf(line, "rchar: %lld", &rchar) == 1) break;
    fclose(fp);
    return rchar;
}

// A big-endian 16384 x 64 x 64 float lattice, 256 MiB of which the disk
// holds only what is written: a row of 64 KiB, so that every axis can skip.
class LargeSparseFile : public testing::Test {
protected:
    static const int64_t kX = 16384, kY = 64, kZ = 64;

    void SetUp() override
    {
        path_ = testing::TempDir() + "pelxamesh_slice_XXXXXX";
        int fd = mkstemp(&path_[0]);
        ASSERT_GE(fd, 0);
        const std::string header =
            "# PelxaMesh 3D BINARY 2.1\ndefine Lattice 16384 64 64\nLattice { float Density } @1\n\n@1\n";
        ASSERT_EQ(write(fd, header.data(), header.size()), (ssize_t)header.size());
        start_ = (int64_t)header.size();
        ASSERT_EQ(ftruncate(fd, (off_t)(start_ + kX * kY * kZ * 4)), 0);
        ASSERT_EQ(pwrite(fd, "\n", 1, (off_t)(start_ + kX * kY * kZ * 4)), 1);
        close(fd);
    }
    void TearDown() override { unlink(path_.c_str()); }

    // Stores v at node (i, j, k), big-endian.
    void put(int64_t i, int64_t j, int64_t k, float v)
    {
        int fd = open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        uint32_t bits;
        memcpy(&bits, &v, 4);
        unsigned char b[4] = {(unsigned char)(bits >> 24), (unsigned char)(bits >> 16), (unsigned char)(bits >> 8),
                              (unsigned char)bits};
        ASSERT_EQ(pwrite(fd, b, 4, (off_t)(start_ + ((k * kY + j) * kX + i) * 4)), 4);
        close(fd);
    }

    std::string path_;
    int64_t start_ = 0;
};

TEST_F(LargeSparseFile, ASliceReadsItsOwnBytesAndLittleMore)
{
    put(7, 5, 40, 1.5f);
    put(5000, 10, 3, -2.25f);
    put(9000, 63, 63, 1e30f);
    struct Case {
        slice::Axis axis;
        int64_t index;
        int64_t u, v;  // a node stored above, in the plane
        float value;
        int64_t sliceBytes;
    };
    const Case cases[] = {
        {slice::AxisZ, 40, 7, 5, 1.5f, kX * kY * 4},      // one run of 4 MiB
        {slice::AxisY, 10, 5000, 3, -2.25f, kX * kZ * 4},  // 64 rows of 64 KiB
        {slice::AxisX, 9000, 63, 63, 1e30f, kY * kZ * 4},  // 4096 values 64 KiB apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        int64_t before = bytesReadByProcess();
        ASSERT_GE(before, 0);
        PelxaMesh::recordFilePosition = 1;
        std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path_.c_str()));
        PelxaMesh::recordFilePosition = 0;
        ASSERT_TRUE(mesh);
        Data& d = *mesh->dataList[0];
        ASSERT_TRUE(slice::readsFromFile(d));
        slice::Plane plane;
        std::string why;
        ASSERT_TRUE(slice::readPlane(d, c.axis, c.index, 0, plane, why)) << why;
        const int64_t read = bytesReadByProcess() - before;

        EXPECT_EQ(plane.values[(size_t)(c.v * plane.width + c.u)], c.value);
        EXPECT_EQ(std::count(plane.values.begin(), plane.values.end(), 0.0), (long)plane.values.size() - 1);
        // The header and the slice: well under 1% of the file's 256 MiB.
        EXPECT_LT(read, c.sliceBytes + (int64_t(1) << 20)) << read << " bytes read";
        EXPECT_FALSE(d.dataPtr()) << "the array stays unloaded";
    }
}

// A reader that stops is heard: the slice fails and says why.
TEST_F(LargeSparseFile, AProgressHandlerCanStopTheRead)
{
    PelxaMesh::recordFilePosition = 1;
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path_.c_str()));
    PelxaMesh::recordFilePosition = 0;
    ASSERT_TRUE(mesh);
    struct Heard {
        int calls = 0;
        int64_t expected = 0;
    } heard;
    auto stop = [](int64_t, int64_t expected, void* user) {
        Heard* h = static_cast<Heard*>(user);
        ++h->calls;
        h->expected = expected;
        return false;
    };
    slice::Plane plane;
    std::string why;
    PelxaMesh::setProgressHandler(stop, &heard);
    EXPECT_FALSE(slice::readPlane(*mesh->dataList[0], slice::AxisY, 0, 0, plane, why));
    PelxaMesh::setProgressHandler(nullptr, nullptr);
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.expected, kX * kZ * 4);
    EXPECT_NE(why.find("cancelled"), std::string::npos) << why;
}

}  // namespace
