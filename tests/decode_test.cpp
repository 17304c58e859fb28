// Byte order, decoding of packed arrays after a read, and loading of arrays
// from their recorded file positions.
#include <pelxamesh/pelxamesh.h>

#include "codecs/codec_ops.h"
#include "model/access.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Access = PelxaMeshAccess;

// Copies exactly byteCount bytes from the array's values; an array without values gives an empty
// vector, so a test can check for "no values" with an empty Bytes.
Bytes valuesOf(const PelxaMesh::Data* d)
{
    const unsigned char* p = static_cast<const unsigned char*>(d->dataPtr());
    return p ? Bytes(p, p + d->byteCount()) : Bytes();
}

// Gives the array a heap copy made with strdup, so it can later be released with free, as the
// stdin case below does before replacing it.
char* dup(const char* s) { return strdup(s); }

// An array of the given type holding `bytes` as its owned values. Complex
// arrays keep type 5 as the write-function constructor leaves them.
PelxaMesh::Data* arrayOf(PelxaMesh::Location* loc, int type, int dim, const Bytes& bytes, const char* name = "A")
{
    auto* d = new PelxaMesh::Data(name, loc, type, dim, PelxaMesh::Data::WriteFunc(nullptr), nullptr);
    // byteCount follows from the location's element count, dim and the type's size, so a case
    // whose byte list has the wrong length shows up here rather than as a later misread.
    EXPECT_EQ((size_t)d->byteCount(), bytes.size());
    // At least one byte is requested, so an empty array still gets a block to adopt.
    void* block = malloc(bytes.size() ? bytes.size() : 1);
    memcpy(block, bytes.data(), bytes.size());
    // The block is handed to the array through adoptValues; the test never frees it.
    Access::adoptValues(*d, block, (int64_t)bytes.size());
    return d;
}

// An array as a read leaves it before decoding: packed bytes and no values.
PelxaMesh::Data* packedArray(PelxaMesh::Location* loc, int type, int dim, const char* codec, const Bytes& stream,
                             const char* reference, const char* name)
{
    auto* d = new PelxaMesh::Data(name, loc, type, dim, PelxaMesh::Data::WriteFunc(nullptr), nullptr);
    d->setCodec(codec);
    void* packed = malloc(stream.size());
    memcpy(packed, stream.data(), stream.size());
    // The stream is copied into its own heap block and installed as the array's coded bytes, with
    // codedSize its length, as a read would leave them.
    Access::codedData(*d) = packed;
    Access::codedSize(*d) = (int)stream.size();
    // The reference is what decode names in its reports, e.g. "(@2)" in the corrupt-stream message
    // below.
    Access::reference(*d) = dup(reference);
    return d;
}

Bytes pack(const char* codec, const Bytes& raw)
{
    void* dst = nullptr;
    // n is the packed length and dst a buffer from the codec; it is copied into a vector and
    // released with free.
    int64_t n = pelxamesh::findCodecOps(codec)->pack(raw.data(), (int64_t)raw.size(), &dst, pelxamesh::kDefaultPacking);
    EXPECT_GT(n, 0);
    Bytes stream(static_cast<unsigned char*>(dst), static_cast<unsigned char*>(dst) + n);
    free(dst);
    return stream;
}

// ---- swapByteOrder --------------------------------------------------------

struct SwapCase {
    const char* name;
    int type;
    // before is the array's bytes as built; after is what one swapByteOrder must leave.
    Bytes before, after;
};

// Lets gtest print a parameter by its name instead of as a byte dump.
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class Swap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(Swap, ReversesEachElementAndTwiceRestores)
{
    const SwapCase& c = GetParam();
    int size = ZnPrimType::sizeOf(c.type);
    // The element count is bytes over element size, e.g. 8 / 4 = 2 for Int32, so the array's
    // byteCount matches the case's bytes.
    PelxaMesh::Location loc("L", (int)(c.before.size() / size));
    std::unique_ptr<PelxaMesh::Data> d(arrayOf(&loc, c.type, 1, c.before));
    Access::swapByteOrder(*d);
    EXPECT_EQ(valuesOf(d.get()), c.after);
    // A second swap must give back the original bytes, since reversing each element is its own
    // inverse.
    Access::swapByteOrder(*d);
    EXPECT_EQ(valuesOf(d.get()), c.before);
}

// A double NaN with a payload and a signalling float NaN: swapped as bytes,
// never through a floating-point register that could quieten them.
const Bytes kNan = {0x7F, 0xF0, 0x00, 0x00, 0x12, 0x34, 0x56, 0x01};

// The one-byte types (Uint8, String) must come out unchanged; Complex is swapped as two separate
// 4-byte halves, not as one 8-byte element.
INSTANTIATE_TEST_SUITE_P(
    Types, Swap,
    ::testing::Values(
        SwapCase{"Uint8", ZnPrimType::UINT8, {1, 2, 3}, {1, 2, 3}},
        SwapCase{"String", ZnPrimType::STRING, {1, 2}, {1, 2}},
        SwapCase{"Int16", ZnPrimType::INT16, {1, 2, 3, 4}, {2, 1, 4, 3}},
        SwapCase{"Uint16", ZnPrimType::UINT16, {0xFF, 0x00, 0x01, 0x80}, {0x00, 0xFF, 0x80, 0x01}},
        SwapCase{"Int32", ZnPrimType::INT32, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
        SwapCase{"Float32SignallingNaN", ZnPrimType::FLOAT32, {0x7F, 0x80, 0x00, 0x01}, {0x01, 0x00, 0x80, 0x7F}},
        SwapCase{"Float64NaNPayload", ZnPrimType::FLOAT64, kNan, Bytes(kNan.rbegin(), kNan.rend())},
        SwapCase{"ComplexIsTwoFloats", ZnPrimType::COMPLEX, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                 {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13}}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

TEST(Swap, LongArraysOfEverySizeMatchAPlainLoop)
{
    // Odd lengths, so that any vectorised body and its tail both run.
    for (int type : {ZnPrimType::INT16, ZnPrimType::INT32, ZnPrimType::FLOAT64}) {
        int size = ZnPrimType::sizeOf(type);
        // 1001 elements of 2, 4 or 8 bytes each.
        PelxaMesh::Location loc("L", 1001);
        Bytes in(1001 * size);
        // The pattern i*7+3 makes neighbouring bytes differ, so an element left unswapped or
        // shifted changes the result.
        for (size_t i = 0; i < in.size(); ++i) in[i] = (unsigned char)(i * 7 + 3);
        std::unique_ptr<PelxaMesh::Data> d(arrayOf(&loc, type, 1, in));
        Access::swapByteOrder(*d);
        Bytes expect = in;
        // The expected result reverses each group of size bytes in turn.
        for (size_t e = 0; e < expect.size(); e += size) std::reverse(expect.begin() + e, expect.begin() + e + size);
        EXPECT_EQ(valuesOf(d.get()), expect) << "size " << size;
    }
}

// ---- decode ---------------------------------------------------------------

struct Reports {
    std::vector<std::string> messages;
    // The user pointer passed to decode is the Reports object, so each message is appended to its
    // vector.
    static void collect(const char* message, void* user) { static_cast<Reports*>(user)->messages.push_back(message); }
};

class Decode : public ::testing::Test {
protected:
    PelxaMesh mesh;
    PelxaMesh::Location* nodes = nullptr;
    // Every test starts with a location "Nodes" of 2 elements; with dim 1 an INT16 array then
    // holds 4 bytes.
    void SetUp() override { nodes = mesh.setNElements("Nodes", 2); }
    bool decode(PelxaMesh::Format format, Reports& reports)
    {
        // Reports go to the collector rather than to standard error.
        return Access::decode(mesh, format, &Reports::collect, &reports);
    }
};

TEST_F(Decode, SwapsBigEndianFormatsOnly)
{
    struct {
        PelxaMesh::Format format;
        // first is the expected value of the int16 element read from bytes 0x01 0x02.
        int16_t first;
    } cases[] = {{PelxaMesh::BINARY, 258},
                 {PelxaMesh::FORTRAN_BINARY, 258},
                 {PelxaMesh::BINARY_LITTLE_ENDIAN, 513},
                 {PelxaMesh::ASCII, 513}};
    for (const auto& c : cases) {
        // A fresh document per case, so each array is decoded only once.
        PelxaMesh doc;
        PelxaMesh::Location* loc = doc.setNElements("Nodes", 2);
        PelxaMesh::Data* shorts = arrayOf(loc, ZnPrimType::INT16, 1, {0x01, 0x02, 0x00, 0x01});
        PelxaMesh::Data* bytes = arrayOf(loc, ZnPrimType::UINT8, 1, {0x01, 0x02});
        doc.insert(shorts);
        doc.insert(bytes);
        Reports reports;
        EXPECT_TRUE(Access::decode(doc, c.format, &Reports::collect, &reports));
        EXPECT_EQ(static_cast<int16_t*>(shorts->dataPtr())[0], c.first) << "format " << c.format;
        // One-byte values come out the same whatever the format.
        EXPECT_EQ(valuesOf(bytes), (Bytes{0x01, 0x02}));
        EXPECT_TRUE(reports.messages.empty());
    }
}

TEST_F(Decode, UnpacksEveryCodecThenSwaps)
{
    Bytes raw = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40};  // 1.0f and 2.0f, little-endian
    // big holds the same two floats byte-reversed; each codec packs it, and decode must unpack it
    // and then swap it back to raw.
    Bytes big = {0x3F, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
    PelxaMesh::Data* a = packedArray(nodes, ZnPrimType::FLOAT32, 1, "VoByteRLE", pack("VoByteRLE", big), "@1", "A");
    PelxaMesh::Data* b = packedArray(nodes, ZnPrimType::FLOAT32, 1, "VoZip", pack("VoZip", big), "@2", "B");
    PelxaMesh::Data* c = packedArray(nodes, ZnPrimType::FLOAT32, 1, "VoRLEZ", pack("VoRLEZ", big), "@3", "C");
    for (auto* d : {a, b, c}) mesh.insert(d);
    Reports reports;
    ASSERT_TRUE(decode(PelxaMesh::BINARY, reports));
    for (auto* d : {a, b, c}) {
        SCOPED_TRACE(d->name());
        EXPECT_EQ(valuesOf(d), raw);
        EXPECT_TRUE(d->ownsData());
        EXPECT_EQ(Access::codedData(*d), nullptr);
        EXPECT_GT(d->getCodedSize(), 0);  // the declared size stays
    }
    EXPECT_TRUE(reports.messages.empty());
}

TEST_F(Decode, FailedArraysAreReportedAndLeftWithoutValues)
{
    // Two INT16 elements, 1 and 2, stored high byte first.
    Bytes big = {0x00, 0x01, 0x00, 0x02};
    Bytes zipped = pack("VoZip", big);
    Bytes corrupt = zipped;
    // Dropping the last three bytes of the packed stream makes it corrupt.
    corrupt.resize(corrupt.size() - 3);
    // Valid packed bytes under a codec name that is not found.
    PelxaMesh::Data* unknown = packedArray(nodes, ZnPrimType::INT16, 1, "VoLZ4", zipped, "@1", "Labels");
    PelxaMesh::Data* broken = packedArray(nodes, ZnPrimType::INT16, 1, "VoZip", corrupt, "@2", "Coordinates");
    PelxaMesh::Data* fine = packedArray(nodes, ZnPrimType::INT16, 1, "VoZip", zipped, "@3", "Good");
    PelxaMesh::Data* plain = arrayOf(nodes, ZnPrimType::INT16, 1, big, "Plain");
    for (auto* d : {unknown, broken, fine, plain}) mesh.insert(d);

    Reports reports;
    // The unknown-codec message goes to standard error, not to the report callback.
    testing::internal::CaptureStderr();
    bool ok = decode(PelxaMesh::BINARY, reports);
    std::string err = testing::internal::GetCapturedStderr();

    // An unknown codec is no failure: the array keeps its packed bytes for a
    // later write. A corrupt stream is.
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Codec 'VoLZ4' not found !\n");
    // The corrupt array is reported as "Corrupt <codec> data in array <name> (<reference>)".
    EXPECT_EQ(reports.messages, (std::vector<std::string>{"Corrupt VoZip data in array Coordinates (@2)"}));
    for (auto* d : {unknown, broken}) {
        EXPECT_EQ(d->dataPtr(), nullptr);
        EXPECT_NE(Access::codedData(*d), nullptr);  // the packed bytes stay
    }
    // The other arrays are still unpacked and swapped.
    for (auto* d : {fine, plain}) EXPECT_EQ(static_cast<int16_t*>(d->dataPtr())[1], 2);
}

TEST_F(Decode, PublicDecodeTakesTheFormatOfTheLastReadAndReportsOnStandardError)
{
    mesh.insert(packedArray(nodes, ZnPrimType::INT16, 1, "VoZip", {0x78, 0x9c, 0x01}, "@1", "Broken"));
    PelxaMesh::Data* plain = arrayOf(nodes, ZnPrimType::INT16, 1, {0x01, 0x02, 0x00, 0x01});
    mesh.insert(plain);
    // PelxaMesh::format is static and shared by every test, so it is saved and restored around the
    // call.
    PelxaMesh::Format saved = PelxaMesh::format;
    PelxaMesh::format = PelxaMesh::BINARY;
    testing::internal::CaptureStderr();
    mesh.decode();
    std::string err = testing::internal::GetCapturedStderr();
    PelxaMesh::format = saved;
    // With no callback, the public decode prints the same message to standard error, prefixed with
    // "PelxaMesh: ".
    EXPECT_EQ(err, "PelxaMesh: Corrupt VoZip data in array Broken (@1)\n");
    // 258 shows that the plain array was swapped as BINARY calls for, even though another array
    // failed.
    EXPECT_EQ(static_cast<int16_t*>(plain->dataPtr())[0], 258);
}

TEST_F(Decode, SizeThatCannotBeAllocatedIsAFailureNotACrash)
{
    // Extents chosen so that the array's byte count cannot be allocated.
    PelxaMesh::Location* huge = mesh.setNElements("Huge", 1 << 30, 1 << 30, 1 << 20);
    // The packed stream holds only two bytes; the failure comes from sizing the values, not from
    // unpacking.
    PelxaMesh::Data* d = packedArray(huge, ZnPrimType::FLOAT64, 1, "VoZip", pack("VoZip", {1, 2}), "@1", "H");
    mesh.insert(d);
    Reports reports;
    EXPECT_FALSE(decode(PelxaMesh::BINARY_LITTLE_ENDIAN, reports));
    ASSERT_EQ(reports.messages.size(), 1u);
    EXPECT_EQ(reports.messages[0], "Array H (@1) is too large");
    EXPECT_EQ(d->dataPtr(), nullptr);
}

// ---- readData -------------------------------------------------------------

// A scratch file removed at the end of the test.
class ScratchFile {
public:
    // mkstemp needs a writable, NUL-terminated name ending in XXXXXX; it fills in the Xs and
    // creates the file.
    ScratchFile()
    {
        std::string pattern = ::testing::TempDir() + "pelxamesh-load-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        int fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        // Only the name is kept; every write reopens the file by path.
        close(fd);
        path_ = name.data();
    }
    // The unlink result is ignored, so a test that removed the file already does no harm.
    ~ScratchFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }
    // "wb" truncates and "ab" appends, so tests write the header first and then append the array's
    // bytes.
    void write(const Bytes& bytes, const char* mode = "wb") const
    {
        FILE* fp = fopen(path_.c_str(), mode);
        // An ASSERT inside a void helper only returns from write; the test itself goes on.
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
        fclose(fp);
    }

private:
    std::string path_;
};

class ReadData : public ::testing::Test {
protected:
    // 3 elements, so an INT16 array is the 6 bytes of kBigShorts.
    PelxaMesh::Location nodes{"Nodes", 3};
    ScratchFile file;
    // 17 bytes, so the array starts at offset 17, where recorded points.
    const Bytes header = Bytes(17, '#');  // the array starts at offset 17

    // An array recorded at offset 17 of the scratch file, without values.
    std::unique_ptr<PelxaMesh::Data> recorded(int type, PelxaMesh::Format format, const char* codec = nullptr,
                                              int codedSize = 0)
    {
        std::unique_ptr<PelxaMesh::Data> d(
            new PelxaMesh::Data("R", &nodes, type, 1, PelxaMesh::Data::WriteFunc(nullptr), nullptr));
        Access::filePos(*d) = (int64_t)header.size();
        Access::fileName(*d) = dup(file.path());
        // The array's own format, not the static PelxaMesh::format, decides whether its bytes are
        // swapped.
        Access::fileFormat(*d) = format;
        d->setCodec(codec);
        // codedSize tells readData how many packed bytes to read from the file position.
        Access::codedSize(*d) = codedSize;
        return d;
    }
};

const Bytes kBigShorts = {0x01, 0x02, 0x00, 0x03, 0xFF, 0xFE};  // 258, 3, -2

TEST_F(ReadData, LoadsRawValuesSwappedByTheFileFormat)
{
    file.write(header);
    file.write(kBigShorts, "ab");
    PelxaMesh::Format saved = PelxaMesh::format;
    PelxaMesh::format = PelxaMesh::BINARY_LITTLE_ENDIAN;  // not what decides
    auto d = recorded(ZnPrimType::INT16, PelxaMesh::BINARY);
    // BINARY swaps 0x01 0x02 to 258, even though the static format is little-endian.
    int16_t* v = static_cast<int16_t*>(d->readData());
    PelxaMesh::format = saved;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 258);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], -2);
    EXPECT_TRUE(d->ownsData());
    // Loaded once: the file is not looked at again.
    unlink(file.path());
    EXPECT_EQ(d->readData(), v);
}

TEST_F(ReadData, UnpacksWithItsCodec)
{
    // Each round truncates the file with "wb", so the block always sits at offset 17.
    for (const char* codec : {"VoByteRLE", "VoZip", "VoRLEZ"}) {
        SCOPED_TRACE(codec);
        Bytes stream = pack(codec, kBigShorts);
        file.write(header);
        file.write(stream, "ab");
        file.write({0xAA, 0xBB}, "ab");  // whatever follows the block is not read
        auto d = recorded(ZnPrimType::INT16, PelxaMesh::FORTRAN_BINARY, codec, (int)stream.size());
        int16_t* v = static_cast<int16_t*>(d->readData());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v[0], 258);
        EXPECT_EQ(v[2], -2);
        EXPECT_EQ(Access::codedData(*d), nullptr);
    }
}

TEST_F(ReadData, FailuresReturnNullAndALaterCallTriesAgain)
{
    // Short file: nothing handed out, then the file is completed.
    file.write(header);
    // Only 4 of the 6 bytes are present, so the first load has too few bytes.
    file.write(Bytes(kBigShorts.begin(), kBigShorts.begin() + 4), "ab");
    auto d = recorded(ZnPrimType::INT16, PelxaMesh::BINARY_LITTLE_ENDIAN);
    EXPECT_EQ(d->readData(), nullptr);
    EXPECT_EQ(d->dataPtr(), nullptr);
    // Appending the last two bytes makes the same array load on the next call.
    file.write(Bytes(kBigShorts.begin() + 4, kBigShorts.end()), "ab");
    int16_t* v = static_cast<int16_t*>(d->readData());
    ASSERT_NE(v, nullptr);
    // A little-endian file format leaves 0x01 0x02 unswapped: 0x0201 on a little-endian host.
    EXPECT_EQ(v[0], 0x0201);

    // A corrupt packed block, an unknown codec, and a packed size past the end.
    Bytes stream = pack("VoZip", kBigShorts);
    Bytes corrupt = stream;
    corrupt[corrupt.size() - 1] ^= 0x55;  // the checksum no longer matches
    file.write(header);
    file.write(corrupt, "ab");
    // A changed last byte makes VoZip refuse the block.
    EXPECT_EQ(recorded(ZnPrimType::INT16, PelxaMesh::BINARY, "VoZip", (int)corrupt.size())->readData(), nullptr);
    // A codec name that is not found also yields null here.
    EXPECT_EQ(recorded(ZnPrimType::INT16, PelxaMesh::BINARY, "VoLZ4", (int)corrupt.size())->readData(), nullptr);
    // A packed size one byte past the file's end.
    EXPECT_EQ(recorded(ZnPrimType::INT16, PelxaMesh::BINARY, "VoZip", (int)corrupt.size() + 1)->readData(), nullptr);
}

TEST_F(ReadData, NothingToLoadFrom)
{
    file.write(header);
    file.write(kBigShorts, "ab");
    auto noPos = recorded(ZnPrimType::INT16, PelxaMesh::BINARY);
    // Position 0 counts as no recorded position, the same test readWhole applies.
    Access::filePos(*noPos) = 0;
    EXPECT_EQ(noPos->readData(), nullptr);

    auto stdinArray = recorded(ZnPrimType::INT16, PelxaMesh::BINARY);
    free(Access::fileName(*stdinArray));
    // An array named as read from "<stdin>" yields null: nothing is loaded from that name.
    Access::fileName(*stdinArray) = dup("<stdin>");
    EXPECT_EQ(stdinArray->readData(), nullptr);

    auto pastEnd = recorded(ZnPrimType::INT16, PelxaMesh::BINARY);
    // A position 1 MiB in, far beyond the file's few bytes.
    Access::filePos(*pastEnd) = 1 << 20;
    EXPECT_EQ(pastEnd->readData(), nullptr);
}

TEST_F(ReadData, SizesBeyondTheFileOrMemory)
{
    // 2^62 doubles overflow 64 bits: refused before anything else.
    PelxaMesh::Location overflow("Big", 3, std::vector<int>{1 << 20, 1 << 20, 1 << 20}.data());
    PelxaMesh::Data o("D", &overflow, ZnPrimType::FLOAT64, 1, PelxaMesh::Data::WriteFunc(nullptr), nullptr);
    Access::filePos(o) = 17;
    Access::fileName(o) = dup(file.path());
    // The oversized request is thrown as ZnMemoryException rather than returned as null.
    EXPECT_THROW(o.readData(), ZnMemoryException);

    // 2^40 doubles (8 TiB): a short file cannot hold them, so nothing is
    // allocated; a (sparse) file that can makes the allocation fail instead.
    PelxaMesh::Location big("Big", 3, std::vector<int>{1 << 20, 1 << 10, 1 << 10}.data());
    PelxaMesh::Data d("D", &big, ZnPrimType::FLOAT64, 1, PelxaMesh::Data::WriteFunc(nullptr), nullptr);
    Access::filePos(d) = 17;
    Access::fileName(d) = dup(file.path());
    // The scratch file is still empty here, far short of 2^43 bytes after offset 17, so readData
    // gives null before allocating.
    EXPECT_EQ(d.readData(), nullptr);
    // 9 << 40 bytes covers offset 17 plus 8 TiB of values; a filesystem that refuses such a length
    // skips the rest.
    if (truncate(file.path(), int64_t(9) << 40) != 0) GTEST_SKIP() << "no sparse file of 9 TiB here";
    EXPECT_THROW(d.readData(), ZnMemoryException);
    EXPECT_EQ(d.dataPtr(), nullptr);
    // Shrinks the file back to empty before the destructor unlinks it.
    truncate(file.path(), 0);
}

}  // namespace
