// Documents written in every format and with every codec read back to the
// same locations, arrays (bit for bit), fields and parameter tree; what the
// writer wrote, read and written again, is the same file.
#include <pelxamesh/pelxamesh.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Doc = std::unique_ptr<PelxaMesh>;
using Data = PelxaMesh::Data;

// Joins the test temporary directory, the process id and name, so two test processes running at
// once write different files.
std::string scratchPath(const char* name)
{
    return testing::TempDir() + "pelxamesh_round_trip_" + std::to_string(getpid()) + "_" + name;
}

// Reads the whole file in 64 KiB chunks. A file that cannot be opened gives an empty string, so
// two missing files compare equal.
std::string fileBytes(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    std::string bytes;
    char buffer[65536];
    size_t n;
    while (fp && (n = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.append(buffer, n);
    if (fp) fclose(fp);
    return bytes;
}

// Values every format holds exactly, ASCII's six significant digits included.
double valueAt(int i)
{
    // i % 97 runs from 0 to 96, so results step by 0.25 from -8 to 16. For example, i = 100 gives
    // 3 * 0.25 - 8 = -7.25. Quarter steps are exact binary fractions.
    return (i % 97) * 0.25 - 8;
}

// Writes a pattern chosen by element type into the array's buffer, indexed by element i.
void fill(Data* d)
{
    int64_t n = d->elementCount();
    void* p = d->dataPtr();
    for (int64_t i = 0; i < n; ++i) {
        double v = valueAt((int)i);
        switch ((int)d->primType()) {
        // Every fifth element is 0 and the rest are i % 251. For example, i = 7 gives 7 and i = 10
        // gives 0.
        case ZnPrimType::UINT8: static_cast<uint8_t*>(p)[i] = (uint8_t)(i % 5 == 0 ? 0 : i % 251); break;
        case ZnPrimType::INT16: static_cast<int16_t*>(p)[i] = (int16_t)(i * 37 - 30000); break;
        case ZnPrimType::UINT16: static_cast<uint16_t*>(p)[i] = (uint16_t)(i * 131); break;
        case ZnPrimType::INT32: static_cast<int32_t*>(p)[i] = (int32_t)(i * 1000003 - 7); break;
        case ZnPrimType::FLOAT32: static_cast<float*>(p)[i] = (float)v; break;
        // Quarter steps divided by 4 are sixteenths, which a double still holds exactly.
        case ZnPrimType::FLOAT64: static_cast<double*>(p)[i] = v / 4; break;
        // Any other type, COMPLEX among them, is not written here.
        default: break;
        }
    }
}

// One of everything the format carries.
Doc sampleDocument(const char* codec)
{
    Doc doc(new PelxaMesh);
    // The locations are a 40-node list, a 6 x 5 x 4 lattice, 11 tetrahedra and a location of zero
    // elements.
    PelxaMesh::Location* nodes = doc->setNElements("Nodes", 40);
    PelxaMesh::Location* lattice = doc->setNElements("Lattice", 6, 5, 4);
    PelxaMesh::Location* tetras = doc->setNElements("Tetrahedra", 11);
    doc->setNElements("Empty", 0);
    struct {
        const char* name;
        PelxaMesh::Location* location;
        int type, dim;
    } arrays[] = {
        {"Coordinates", nodes, ZnPrimType::FLOAT32, 3}, {"Labels", lattice, ZnPrimType::UINT8, 1},
        {"Density", lattice, ZnPrimType::FLOAT64, 1},   {"Nodes", tetras, ZnPrimType::INT32, 4},
        {"Offsets", nodes, ZnPrimType::INT16, 2},       {"Counts", lattice, ZnPrimType::UINT16, 1},
        {"Wave", nodes, ZnPrimType::COMPLEX, 1},        {nullptr, tetras, ZnPrimType::FLOAT32, 1},
    };
    // A null codec leaves the array without setCodec. The last entry has a null name, so an
    // unnamed array goes through the round trip as well.
    for (const auto& a : arrays) {
        Data* d = new Data(a.name, a.location, a.type, a.dim);
        fill(d);
        if (codec) d->setCodec(codec);
        doc->insert(d);
    }
    // Seven fields have method ids 0 to 6. Names alternate between null and "f", and dims cycle
    // through 1, 2, 3. Field i uses dataList[i]; for example, method 5 is named "f", has dim 3 and
    // uses the sixth array.
    for (int method = 0; method < 7; ++method)
        doc->insert(new PelxaMesh::Field(method % 2 ? "f" : nullptr, 1 + method % 3, ZnPrimType::FLOAT32,
                                         (PelxaMesh::MethodId)method, doc->dataList[method]));

    VoParamBundle& p = doc->parameters;
    int ints[3] = {1, -2, 2147483647};
    // The values include the largest INT32, 2147483647.
    p.insert(new VoParameter("Count", 3, ints), 1);
    // This parameter has dim 0 and null data.
    p.insert(new VoParameter("Flag", 0, ZnPrimType::INT32, nullptr), 0);
    // The values include 0.1, which is inexact in binary, and -2^32, beyond the INT32 range.
    double reals[3] = {0.1, 1.0, -4294967296.0};
    p.insert(new VoParameter("Scale", 3, ZnPrimType::FLOAT64, reals), 0);
    float floats[2] = {0.1f, -3.5e-8f};
    p.insert(new VoParameter("Origin", 2, ZnPrimType::FLOAT32, floats), 0);
    unsigned char bytes[2] = {200, 7};
    p.insert(new VoParameter("Bytes", 2, ZnPrimType::UINT8, bytes), 0);
    unsigned short ushorts[1] = {65535};
    p.insert(new VoParameter("Top", 1, ZnPrimType::UINT16, ushorts), 0);
    float complexes[2] = {1.5f, -2.f};
    p.insert(new VoParameter("Wave", 1, ZnPrimType::COMPLEX, complexes), 0);
    // The C string holds two quote characters and a literal backslash followed by n.
    p.insert(new VoParameter("Content", 1, ZnPrimType::STRING, "a \"quoted\" text\\n"), 0);
    // Materials nests a named bundle, an unnamed bundle and an empty bundle, in that order.
    VoParamBundle* materials = new VoParamBundle("Materials");
    VoParamBundle* water = new VoParamBundle("Water");
    int id = 3;
    water->insert(new VoParameter("Id", 1, &id), 1);
    materials->insert(water, 1);
    VoParamBundle* unnamed = new VoParamBundle(nullptr);
    unnamed->insert(new VoParameter("Color", 3, ints), 1);
    materials->insert(unnamed, 0);
    materials->insert(new VoParamBundle("Empty"), 0);
    p.insert(materials, 0);
    return doc;
}

// Walks both trees in step, entry by entry in order, and recurses into bundles. The where path
// names each entry in failure messages, with "{}" for an unnamed one. A failed ASSERT returns only
// from the current call.
void expectSameTree(const VoParamBundle& a, const VoParamBundle& b, const std::string& where)
{
    ASSERT_EQ(a.size(), b.size()) << where;
    for (int i = 0; i < a.size(); ++i) {
        const VoParamBase* x = a.entry(i);
        const VoParamBase* y = b.entry(i);
        std::string here = where + "/" + (x->name() ? x->name() : "{}");
        ASSERT_EQ(x->isBundle(), y->isBundle()) << here;
        EXPECT_STREQ(x->name(), y->name()) << here;
        if (x->isBundle()) {
            expectSameTree(*static_cast<const VoParamBundle*>(x), *static_cast<const VoParamBundle*>(y), here);
            continue;
        }
        const VoParameter* p = static_cast<const VoParameter*>(x);
        const VoParameter* q = static_cast<const VoParameter*>(y);
        EXPECT_EQ((int)p->primType(), (int)q->primType()) << here;
        ASSERT_EQ(p->dim(), q->dim()) << here;
        // String parameters are compared as text and others byte for byte over dim * sizeOf. For
        // example, Scale compares 3 * 8 = 24 bytes.
        if (p->getString()) {
            EXPECT_STREQ(p->getString(), q->getString()) << here;
        } else {
            size_t n = (size_t)p->dim() * (size_t)ZnPrimType::sizeOf(p->primType());
            EXPECT_EQ(memcmp(p->data(), q->data(), n), 0) << here;
        }
    }
}

// Compares locations by name and dims, arrays by metadata and raw bytes, and fields by their
// metadata, then the parameter trees.
void expectSameDocument(const PelxaMesh& a, const PelxaMesh& b)
{
    ASSERT_EQ(a.locationList.size(), b.locationList.size());
    for (int i = 0; i < a.locationList.size(); ++i) {
        const PelxaMesh::Location* x = a.locationList[i];
        const PelxaMesh::Location* y = b.locationList[i];
        EXPECT_STREQ(x->name(), y->name());
        EXPECT_EQ(std::vector<int>(x->dims(), x->dims() + x->nDim()), std::vector<int>(y->dims(), y->dims() + y->nDim()));
    }
    ASSERT_EQ(a.dataList.size(), b.dataList.size());
    for (int i = 0; i < a.dataList.size(); ++i) {
        const Data* x = a.dataList[i];
        const Data* y = b.dataList[i];
        EXPECT_STREQ(x->name(), y->name()) << i;
        EXPECT_STREQ(x->location()->name(), y->location()->name()) << i;
        EXPECT_EQ((int)x->primType(), (int)y->primType()) << i;
        EXPECT_EQ(x->dim(), y->dim()) << i;
        ASSERT_EQ(x->byteCount(), y->byteCount()) << i;
        // Arrays of zero bytes skip the pointer and memcmp checks, so a null buffer is accepted
        // for them.
        if (x->byteCount() > 0) {
            ASSERT_NE(y->dataPtr(), nullptr) << i;
            EXPECT_EQ(memcmp(x->dataPtr(), y->dataPtr(), (size_t)x->byteCount()), 0) << "array " << i;
        }
    }
    ASSERT_EQ(a.fieldList.size(), b.fieldList.size());
    for (int i = 0; i < a.fieldList.size(); ++i) {
        const PelxaMesh::Field* x = a.fieldList[i];
        const PelxaMesh::Field* y = b.fieldList[i];
        EXPECT_STREQ(x->name(), y->name());
        EXPECT_EQ(x->dim(), y->dim());
        EXPECT_EQ((int)x->primType(), (int)y->primType());
        EXPECT_EQ((int)x->methodId(), (int)y->methodId());
        // The two documents hold different pointers, so each field's first array is matched by its
        // index in its own dataList.
        EXPECT_EQ(a.dataList.find(x->data(0)), b.dataList.find(y->data(0)));
    }
    expectSameTree(a.parameters, b.parameters, "Parameters");
}

// One test parameter: a file format plus a codec name, where null means no codec.
struct Variant {
    PelxaMesh::Format format;
    const char* codec;
};

// Lets gtest print a parameter as the format's number and the codec, or "raw".
void PrintTo(const Variant& v, std::ostream* os)
{
    *os << (int)v.format << " " << (v.codec ? v.codec : "raw");
}

class RoundTrip : public ::testing::TestWithParam<Variant> {};

// Writes the sample document, reads it back twice, first with recordFilePosition 0 and then 1, and
// compares it with the original. Each copy read back is written again, and its bytes must equal
// the first file.
TEST_P(RoundTrip, ReadsBackTheSameDocumentAndWritesTheSameFile)
{
    testutil::ErrorCapture errors;
    Doc original = sampleDocument(GetParam().codec);
    std::string first = scratchPath("first.am"), second = scratchPath("second.am");
    ASSERT_EQ(original->write(first.c_str(), GetParam().format, 3, 0), 1);

    for (int lazy = 0; lazy < 2; ++lazy) {
        // recordFilePosition is a static flag, so it is reset right after the read to keep later
        // reads unaffected. The loop below calls readData on every array before any bytes are
        // compared.
        PelxaMesh::recordFilePosition = lazy;
        Doc back(PelxaMesh::read(first.c_str()));
        PelxaMesh::recordFilePosition = 0;
        // On failure, the first captured error message is shown, if there is one.
        ASSERT_NE(back, nullptr) << (errors.all().empty() ? "" : errors.all()[0]);
        for (Data* d : back->dataList) d->readData();
        expectSameDocument(*original, *back);
        ASSERT_EQ(back->write(second.c_str(), GetParam().format, 3, 0), 1);
        EXPECT_EQ(fileBytes(first), fileBytes(second)) << "written again, lazy " << lazy;
    }
    unlink(first.c_str());
    unlink(second.c_str());
    // Every step must have passed without any error reaching the capture.
    EXPECT_TRUE(errors.all().empty());
}

// Eleven variants: five formats without a codec, and VoByteRLE, VoZip and VoRLEZ in both
// little-endian and Fortran binary.
INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(Variant{PelxaMesh::ASCII, nullptr}, Variant{PelxaMesh::BINARY, nullptr},
                      Variant{PelxaMesh::BINARY_LITTLE_ENDIAN, nullptr}, Variant{PelxaMesh::BINARY_NATIVE, nullptr},
                      Variant{PelxaMesh::FORTRAN_BINARY, nullptr},
                      Variant{PelxaMesh::BINARY_LITTLE_ENDIAN, "VoByteRLE"},
                      Variant{PelxaMesh::BINARY_LITTLE_ENDIAN, "VoZip"}, Variant{PelxaMesh::BINARY_LITTLE_ENDIAN, "VoRLEZ"},
                      Variant{PelxaMesh::FORTRAN_BINARY, "VoByteRLE"}, Variant{PelxaMesh::FORTRAN_BINARY, "VoZip"},
                      Variant{PelxaMesh::FORTRAN_BINARY, "VoRLEZ"}));

// Prints the parameter tree as a text block and parses it again with readFromString. The result
// must match entry by entry.
TEST(RoundTrip, ParameterBlockReadsBackToTheSameTree)
{
    Doc doc = sampleDocument(nullptr);
    std::string block = testutil::captureStream([&](FILE* fp) { doc->parameters.print(fp, 0, "Parameters"); });
    Doc back(PelxaMesh::readFromString(block.c_str()));
    ASSERT_NE(back, nullptr) << block;
    expectSameTree(doc->parameters, back->parameters, "Parameters");
}

// A reader thread reads the Fortran binary file 20 times while a writer thread writes its own
// document to another file 20 times. Both threads add their failures to one atomic counter.
TEST(ConcurrentReadAndWrite, DifferentDocumentsOnTwoThreads)
{
    Doc source = sampleDocument("VoZip");
    std::string path = scratchPath("concurrent.am");
    ASSERT_EQ(source->write(path.c_str(), PelxaMesh::FORTRAN_BINARY, 3, 0), 1);
    std::atomic<int> failures{0};
    std::thread reader([&] {
        for (int i = 0; i < 20; ++i) {
            Doc doc(PelxaMesh::read(path.c_str()));
            if (!doc) ++failures;
        }
    });
    std::thread writer([&] {
        Doc mine = sampleDocument("VoRLEZ");
        std::string out = scratchPath("concurrent_out.am");
        for (int i = 0; i < 20; ++i)
            if (mine->write(out.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0) != 1) ++failures;
        unlink(out.c_str());
    });
    reader.join();
    writer.join();
    unlink(path.c_str());
    EXPECT_EQ(failures, 0);
}

}  // namespace

namespace {

// Each text parses, but printable() is false, and write returns 0.
TEST(RoundTrip, TreesThatCannotBeWrittenBackAreRefused)
{
    // Read from files, these trees have a name the syntax cannot write back.
    const char* refused[] = {
        "Parameters { linear 1 }",     // the name becomes "Linear", a keyword
        "Parameters { nodeData 1 }",   // "NodeData" would read back as "Nodes"
        "Parameters { edgeElem 2.5 }",  // "EdgeElem", another keyword
    };
    for (const char* text : refused) {
        Doc doc(PelxaMesh::readFromString(text));
        ASSERT_NE(doc, nullptr) << text;
        EXPECT_FALSE(doc->parameters.printable()) << text;
        // A fresh tmpfile whose position is still 0 after write shows that not a single byte went
        // out.
        FILE* fp = tmpfile();
        EXPECT_EQ(doc->write(fp, 1), 0) << text;
        EXPECT_EQ(ftell(fp), 0) << text;  // nothing written
        fclose(fp);
    }
    // A bundle named by its own Name entry is written unnamed and named again.
    Doc named(PelxaMesh::readFromString("Parameters { { Name \"hello world\", x 1 } { Id 3 } }"));
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(named->parameters.printable());
    std::string block = testutil::captureStream([&](FILE* fp) { named->parameters.print(fp, 0, "Parameters"); });
    Doc back(PelxaMesh::readFromString(block.c_str()));
    ASSERT_NE(back, nullptr) << block;
    expectSameTree(named->parameters, back->parameters, "Parameters");
    EXPECT_STREQ(back->parameters.entry(0)->name(), "hello world");
}

}  // namespace
