// The C interface against the C++ API: what one writes, the other reads the
// same, for every element type and file format; box reads; parameters; a
// mesh; failed writes; messages per thread.
#include <pelxamesh/pelxamesh.h>
#include <pelxamesh/pelxamesh_c.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Lets unique_ptr call pxm_destroy, so a handle is freed even when an ASSERT returns from the test
// early.
struct DocDeleter {
    void operator()(pxm_doc* doc) const { pxm_destroy(doc); }
};
using Doc = std::unique_ptr<pxm_doc, DocDeleter>;

// gtest's temporary directory plus the process id and a per-test name, so parallel processes and
// parameterised instances never write to the same file.
std::string tempPath(const std::string& name)
{
    return ::testing::TempDir() + "capi_" + std::to_string(getpid()) + "_" + name;
}

// Bytes of a test pattern that is exact in every type and in the text form.
std::vector<unsigned char> pattern(int type, int64_t count)
{
    // A COMPLEX value is stored as two float32 values, so it takes FLOAT32's element size and
    // twice the count.
    const int size = ZnPrimType::sizeOf(type == PXM_COMPLEX ? PXM_FLOAT32 : type);
    const int64_t values = type == PXM_COMPLEX ? count * 2 : count;
    std::vector<unsigned char> bytes((size_t)(values * size));
    for (int64_t i = 0; i < values; ++i) {
        unsigned char* at = bytes.data() + i * size;
        // v runs over 0..250; each case maps it into its type's range, e.g. i = 3 gives v = 111,
        // which becomes 11100 - 12000 = -900 for INT16 and 111*260 = 28860 for UINT16.
        const int64_t v = (i * 37) % 251;
        switch (type) {
        case PXM_UINT8: *at = (unsigned char)v; break;
        case PXM_INT16: { int16_t x = (int16_t)(v * 100 - 12000); memcpy(at, &x, 2); break; }
        case PXM_UINT16: { uint16_t x = (uint16_t)(v * 260); memcpy(at, &x, 2); break; }
        case PXM_INT32: { int32_t x = (int32_t)(v * 8000000 - 1000000000); memcpy(at, &x, 4); break; }
        case PXM_FLOAT32:
        case PXM_COMPLEX: { float x = (float)v / 3.0f - 7.25f; memcpy(at, &x, 4); break; }
        case PXM_FLOAT64: { double x = (double)v / 7.0 + 1e-300 * (double)i; memcpy(at, &x, 8); break; }
        }
    }
    return bytes;
}

// Every element type the C interface takes, crossed with the three file formats below.
const int kTypes[] = {PXM_UINT8, PXM_INT16, PXM_INT32, PXM_FLOAT32, PXM_FLOAT64, PXM_COMPLEX, PXM_UINT16};
const int kFormats[] = {PXM_ASCII, PXM_BINARY_BE, PXM_BINARY_LE};

// The parameter is (element type, file format, codec name), where an empty name means no codec is
// set.
class CapiRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, const char*>> {};

// A lattice written through the C interface reads back the same through the
// C++ API, and through the C interface eagerly and lazily.
TEST_P(CapiRoundTrip, EveryTypeAndFormat)
{
    const int type = std::get<0>(GetParam());
    const int format = std::get<1>(GetParam());
    const std::string codec = std::get<2>(GetParam());
    const int64_t dims[3] = {7, 5, 3};
    const int components = 2;
    // One entry per component of each node: 7*5*3*2 = 210 values.
    std::vector<unsigned char> values = pattern(type, 7 * 5 * 3 * components);
    // Type, format and codec are part of the file name, so no two instances share a file.
    const std::string path = tempPath("rt_" + std::to_string(type) + "_" + std::to_string(format) + codec + ".pxm");

    Doc doc(pxm_create());
    ASSERT_EQ(pxm_add_location(doc.get(), "Lattice", 3, dims), PXM_OK) << pxm_error(doc.get());
    ASSERT_EQ(pxm_add_array(doc.get(), "Values", "Lattice", pxm_type(type), components, values.data()), PXM_OK)
        << pxm_error(doc.get());
    if (!codec.empty()) {
        ASSERT_EQ(pxm_set_codec(doc.get(), "Values", codec.c_str(), 6), PXM_OK) << pxm_error(doc.get());
    }
    ASSERT_EQ(pxm_write(doc.get(), path.c_str(), pxm_format(format)), PXM_OK) << pxm_error(doc.get());

    // The C++ reader must see exactly what the C interface wrote.
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path.c_str()));
    ASSERT_TRUE(mesh);
    ASSERT_EQ(mesh->dataList.size(), 1);
    const PelxaMesh::Data* d = mesh->dataList[0];
    // A COMPLEX array comes back as FLOAT32 with twice the components, so dim() is 4 here.
    const int stored = type == PXM_COMPLEX ? PXM_FLOAT32 : type;
    EXPECT_EQ((int)d->primType(), stored);
    EXPECT_EQ(d->dim(), type == PXM_COMPLEX ? 2 * components : components);
    EXPECT_EQ(d->location()->nDim(), 3);
    EXPECT_EQ(d->location()->dims()[0], 7);
    EXPECT_EQ(d->location()->dims()[2], 3);
    ASSERT_EQ(d->byteCount(), (int64_t)values.size());
    EXPECT_EQ(memcmp(d->dataPtr(), values.data(), values.size()), 0);
    // The stored codec is compared only for binary formats written with a codec.
    if (format != PXM_ASCII && !codec.empty()) {
        EXPECT_STREQ(d->getCodec(), codec.c_str());
    }

    // Eager (0) and lazy reads must give the same bytes.
    for (unsigned flags : {0u, (unsigned)PXM_LAZY}) {
        Doc back(pxm_create());
        ASSERT_EQ(pxm_read(back.get(), path.c_str(), flags), PXM_OK) << pxm_error(back.get());
        ASSERT_EQ(pxm_array_count(back.get()), 1);
        struct pxm_array_info info;
        ASSERT_EQ(pxm_array_info(back.get(), 0, &info), PXM_OK);
        EXPECT_STREQ(info.name, "Values");
        EXPECT_STREQ(info.location, "Lattice");
        // @1 is the reference of the one data block in the file.
        EXPECT_STREQ(info.reference, "@1");
        EXPECT_EQ(info.ndims, 3);
        // 7*5*3 = 105 nodes.
        EXPECT_EQ(info.nodes, 105);
        EXPECT_EQ(info.bytes, (int64_t)values.size());
        std::vector<unsigned char> got(values.size());
        // Reading back as the type that was written, COMPLEX included, must give the original
        // bytes.
        ASSERT_EQ(pxm_read_values_as(back.get(), 0, pxm_type(type), got.data(), got.size()), PXM_OK)
            << pxm_error(back.get());
        EXPECT_EQ(got, values) << "flags " << flags;
    }
    unlink(path.c_str());
}

// 7 types, 3 formats and no codec or VoZip: 42 cases.
INSTANTIATE_TEST_SUITE_P(Types, CapiRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kTypes), ::testing::ValuesIn(kFormats),
                                            ::testing::Values("", "VoZip")));
// The other two codecs, on a 2-byte and an 8-byte type in both binary byte orders: 8 cases.
INSTANTIATE_TEST_SUITE_P(Codecs, CapiRoundTrip,
                         ::testing::Combine(::testing::Values(PXM_INT16, PXM_FLOAT64),
                                            ::testing::Values(PXM_BINARY_BE, PXM_BINARY_LE),
                                            ::testing::Values("VoByteRLE", "VoRLEZ")));

// Files the C++ API writes, boxes read through the C interface: eagerly, from
// the recorded positions, and out of a packed block.
TEST(CapiBox, MatchesTheLatticeFromEverySource)
{
    const int nx = 9, ny = 6, nz = 4, nc = 3;
    for (const char* codec : {(const char*)nullptr, "VoZip"}) {
        PelxaMesh mesh;
        // The file is written by the C++ API this time and read through the C interface.
        PelxaMesh::Location* l = mesh.setNElements("Lattice", nx, ny, nz);
        PelxaMesh::Data* d = new PelxaMesh::Data("V", l, ZnPrimType::FLOAT64, nc);
        double* v = static_cast<double*>(d->dataPtr());
        // Each value is half its flat index, so a box value shows which node and component it came
        // from.
        for (int k = 0; k < nx * ny * nz * nc; ++k) v[k] = k * 0.5;
        if (codec) d->setCodec(codec);
        mesh.insert(d);
        const std::string path = tempPath(std::string("box") + (codec ? codec : "") + ".pxm");
        ASSERT_TRUE(mesh.write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0));

        for (unsigned flags : {0u, (unsigned)PXM_LAZY}) {
            Doc doc(pxm_create());
            ASSERT_EQ(pxm_read(doc.get(), path.c_str(), flags), PXM_OK) << pxm_error(doc.get());
            // 5 by 3 by 2 nodes, each with nc components, so box holds 90 doubles.
            const int64_t lo[3] = {2, 1, 1}, hi[3] = {7, 4, 3};
            std::vector<double> box(5 * 3 * 2 * nc);
            ASSERT_EQ(pxm_read_box(doc.get(), 0, lo, hi, box.data(), box.size() * sizeof(double)), PXM_OK)
                << pxm_error(doc.get());
            // The box is laid out with k outermost and the component innermost, as in the lattice;
            // its first value (i=2, j=1, k=1, c=0) has flat index ((1*6+1)*9+2)*3 = 195, value
            // 97.5.
            size_t at = 0;
            for (int k = 1; k < 3; ++k)
                for (int j = 1; j < 4; ++j)
                    for (int i = 2; i < 7; ++i)
                        for (int c = 0; c < nc; ++c, ++at)
                            ASSERT_EQ(box[at], v[((k * ny + j) * nx + i) * nc + c]) << i << "," << j << "," << k;
            // One byte short: refused, and nothing written.
            std::vector<double> small(box.size(), -1.0);
            EXPECT_EQ(pxm_read_box(doc.get(), 0, lo, hi, small.data(), small.size() * sizeof(double) - 1),
                      PXM_ERR_USAGE);
            // The refused read left the first element as it was filled.
            EXPECT_EQ(small[0], -1.0);
            EXPECT_NE(strstr(pxm_error(doc.get()), "smaller"), nullptr) << pxm_error(doc.get());
            // An empty box reads nothing and succeeds.
            const int64_t same[3] = {2, 1, 1};
            EXPECT_EQ(pxm_read_box(doc.get(), 0, lo, same, small.data(), 0), PXM_OK);
        }
        unlink(path.c_str());
    }
}

// Parameters set at paths come back through the C++ tree and the C getters.
TEST(CapiParameters, PathsRoundTrip)
{
    const std::string path = tempPath("params.pxm");
    Doc doc(pxm_create());
    const int64_t n[1] = {2};
    ASSERT_EQ(pxm_add_location(doc.get(), "Line", 1, n), PXM_OK);
    const double box[6] = {0, 1.5, -2, 2, 0, 0.125};
    const int32_t steps[2] = {100, -7};
    // A path without a slash sets a top-level entry; slashes in the text paths below create the
    // bundles they name.
    ASSERT_EQ(pxm_set_reals(doc.get(), "BoundingBox", 6, box), PXM_OK) << pxm_error(doc.get());
    ASSERT_EQ(pxm_set_text(doc.get(), "Units/Length", "m"), PXM_OK) << pxm_error(doc.get());
    ASSERT_EQ(pxm_set_text(doc.get(), "Units/Time", "s"), PXM_OK);
    ASSERT_EQ(pxm_set_ints(doc.get(), "Run/Steps", 2, steps), PXM_OK);
    // Replacing a value keeps the entry's place, so Length is still entry 0 of Units when the file
    // is read back.
    ASSERT_EQ(pxm_set_text(doc.get(), "Units/Length", "km"), PXM_OK);  // replaced where it stands
    ASSERT_EQ(pxm_write(doc.get(), path.c_str(), PXM_ASCII), PXM_OK) << pxm_error(doc.get());

    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path.c_str()));
    ASSERT_TRUE(mesh);
    // Units written through the C interface appears in the C++ tree as a bundle of two entries.
    const VoParamBundle* units = dynamic_cast<const VoParamBundle*>(mesh->parameters.find("Units"));
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2);
    EXPECT_STREQ(units->entry(0)->name(), "Length");
    EXPECT_STREQ(static_cast<const VoParameter*>(units->entry(0))->getString(), "km");

    Doc back(pxm_create());
    ASSERT_EQ(pxm_read(back.get(), path.c_str(), 0), PXM_OK);
    double got[8];
    int count = 0;
    // There is room for 8 numbers; count reports the 6 stored.
    ASSERT_EQ(pxm_get_numbers(back.get(), "BoundingBox", got, 8, &count), PXM_OK);
    ASSERT_EQ(count, 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], box[k]);
    ASSERT_EQ(pxm_get_numbers(back.get(), "Run/Steps", got, 1, &count), PXM_OK);
    EXPECT_EQ(count, 2);  // the whole count, though one item fits
    EXPECT_EQ(got[0], 100);
    const char* text = nullptr;
    ASSERT_EQ(pxm_get_text(back.get(), "Units/Time", &text), PXM_OK);
    EXPECT_STREQ(text, "s");
    int entries = 0;
    // An empty path means the top level: BoundingBox, Units and Run, in the order they were set.
    ASSERT_EQ(pxm_param_count(back.get(), "", &entries), PXM_OK);
    EXPECT_EQ(entries, 3);
    const char* name;
    pxm_param_kind kind;
    // A NULL path also means the top level; entry 1 is the Units bundle with its two entries.
    ASSERT_EQ(pxm_param_entry(back.get(), nullptr, 1, &name, &kind, &count), PXM_OK);
    EXPECT_STREQ(name, "Units");
    EXPECT_EQ(kind, PXM_PARAM_BUNDLE);
    EXPECT_EQ(count, 2);

    // A bundle read as text, a missing leaf, a path through a text leaf, an empty segment and an
    // empty path are usage errors or not found, as the table says.
    struct Bad {
        const char* path;
        pxm_status status;
    } bad[] = {{"Units", PXM_ERR_USAGE}, {"Units/Mass", PXM_ERR_NOT_FOUND}, {"Units/Length/X", PXM_ERR_USAGE},
               {"Units//Length", PXM_ERR_USAGE}, {"", PXM_ERR_USAGE}, {"No/Such", PXM_ERR_NOT_FOUND}};
    for (const Bad& b : bad) EXPECT_EQ(pxm_get_text(back.get(), b.path, &text), b.status) << b.path;
    EXPECT_EQ(pxm_get_numbers(back.get(), "Units/Time", got, 8, &count), PXM_ERR_USAGE);
    // A name that differs from Length only in case is refused, as is a child placed under a
    // numbers entry.
    EXPECT_EQ(pxm_set_text(back.get(), "Units/length", "m"), PXM_ERR_USAGE);
    EXPECT_EQ(pxm_set_text(back.get(), "BoundingBox/Unit", "m"), PXM_ERR_USAGE);
    const double nan = 0.0 / 0.0;
    // A NaN value is refused.
    EXPECT_EQ(pxm_set_reals(back.get(), "Scale", 1, &nan), PXM_ERR_USAGE);
    unlink(path.c_str());
}

// A mesh: Nodes with Coordinates, tetrahedra with their one-based node
// indices and a field, as the C++ reader sees it.
TEST(CapiMesh, NodesElementsAndField)
{
    const std::string path = tempPath("mesh.pxm");
    Doc doc(pxm_create());
    const int64_t nodes[1] = {4}, tets[1] = {1};
    const float xyz[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Corner indices are one-based, so 1..4 name the four nodes.
    const int32_t corners[4] = {1, 2, 3, 4};
    const double temperature[4] = {1, 2, 3, 4};
    ASSERT_EQ(pxm_add_location(doc.get(), "Nodes", 1, nodes), PXM_OK);
    ASSERT_EQ(pxm_add_location(doc.get(), "Tetrahedra", 1, tets), PXM_OK);
    ASSERT_EQ(pxm_add_array(doc.get(), "Coordinates", "Nodes", PXM_FLOAT32, 3, xyz), PXM_OK);
    // The array on Tetrahedra is named after the location it indexes, Nodes.
    ASSERT_EQ(pxm_add_array(doc.get(), "Nodes", "Tetrahedra", PXM_INT32, 4, corners), PXM_OK);
    ASSERT_EQ(pxm_add_array(doc.get(), "T", "Nodes", PXM_FLOAT64, 1, temperature), PXM_OK);
    // The field refers to the array T by name; the C++ side reads the method back as Linear.
    ASSERT_EQ(pxm_add_field(doc.get(), "Temperature", "T", PXM_LINEAR), PXM_OK) << pxm_error(doc.get());
    EXPECT_EQ(pxm_add_field(doc.get(), "Other", "Nothing", PXM_LINEAR), PXM_ERR_NOT_FOUND);
    ASSERT_EQ(pxm_write(doc.get(), path.c_str(), PXM_BINARY_LE), PXM_OK) << pxm_error(doc.get());

    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path.c_str()));
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->nElements("Nodes"), 4);
    EXPECT_EQ(mesh->nElements("Tetrahedra"), 1);
    ASSERT_EQ(mesh->fieldList.size(), 1);
    EXPECT_STREQ(mesh->fieldList[0]->name(), "Temperature");
    EXPECT_EQ(mesh->fieldList[0]->methodId(), PelxaMesh::Linear);
    // Looks up the 4-component Nodes array on Tetrahedra, and its bytes must be the corners given.
    const PelxaMesh::Data* c = mesh->findData("Tetrahedra", 0x04, 4, "Nodes");
    ASSERT_TRUE(c);
    EXPECT_EQ(memcmp(c->dataPtr(), corners, sizeof corners), 0);

    Doc back(pxm_create());
    ASSERT_EQ(pxm_read(back.get(), path.c_str(), PXM_LAZY), PXM_OK);
    int index = -1;
    // Location/Name is accepted as an array path, and indices follow the order of adding:
    // Coordinates 0, Tetrahedra/Nodes 1.
    EXPECT_EQ(pxm_find_array(back.get(), "Tetrahedra/Nodes", &index), PXM_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(pxm_find_array(back.get(), "Coordinates", &index), PXM_OK);
    EXPECT_EQ(index, 0);
    int ndims = 0;
    // Room for four extents, though Nodes fills only one.
    int64_t dims[4];
    ASSERT_EQ(pxm_location_info(back.get(), "Nodes", &ndims, dims), PXM_OK);
    EXPECT_EQ(ndims, 1);
    EXPECT_EQ(dims[0], 4);
    unlink(path.c_str());
}

// Two arrays of one name need their location; a second zip level is refused.
TEST(CapiNames, AmbiguousNamesAndOneZipLevel)
{
    Doc doc(pxm_create());
    const int64_t n[1] = {3};
    const int32_t v[3] = {1, 2, 3};
    ASSERT_EQ(pxm_add_location(doc.get(), "Triangles", 1, n), PXM_OK);
    ASSERT_EQ(pxm_add_location(doc.get(), "Edges", 1, n), PXM_OK);
    ASSERT_EQ(pxm_add_array(doc.get(), "Ids", "Triangles", PXM_INT32, 1, v), PXM_OK);
    // The same array name is accepted on a different location; the same pair again is refused.
    ASSERT_EQ(pxm_add_array(doc.get(), "Ids", "Edges", PXM_INT32, 1, v), PXM_OK);
    EXPECT_EQ(pxm_add_array(doc.get(), "Ids", "Edges", PXM_INT32, 1, v), PXM_ERR_USAGE);
    // A bare name that matches two arrays is refused, and the message points to the Location/Ids
    // form.
    EXPECT_EQ(pxm_set_codec(doc.get(), "Ids", "VoZip", 6), PXM_ERR_USAGE);
    EXPECT_NE(strstr(pxm_error(doc.get()), "Location/Ids"), nullptr) << pxm_error(doc.get());
    EXPECT_EQ(pxm_set_codec(doc.get(), "Edges/Ids", "VoZip", 6), PXM_OK);
    // Edges/Ids already uses VoZip at level 6, so level 9 is refused; VoRLEZ at level 6 is
    // accepted, and the codec can be set again, here to VoByteRLE.
    EXPECT_EQ(pxm_set_codec(doc.get(), "Triangles/Ids", "VoZip", 9), PXM_ERR_USAGE);
    EXPECT_EQ(pxm_set_codec(doc.get(), "Triangles/Ids", "VoRLEZ", 6), PXM_OK);
    EXPECT_EQ(pxm_set_codec(doc.get(), "Triangles/Ids", "VoByteRLE", 1), PXM_OK);
    // An unknown codec name is refused.
    EXPECT_EQ(pxm_set_codec(doc.get(), "Triangles/Ids", "Gzip", -1), PXM_ERR_USAGE);
}

// The whole file as bytes, or an empty string when it cannot be opened.
std::string contents(const std::string& path)
{
    std::string bytes;
    if (FILE* fp = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.append(buffer, got);
        fclose(fp);
    }
    return bytes;
}

// A write that fails keeps the old file whole, and says why: here the lazily
// read source of an array was replaced before the array could be loaded.
TEST(CapiWrite, FailureKeepsTheOldFile)
{
    const std::string source = tempPath("source.pxm"), target = tempPath("target.pxm");
    Doc doc(pxm_create());
    const int64_t n[1] = {1000};
    std::vector<float> v(1000, 2.5f);
    ASSERT_EQ(pxm_add_location(doc.get(), "Line", 1, n), PXM_OK);
    ASSERT_EQ(pxm_add_array(doc.get(), "V", "Line", PXM_FLOAT32, 1, v.data()), PXM_OK);
    ASSERT_EQ(pxm_write(doc.get(), source.c_str(), PXM_BINARY_LE), PXM_OK);
    // The target holds a known good file before the failing write, so it can be compared
    // afterwards.
    ASSERT_EQ(pxm_write(doc.get(), target.c_str(), PXM_ASCII), PXM_OK);
    const std::string before = contents(target);

    // A lazy read leaves V's values in source, to be loaded only when needed.
    Doc lazy(pxm_create());
    ASSERT_EQ(pxm_read(lazy.get(), source.c_str(), PXM_LAZY), PXM_OK);
    // The source is replaced by a file of another byte order through rename, so the path now holds
    // different bytes than those the lazy handle recorded.
    ASSERT_EQ(pxm_write(doc.get(), (source + ".new").c_str(), PXM_BINARY_BE), PXM_OK);
    ASSERT_EQ(rename((source + ".new").c_str(), source.c_str()), 0);
    // Writing the lazy handle needs V's bytes from the changed source, so it fails with
    // PXM_ERR_CHANGED, and the message names the array.
    EXPECT_EQ(pxm_write(lazy.get(), target.c_str(), PXM_BINARY_LE), PXM_ERR_CHANGED);
    EXPECT_NE(strstr(pxm_error(lazy.get()), "cannot load array Line/V"), nullptr) << pxm_error(lazy.get());
    EXPECT_EQ(contents(target), before);

    // A folder that is not there: nothing is made, the status says so.
    EXPECT_EQ(pxm_write(doc.get(), (target + "/x.pxm").c_str(), PXM_BINARY_LE), PXM_ERR_NOT_FOUND);
    EXPECT_NE(strstr(pxm_error(doc.get()), "cannot write"), nullptr) << pxm_error(doc.get());
    EXPECT_EQ(contents(target), before);
    unlink(source.c_str());
    unlink(target.c_str());
}

// Each thread sees its own last failure on a shared handle.
TEST(CapiThreads, MessagesPerThread)
{
    Doc doc(pxm_create());
    std::string seen[2];
    // Each thread repeats its own bad call; thread 0 gives a negative extent and thread 1 a name
    // starting with a digit, and a thread stops as soon as it reads a message that is not its own.
    auto work = [&](int k) {
        for (int round = 0; round < 200; ++round) {
            const int64_t dims[1] = {k == 0 ? -1 : 1};
            const char* name = k == 0 ? "Negative" : "9bad";
            pxm_add_location(doc.get(), name, 1, dims);
            // The message is read right after the thread's own call; if both threads shared one
            // message, the other thread's call could replace it in between.
            seen[k] = pxm_error(doc.get());
            if (seen[k].find(k == 0 ? "negative" : "header word") == std::string::npos) return;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_NE(seen[0].find("negative"), std::string::npos) << seen[0];
    EXPECT_NE(seen[1].find("header word"), std::string::npos) << seen[1];
}

}  // namespace
