// Whole files as write emits them: the first line, the packing step, the data
// section in every format, the write callback, and the safe forms (loading
// recorded arrays, refusing documents that would not read back, reporting
// stream errors).
#include <pelxamesh/pelxamesh.h>

#include "model/access.h"
#include "test_util.h"
#include "writer/ascii_rows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Access = PelxaMeshAccess;
using Data = PelxaMesh::Data;
using Field = PelxaMesh::Field;
using Location = PelxaMesh::Location;
using testutil::captureStream;

// The file that write produces on a stream, checking that it reports success.
std::string written(const PelxaMesh& mesh, PelxaMesh::Format format, unsigned short major = 3,
                    unsigned short minor = 0)
{
    // Starts at -1, which is neither success (1) nor failure (0), so a write that never ran fails
    // the check below.
    int result = -1;
    std::string text = captureStream([&](FILE* fp) { result = mesh.write(fp, format, major, minor); });
    EXPECT_EQ(result, 1);
    return text;
}

// Builds a string from byte values and keeps embedded zeros; each int is cut to a char.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back((char)b);
    return s;
}

// A mkstemp template in the system's temporary directory.
std::string temporaryPath()
{
    // TMPDIR is used only when it is set and non-empty; otherwise P_tmpdir is used. mkstemp later
    // replaces the trailing XXXXXX in place.
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : P_tmpdir) + "/pelxamesh_write_test_XXXXXX";
}

// A document of one 16-bit array holding 1 and 2 on Nodes.
struct ShortArray {
    PelxaMesh mesh;
    Data* values;
    ShortArray()
    {
        // A location named Nodes is written as the count line "nNodes n"; other locations get
        // "define" lines.
        Location* nodes = mesh.setNElements("Nodes", 2);
        // One INT16 value per node, two in all; the header declares the array as short.
        values = new Data("Values", nodes, ZnPrimType::INT16, 1);
        int16_t* v = (int16_t*)values->dataPtr();
        v[0] = 1;
        v[1] = 2;
        mesh.insert(values);
    }
    // Expected text of the whole ShortArray file. It holds the first line with word and version,
    // the count line, the declaration under NodeData as @1, the data section marker, then the
    // block and a final newline.
    static std::string file(const std::string& word, const std::string& version, const std::string& block)
    {
        return "# PelxaMesh " + word + " " + version + "\n\n" +
               "\nnNodes 2\n\nNodeData { short Values } @1\n\n# Data section follows\n@1\n" + block + "\n";
    }
};

TEST(Write, AsciiFileOfTheCoordinatesExample)
{
    PelxaMesh mesh;
    Location* nodes = mesh.setNElements("Nodes", 2);
    Data* coords = new Data("Coordinates", nodes, ZnPrimType::FLOAT32, 3);
    const float values[] = {0, 0, 0, 1, 0.5f, 2};
    memcpy(coords->dataPtr(), values, sizeof values);
    mesh.insert(coords);
    // The two-argument write with format 1 produces the ASCII form, version 3.0, as the expected
    // text shows.
    std::string text = captureStream([&](FILE* fp) { EXPECT_EQ(mesh.write(fp, 1), 1); });
    // Each value is followed by a space, and each node ends its own line. The Coordinates array is
    // declared under Nodes, while ShortArray's node array goes under NodeData.
    EXPECT_EQ(text,
              "# PelxaMesh 3D ASCII 3.0\n"
              "\n"
              "\n"
              "nNodes 2\n"
              "\n"
              "Nodes { float[3] Coordinates } @1\n"
              "\n"
              "# Data section follows\n"
              "@1\n"
              "0 0 0 \n"
              "1 0.5 2 \n"
              "\n");
}

TEST(Write, DocumentWithoutArraysEndsAfterTheHeader)
{
    PelxaMesh mesh;
    // Gives the count line "nNodes 4" even though no array uses the location.
    mesh.setNElements("Nodes", 4);
    mesh.parameters.insert(new VoParameter("Scale", 1, ZnPrimType::INT32, nullptr), 0);
    // With no arrays there is no data section marker, and the file ends after the Parameters block
    // and its blank lines.
    EXPECT_EQ(written(mesh, PelxaMesh::ASCII),
              "# PelxaMesh 3D ASCII 3.0\n\n\nnNodes 4\n\nParameters {\n    Scale 0,\n}\n\n\n");
}

struct FormatCase {
    const char* name;
    PelxaMesh::Format format;
    // Assigned to the process-wide PelxaMesh::defaultBinaryFormat for the run, because BINARY
    // takes its meaning from it.
    PelxaMesh::Format defaultBinary;
    unsigned short major, minor;
    const char* word;
    // Expected data bytes of the two values 1 and 2.
    std::string block;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WriteFormat, FirstLineByteOrderAndHostOrderAfterwards)
{
    const FormatCase& c = GetParam();
    testutil::ScopedSetting<PelxaMesh::Format> guard(PelxaMesh::defaultBinaryFormat);
    // Changes what BINARY stands for in this write, as the BinaryMeansTheDefault and
    // DefaultFramedIsBigEndian rows show.
    PelxaMesh::defaultBinaryFormat = c.defaultBinary;
    ShortArray doc;
    // Major 2 with minor 1 gives "2.1" in the expected first line. The pair 1, 12 is written as
    // given, "1.12".
    std::string version = std::to_string(c.major) + "." + std::to_string(c.minor);
    EXPECT_EQ(written(doc.mesh, c.format, c.major, c.minor), ShortArray::file(c.word, version, c.block));
    // Byte-swapped output must not leave the array swapped, so the values read 1 and 2 afterwards.
    const int16_t* v = (const int16_t*)doc.values->dataPtr();
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
}

// Little-endian blocks hold 1, 0, 2, 0, and the first line says BINARY-LITTLE-ENDIAN. Big-endian
// blocks hold 0, 1, 0, 2 under 3D BINARY. Native gives little-endian bytes, so these rows expect a
// little-endian host. BINARY follows the default. The framed format and unknown values write
// big-endian blocks without frames, and a default of BINARY itself also ends up big-endian.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteFormat,
    ::testing::Values(
        FormatCase{"Ascii", PelxaMesh::ASCII, PelxaMesh::BINARY_NATIVE, 3, 0, "3D ASCII", "1 \n2 \n"},
        FormatCase{"LittleEndian", PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::BINARY_NATIVE, 2, 1,
                   "BINARY-LITTLE-ENDIAN", bytes({1, 0, 2, 0})},
        FormatCase{"NativeIsLittleEndian", PelxaMesh::BINARY_NATIVE, PelxaMesh::BINARY, 3, 0,
                   "BINARY-LITTLE-ENDIAN", bytes({1, 0, 2, 0})},
        FormatCase{"BinaryMeansTheDefault", PelxaMesh::BINARY, PelxaMesh::BINARY_NATIVE, 3, 0,
                   "BINARY-LITTLE-ENDIAN", bytes({1, 0, 2, 0})},
        FormatCase{"DefaultFramedIsBigEndian", PelxaMesh::BINARY, PelxaMesh::FORTRAN_BINARY, 3, 0, "3D BINARY",
                   bytes({0, 1, 0, 2})},
        FormatCase{"DefaultBinaryIsReplacedOnce", PelxaMesh::BINARY, PelxaMesh::BINARY, 3, 0, "3D BINARY",
                   bytes({0, 1, 0, 2})},
        FormatCase{"FramedWithoutFrames", PelxaMesh::FORTRAN_BINARY, PelxaMesh::BINARY_NATIVE, 3, 0, "3D BINARY",
                   bytes({0, 1, 0, 2})},
        FormatCase{"UnknownValueIsBigEndian", PelxaMesh::Format(7), PelxaMesh::BINARY_NATIVE, 1, 12, "3D BINARY",
                   bytes({0, 1, 0, 2})}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

struct RowsCase {
    const char* name;
    int type;
    int dim;
    std::vector<double> values;  // converted to the element type
    const char* rows;
};

void PrintTo(const RowsCase& c, std::ostream* os)
{
    *os << c.name;
}

class AsciiRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(AsciiRows, ValuesOfEachTypeAsText)
{
    const RowsCase& c = GetParam();
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 2);
    // Every case has two elements, so values holds 2 × dim numbers.
    Data* d = new Data("V", l, c.type, c.dim);
    // Each value is cast to the element type before it is stored; the default branch stores bytes.
    for (size_t i = 0; i < c.values.size(); ++i) {
        double v = c.values[i];
        switch (c.type) {
        case ZnPrimType::UINT8: ((uint8_t*)d->dataPtr())[i] = (uint8_t)v; break;
        case ZnPrimType::INT16: ((int16_t*)d->dataPtr())[i] = (int16_t)v; break;
        case ZnPrimType::UINT16: ((uint16_t*)d->dataPtr())[i] = (uint16_t)v; break;
        case ZnPrimType::INT32: ((int32_t*)d->dataPtr())[i] = (int32_t)v; break;
        case ZnPrimType::FLOAT32: ((float*)d->dataPtr())[i] = (float)v; break;
        case ZnPrimType::FLOAT64: ((double*)d->dataPtr())[i] = v; break;
        default: ((uint8_t*)d->dataPtr())[i] = (uint8_t)v; break;
        }
    }
    mesh.insert(d);
    std::string text = written(mesh, PelxaMesh::ASCII);
    // Only the text after the marker is compared. The expected rows get the final newline that
    // ends the file.
    std::string section = "# Data section follows\n@1\n";
    size_t at = text.find(section);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + section.size()), std::string(c.rows) + "\n");
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// "%g" keeps six significant digits, so 1234567 becomes 1.23457e+06. NaN, the infinities and
// negative zero print as nan, inf, -inf and -0. With zero values per node, each of the two nodes
// still gets its own line.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiRows,
    ::testing::Values(
        RowsCase{"UnsignedByte", ZnPrimType::UINT8, 1, {200, 0}, "200 \n0 \n"},
        RowsCase{"Short", ZnPrimType::INT16, 2, {-5, 32767, -32768, 0}, "-5 32767 \n-32768 0 \n"},
        RowsCase{"UnsignedShort", ZnPrimType::UINT16, 1, {65535, 1}, "65535 \n1 \n"},
        RowsCase{"Int", ZnPrimType::INT32, 1, {-2147483648.0, 2147483647}, "-2147483648 \n2147483647 \n"},
        RowsCase{"Float", ZnPrimType::FLOAT32, 3, {0.5, 1234567, kNan, -kInf, 1e-7, -0.0},
                 "0.5 1.23457e+06 nan \n-inf 1e-07 -0 \n"},
        RowsCase{"Double", ZnPrimType::FLOAT64, 2, {kInf, -kInf, 0.1, 1e-300}, "inf -inf \n0.1 1e-300 \n"},
        RowsCase{"NoValuesPerNodeGivesEmptyLines", ZnPrimType::FLOAT32, 0, {}, "\n\n"}),
    // Strings have no text form: WriteRefuses.StringsInAscii.
    [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// Rows that cross the buffer's end many times must come out exactly as a
// plain "%g " loop prints them.
TEST(AsciiRowWriter, SmallBufferGivesTheSameTextAsPrintf)
{
    // A fixed seed gives the same 6000 values on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1e4f, 1e4f);
    std::vector<float> values(3 * 2000);
    for (float& v : values) v = value(random);
    std::string expected;
    char text[64];
    for (size_t i = 0; i < values.size(); ++i) {
        // The reference text is built one value at a time, so it has no buffer boundaries at all.
        snprintf(text, sizeof text, "%g ", (double)values[i]);
        expected += text;
        if (i % 3 == 2) expected += "\n";
    }
    std::string got = captureStream([&](FILE* fp) {
        // A 256-byte buffer is far smaller than the text of 2000 rows, so values straddle its end
        // again and again.
        pelxamesh::AsciiRowWriter rows(fp, 256);
        ASSERT_TRUE(rows.ready());
        // The arguments are the values, their element type, 2000 rows and 3 values per row.
        EXPECT_TRUE(rows.writeRows(values.data(), ZnPrimType::FLOAT32, 2000, 3));
    });
    EXPECT_EQ(got, expected);
}

// A host under a numeric locale with a decimal comma still gets "0.5 ".
TEST(Write, AsciiTextIgnoresTheNumericLocale)
{
    // setlocale may overwrite the string it returned on a later call, so the name is copied before
    // other locales are tried. A null result falls back to "C".
    const char* saved = setlocale(LC_NUMERIC, nullptr);
    std::string savedName = saved ? saved : "C";
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
    const char* active = nullptr;
    // Keeps the first candidate that loads; once one is active, the rest are skipped.
    for (const char* name : candidates)
        if (!active && setlocale(LC_NUMERIC, name)) active = name;
#ifdef PELXAMESH_TEST_LOCALES
    // The build generates a German locale of its own where the system has none.
    if (!active) {
        // Points the C library at the build's own locale files before the last attempt.
        setenv("LOCPATH", PELXAMESH_TEST_LOCALES, 1);
        if (setlocale(LC_NUMERIC, "de_DE.UTF-8")) active = "de_DE.UTF-8 (generated)";
    }
#endif
    if (!active) GTEST_SKIP() << "no locale with a decimal comma can be loaded";
    char probe[16];
    // Shows that the locale is in effect: plain snprintf now prints a decimal comma.
    snprintf(probe, sizeof probe, "%g", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the locale " << active << " is not in effect";

    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 3);
    Data* d = new Data("Density", l, ZnPrimType::FLOAT64, 1);
    const double values[] = {0.5, -1234.5678, 1e-5};
    memcpy(d->dataPtr(), values, sizeof values);
    mesh.insert(d);
    std::string text = written(mesh, PelxaMesh::ASCII);
    // Exact mode keeps every digit: -1234.5678 instead of the six-digit -1234.57.
    PelxaMesh::setExactAscii(true);
    std::string exact = written(mesh, PelxaMesh::ASCII);
    PelxaMesh::setExactAscii(false);
    // The saved name is restored, so later tests print under the earlier locale.
    setlocale(LC_NUMERIC, savedName.c_str());
    // Six significant digits give -1234.57. The location Lattice is written as "define Lattice 3",
    // and its array is declared under its own name.
    EXPECT_EQ(text,
              "# PelxaMesh 3D ASCII 3.0\n\n\ndefine Lattice 3\n\nLattice { double Density } @1\n\n"
              "# Data section follows\n@1\n0.5 \n-1234.57 \n1e-05 \n\n");
    EXPECT_NE(exact.find("@1\n0.5 \n-1234.5678 \n1e-05 \n\n"), std::string::npos) << exact;
}

// Exact ASCII text reads back to the very bits of every value; the default
// "%g" text keeps six digits, and the write counts the values that changed.
TEST(Write, ExactAsciiReadsBackBitForBitAndTheDefaultCountsWhatItChanged)
{
    using F = std::numeric_limits<float>;
    using D = std::numeric_limits<double>;
    // Each value with whether six significant digits change it.
    const std::vector<std::pair<float, bool>> floats = {
        {0.5f, false},      {101325.5f, true}, {16777216.f, true},      {1.f / 3, true},         {F::denorm_min(), false},
        {F::max(), true},   {-0.f, false},     {F::infinity(), false}, {F::quiet_NaN(), false}, {-1.5e-38f, false}};
    // Indexed with the floats' indices, so both lists must hold the same count, 10. For example,
    // 101325.25 prints as 101325 and 16777217.0 as 1.67772e+07, so both change. 123456.0 and 0.1
    // read back unchanged.
    const std::vector<std::pair<double, bool>> doubles = {
        {0.1, false},           {16777217.0, true},    {101325.25, true}, {D::denorm_min(), false},
        {D::max(), true},       {-1e-300, false},      {-D::infinity(), false}, {D::quiet_NaN(), false},
        {0.30000000000000004, true}, {123456.0, false}};
    PelxaMesh mesh;
    // One node per test value, so each array holds 10 values.
    Location* nodes = mesh.setNElements("Nodes", (int)floats.size());
    Data* f = new Data("F", nodes, ZnPrimType::FLOAT32, 1);
    Data* d = new Data("D", nodes, ZnPrimType::FLOAT64, 1);
    int64_t changing = 0;
    for (size_t i = 0; i < floats.size(); ++i) {
        ((float*)f->dataPtr())[i] = floats[i].first;
        ((double*)d->dataPtr())[i] = doubles[i].first;
        // Bools add as 0 or 1. Four floats and four doubles are marked, so the default write
        // should count 8 changed values.
        changing += floats[i].second + doubles[i].second;
    }
    mesh.insert(f);
    mesh.insert(d);

    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact" : "default");
        // Turned on only around this one write and off right after it, so the other writes use the
        // default.
        PelxaMesh::setExactAscii(exact);
        std::string text = written(mesh, PelxaMesh::ASCII);
        PelxaMesh::setExactAscii(false);
        EXPECT_EQ(PelxaMesh::asciiValuesChanged(), exact ? 0 : changing);
        // The text is read back. dataList keeps insertion order, so F comes first and D second.
        std::unique_ptr<PelxaMesh> back(PelxaMesh::readFromString(text.c_str()));
        ASSERT_NE(back, nullptr) << text;
        const float* bf = (const float*)back->dataList[0]->dataPtr();
        const double* bd = (const double*)back->dataList[1]->dataPtr();
        for (size_t i = 0; i < floats.size(); ++i) {
            float wf = floats[i].first;
            double wd = doubles[i].first;
            // NaN never equals itself, so a NaN only has to come back as some NaN. Every other
            // value is compared bit for bit, which tells -0 from 0.
            bool keptF = wf != wf ? bf[i] != bf[i] : memcmp(&bf[i], &wf, sizeof wf) == 0;
            bool keptD = wd != wd ? bd[i] != bd[i] : memcmp(&bd[i], &wd, sizeof wd) == 0;
            EXPECT_EQ(keptF, exact || !floats[i].second) << "float " << i << ": " << bf[i];
            EXPECT_EQ(keptD, exact || !doubles[i].second) << "double " << i << ": " << bd[i];
        }
    }
    // A binary write leaves the count of the last ASCII write alone; the
    // setting belongs to the thread that made it.
    written(mesh, PelxaMesh::BINARY_LITTLE_ENDIAN);
    EXPECT_EQ(PelxaMesh::asciiValuesChanged(), 0);
    PelxaMesh::setExactAscii(true);
    bool elsewhere = true;
    // A fresh thread reads the setting while this thread has it on, and it must see the default of
    // off.
    std::thread([&] { elsewhere = PelxaMesh::exactAscii(); }).join();
    PelxaMesh::setExactAscii(false);
    EXPECT_FALSE(elsewhere);
}

// The byte run-length codec's stream of 300 zero bytes.
const std::string kRunLengthOf300Zeros = bytes({0x7F, 0, 0x7F, 0, 0x2E, 0, 0});

std::string zlibCompress(const std::string& in)
{
    // compressBound is the most that compress may need; n then shrinks to the bytes actually
    // produced.
    uLongf n = compressBound((uLong)in.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress((Bytef*)&out[0], &n, (const Bytef*)in.data(), (uLong)in.size()), Z_OK);
    out.resize(n);
    return out;
}

TEST(WritePacked, RunLengthExample)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 300);
    Data* d = new Data("Mask", l, ZnPrimType::UINT8, 1);
    memset(d->dataPtr(), 0, 300);
    d->setCodec("VoByteRLE");
    mesh.insert(d);
    // The declaration carries the codec name and the packed size, 7 bytes, and the block is the
    // packed stream itself.
    EXPECT_EQ(written(mesh, PelxaMesh::BINARY_LITTLE_ENDIAN),
              "# PelxaMesh BINARY-LITTLE-ENDIAN 3.0\n\n\ndefine Lattice 300\n\n"
              "Lattice { byte Mask } @1(VoByteRLE,7)\n\n# Data section follows\n@1\n" +
                  kRunLengthOf300Zeros + "\n");
    // After the write the array keeps neither packed bytes nor a packed size.
    EXPECT_EQ(d->getCodedSize(), 0);
    EXPECT_EQ(Access::codedData(*d), nullptr);
}

// The zip codec packs the values in file byte order (big-endian here), the
// run-length-zero codec prefixes zlib's stream of the run-length stream with
// that stream's length; the array holds host-order values afterwards.
TEST(WritePacked, ZipAndRunLengthZeroDeclarationsAndBlocks)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 300);
    Data* zipped = new Data("Density", l, ZnPrimType::FLOAT32, 1);
    std::string bigEndian;
    for (int i = 0; i < 300; ++i) {
        // The values repeat every 17 nodes, running from 0 to 4 in steps of 0.25.
        float v = (float)(i % 17) * 0.25f;
        ((float*)zipped->dataPtr())[i] = v;
        uint32_t bits;
        memcpy(&bits, &v, 4);
        // The expected input of the zip codec: each float's bits, high byte first.
        for (int shift = 24; shift >= 0; shift -= 8) bigEndian.push_back((char)(bits >> shift));
    }
    zipped->setCodec("VoZip");
    Data* rlez = new Data("Mask", l, ZnPrimType::UINT8, 1);
    memset(rlez->dataPtr(), 0, 300);
    rlez->setCodec("VoRLEZ");
    mesh.insert(zipped);
    mesh.insert(rlez);
    std::string zip = zlibCompress(bigEndian);
    // The run-length stream is 7 bytes long. That count comes first in four little-endian bytes,
    // followed by the zlib stream.
    std::string rlezStream = bytes({7, 0, 0, 0}) + zlibCompress(kRunLengthOf300Zeros);
    // These blocks match only if the codecs emit exactly what zlib's compress gives for the same
    // input. The framed format is declared as 3D BINARY.
    EXPECT_EQ(written(mesh, PelxaMesh::FORTRAN_BINARY),
              "# PelxaMesh 3D BINARY 3.0\n\n\ndefine Lattice 300\n\n"
              "Lattice { float Density } @1(VoZip," +
                  std::to_string(zip.size()) + ")\nLattice { byte Mask } @2(VoRLEZ," +
                  std::to_string(rlezStream.size()) + ")\n\n# Data section follows\n@1\n" + zip + "\n@2\n" +
                  rlezStream + "\n");
    // ASSERT stops at the first wrong value instead of reporting up to 300 of them.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(((float*)zipped->dataPtr())[i], (float)(i % 17) * 0.25f);
    EXPECT_EQ(zipped->getCodedSize(), 0);
    EXPECT_EQ(Access::codedData(*zipped), nullptr);
}

TEST(WritePacked, AsciiDeclaresNoCodecAndWritesText)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 2);
    Data* d = new Data("Density", l, ZnPrimType::INT32, 1);
    ((int32_t*)d->dataPtr())[0] = 7;
    ((int32_t*)d->dataPtr())[1] = -7;
    d->setCodec("VoZip");
    Access::codedSize(*d) = 321;  // as a read of a packed file leaves it
    mesh.insert(d);
    EXPECT_EQ(written(mesh, PelxaMesh::ASCII),
              "# PelxaMesh 3D ASCII 3.0\n\n\ndefine Lattice 2\n\nLattice { int Density } @1\n\n"
              "# Data section follows\n@1\n7 \n-7 \n\n");
    // An ASCII write clears the packed size left by a read, too.
    EXPECT_EQ(d->getCodedSize(), 0);
}

// An array on a location without nodes is declared (without a packed size)
// but gets no block; the next array keeps its own number.
TEST(Write, LocationWithoutNodesBetweenTwoArraysHasNoBlock)
{
    PelxaMesh mesh;
    Location* nodes = mesh.setNElements("Nodes", 1);
    // A location of zero nodes is written as "define Empty 0".
    Location* none = mesh.setNElements("Empty", 0);
    Data* a = new Data("A", nodes, ZnPrimType::UINT8, 1);
    Data* b = new Data("B", none, ZnPrimType::FLOAT32, 1);
    b->setCodec("VoZip");
    Data* c = new Data("C", nodes, ZnPrimType::UINT8, 1);
    *(uint8_t*)a->dataPtr() = 'a';
    *(uint8_t*)c->dataPtr() = 'c';
    for (Data* d : {a, b, c}) mesh.insert(d);
    // B is declared as @2 without a codec marker, although it has a codec. No @2 block follows,
    // and C keeps @3. The blocks of A and C are the single raw bytes 'a' and 'c'.
    EXPECT_EQ(written(mesh, PelxaMesh::BINARY_LITTLE_ENDIAN),
              "# PelxaMesh BINARY-LITTLE-ENDIAN 3.0\n\n\nnNodes 1\ndefine Empty 0\n\n"
              "NodeData { byte A } @1\nEmpty { float B } @2\nNodeData { byte C } @3\n\n"
              "# Data section follows\n@1\na\n@3\nc\n");
}

TEST(Write, SecondBinaryWriteGivesTheSameBytes)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 64);
    // A zipped, a run-length and a plain array, so repeated writes cover both codecs and unpacked
    // data.
    Data* zipped = new Data("Z", l, ZnPrimType::FLOAT64, 1);
    Data* rle = new Data("R", l, ZnPrimType::UINT16, 2);
    Data* plain = new Data("P", l, ZnPrimType::INT32, 1);
    for (int i = 0; i < 64; ++i) {
        ((double*)zipped->dataPtr())[i] = i / 3.0;
        ((uint16_t*)rle->dataPtr())[2 * i] = (uint16_t)(i / 8);
        ((uint16_t*)rle->dataPtr())[2 * i + 1] = 500;
        ((int32_t*)plain->dataPtr())[i] = -i;
    }
    zipped->setCodec("VoZip");
    rle->setCodec("VoByteRLE");
    for (Data* d : {zipped, rle, plain}) mesh.insert(d);
    // Adds a Field over the zipped array, so the repeated writes also cover a document with a
    // field.
    mesh.insert(new Field("Speed", 1, ZnPrimType::FLOAT64, PelxaMesh::Trilinear, zipped));
    std::string first = written(mesh, PelxaMesh::BINARY);
    std::string second = written(mesh, PelxaMesh::BINARY);
    // Equal bytes show that the first write left neither packed data nor swapped values behind.
    EXPECT_EQ(first, second);
    std::string big = written(mesh, PelxaMesh::FORTRAN_BINARY);
    EXPECT_EQ(big, written(mesh, PelxaMesh::FORTRAN_BINARY));
    // Past the first line the framed file still differs from the BINARY one, so it is not only the
    // header that changes.
    EXPECT_NE(big.substr(big.find('\n')), first.substr(first.find('\n')));
    // The host-order values survive all four writes.
    EXPECT_EQ(((double*)zipped->dataPtr())[5], 5 / 3.0);
    EXPECT_EQ(((uint16_t*)rle->dataPtr())[17], 500);
    EXPECT_EQ(((int32_t*)plain->dataPtr())[9], -9);
}

// Packing shares no codec state, so two documents can be written at once; a
// ThreadSanitizer build (PELXAMESH_TSAN) also sees that nothing is shared.
TEST(WritePacked, DocumentsPackOnSeveralThreadsAtOnce)
{
    auto build = [](PelxaMesh& mesh, int seed) {
        // Sizes differ, so a codec state shared between the threads would show.
        int n = 20000 * seed;
        // Seed 1 gives 20000 nodes, and seed 2 gives 40000.
        Location* l = mesh.setNElements("Lattice", n);
        for (const char* codec : {"VoZip", "VoByteRLE", "VoRLEZ"}) {
            // Each array is named after its codec.
            Data* d = new Data(codec, l, ZnPrimType::UINT16, 1);
            // Runs of seed + 3 equal values: 4 in the first document and 5 in the second.
            for (int i = 0; i < n; ++i) ((uint16_t*)d->dataPtr())[i] = (uint16_t)(i / (seed + 3));
            d->setCodec(codec);
            mesh.insert(d);
        }
    };
    PelxaMesh a, b;
    build(a, 1);
    build(b, 2);
    // The reference files are written on this thread before any write runs concurrently.
    const std::string expectedA = written(a, PelxaMesh::FORTRAN_BINARY);
    const std::string expectedB = written(b, PelxaMesh::FORTRAN_BINARY);
    std::string gotA, gotB;
    std::thread first([&] {
        // Each thread writes its own document 20 times. Only the last text is compared, but
        // written checks the result of every write.
        for (int i = 0; i < 20; ++i) gotA = written(a, PelxaMesh::FORTRAN_BINARY);
    });
    std::thread second([&] {
        for (int i = 0; i < 20; ++i) gotB = written(b, PelxaMesh::FORTRAN_BINARY);
    });
    first.join();
    second.join();
    EXPECT_EQ(gotA, expectedA);
    EXPECT_EQ(gotB, expectedB);
}

// Packed bytes that a read kept because no codec of their name exists go
// through a binary write as they are, and stay with the array for the next.
TEST(WritePacked, KeptPackedBytesPassThroughUnchanged)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 1000);
    // This form creates the array without a write callback, and the packed bytes set below are all
    // that stand for its values.
    Data* d = new Data("Odd", l, ZnPrimType::FLOAT32, 1, (Data::WriteFunc) nullptr, nullptr);
    // No codec of this name exists, so a write can neither unpack nor repack these bytes.
    d->setCodec("VoFuture");
    Access::codedSize(*d) = 5;
    Access::codedData(*d) = malloc(5);
    memcpy(Access::codedData(*d), "\x01\x02\x03\x04\x05", 5);
    mesh.insert(d);
    std::string expected =
        "# PelxaMesh 3D BINARY 3.0\n\n\ndefine Lattice 1000\n\nLattice { float Odd } @1(VoFuture,5)\n\n"
        "# Data section follows\n@1\n\x01\x02\x03\x04\x05\n";
    // The kept bytes and their size of 5 go out exactly as set, on two writes in a row.
    EXPECT_EQ(written(mesh, PelxaMesh::FORTRAN_BINARY), expected);
    EXPECT_EQ(written(mesh, PelxaMesh::FORTRAN_BINARY), expected);
    EXPECT_EQ(d->getCodedSize(), 5);
    // No text form exists for them: an ASCII write refuses the document.
    EXPECT_EQ(captureStream([&](FILE* fp) { EXPECT_EQ(mesh.write(fp, PelxaMesh::ASCII, 3, 0), 0); }), "");
}

// Records the swap flag of every callback call; result is what writeMarker hands back to the
// writer.
struct CallbackLog {
    std::vector<bool> swaps;
    bool result = true;
};

// Writes a marker for the swap flag and the array's name in place of values. The writer adds the
// newline that ends the block.
bool writeMarker(FILE* fp, bool swap, Data* data, void* userData)
{
    CallbackLog* log = (CallbackLog*)userData;
    log->swaps.push_back(swap);
    fputs(swap ? "SWAPPED:" : "HOST:", fp);
    fputs(data->name(), fp);
    return log->result;
}

TEST(WriteCallback, SeesTheSwapFlagOfEachFormat)
{
    CallbackLog log;
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Nodes", 3);
    // This constructor form makes writeMarker write the block, with log as its user data.
    Data* d = new Data("Host", l, ZnPrimType::FLOAT32, 1, &writeMarker, &log);
    // A codec name with a packed size from elsewhere: the callback writes the
    // block raw, so no codec marker may declare it.
    d->setCodec("VoZip");
    Access::codedSize(*d) = 50;
    mesh.insert(d);
    std::string declared = "NodeData { float Host } @1\n\n# Data section follows\n@1\n";
    // A little-endian write on this host passes false, while the ASCII and framed writes pass
    // true.
    EXPECT_NE(written(mesh, PelxaMesh::BINARY_LITTLE_ENDIAN).find(declared + "HOST:Host\n"), std::string::npos);
    EXPECT_NE(written(mesh, PelxaMesh::ASCII).find(declared + "SWAPPED:Host\n"), std::string::npos);
    EXPECT_NE(written(mesh, PelxaMesh::FORTRAN_BINARY).find(declared + "SWAPPED:Host\n"), std::string::npos);
    EXPECT_EQ(log.swaps, (std::vector<bool>{false, true, true}));
    // A block the callback could not write makes the file incomplete.
    log.result = false;
    // A callback that returns false makes write return 0.
    captureStream([&](FILE* fp) { EXPECT_EQ(mesh.write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 0); });
}

TEST(WriteRawData, BigEndianBytesLeaveTheValuesAlone)
{
    PelxaMesh::Location nodes("Nodes", 2);
    Data d("V", &nodes, ZnPrimType::FLOAT64, 1);
    ((double*)d.dataPtr())[0] = 1.0;
    ((double*)d.dataPtr())[1] = -2.0;
    // The host bytes of the two doubles, which serve as the little-endian form.
    std::string little((const char*)d.dataPtr(), 16);
    std::string big = little;
    // Reverses each 8-byte double to get the big-endian bytes.
    for (int e = 0; e < 2; ++e)
        for (int i = 0; i < 4; ++i) std::swap(big[8 * e + i], big[8 * e + 7 - i]);
    EXPECT_EQ(captureStream([&](FILE* fp) { EXPECT_TRUE(Access::writeRawData(d, fp, true)); }), big);
    EXPECT_EQ(captureStream([&](FILE* fp) { EXPECT_TRUE(Access::writeRawData(d, fp, false)); }), little);
    // A swapped write must leave the stored value in host order.
    EXPECT_EQ(((double*)d.dataPtr())[1], -2.0);
    // Several staging pieces, the last one partial.
    PelxaMesh::Location many("Nodes", 300001);
    Data wide("W", &many, ZnPrimType::UINT16, 3);
    uint16_t* w = (uint16_t*)wide.dataPtr();
    std::string expected;
    for (int i = 0; i < 3 * 300001; ++i) {
        // The cast wraps i * 7 to 16 bits, and the expected bytes put the high byte first.
        w[i] = (uint16_t)(i * 7);
        expected.push_back((char)(w[i] >> 8));
        expected.push_back((char)w[i]);
    }
    // EXPECT_TRUE on the comparison keeps gtest from printing two strings of about 1.8 MB when it
    // fails.
    EXPECT_TRUE(captureStream([&](FILE* fp) { EXPECT_TRUE(Access::writeRawData(wide, fp, true)); }) == expected);
    // The last value is still in host order after the swapped write.
    EXPECT_EQ(w[3 * 300000 + 2], (uint16_t)((3 * 300000 + 2) * 7));
    Data empty("E", &nodes, ZnPrimType::FLOAT32, 1, (Data::WriteFunc) nullptr, nullptr);
    // An array without values writes nothing and reports false.
    EXPECT_EQ(captureStream([&](FILE* fp) { EXPECT_FALSE(Access::writeRawData(empty, fp, true)); }), "");
}

// Documents whose file would not read back are refused before anything is
// written: elements without a header form, and arrays with nothing to write.
TEST(WriteRefuses, DocumentsThatWouldNotReadBack)
{
    // Each case builds a document that write must refuse.
    struct Case {
        const char* name;
        void (*build)(PelxaMesh&);
    };
    const Case cases[] = {
        {"nameless location",
         [](PelxaMesh& m) {
             // A location without a name has no header line that could declare it.
             Location* l = new Location(nullptr, 2);
             m.insert(l);
             m.insert(new Data("V", l, ZnPrimType::FLOAT32, 1));
         }},
        {"nameless location without arrays", [](PelxaMesh& m) { m.insert(new Location(nullptr, 2)); }},
        {"array detached from its removed location",
         [](PelxaMesh& m) {
             Location* l = m.setNElements("Lattice", 2);
             m.insert(new Data("V", l, ZnPrimType::FLOAT32, 1));
             // Removing the location leaves the array pointing at a location the document no
             // longer holds.
             m.remove(l);
         }},
        {"array declared but never given values",
         [](PelxaMesh& m) {
             m.setNElements("Nodes", 2);
             // Declares V with an "@1" block reference, but nothing ever supplies its values.
             m.createData(testutil::dup("V"), (char*)"Nodes", ZnPrimType::FLOAT32, 1, testutil::dup("@1"), nullptr,
                          0);
         }},
        {"recorded array whose file is gone",
         [](PelxaMesh& m) {
             Location* l = m.setNElements("Nodes", 2);
             Data* d = new Data("V", l, ZnPrimType::FLOAT32, 1, (Data::WriteFunc) nullptr, nullptr);
             // The recorded position, file name and format point at a file that does not exist.
             Access::filePos(*d) = 100;
             Access::fileName(*d) = testutil::dup("no/such/file.pm");
             Access::fileFormat(*d) = PelxaMesh::BINARY_LITTLE_ENDIAN;
             m.insert(d);
         }},
        {"location of a negative size", [](PelxaMesh& m) { m.setNElements("Nodes", -2); }},
        {"location of a negative size among others",
         [](PelxaMesh& m) {
             const int dims[3] = {4, -1, 3};
             m.insert(new Location("Lattice", 3, dims));
         }},
        {"standard location of more nodes than a count line holds",
         [](PelxaMesh& m) {
             // 100000 × 100000 × 3 = 3 × 10^10 nodes.
             const int dims[3] = {100000, 100000, 3};
             m.insert(new Location("Tetrahedra", 3, dims));
         }},
        {"location of five dimensions",
         [](PelxaMesh& m) {
             // Five dimensions, even though each is small and there are only 2 nodes in all.
             const int dims[5] = {1, 1, 1, 1, 2};
             m.insert(new Location("Lattice", 5, dims));
         }},
        {"array of an unknown type",
         [](PelxaMesh& m) {
             Location* l = m.setNElements("Nodes", 2);
             // static keeps the log alive as user data. Even with a callback, an unknown type is
             // refused.
             static CallbackLog unused;
             m.insert(new Data("V", l, ZnPrimType(9), 1, &writeMarker, &unused));
         }},
    };
    for (const Case& c : cases) {
        PelxaMesh mesh;
        c.build(mesh);
        // Every case is checked in ASCII, little-endian and framed formats. Each must return 0 and
        // write nothing.
        for (PelxaMesh::Format f : {PelxaMesh::ASCII, PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY}) {
            int result = -1;
            std::string text = captureStream([&](FILE* fp) { result = mesh.write(fp, f, 3, 0); });
            EXPECT_EQ(result, 0) << c.name << ", format " << f;
            EXPECT_EQ(text, "") << c.name << ", format " << f;
        }
    }
}

// Strings have no text form: an ASCII file would hold an empty block that no
// read takes for the declared values, so only binary files carry them.
TEST(WriteRefuses, StringsInAscii)
{
    PelxaMesh mesh;
    Location* nodes = mesh.setNElements("Nodes", 2);
    Data* tags = new Data("Tag", nodes, ZnPrimType::STRING, 1);
    // Two nodes of one byte each: "r" and a space.
    memcpy(tags->dataPtr(), "r ", 2);
    mesh.insert(tags);
    // A second string array, on a location of zero nodes.
    mesh.insert(new Data("Empty", mesh.setNElements("Lattice", 0), ZnPrimType::STRING, 1));
    int result = -1;
    // Refused before anything is written, because Tag has nodes.
    EXPECT_EQ(captureStream([&](FILE* fp) { result = mesh.write(fp, PelxaMesh::ASCII, 3, 0); }), "");
    EXPECT_EQ(result, 0);
    for (PelxaMesh::Format f : {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY}) {
        std::string text = written(mesh, f);
        std::unique_ptr<PelxaMesh> back(PelxaMesh::readFromString(text.c_str()));
        ASSERT_TRUE(back) << text;
        // Both string arrays come back, and the first keeps its two bytes.
        ASSERT_EQ(back->dataList.size(), 2);
        EXPECT_EQ(std::string((const char*)back->dataList[0]->dataPtr(), 2), "r ");
    }
    // Without nodes there is no block to write, in any format.
    mesh.remove(tags);
    // Only the zero-node string array remains, so the ASCII write now succeeds.
    EXPECT_NE(written(mesh, PelxaMesh::ASCII), "");
}

// A lazily read document: the arrays know only where their bytes lie. Writing
// it loads them (unpacking and swapping as their file needs) and writes
// every value.
TEST(Write, RecordedArraysAreLoadedFirst)
{
    std::string pathText = temporaryPath();
    // mkstemp fills in the template in place, so path points into pathText's own buffer.
    char* path = &pathText[0];
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A big-endian float block at offset 3 and a zipped little-endian int16
    // block after it.
    std::string file = "pad" + bytes({0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0});
    // Two int16 values in little-endian byte order, packed with zlib.
    std::string zipped = zlibCompress(bytes({5, 0, 0xFB, 0xFF}));
    file += zipped;
    ASSERT_EQ(::write(fd, file.data(), file.size()), (ssize_t)file.size());
    close(fd);

    PelxaMesh mesh;
    Location* l = mesh.setNElements("Nodes", 2);
    Data* raw = new Data("Raw", l, ZnPrimType::FLOAT32, 1, (Data::WriteFunc) nullptr, nullptr);
    Access::filePos(*raw) = 3;
    Access::fileName(*raw) = testutil::dup(path);
    // The loader swaps according to the recorded format, and it must turn this big-endian block
    // into host values.
    Access::fileFormat(*raw) = PelxaMesh::BINARY;
    Data* packed = new Data("Packed", l, ZnPrimType::INT16, 1, (Data::WriteFunc) nullptr, nullptr);
    packed->setCodec("VoZip");
    Access::codedSize(*packed) = (int)zipped.size();
    // 3 padding bytes plus 8 bytes of floats.
    Access::filePos(*packed) = 11;
    Access::fileName(*packed) = testutil::dup(path);
    Access::fileFormat(*packed) = PelxaMesh::BINARY_LITTLE_ENDIAN;
    mesh.insert(raw);
    mesh.insert(packed);
    // The text holds the loaded values, so the first array was read with swapping and the second
    // was unzipped.
    EXPECT_EQ(written(mesh, PelxaMesh::ASCII),
              "# PelxaMesh 3D ASCII 3.0\n\n\nnNodes 2\n\nNodeData { float Raw } @1\nNodeData { short Packed } @2\n\n"
              "# Data section follows\n@1\n1 \n-2 \n\n@2\n5 \n-5 \n\n");
    unlink(path);
}

// Writing a lazily read document back over its own file: the values are
// loaded before the file is truncated.
TEST(Write, RecordedArraysWriteBackOverTheirOwnFile)
{
    std::string pathText = temporaryPath();
    char* path = &pathText[0];
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ShortArray original;
    // Writes the ShortArray file first, so the lazy array below has real bytes to point at.
    ASSERT_EQ(original.mesh.write(path, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    const std::string file = ShortArray::file("BINARY-LITTLE-ENDIAN", "3.0", bytes({1, 0, 2, 0}));

    PelxaMesh lazy;
    Location* nodes = lazy.setNElements("Nodes", 2);
    Data* d = new Data("Values", nodes, ZnPrimType::INT16, 1, (Data::WriteFunc) nullptr, nullptr);
    // rfind lands on the data marker. The declaration's "} @1\n" also contains "@1\n", so a
    // forward search would stop there. The +3 skips the marker itself.
    Access::filePos(*d) = (int64_t)file.rfind("@1\n") + 3;
    Access::fileName(*d) = testutil::dup(path);
    Access::fileFormat(*d) = PelxaMesh::BINARY_LITTLE_ENDIAN;
    lazy.insert(d);
    // The lazy document is written over the same path it reads its values from.
    EXPECT_EQ(lazy.write(path, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);

    FILE* fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr);
    // 4096 bytes is more than the file holds, and resize trims the string to what fread returned.
    std::string text(4096, '\0');
    text.resize(fread(&text[0], 1, text.size(), fp));
    fclose(fp);
    EXPECT_EQ(text, file);

    // A refused document leaves the file as it was.
    lazy.insert(new Location(nullptr, 1));
    EXPECT_EQ(lazy.write(path, 1), 0);
    fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr);
    text.assign(4096, '\0');
    text.resize(fread(&text[0], 1, text.size(), fp));
    fclose(fp);
    unlink(path);
    EXPECT_EQ(text, file);
}

// Standard output stays open after write("-").
TEST(Write, DashWritesToStandardOutput)
{
    ShortArray doc;
    // Flushes earlier buffered output, so it does not end up in the capture file.
    fflush(stdout);
    // POSIX dup saves the real standard output descriptor for the restore below.
    int saved = dup(fileno(stdout));
    FILE* capture = tmpfile();
    // Descriptor 1 now refers to the temporary file.
    ASSERT_GE(dup2(fileno(capture), fileno(stdout)), 0);
    int result = doc.mesh.write("-", PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0);
    // A second write to "-" only works if the first one left standard output open.
    int second = doc.mesh.write("-", 1);
    // Pushes the stdio buffer into the temporary file before descriptor 1 is restored.
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(second, 1);
    std::string text(4096, '\0');
    rewind(capture);
    text.resize(fread(&text[0], 1, text.size(), capture));
    fclose(capture);
    // The capture holds both files back to back: the binary one, then the ASCII one of format 1.
    EXPECT_EQ(text, ShortArray::file("BINARY-LITTLE-ENDIAN", "3.0", bytes({1, 0, 2, 0})) +
                        ShortArray::file("3D ASCII", "3.0", "1 \n2 \n"));
    EXPECT_NE(fputs("", stdout), EOF);
}

TEST(Write, NamedFileIsWrittenAndClosed)
{
    ShortArray doc;
    std::string pathText = temporaryPath();
    char* path = &pathText[0];
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Format 0 gives the little-endian binary file here.
    EXPECT_EQ(doc.mesh.write(path, 0), 1);
    FILE* fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr);
    std::string text(4096, '\0');
    text.resize(fread(&text[0], 1, text.size(), fp));
    fclose(fp);
    unlink(path);
    EXPECT_EQ(text, ShortArray::file("BINARY-LITTLE-ENDIAN", "3.0", bytes({1, 0, 2, 0})));
}

// A caller must never take a truncated file for a complete one.
TEST(WriteFails, StreamsThatCannotTakeTheFile)
{
    ShortArray doc;
    // With a codec set, every failing path also has packed bytes to drop, and the final checks
    // expect them gone.
    doc.values->setCodec("VoByteRLE");
    // A null stream, a null path and a path in a missing directory each give 0.
    EXPECT_EQ(doc.mesh.write((FILE*)nullptr, 1), 0);
    EXPECT_EQ(doc.mesh.write((const char*)nullptr, 1), 0);
    EXPECT_EQ(doc.mesh.write("no/such/directory/file.pm", 1), 0);
    // This part runs only where /dev/full exists and can be written.
    if (access("/dev/full", W_OK) == 0) {
        // A full disk shows when the stream flushes: at the close of a named
        // file, or at once on an unbuffered stream.
        EXPECT_EQ(doc.mesh.write("/dev/full", PelxaMesh::FORTRAN_BINARY, 3, 0), 0);
        FILE* full = fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        // Unbuffered, so the failure shows during the write rather than at fclose.
        setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(doc.mesh.write(full, PelxaMesh::FORTRAN_BINARY, 3, 0), 0);
        fclose(full);
    }
    // A pipe whose reader has gone.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Closing the read end leaves the pipe with no reader.
    close(ends[0]);
    FILE* pipeOut = fdopen(ends[1], "wb");
    setvbuf(pipeOut, nullptr, _IONBF, 0);
    EXPECT_EQ(doc.mesh.write(pipeOut, PelxaMesh::ASCII, 3, 0), 0);
    fclose(pipeOut);
    // The earlier SIGPIPE handler is put back.
    signal(SIGPIPE, previous);
    // Whatever failed, the values are in host order and nothing stays packed.
    const int16_t* v = (const int16_t*)doc.values->dataPtr();
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(Access::codedData(*doc.values), nullptr);
    EXPECT_EQ(doc.values->getCodedSize(), 0);
}

}  // namespace
