// Sample documents and partial-read helpers shared by the suites that read
// parts of arrays (from local files in partial_read_test, over HTTP in
// http_source_test): documents with arrays of every element type in every
// byte order, framing and codec, random boxes of them, and the bytes a box
// should give, taken from the array read whole.
#ifndef PELXAMESH_TESTS_PARTIAL_SAMPLES_H
#define PELXAMESH_TESTS_PARTIAL_SAMPLES_H

#include <pelxamesh/pelxamesh.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace partialsamples {

using Data = PelxaMesh::Data;
using Location = PelxaMesh::Location;
using Doc = std::unique_ptr<PelxaMesh>;

// The bytes a box of component (or all) should give, taken from an array
// whose values are loaded: the reference every partial read is held to.
inline std::string expectedBox(const Data& d, const Data::Box& b, int component)
{
    const Location* l = d.location();
    const int64_t size = ZnPrimType::sizeOf(d.primType()), nodeBytes = size * d.dim();
    int64_t stride[4] = {0, 0, 0, 0}, count[4] = {1, 1, 1, 1}, s = 1;
    for (int i = 0; i < l->nDim(); ++i) {
        stride[i] = s;
        count[i] = b.count[i];
        s *= l->dims()[i];
    }
    const char* values = static_cast<const char*>(d.dataPtr());
    std::string out;
    for (int64_t i3 = 0; i3 < count[3]; ++i3)
        for (int64_t i2 = 0; i2 < count[2]; ++i2)
            for (int64_t i1 = 0; i1 < count[1]; ++i1)
                for (int64_t i0 = 0; i0 < count[0]; ++i0) {
                    const int64_t idx[4] = {i0, i1, i2, i3};
                    int64_t node = 0;
                    for (int k = 0; k < l->nDim(); ++k) node += (b.first[k] + idx[k] * b.step[k]) * stride[k];
                    if (component == Data::AllComponents)
                        out.append(values + node * nodeBytes, (size_t)nodeBytes);
                    else
                        out.append(values + node * nodeBytes + component * size, (size_t)size);
                }
    return out;
}

// A random box of the array's location (a zero count now and then).
inline Data::Box randomBox(const Data& d, std::mt19937& rng)
{
    Data::Box b = d.wholeBox();
    const Location* l = d.location();
    for (int i = 0; i < l->nDim(); ++i) {
        const int64_t n = l->dims()[i];
        b.first[i] = std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
        b.step[i] = std::uniform_int_distribution<int64_t>(1, 3)(rng);
        const int64_t most = (n - 1 - b.first[i]) / b.step[i] + 1;
        b.count[i] = rng() % 16 == 0 ? 0 : std::uniform_int_distribution<int64_t>(1, most)(rng);
    }
    return b;
}

inline std::string readBox(Data& d, const Data::Box& b, int component)
{
    ZnString why;
    const int64_t bytes = d.boxBytes(b, component, &why);
    EXPECT_GE(bytes, 0) << why.getString();
    if (bytes < 0) return "(no size)";
    std::string out((size_t)bytes, '\0');
    if (!d.readBox(b, component, &out[0], bytes, &why)) {
        ADD_FAILURE() << why.getString();
        return "(failed)";
    }
    return out;
}

// A document with arrays of every element type, one and three values per
// node, on locations of one to four dimensions; random bit patterns as values.
inline Doc sampleDocument(unsigned seed, const char* codec)
{
    Doc doc(new PelxaMesh);
    const int lattice[3] = {11, 7, 5}, grid[4] = {3, 4, 2, 5}, plane[2] = {9, 6};
    Location* locations[] = {new Location("Lattice", 3, lattice), new Location("Grid", 4, grid),
                             new Location("Line", 37), new Location("Plane", 2, plane)};
    for (Location* l : locations) doc->insert(l);
    std::mt19937 rng(seed);
    const int types[] = {ZnPrimType::UINT8, ZnPrimType::INT16,   ZnPrimType::INT32, ZnPrimType::FLOAT32,
                         ZnPrimType::FLOAT64, ZnPrimType::UINT16, ZnPrimType::COMPLEX};
    int n = 0;
    for (int type : types)
        for (int dim : {1, 3}) {
            std::string name = "a" + std::to_string(n);
            Data* d = new Data(name.c_str(), locations[n++ % 4], type, dim);
            unsigned char* p = static_cast<unsigned char*>(d->dataPtr());
            for (int64_t i = 0; i < d->byteCount(); ++i) p[i] = (unsigned char)rng();
            if (codec) d->setCodec(codec);
            doc->insert(d);
        }
    return doc;
}

// The big-endian file text of a document written by the library, made into
// the framed format: four bytes on each side of every block.
inline std::string framed(const std::string& big, const PelxaMesh& doc)
{
    std::string text = big;
    const std::string first = "3D BINARY";
    size_t at = text.find(first);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, first.size(), "FORTRAN");
    const std::string section = "# Data section follows\n";
    size_t pos = text.find(section);
    EXPECT_NE(pos, std::string::npos);
    pos += section.size();
    std::string out = text.substr(0, pos);
    for (int i = 0; i < doc.dataList.size(); ++i) {
        const std::string marker = "@" + std::to_string(i + 1) + "\n";
        EXPECT_EQ(text.compare(pos, marker.size(), marker), 0) << i;
        pos += marker.size();
        const size_t bytes = (size_t)doc.dataList[i]->byteCount();
        out += marker + "head" + text.substr(pos, bytes) + "tail\n";
        pos += bytes + 1;
    }
    return out;
}

struct Variant {
    const char* name;
    PelxaMesh::Format format;
    const char* codec;
    bool framed;
};

inline const Variant kVariants[] = {
    {"little", PelxaMesh::BINARY_LITTLE_ENDIAN, nullptr, false},
    {"big", PelxaMesh::FORTRAN_BINARY, nullptr, false},
    {"framed", PelxaMesh::FORTRAN_BINARY, nullptr, true},
    {"little VoZip", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoZip", false},
    {"big VoByteRLE", PelxaMesh::FORTRAN_BINARY, "VoByteRLE", false},
    {"little VoRLEZ", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoRLEZ", false},
};

}  // namespace partialsamples

#endif
