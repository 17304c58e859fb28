// Reading whole inputs: data blocks in every format, recorded positions,
// loading, truncation and the entry points' contracts.
#include <pelxamesh/pelxamesh.h>

#include "model/parse_state.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using testutil::ErrorCapture;
using Doc = std::unique_ptr<PelxaMesh>;

// A file holding the given bytes, removed again at the end of the test.
class TempFile {
public:
    // Creates a unique empty file from the template, then fills it through write(), which reopens
    // the path by name; the descriptor mkstemp returns is only closed here.
    explicit TempFile(const std::string& bytes)
    {
        path_ = testing::TempDir() + "pelxamesh_reader_XXXXXX";
        // mkstemp rewrites the six X's in the buffer in place, so path_ names the created file
        // afterwards; &path_[0] hands it the string's own writable characters.
        int fd = mkstemp(&path_[0]);
        write(bytes);
        close(fd);
    }
    // Unlinking by path removes the file when the object goes out of scope, even if an assertion
    // ends the test early.
    ~TempFile() { unlink(path_.c_str()); }
    // Opening with "wb" truncates, so each call replaces the whole content; tests use this to cut
    // a file short and later restore it under the same name.
    void write(const std::string& bytes) const
    {
        FILE* fp = fopen(path_.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Each int is narrowed to one char, so values 0 to 255 become raw bytes: {1, 0, 0xff} gives the
// three bytes 01 00 FF. This lets binary blocks, including NUL bytes, be spelled out literally.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list) out += (char)b;
    return out;
}

// Reads the array's buffer as elementCount() values of T and widens each to double, so arrays of
// any type can be compared with one vector<double>. The caller must pick the T that matches the
// array's type; a null buffer is not checked.
template <typename T>
std::vector<double> values(const PelxaMesh::Data* d)
{
    std::vector<double> out;
    for (int64_t i = 0; i < d->elementCount(); ++i) out.push_back((double)static_cast<const T*>(d->dataPtr())[i]);
    return out;
}

std::vector<std::string> messagesOf(const ErrorCapture& errors)
{
    std::vector<std::string> out;
    for (const std::string& m : errors.all()) out.push_back(m.substr(11, m.size() - 12));
    return out;
}

// ----------------------------------------------------------------- ASCII

struct AsciiCase {
    const char* label;
    const char* declaration;  // type word and dim
    int nodes;
    const char* block;
    // Expected values widened to double; NaN entries are compared with isnan in the test.
    std::vector<double> values;
    // An empty list means the read must succeed; otherwise the read must return null and report
    // exactly these messages, in this order.
    std::vector<std::string> messages;  // with their place
};

// gtest calls this to describe a failing parameter, so a failure shows the case's label instead of
// a dump of its bytes.
void PrintTo(const AsciiCase& c, std::ostream* os)
{
    *os << c.label;
}

class AsciiBlocks : public ::testing::TestWithParam<AsciiCase> {};

TEST_P(AsciiBlocks, ValuesAndMessages)
{
    const AsciiCase& c = GetParam();
    // After a complete block the lexer is back in header mode: a statement may follow.
    bool complete = c.messages.empty();
    std::string text = "# PelxaMesh 3D ASCII 3.0\nnNodes " + std::to_string(c.nodes) + "\nNodes { " +
                       c.declaration + " v } @1\n@1\n" + c.block + (complete ? "\ndefine After 1\n" : "");
    ErrorCapture errors;
    Doc doc(PelxaMesh::readFromString(text.c_str()));
    // Compared before the null check so that a failing case still shows which messages differed.
    EXPECT_EQ(messagesOf(errors), c.messages);
    if (!c.messages.empty()) {
        EXPECT_EQ(doc, nullptr);
        return;
    }
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(doc->findLocation("After"), nullptr);  // header mode right after the last value
    // The single declared array is the only entry in dataList.
    const PelxaMesh::Data* d = doc->dataList[0];
    std::vector<double> got;
    // Each case number selects the C type the buffer is read as; any type not listed falls through
    // to double.
    switch ((int)d->primType()) {
    case 0: got = values<uint8_t>(d); break;
    case 1: got = values<int16_t>(d); break;
    case 7: got = values<uint16_t>(d); break;
    case 2: got = values<int32_t>(d); break;
    case 3: got = values<float>(d); break;
    default: got = values<double>(d); break;
    }
    ASSERT_EQ(got.size(), c.values.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // NaN never compares equal to itself, so a NaN in the expected values only requires a NaN
        // at that position.
        if (isnan(c.values[i])) {
            EXPECT_TRUE(isnan(got[i])) << i;
        } else {
            EXPECT_EQ(got[i], c.values[i]) << i;
        }
    }
}

// The shared message text; each expected message adds the input name and line in parentheses.
const std::string kIllegal = "Illegal characters in data section";

// Worked numbers from these cases: byte "300" keeps its low 8 bits, 300 - 256 = 44; short "70000"
// wraps to 70000 - 65536 = 4464; int "1e5" and "1-2" stop at the first non-digit and give 1 each,
// as atoi does. A lone ".", "-" or "e" reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Types, AsciiBlocks,
    ::testing::Values(
        AsciiCase{"Float3", "float[3]", 2, "0 0 0 \n1 0.5 2 ", {0, 0, 0, 1, 0.5, 2}, {}},
        AsciiCase{"DoubleWords", "double", 3, "inf -inf nan", {INFINITY, -INFINITY, NAN}, {}},
        AsciiCase{"FloatWords", "float", 2, "-inf\tnan", {-INFINITY, NAN}, {}},
        AsciiCase{"IntAtoi", "int", 4, "1e5 -7 +5 1-2", {1, -7, 5, 1}, {}},
        AsciiCase{"ByteLow8Bits", "byte", 2, "300 255", {44, 255}, {}},
        AsciiCase{"Short", "short", 2, "-5 70000", {-5, 4464}, {}},
        AsciiCase{"Ushort", "ushort", 1, "65535", {65535}, {}},
        AsciiCase{"ComplexIsFloatPairs", "complex", 2, "1 2 3 4", {1, 2, 3, 4}, {}},
        AsciiCase{"CommentsAndCarriageReturns", "float", 2, "1 # one\r\n# a line\n2", {1, 2}, {}},
        // Parsed as a double, then narrowed, as (float)atof does.
        AsciiCase{"RealsRoundedThroughDouble", "float", 2, "0.1 1.00000005960464477550",
                  {0.1f, (double)(float)strtod("1.00000005960464477550", nullptr)}, {}},
        AsciiCase{"DotAndSignsAlone", "double", 3, ". - e", {0, 0, 0}, {}}));

INSTANTIATE_TEST_SUITE_P(
    Errors, AsciiBlocks,
    ::testing::Values(
        AsciiCase{"WordsInAnIntArray", "int", 3, "inf -inf nan 1 2 3", {},
                  {kIllegal + " (<string>, line 5)", kIllegal + " (<string>, line 5)", kIllegal + " (<string>, line 5)"}},
        AsciiCase{"CommaIsASeparatorReported", "int", 2, "1,2", {}, {kIllegal + " (<string>, line 5)"}},
        AsciiCase{"FormFeed", "int", 2, "1\f2", {}, {kIllegal + " (<string>, line 5)"}},
        AsciiCase{"LineCountedInBlock", "int", 2, "1\n\n x 2", {}, {kIllegal + " (<string>, line 7)"}},
        AsciiCase{"StringsHaveNoTextForm", "char*", 2, "1 2", {},
                  {kIllegal + " (<string>, line 5)", kIllegal + " (<string>, line 5)"}},
        AsciiCase{"TooManyValues", "int", 1, "1 2", {}, {"syntax error, unexpected NUMBER (<string>, line 5)"}},
        AsciiCase{"TooFewValuesAtTheEnd", "int", 5, "1 2 3\n4          ", {},
                  {"Unexpected end of input in data block @1 (1 values missing) (<string>, line 6)"}},
        AsciiCase{"MoreValuesThanTheInputHolds", "double", 1000, "1 2", {},
                  {"Data block @1 declares 1000 values, more than the rest of the input can hold (<string>, line 4)"}}),
    [](const ::testing::TestParamInfo<AsciiCase>& info) { return std::string(info.param.label); });

TEST(AsciiData, TooFewValuesTakeTheNextBlock)
{
    ErrorCapture errors;
    const char* text = "nNodes 3\nNodes { int a } @1\nNodes { int b } @2\n@1\n1 2\n@2\n3 4 5 6\n";
    EXPECT_EQ(PelxaMesh::readFromString(text), nullptr);
    // The '@' of the second marker is reported, its number is a value of @1.
    EXPECT_EQ(messagesOf(errors)[0], kIllegal + " (<string>, line 6)");
}

TEST(AsciiData, ABlockOfNoValuesEndsAtItsMarker)
{
    // The int[0] array takes no values, so the blank lines after its marker are skipped and the @2
    // marker starts the next block; @2 is the second declared array, dataList[1].
    Doc doc(PelxaMesh::readFromString("nNodes 2\nNodes { int[0] none } @1\nNodes { int a } @2\n@1\n\n\n@2\n5 6\n"));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(values<int32_t>(doc->dataList[1]), (std::vector<double>{5, 6}));
}

TEST(AsciiData, CommentWithoutNewlineAtTheEnd)
{
    ErrorCapture errors;
    EXPECT_EQ(PelxaMesh::readFromString("nNodes 2\nNodes { int a } @1\n@1\n1 #2"), nullptr);
    // The '#': the 2 after it is the block's second value.
    EXPECT_EQ(messagesOf(errors), std::vector<std::string>{kIllegal + " (<string>, line 4)"});
}

// ---------------------------------------------------------------- binary

std::string binaryFile(const char* format, const std::string& header, const std::string& data)
{
    // Every binary block follows the "# Data section follows" line; tests that compute offsets
    // search for that line.
    return std::string("# PelxaMesh ") + format + " 2.1\n" + header + "# Data section follows\n" + data;
}

TEST(BinaryData, ByteOrderOfEachFormat)
{
    // Three shorts per case, read from the same six data bytes in each format's order.
    struct {
        const char* format;
        std::string block;
        std::vector<double> expected;
    } cases[] = {
        {"BINARY-LITTLE-ENDIAN", bytes({1, 2, 3, 0, 0xff, 0xff}), {513, 3, -1}},
        {"3D BINARY", bytes({1, 2, 0, 3, 0xff, 0xfe}), {258, 3, -2}},
        {"FORTRAN", bytes({9, 9, 9, 9, 1, 2, 0, 3, 0xff, 0xfe, 7, 7, 7, 7}), {258, 3, -2}},
    };
    for (const auto& c : cases) {
        // The two spaces after the marker still leave the block starting after the newline;
        // otherwise every value would shift.
        TempFile file(binaryFile(c.format, "nNodes 3\nNodes { short s } @1\n", "@1  \n" + c.block + "\n"));
        ErrorCapture errors;
        Doc doc(PelxaMesh::read(file.path()));
        // On failure the first captured message, if any, is printed with the format.
        ASSERT_NE(doc, nullptr) << c.format << (errors.all().empty() ? "" : errors.all()[0]);
        EXPECT_EQ(values<int16_t>(doc->dataList[0]), c.expected) << c.format;
        // versionMajor is a global taken from the "2.1" in the header line of the last read.
        EXPECT_EQ(PelxaMesh::versionMajor, 2);
    }
}

// A document with blocks of every element size, the largest beyond the
// read-ahead, written in both byte orders.
struct BigFile {
    // The document's full text; its blocks are binary in the byte order and framing chosen by the
    // constructor.
    std::string text;
    // Expected values for @1, @2 and @3; 3000 doubles make @2 24000 bytes.
    std::vector<uint8_t> small;
    std::vector<double> large;
    std::vector<int32_t> ints;

    explicit BigFile(bool bigEndian, bool framed = false)
    {
        for (int i = 0; i < 5; ++i) small.push_back((uint8_t)(i * 50));
        for (int i = 0; i < 3000; ++i) large.push_back(i * 0.25 - 7);
        // Multiples of 1000003 use three bytes each, so a wrong byte order shows up as different
        // values.
        for (int i = 0; i < 10; ++i) ints.push_back(i * 1000003);
        std::string header = "define A 5\ndefine B 3000\ndefine C 10\n"
                             "A { byte a } @1\nB { double b } @2\nC { int c } @3\n";
        // Copies n elements of size bytes and, for big-endian, reverses the bytes of each element
        // in place; size 1 needs no swap. Framed blocks get four extra bytes on each side.
        auto block = [&](const void* p, size_t n, size_t size) {
            std::string raw((const char*)p, n * size);
            if (bigEndian)
                for (size_t i = 0; i < n; ++i)
                    for (size_t k = 0; k < size / 2; ++k) std::swap(raw[i * size + k], raw[i * size + size - 1 - k]);
            return framed ? "1234" + raw + "5678" : raw;
        };
        // The blocks are written @2, @1, @3, unlike the declaration order, and @1 is followed by
        // an extra blank line, so a reader must find blocks by their markers.
        std::string data = "@2\n" + block(large.data(), large.size(), 8) + "\n@1\n" +
                           block(small.data(), small.size(), 1) + "\n\n@3\n" + block(ints.data(), ints.size(), 4) + "\n";
        // Framing is only used together with big-endian order, as the FORTRAN format.
        text = binaryFile(framed ? "FORTRAN" : bigEndian ? "3D BINARY" : "BINARY-LITTLE-ENDIAN", header, data);
    }

    // Checks by declaration order (a, b, c), independent of the order of blocks in the file.
    void check(const PelxaMesh& doc) const
    {
        ASSERT_EQ(doc.dataList.size(), 3);
        EXPECT_EQ(values<uint8_t>(doc.dataList[0]), std::vector<double>(small.begin(), small.end()));
        EXPECT_EQ(values<double>(doc.dataList[1]), large);
        EXPECT_EQ(values<int32_t>(doc.dataList[2]), std::vector<double>(ints.begin(), ints.end()));
    }
};

TEST(BinaryData, BlocksOfAnySizeInAnyOrder)
{
    // Variant 0 is little-endian, 1 big-endian, 2 big-endian with frames.
    for (int variant = 0; variant < 3; ++variant) {
        BigFile big(variant != 0, variant == 2);
        TempFile file(big.text);
        Doc doc(PelxaMesh::read(file.path()));
        ASSERT_NE(doc, nullptr) << variant;
        big.check(*doc);
        // The same text from memory passes byte by byte through the lexer.
        Doc fromText(PelxaMesh::readFromString(big.text.c_str()));
        // readFromString takes a C string, which ends at the first NUL byte, so the in-memory
        // check runs only on text without one.
        if (big.text.find('\0') == std::string::npos) {
            ASSERT_NE(fromText, nullptr);
            big.check(*fromText);
        }
    }
}

TEST(BinaryData, BlockBytesAreNeverHeaderText)
{
    // Bytes that look like markers, newlines and comments inside a block.
    std::string block = "\n@2\n#x\n\"";
    // The block is exactly the eight bytes of the string above, matching nNodes 8 bytes.
    TempFile file(binaryFile("BINARY-LITTLE-ENDIAN", "nNodes 8\nNodes { byte a } @1\n", "@1\n" + block + "\n"));
    Doc doc(PelxaMesh::read(file.path()));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(std::string((const char*)doc->dataList[0]->dataPtr(), 8), block);
}

TEST(BinaryData, CodecBlocksAreUnpacked)
{
    std::vector<float> v(1000);
    // Values cycle 0 to 6, so the packed stream is much shorter than the 4000 raw bytes.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)(i % 7);
    VoCodec* zip = PelxaMesh::findCodec("VoZip");
    zip->init(ZnPrimType::FLOAT32, (long)v.size());
    void* packed = nullptr;
    // code() sets packed to a buffer it allocates and returns its length; the header below
    // declares that length after the codec's name.
    long n = zip->code(v.data(), packed);
    std::string header = "nNodes 1000\nNodes { float f } @1(VoZip," + std::to_string(n) + ")\n";
    TempFile file(binaryFile("BINARY-LITTLE-ENDIAN", header, "@1\n" + std::string((char*)packed, (size_t)n) + "\n"));
    // The packed bytes are already copied into the file text, so the buffer is released here with
    // free.
    free(packed);
    Doc doc(PelxaMesh::read(file.path()));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(values<float>(doc->dataList[0]), std::vector<double>(v.begin(), v.end()));
    // The packed length from the header stays known after unpacking.
    EXPECT_EQ(doc->dataList[0]->getCodedSize(), n);
}

TEST(BinaryData, CorruptPackedBlockFailsTheRead)
{
    // Ten bytes that are not a stream of the codec stand in place of a hundred packed floats.
    std::string header = "nNodes 100\nNodes { float f } @1(VoZip,10)\n";
    TempFile file(binaryFile("BINARY-LITTLE-ENDIAN", header, "@1\n0123456789\n"));
    ErrorCapture errors;
    // Whatever the codec prints to standard error is captured and dropped, so only the library's
    // error list is checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PelxaMesh::read(file.path()), nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_NE(errors.all()[0].find(file.path()), std::string::npos);  // names the input
    EXPECT_NE(errors.all()[0].find("@1"), std::string::npos);         // and the array
}

TEST(BinaryData, TruncatedAndOversizedBlocks)
{
    // Six ints need 6 × 4 = 24 bytes; only ten follow the marker.
    std::string header = "nNodes 6\nNodes { int a } @1\n";
    std::string text = binaryFile("BINARY-LITTLE-ENDIAN", header, "@1\n" + std::string(10, 'x'));
    {
        // A regular file tells how much is left before anything is allocated.
        TempFile file(text);
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::read(file.path()), nullptr);
        ASSERT_EQ(errors.all().size(), 1u);
        // 24 bytes needed, 10 left: the file's size answers before any allocation.
        EXPECT_NE(errors.all()[0].find("Data block @1 needs 24 bytes, but only 10 are left in the input"),
                  std::string::npos);
    }
    {
        // A pipe does not: the block runs into the end of the input.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The whole text is written and the write end closed before reading, so the reader sees
        // the data and then end of input instead of waiting.
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), (ssize_t)text.size());
        close(fds[1]);
        // Standard input is saved and restored around the read, so later tests still have their
        // own standard input.
        int saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::read(nullptr), nullptr);
        dup2(saved, 0);
        close(saved);
        ASSERT_EQ(errors.all().size(), 1u);
        // 14 bytes missing is 24 needed less the 10 present.
        EXPECT_EQ(errors.all()[0],
                  "PelxaMesh: Unexpected end of input in data block @1 (14 bytes missing) (<stdin>, line 7)\n");
    }
}

TEST(BinaryData, SizesBeyondAnyAllocationFailCleanly)
{
    ErrorCapture errors;
    const char* text = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine L 2147483647 2147483647 2147483647 2147483647\n"
                       "L { double[2147483647] x } @1\n@1\nxyz\n";
    EXPECT_EQ(PelxaMesh::readFromString(text), nullptr);
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0], "PelxaMesh: data block size out of range (<string>, line 4)\n");
}

// ------------------------------------------------------ recorded positions

using testutil::RecordPositions;

TEST(RecordedPositions, BlocksAreLocatedThenLoaded)
{
    for (int variant = 0; variant < 3; ++variant) {
        BigFile big(variant != 0, variant == 2);
        TempFile file(big.text);
        Doc doc;
        {
            // While record exists, a read notes where each binary block lies and the block's
            // buffer stays null; leaving the scope before the checks means readData() below does
            // the loading.
            RecordPositions record;
            doc.reset(PelxaMesh::read(file.path()));
        }
        ASSERT_NE(doc, nullptr);
        const std::string opening = "# Data section follows\n@2\n";
        // The block starts right after "@2\n"; for the framed variant the four leading frame bytes
        // are skipped too.
        size_t at = big.text.find(opening) + opening.size() + (variant == 2 ? 4 : 0);
        PelxaMesh::Data* b = doc->dataList[1];
        EXPECT_EQ(b->getFilePos(), (int64_t)at);
        EXPECT_EQ(b->dataPtr(), nullptr);
        EXPECT_STREQ(b->getFileName(), file.path());
        // Each variant reports its own format code.
        EXPECT_EQ(b->getFileFormat(), variant == 0 ? 103 : variant == 1 ? 101 : 105);
        for (PelxaMesh::Data* d : doc->dataList) ASSERT_NE(d->readData(), nullptr);
        big.check(*doc);
        // A second readData() returns the buffer already loaded.
        EXPECT_EQ(b->readData(), b->dataPtr());  // loaded once
    }
}

TEST(RecordedPositions, MarkerOffsetsAndAsciiBlocks)
{
    // "@1" at offset 100 on a line of its own: the block starts at 103.
    std::string header = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 2\nNodes { short s } @1\n";
    // Pads with '#' and a newline so the header is exactly 100 bytes; "@1\n" then fills offsets
    // 100 to 102 and the block starts at 103.
    header += std::string(100 - header.size() - 1, '#') + "\n";
    ASSERT_EQ(header.size(), 100u);
    TempFile file(header + "@1\n" + bytes({1, 0, 2, 0}) + "\n");
    RecordPositions record;
    Doc doc(PelxaMesh::read(file.path()));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->dataList[0]->getFilePos(), 103);
    // ASCII arrays are read all the same.
    TempFile ascii("nNodes 2\nNodes { int a } @1\n@1\n4 5\n");
    Doc text(PelxaMesh::read(ascii.path()));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(values<int32_t>(text->dataList[0]), (std::vector<double>{4, 5}));
    // ASCII arrays are loaded during the read even while recording, and carry position 0.
    EXPECT_EQ(text->dataList[0]->getFilePos(), 0);
}

// A file cut short and then completed again is not the file that was read:
// loading refuses it, with a message, until the file is read again.
TEST(RecordedPositions, LoadingRefusesAFileThatChanged)
{
    std::string header = "nNodes 4\nNodes { int a } @1\n";
    std::string good = binaryFile("3D BINARY", header, "@1\n" + bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}) + "\n");
    TempFile file(good);
    Doc doc;
    {
        RecordPositions record;
        doc.reset(PelxaMesh::read(file.path()));
    }
    ASSERT_NE(doc, nullptr);
    // Dropping the last six bytes makes the file shorter than the recorded block needs, so loading
    // fails and leaves the buffer null.
    file.write(good.substr(0, good.size() - 6));
    EXPECT_EQ(doc->dataList[0]->readData(), nullptr);
    EXPECT_EQ(doc->dataList[0]->dataPtr(), nullptr);
    file.write(good);
    // File times are coarse (a few ms): within the same tick the rewrite
    // could keep the time it had, so it is set apart explicitly.
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    // With the same bytes written back, size and content match the original; only the set
    // modification time differs from what the read recorded.
    ASSERT_EQ(utimensat(AT_FDCWD, file.path(), later, 0), 0);
    {
        ErrorCapture errors;
        EXPECT_EQ(doc->dataList[0]->readData(), nullptr);
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_NE(errors.all()[0].find("changed since it was read"), std::string::npos) << errors.all()[0];
    }
    {
        RecordPositions record;
        // Reading again records the file as it now is, after which loading succeeds.
        doc.reset(PelxaMesh::read(file.path()));
    }
    ASSERT_NE(doc->dataList[0]->readData(), nullptr);
    EXPECT_EQ(values<int32_t>(doc->dataList[0]), (std::vector<double>{1, 2, 3, 4}));
}

TEST(RecordedPositions, StandardInputNamesNoFile)
{
    BigFile big(false);
    TempFile file(big.text);
    int fd = open(file.path(), O_RDONLY);
    int saved = dup(0);
    dup2(fd, 0);
    close(fd);
    Doc doc;
    {
        RecordPositions record;
        // The whole file arrives through standard input, read while recording.
        doc.reset(PelxaMesh::read(nullptr));
    }
    dup2(saved, 0);
    close(saved);
    ASSERT_NE(doc, nullptr);
    // A block read from standard input has a position but no file to reload from, so readData()
    // returns null below.
    EXPECT_STREQ(doc->dataList[1]->getFileName(), "<stdin>");
    EXPECT_GT(doc->dataList[1]->getFilePos(), 0);
    EXPECT_EQ(doc->dataList[1]->readData(), nullptr);
}

TEST(RecordedPositions, ReadFromStringSwitchesRecordingOff)
{
    // recordFilePosition is a global; readFromString leaves it at 0, so later reads do not inherit
    // recording.
    PelxaMesh::recordFilePosition = 1;
    Doc doc(PelxaMesh::readFromString("nNodes 1\n"));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(PelxaMesh::recordFilePosition, 0);
}

// ---------------------------------------------------------- entry points

TEST(EntryPoints, MissingFileIsNullWithoutAMessage)
{
    // Sentinel values for two globals, checked at the end to show that failed opens leave them as
    // they were.
    PelxaMesh::format = PelxaMesh::FORTRAN_BINARY;
    PelxaMesh::parseError = 7;
    ErrorCapture errors;
    // Set again after the capture is set up, so the check at the end sees the value in place just
    // before the reads.
    PelxaMesh::parseError = 7;
    EXPECT_EQ(PelxaMesh::read((testing::TempDir() + "no-such-file.am").c_str()), nullptr);
    // A folder fails to open as a document and, like a missing file, yields null without a
    // message.
    EXPECT_EQ(PelxaMesh::read(testing::TempDir().c_str()), nullptr);  // a folder
    EXPECT_TRUE(errors.all().empty());
    EXPECT_EQ(PelxaMesh::format, PelxaMesh::FORTRAN_BINARY);
    EXPECT_EQ(PelxaMesh::parseError, 7);
}

TEST(EntryPoints, StandardInputIsReadAndLeftOpen)
{
    TempFile file("nNodes 1\nNodes { int a } @1\n@1\nx\n");
    int fd = open(file.path(), O_RDONLY);
    int saved = dup(0);
    dup2(fd, 0);
    close(fd);
    ErrorCapture errors;
    EXPECT_EQ(PelxaMesh::read(nullptr), nullptr);
    // F_GETFD returns -1 only for a closed descriptor, so this shows the read did not close
    // descriptor 0.
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // still open
    dup2(saved, 0);
    close(saved);
    ASSERT_FALSE(errors.all().empty());
    EXPECT_EQ(errors.all()[0], "PelxaMesh: " + kIllegal + " (<stdin>, line 4)\n");
}

TEST(EntryPoints, UnresolvedArraysFailAfterTheParse)
{
    ErrorCapture errors;
    testing::internal::CaptureStderr();
    // @1 is declared but has no block; the parse itself succeeds and the failure comes afterwards.
    EXPECT_EQ(PelxaMesh::readFromString("nNodes 2\nNodes { int a } @1\nNodes { int b } @2\n@2\n1 2\n"), nullptr);
    // This note goes straight to standard error, outside the captured error list, which stays
    // empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unresolved reference @1\n");
    EXPECT_TRUE(errors.all().empty());
}

TEST(EntryPoints, ReferencesAndCodecsInTheDataSection)
{
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"nNodes 1\nNodes { int a } @1\n@1\n1\n@2\n", "Undefined reference (<string>, line 5)"},
        {"nNodes 1\nNodes { int a } @1\n@1\n1\n@1\n2\n", "Ambiguous reference (<string>, line 5)"},
    };
    for (const auto& c : cases) {
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::readFromString(c.text), nullptr);
        ASSERT_FALSE(errors.all().empty());
        EXPECT_EQ(errors.all()[0], std::string("PelxaMesh: ") + c.message + "\n");
    }
    // A codec in an ASCII file: a note on standard output, no values.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The codec is refused in ASCII, so @1 gets no values and is then also unresolved.
    EXPECT_EQ(PelxaMesh::readFromString("nNodes 1\nNodes { int a } @1(VoZip,3)\n@1\n7\n"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in PelxaMesh: codecs are not supported in ascii\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unresolved reference @1\n");
}

TEST(EntryPoints, ConcurrentReadsEachGetTheirOwnDocument)
{
    BigFile little(false), big(true);
    TempFile a(little.text), b(big.text);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Threads with even t read the little-endian file, odd t the big-endian one; each writes
        // only its own failures slot, so no counter is shared between threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const BigFile& expected = t % 2 ? big : little;
                Doc doc(PelxaMesh::read(t % 2 ? b.path() : a.path()));
                // Only @2's 3000 doubles are compared, the array that spans the read-ahead.
                if (!doc || values<double>(doc->dataList[1]) != expected.large) ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(EntryPoints, HostsCanHoldTheLock)
{
    PelxaMesh::lock();
    Doc doc(PelxaMesh::readFromString("nNodes 1\n"));  // the lock is recursive for its holder
    PelxaMesh::unlock();
    EXPECT_NE(doc, nullptr);
}

}  // namespace

// ------------------------------------------------------------ hostile input

namespace {

// Packs the byte values with the named codec and declares them over a location of nodes bytes;
// nodes may differ from values.size(), which the hostile tests use to declare sizes the stream
// cannot fill.
std::string packedFile(const char* codec, int nodes, const std::vector<unsigned char>& values)
{
    VoCodec* c = PelxaMesh::findCodec(codec);
    c->init(ZnPrimType::UINT8, (long)values.size());
    void* packed = nullptr;
    long n = c->code((void*)values.data(), packed);
    std::string header = "define L " + std::to_string(nodes) + "\nL { byte b } @1(" + codec + "," +
                         std::to_string(n) + ")\n";
    std::string text = binaryFile("BINARY-LITTLE-ENDIAN", header, "@1\n" + std::string((char*)packed, (size_t)n) + "\n");
    free(packed);
    return text;
}

TEST(HostileInput, TheReadLimitIsCheckedBeforeAllocating)
{
    // 5 + 24000 + 40 = 24045 bytes, the exact total the three blocks allocate.
    BigFile big(false);  // 5 + 24000 + 40 bytes of values
    TempFile file(big.text);
    {
        // A limit equal to the total lets the read succeed.
        testutil::ScopedSetting<int64_t> limit(PelxaMesh::maxReadBytes, 24045);
        Doc doc(PelxaMesh::read(file.path()));
        EXPECT_NE(doc, nullptr);
    }
    {
        // One byte less: @2 and @1 fit (24005 bytes), and the 40 bytes of @3, the last block in
        // the file, exceed the limit, so the limit counts all allocations of one read together.
        testutil::ScopedSetting<int64_t> limit(PelxaMesh::maxReadBytes, 24044);
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::read(file.path()), nullptr);
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_NE(errors.all()[0].find("Data block @3 needs 40 bytes, more than the 24044 bytes a read may allocate"),
                  std::string::npos)
            << errors.all()[0];
    }
    {
        // ASCII values count the same way.
        testutil::ScopedSetting<int64_t> limit(PelxaMesh::maxReadBytes, 7);
        ErrorCapture errors;
        // Two ints need 8 bytes, one more than the limit.
        EXPECT_EQ(PelxaMesh::readFromString("nNodes 2\nNodes { int a } @1\n@1\n1 2\n"), nullptr);
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_NE(errors.all()[0].find("needs 8 bytes, more than the 7 bytes"), std::string::npos);
    }
    {
        // So do unpacked arrays, and loading one recorded array.
        std::vector<unsigned char> zeros(5000, 0);
        TempFile zipped(packedFile("VoZip", 5000, zeros));
        testutil::ScopedSetting<int64_t> limit(PelxaMesh::maxReadBytes, 4000);
        ErrorCapture errors;
        // 5000 unpacked bytes exceed the 4000-byte limit even though the packed stream is small.
        EXPECT_EQ(PelxaMesh::read(zipped.path()), nullptr);
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_NE(errors.all()[0].find("Array b (@1) needs 5000 bytes, more than the 4000 bytes"), std::string::npos);
        RecordPositions record;
        // Recording allocates nothing, so the read succeeds; loading the array then meets the same
        // limit.
        Doc doc(PelxaMesh::read(zipped.path()));
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->dataList[0]->readData(), nullptr);
        // A limit of 0 lets the same array load.
        PelxaMesh::maxReadBytes = 0;
        EXPECT_NE(doc->dataList[0]->readData(), nullptr);
    }
}

TEST(HostileInput, PackedArraysCannotClaimMoreThanTheirStreamHolds)
{
    // A few packed bytes declaring a terabyte: refused before decoding.
    for (const char* codec : {"VoZip", "VoByteRLE", "VoRLEZ"}) {
        std::string text = packedFile(codec, 10, std::vector<unsigned char>(10, 1));
        std::string huge = text;
        // The count is first set to 2^40 bytes and then split into 1048576 × 1048576, the same
        // 1099511627776 bytes over two dimensions.
        huge.replace(huge.find("define L 10"), 11, "define L 1099511627776");
        huge.replace(huge.find("define L 1099511627776"), 22, "define L 1048576 1048576");
        TempFile file(huge);
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::read(file.path()), nullptr) << codec;
        ASSERT_EQ(errors.all().size(), 1u) << codec;
        EXPECT_NE(errors.all()[0].find("Array b (@1) declares 1099511627776 bytes, more than its"), std::string::npos)
            << errors.all()[0];
        // Located only, the same array does not load either.
        RecordPositions record;
        Doc doc(PelxaMesh::read(file.path()));
        ASSERT_NE(doc, nullptr);
        // Only located, the array is refused when loaded as well, instead of being decoded.
        EXPECT_EQ(doc->dataList[0]->readData(), nullptr);
    }
}

TEST(HostileInput, DamagedHeadersFailInsteadOfReadingLess)
{
    const std::string head = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\n";
    const std::string body = "define L 2\nL { short v } @1\n@1\n" + bytes({1, 0, 2, 0}) + "\n";
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // the only one, without input and line
        int line;
    } cases[] = {
        {"byte 0x8A between statements", head + "define K 3\n\x8a\n" + body,
         "byte 0x8A ends the header before the end of the input", 3},
        {"NUL between statements", head + "define K 3 " + nul + body,
         "byte 0x00 ends the header before the end of the input", 2},
        // Line 7 as a syntax error there would say: a binary block counts two lines.
        {"byte 0xFF after the data section", head + body + "\xff\n@1\n",
         "byte 0xFF ends the header before the end of the input", 7},
        // The grammar's own message stands alone where it sees the byte.
        {"non-ASCII name", head + "define Temperat\xc3\xbcr 10\n" + body,
         "syntax error, unexpected $end, expecting NUMBER", 2},
        {"location size", head + "define Lattice 4294967296\n" + body, "number out of range: 4294967296", 2},
        {"count line", head + "nNodes 99999999999\n" + body, "number out of range: 99999999999", 2},
        {"integer parameter", head + "Parameters {\n Id 99999999999\n}\n" + body,
         "number out of range: 99999999999", 3},
        {"negative integer parameter", head + "Parameters { Id -2147483649 }\n" + body,
         "number out of range: -2147483649", 2},
        {"type count", head + "define L 2\nL { float[2147483648] v } @1\n", "number out of range: 2147483648", 3},
        {"packed size", head + "define L 2\nL { short v } @1(VoZip,\n 4294967296 )\n@1\nxxxx\n",
         "number out of range: 4294967296", 3},
        {"negative location size", head + "define Lattice -1 64 64\n" + body, "negative size -1 of location Lattice", 2},
        {"negative count line", head + "\nnNodes\n-3\n" + body, "negative size -3 of location Nodes", 3},
    };
    for (const Case& c : cases) {
        TempFile file(c.text);
        ErrorCapture errors;
        EXPECT_EQ(Doc(PelxaMesh::read(file.path())), nullptr) << c.what;
        // Each expected message gets the file's path and the case's line, as the reader appends
        // them.
        std::string where = " (" + std::string(file.path()) + ", line " + std::to_string(c.line) + ")";
        EXPECT_EQ(messagesOf(errors), std::vector<std::string>{c.message + where}) << c.what;
    }

    // What follows a complete header only as padding, and numbers at the
    // edges of their fields, still read.
    const std::string sound[] = {
        head + body + nul + nul + "\n" + nul,
        head + body + "\x8a\n \t" + nul + "\r\n",
        head + body + "# a last comment without its newline",
        head + "define K 2147483647 0\nParameters { a -2147483648 b 2147483647 }\n" + body,
    };
    for (const std::string& text : sound) {
        TempFile file(text);
        ErrorCapture errors;
        Doc doc(PelxaMesh::read(file.path()));
        ASSERT_NE(doc, nullptr) << text;
        EXPECT_TRUE(errors.all().empty());
        // The last array is @1 of body in every text, whatever was declared before it.
        EXPECT_EQ(values<int16_t>(doc->dataList[doc->dataList.size() - 1]), (std::vector<double>{1, 2}));
    }
    Doc doc(PelxaMesh::readFromString((head + "define K 2147483647 0\nParameters { a -2147483648 }\n").c_str()));
    ASSERT_NE(doc, nullptr);
    // K is the first location, and its first dimension keeps the largest value an int holds.
    EXPECT_EQ(doc->locationList[0]->dims()[0], 2147483647);
}

TEST(HostileInput, ManyDeclarationsReadInLinearTime)
{
    // A lookup per declaration and per block that scanned the lists would make
    // this take hours; the test's timeout is the check.
    const int n = 200000;
    std::string text = "# PelxaMesh 3D ASCII 3.0\n";
    // Builds 200000 locations, 200000 arrays, 200000 fields each referring to one array, and then
    // the blocks in reverse order, so each marker must be matched out of sequence.
    for (int i = 0; i < n; ++i) text += "define L" + std::to_string(i) + " 1\n";
    for (int i = 0; i < n; ++i) text += "L" + std::to_string(i) + " { int v } @" + std::to_string(i) + "\n";
    for (int i = 0; i < n; ++i) text += "Field { int } Constant(@" + std::to_string(i) + ")\n";
    for (int i = n - 1; i >= 0; --i) text += "@" + std::to_string(i) + "\n" + std::to_string(i) + "\n";
    Doc doc(PelxaMesh::readFromString(text.c_str()));
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(doc->dataList.size(), n);
    EXPECT_EQ(doc->dataList[12345]->location(), doc->locationList[12345]);
    // The last block written is @0; @(n-1) comes first and holds the value n - 1.
    EXPECT_EQ(*static_cast<int32_t*>(doc->dataList[n - 1]->dataPtr()), n - 1);
    // Field 777 refers to @777 through Constant(@777), the array in dataList[777].
    EXPECT_EQ(doc->fieldList[777]->data(0), doc->dataList[777]);
}

}  // namespace

namespace {

TEST(ConcurrentReads, PackedArraysDecodeOnSeveralThreads)
{
    std::vector<unsigned char> labels(200000);
    // Runs of 1000 equal bytes cycling through 0 to 6, so each codec has repeats to pack.
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = (unsigned char)(i / 1000 % 7);
    TempFile zip(packedFile("VoZip", (int)labels.size(), labels));
    TempFile rlez(packedFile("VoRLEZ", (int)labels.size(), labels));
    TempFile rle(packedFile("VoByteRLE", (int)labels.size(), labels));
    std::vector<std::thread> threads;
    std::vector<int> failures(3, 0);
    const TempFile* files[3] = {&zip, &rlez, &rle};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                Doc doc(PelxaMesh::read(files[t]->path()));
                // memcmp compares the unpacked buffer with the original labels byte for byte; a
                // null document counts as a failure before the buffer is touched.
                if (!doc || memcmp(doc->dataList[0]->dataPtr(), labels.data(), labels.size()) != 0) ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(3, 0));
}

TEST(ConcurrentReads, AHostHoldingTheLockHoldsEveryRead)
{
    std::atomic<bool> done{false};
    // Taken before the reader thread starts, so its read must wait for this thread.
    PelxaMesh::lock();
    std::thread reader([&] {
        Doc doc(PelxaMesh::readFromString("nNodes 1\n"));
        done = doc != nullptr;
    });
    // 50 ms gives the reader time to reach the lock; done still false only shows it had not
    // finished by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);  // waiting for the lock
    PelxaMesh::unlock();
    // After unlock the read completes; join makes its write to done visible before the check.
    reader.join();
    EXPECT_TRUE(done);
}

}  // namespace
