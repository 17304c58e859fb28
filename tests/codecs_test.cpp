// The three codecs: byte-exact streams, round trips, zlib interoperability,
// bounded decoding of bad streams, the registry and the shared objects.
#include <pelxamesh/pelxamesh.h>

#include "codecs/byte_rle.h"
#include "codecs/codec_ops.h"
#include "codecs/rlez.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Streams returned by the codec functions are released with free.
struct Freer {
    void operator()(void* p) const { free(p); }
};
using Stream = std::unique_ptr<void, Freer>;

Bytes bytesOf(const void* p, int64_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

Bytes repeat(unsigned char value, size_t n) { return Bytes(n, value); }

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// n bytes in which no two neighbours are equal.
Bytes alternating(size_t n)
{
    // Odd positions take bytes 0x41..0x47 and even ones 0x30..0x34; the two ranges never meet, so
    // no byte equals its neighbour.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(i % 2 ? 0x41 + i % 7 : 0x30 + i % 5);
    return b;
}

// Random runs of random lengths over a small alphabet, so runs, pairs,
// triples and literals of every length meet at every alignment.
Bytes structured(size_t n, unsigned seed, int maxRun = 300)
{
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        // One kind in four makes a long run of up to maxRun copies, two make runs of 1 to 4, and
        // the last makes 1 to 4 random bytes; runs use only the values 0, 1 and 2, so separate
        // runs often meet with the same value.
        int kind = rng() % 4;
        size_t len = kind == 0 ? 1 + rng() % maxRun : 1 + rng() % 4;
        unsigned char v = (unsigned char)(rng() % (kind == 3 ? 256 : 3));
        // The length check stops the last run at exactly n bytes.
        for (size_t k = 0; k < len && b.size() < n; ++k) b.push_back(kind == 3 ? (unsigned char)rng() : v);
    }
    return b;
}

Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = (unsigned char)rng();
    return b;
}

// The encoder exactly as its stream is defined, one byte at a time: the fast
// encoder must produce the same bytes.
Bytes referenceEncode(const Bytes& src)
{
    // Tokens are a run (count, value) of 2 to 127 equal bytes, or a literal (0x80 | count, then
    // count bytes, count up to 127); a zero byte ends the stream.
    Bytes out;
    size_t n = src.size(), i = 0;
    while (i < n) {
        // Two equal bytes at the start of a token always make a run.
        if (i + 1 < n && src[i] == src[i + 1]) {
            size_t k = 0;
            while (i + k < n && k < 127 && src[i + k] == src[i]) ++k;
            out.push_back((unsigned char)k);
            out.push_back(src[i]);
            i += k;
        } else {
            // The literal's header is reserved here and patched once its length is known.
            size_t h = out.size();
            out.push_back(0);
            size_t k = 0;
            while (k < 127) {
                // The literal stops before three equal bytes, while pairs stay inside it; n >= 2
                // keeps n - 2 from wrapping, e.g. {61,62,62,62} stops at i=1, giving header 0x81
                // and then a run of three 0x62.
                if (n >= 2 && i < n - 2 && src[i] == src[i + 1] && src[i] == src[i + 2]) break;
                if (i >= n) break;
                out.push_back(src[i]);
                ++i;
                ++k;
            }
            // The header is the count with the high bit set.
            out[h] = (unsigned char)(k | 0x80);
        }
    }
    // The terminator is written even for empty input, so no stream is ever empty.
    out.push_back(0);
    return out;
}

Bytes rleEncodeBytes(const Bytes& src)
{
    void* dst = nullptr;
    // rleEncode allocates the stream and returns its length; Stream frees it after the bytes are
    // copied.
    int64_t n = pelxamesh::rleEncode(src.data(), (int64_t)src.size(), dst);
    Stream owner(dst);
    EXPECT_GT(n, 0);
    return bytesOf(dst, n);
}

Bytes zlibCompress(const Bytes& src, int level = Z_DEFAULT_COMPRESSION)
{
    // compressBound gives enough room for any input; the vector is then cut down to the length
    // compress2 produced.
    uLongf len = compressBound(src.size());
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, src.data(), src.size(), level), Z_OK);
    out.resize(len);
    return out;
}

// ---- Byte run-length streams -------------------------------------------

struct RleCase {
    // The name gtest prints for the case, the input bytes and the exact stream expected for them.
    const char* name;
    Bytes input;
    Bytes stream;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const RleCase& c, std::ostream* os) { *os << c.name; }

class ByteRleStream : public ::testing::TestWithParam<RleCase> {};

TEST_P(ByteRleStream, EncodesExactlyAndDecodesBack)
{
    const RleCase& c = GetParam();
    EXPECT_EQ(rleEncodeBytes(c.input), c.stream);
    EXPECT_EQ(referenceEncode(c.input), c.stream);  // the reference agrees with the table
    Bytes back(c.input.size());
    int64_t used = -1;
    // The destination is exactly the input's size, and used must come back as the whole stream,
    // terminator included.
    ASSERT_TRUE(pelxamesh::rleDecode(back.data(), (int64_t)back.size(), c.stream.data(), (int64_t)c.stream.size(), &used));
    EXPECT_EQ(back, c.input);
    EXPECT_EQ(used, (int64_t)c.stream.size());
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// A literal token over all of b; b must be 1 to 127 bytes so the count fits beside the high bit.
Bytes literal(const Bytes& b) { return concat({Bytes{(unsigned char)(0x80 | b.size())}, b}); }

// RunOf128 is a run of 127 and then a 1-byte literal, since one byte left over cannot be a run;
// RunOf300Zeros is 127 + 127 + 46 (0x2E); in LastTwoJoinTheLiteral the final pair is not a triple,
// so it stays in the literal.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteRleStream,
    ::testing::Values(
        RleCase{"Empty", {}, {0x00}},
        RleCase{"OneByte", {0x61}, {0x81, 0x61, 0x00}},
        RleCase{"RunOf2", repeat(0x61, 2), {0x02, 0x61, 0x00}},
        RleCase{"RunOf3", repeat(0x61, 3), {0x03, 0x61, 0x00}},
        RleCase{"RunOf4", repeat(0x61, 4), {0x04, 0x61, 0x00}},
        RleCase{"RunOf126", repeat(0x07, 126), {0x7E, 0x07, 0x00}},
        RleCase{"RunOf127", repeat(0x07, 127), {0x7F, 0x07, 0x00}},
        RleCase{"RunOf128", repeat(0x07, 128), {0x7F, 0x07, 0x81, 0x07, 0x00}},
        RleCase{"RunOf129", repeat(0x07, 129), {0x7F, 0x07, 0x02, 0x07, 0x00}},
        RleCase{"RunOf300Zeros", repeat(0x00, 300), {0x7F, 0x00, 0x7F, 0x00, 0x2E, 0x00, 0x00}},
        RleCase{"ThreeDistinct", {0x61, 0x62, 0x63}, {0x83, 0x61, 0x62, 0x63, 0x00}},
        RleCase{"LiteralStopsBeforeTriple", {0x61, 0x62, 0x62, 0x62}, {0x81, 0x61, 0x03, 0x62, 0x00}},
        RleCase{"PairAtTokenStartIsARun", {0x61, 0x61, 0x62}, {0x02, 0x61, 0x81, 0x62, 0x00}},
        RleCase{"LastTwoJoinTheLiteral", {0x61, 0x62, 0x62}, {0x83, 0x61, 0x62, 0x62, 0x00}},
        RleCase{"PairInsideLiteral", {0x61, 0x62, 0x62, 0x63}, {0x84, 0x61, 0x62, 0x62, 0x63, 0x00}},
        RleCase{"TripleAtTheEnd", {0x61, 0x62, 0x63, 0x63, 0x63}, {0x82, 0x61, 0x62, 0x03, 0x63, 0x00}},
        RleCase{"Literal127", alternating(127), concat({literal(alternating(127)), {0x00}})},
        RleCase{"Literal128", alternating(128),
                concat({literal(alternating(127)), Bytes{0x81}, slice(alternating(128), 127, 128), {0x00}})},
        RleCase{"Alternating200", alternating(200),
                concat({literal(alternating(127)), literal(slice(alternating(200), 127, 200)),
                        {0x00}})},
        RleCase{"AlternatingPairs", {0x61, 0x62, 0x61, 0x62}, {0x84, 0x61, 0x62, 0x61, 0x62, 0x00}}),
    [](const ::testing::TestParamInfo<RleCase>& info) { return std::string(info.param.name); });

// 200 bytes become a literal of 127 (header 0xFF) and one of 73 (header 0x80|73 = 0xC9, at index 1
// + 127 = 128), then the terminator at index 1 + 127 + 1 + 73 = 202.
TEST(ByteRle, AlternatingOf200IsTwoLiteralsAndTheTerminator)
{
    Bytes stream = rleEncodeBytes(alternating(200));
    ASSERT_EQ(stream.size(), 203u);
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[128], 0xC9);
    EXPECT_EQ(stream[202], 0x00);
}

TEST(ByteRle, FastEncoderMatchesTheByteByByteDefinition)
{
    // Every length around the word-wise scans' ten-byte window, and longer
    // inputs whose buffer grows past its first 100000 bytes.
    for (size_t n = 0; n < 40; ++n)
        for (unsigned seed = 0; seed < 20; ++seed) {
            // With runs of at most 5, short runs and literals change often, and the seed changes
            // with n.
            Bytes in = structured(n, seed * 41 + (unsigned)n, 5);
            ASSERT_EQ(rleEncodeBytes(in), referenceEncode(in)) << "n " << n << " seed " << seed;
        }
    for (unsigned seed = 0; seed < 6; ++seed) {
        // Even seeds give random bytes, which are almost all literals; odd seeds give long runs.
        Bytes in = seed % 2 ? structured(250000, seed) : randomBytes(250000, seed);
        ASSERT_EQ(rleEncodeBytes(in), referenceEncode(in)) << "seed " << seed;
    }
}

struct GrowthCase {
    // The capacity before growth and the capacity expected after one step.
    size_t from, to;
};

class ByteRleGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ByteRleGrowth, SinglePrecisionSteps)
{
    EXPECT_EQ(pelxamesh::rleGrowCapacity(GetParam().from), GetParam().to);
}

// The expected values fit from*1.5+1 below 4000000 and from*1.25+1 from there, each truncated: 3
// gives 5.5, so 5; 16777217 first becomes 16777216, times 1.25 is 20971520, plus 1.
INSTANTIATE_TEST_SUITE_P(Steps, ByteRleGrowth,
                         ::testing::Values(GrowthCase{0, 1}, GrowthCase{1, 2}, GrowthCase{3, 5},
                                           GrowthCase{100000, 150001}, GrowthCase{3999999, 5999999},
                                           GrowthCase{4000000, 5000001},
                                           // 16777217 is not a float: it rounds to 2^24 first.
                                           GrowthCase{16777217, 20971521}));

struct BadRle {
    const char* name;
    Bytes stream;
    // The bad stream and the exact size of the destination it is decoded into.
    size_t dstLen;
};

void PrintTo(const BadRle& c, std::ostream* os) { *os << c.name; }

class ByteRleBadStream : public ::testing::TestWithParam<BadRle> {};

TEST_P(ByteRleBadStream, IsRejectedWithinBothBuffers)
{
    const BadRle& c = GetParam();
    // Exactly sized heap blocks: a byte touched outside either is an ASan error.
    std::unique_ptr<unsigned char[]> src(new unsigned char[c.stream.size() ? c.stream.size() : 1]);
    if (!c.stream.empty()) memcpy(src.get(), c.stream.data(), c.stream.size());
    // A zero length still allocates one byte, so new[] returns a real block; the decoder is told
    // the length is zero.
    std::unique_ptr<unsigned char[]> dst(new unsigned char[c.dstLen ? c.dstLen : 1]);
    EXPECT_FALSE(pelxamesh::rleDecode(dst.get(), (int64_t)c.dstLen, src.get(), (int64_t)c.stream.size()));
}

// Each stream breaks one bound: a run of 5 into 4 bytes, a literal of 3 into 2, a literal of 5
// with only 2 bytes behind it, an output left one byte short, or a token after the output is full.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteRleBadStream,
    ::testing::Values(BadRle{"EmptyStream", {}, 0},
                      BadRle{"NoTerminator", {0x02, 0x61}, 2},
                      BadRle{"RunWithoutValue", {0x02}, 2},
                      BadRle{"RunPastDestination", {0x05, 0x61, 0x00}, 4},
                      BadRle{"LiteralPastDestination", {0x83, 1, 2, 3, 0x00}, 2},
                      BadRle{"LiteralPastStream", {0x85, 1, 2}, 5},
                      BadRle{"ShortOutput", {0x02, 0x61, 0x00}, 3},
                      BadRle{"TokenAfterFullOutput", {0x02, 0x61, 0x01, 0x61, 0x00}, 2}),
    [](const ::testing::TestParamInfo<BadRle>& info) { return std::string(info.param.name); });

// A literal header with a count of zero, 0x80, ends the stream like 0x00: used counts the run
// token and 0x80 (3 bytes), and the bytes after it are never read.
TEST(ByteRle, HeaderEightyEndsTheStreamAsZeroDoes)
{
    const Bytes stream = {0x03, 0x61, 0x80, 0x05, 0x62};
    Bytes out(3);
    int64_t used = 0;
    ASSERT_TRUE(pelxamesh::rleDecode(out.data(), 3, stream.data(), (int64_t)stream.size(), &used));
    EXPECT_EQ(out, repeat(0x61, 3));
    EXPECT_EQ(used, 3);
}

// ---- Zip and RLEZ streams ----------------------------------------------

TEST(Zip, StreamIsExactlyZlibCompressAndReadsBothWays)
{
    // Long runs, structured data across 70000 bytes, and random inputs of 37 and 5 bytes that do
    // not compress.
    for (const Bytes& in : {repeat(0x61, 1000), structured(70000, 3), randomBytes(37, 4), randomBytes(5, 5)}) {
        void* dst = nullptr;
        int64_t n = pelxamesh::zipPack(in.data(), (int64_t)in.size(), &dst, pelxamesh::kDefaultPacking);
        Stream owner(dst);
        ASSERT_GT(n, 0);
        Bytes ours = bytesOf(dst, n);
        // Short incompressible input needs more room than its size: nothing is cut.
        EXPECT_EQ(ours, zlibCompress(in));
        EXPECT_EQ(ours[0], 0x78);
        // Ours through zlib's uncompress.
        Bytes viaZlib(in.size());
        uLongf len = viaZlib.size();
        ASSERT_EQ(uncompress(viaZlib.data(), &len, ours.data(), ours.size()), Z_OK);
        EXPECT_EQ(len, in.size());
        EXPECT_EQ(viaZlib, in);
        // zlib's streams at other levels through ours.
        for (int level : {0, 1, 9}) {
            Bytes theirs = zlibCompress(in, level);
            Bytes back(in.size());
            ASSERT_TRUE(pelxamesh::zipUnpack(theirs.data(), (int64_t)theirs.size(), back.data(), (int64_t)back.size()))
                << "level " << level;
            EXPECT_EQ(back, in);
        }
    }
}

// Packing feeds zlib a piece at a time and listens in between: the stream must
// still be compress2's at every level, across piece boundaries, and a
// listener that says stop must end the packing with nothing left behind.
TEST(Zip, EveryLevelGivesCompress2sStreamAcrossPieces)
{
    // Two and a half pieces plus 12345 bytes, so the input spans three pieces and the last one is
    // partial.
    const Bytes in = structured((size_t)(pelxamesh::kPackPiece * 5 / 2 + 12345), 8, 40);
    for (int level : {-1, 0, 1, 6, 9}) {
        int64_t heard = 0;
        // The level, a listener that adds each reported byte count to heard through the user
        // pointer and returns true to go on, and that pointer.
        pelxamesh::PackOptions options = {level,
                                          [](int64_t bytes, void* user) {
                                              *static_cast<int64_t*>(user) += bytes;
                                              return true;
                                          },
                                          &heard};
        for (const char* codec : {"VoZip", "VoRLEZ"}) {
            heard = 0;
            void* dst = nullptr;
            int64_t n = pelxamesh::findCodecOps(codec)->pack(in.data(), (int64_t)in.size(), &dst, options);
            Stream owner(dst);
            ASSERT_GT(n, 0) << codec << " level " << level;
            Bytes ours = bytesOf(dst, n);
            // A VoZip stream is compress2's output; a VoRLEZ stream is a 4-byte field and then
            // compress2's output of the run-length stream.
            if (strcmp(codec, "VoZip") == 0) {
                EXPECT_EQ(ours, zlibCompress(in, level)) << "level " << level;
            } else {
                void* runs = nullptr;
                int64_t length = pelxamesh::rleEncode(in.data(), (int64_t)in.size(), runs);
                Stream runsOwner(runs);
                EXPECT_EQ(Bytes(ours.begin() + 4, ours.end()), zlibCompress(bytesOf(runs, length), level))
                    << "level " << level;
            }
            EXPECT_EQ(heard, (int64_t)in.size()) << codec << ": the listener hears of every input byte once";
            Bytes back(in.size());
            ASSERT_TRUE(pelxamesh::findCodecOps(codec)->unpack(dst, n, back.data(), (int64_t)back.size()));
            EXPECT_EQ(back, in);
        }
    }
    // A stop after the first piece fails the packing and leaves no block.
    pelxamesh::PackOptions stopping = {-1, [](int64_t, void*) { return false; }, nullptr};
    for (const char* codec : {"VoByteRLE", "VoZip", "VoRLEZ"}) {
        void* dst = nullptr;
        // The packing returns -1 and leaves dst null, so there is nothing to free.
        EXPECT_EQ(pelxamesh::findCodecOps(codec)->pack(in.data(), (int64_t)in.size(), &dst, stopping), -1) << codec;
        EXPECT_EQ(dst, nullptr) << codec;
    }
}

// The codec objects follow the calling thread's level, which takes only
// the values zlib knows.
TEST(Zip, SharedObjectPacksAtTheThreadsLevel)
{
    const Bytes in = structured(70000, 9);
    VoCodec* zip = PelxaMesh::findCodec("VoZip");
    // The shared object is set up for bytes of the input's length before code is called.
    zip->init(ZnPrimType::UINT8, (long)in.size());
    for (int level : {1, 9, -1}) {
        // The level is set per calling thread, so this thread's code calls pack at that level.
        ASSERT_TRUE(PelxaMesh::setZipLevel(level));
        void* dst = nullptr;
        long n = zip->code(const_cast<unsigned char*>(in.data()), dst);
        Stream owner(dst);
        EXPECT_EQ(bytesOf(dst, n), zlibCompress(in, level)) << "level " << level;
    }
    for (int wrong : {-2, 10, 100}) EXPECT_FALSE(PelxaMesh::setZipLevel(wrong)) << wrong;
    // The refused levels left the last accepted one, -1, in place.
    EXPECT_EQ(PelxaMesh::zipLevel(), -1);
}

TEST(Zip, EmptyArrayPacksToNothing)
{
    VoZipCodec codec;
    codec.init(ZnPrimType::FLOAT32, 0);
    // dst starts non-null so the test can see code set it to null for an empty array.
    void* dst = reinterpret_cast<void*>(1);
    unsigned char none = 0;
    EXPECT_EQ(codec.code(&none, dst), 0);
    EXPECT_EQ(dst, nullptr);
}

TEST(RLEZ, HundredThousandZerosAsDocumented)
{
    Bytes zeros(100000, 0);
    void* dst = nullptr;
    int64_t n = pelxamesh::rlezPack(zeros.data(), (int64_t)zeros.size(), &dst, pelxamesh::kDefaultPacking);
    Stream owner(dst);
    ASSERT_GT(n, 4);
    Bytes stream = bytesOf(dst, n);
    // 787 runs of 127, one of 51 and the terminator: 1577 bytes.
    Bytes runs = rleEncodeBytes(zeros);
    ASSERT_EQ(runs.size(), 1577u);
    // The field is the run-length stream's length in little-endian order, 1577 = 0x0629, and
    // zlib's stream starts right after it at byte 4.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 5), (Bytes{0x29, 0x06, 0x00, 0x00, 0x78}));
    EXPECT_EQ(Bytes(stream.begin() + 4, stream.end()), zlibCompress(runs));
    // 0xEE is the fill, so each zero must be written by the unpacking.
    Bytes back(zeros.size(), 0xEE);
    ASSERT_TRUE(pelxamesh::rlezUnpack(stream.data(), n, back.data(), (int64_t)back.size()));
    EXPECT_EQ(back, zeros);
}

TEST(RLEZ, EmptyArrayCarriesTheTerminatorAlone)
{
    void* dst = nullptr;
    int64_t n = pelxamesh::rlezPack(nullptr, 0, &dst, pelxamesh::kDefaultPacking);
    Stream owner(dst);
    ASSERT_GT(n, 4);
    Bytes stream = bytesOf(dst, n);
    // The length field is 1, for the terminator alone, and an empty array unpacks into a null
    // destination of size 0.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(stream.begin() + 4, stream.end()), zlibCompress(Bytes{0x00}));
    EXPECT_TRUE(pelxamesh::rlezUnpack(stream.data(), n, nullptr, 0));
}

TEST(RLEZ, WrongLengthFieldIsRejected)
{
    Bytes in = structured(5000, 9);
    void* dst = nullptr;
    int64_t n = pelxamesh::rlezPack(in.data(), (int64_t)in.size(), &dst, pelxamesh::kDefaultPacking);
    Stream owner(dst);
    Bytes good = bytesOf(dst, n);
    // Reads the 4-byte little-endian length field the packer wrote.
    uint32_t length = good[0] | good[1] << 8 | good[2] << 16 | (uint32_t)good[3] << 24;
    // Shorter than what zlib produces, or beyond any stream of 5000 bytes.
    for (uint32_t wrong : {0u, 1u, length - 1, 2 * 5000u + 2, 0xFFFFFFFFu}) {
        Bytes bad = good;
        for (int b = 0; b < 4; ++b) bad[b] = (unsigned char)(wrong >> (8 * b));
        Bytes out(in.size());
        EXPECT_FALSE(pelxamesh::rlezUnpack(bad.data(), (int64_t)bad.size(), out.data(), (int64_t)out.size()))
            << "length field " << wrong;
    }
}

// A length field and the zlib stream of a run-length stream, as another
// writer may lay them out.
Bytes rlezStream(uint32_t length, const Bytes& runs)
{
    // The field is taken as given, so it can disagree with the run bytes that zlib compresses.
    Bytes field;
    for (int b = 0; b < 4; ++b) field.push_back((unsigned char)(length >> (8 * b)));
    return concat({field, zlibCompress(runs)});
}

TEST(RLEZ, PaddedStreamsReadAsTheirTerminatorSays)
{
    // The run-length stream ends at its terminator within the bytes that zlib
    // produced: what follows it, or a length field beyond it, does not matter.
    struct Case {
        const char* what;
        uint32_t length;
        Bytes runs;
        size_t out;
        bool reads;
    } cases[] = {
        {"two bytes after the terminator", 5, {0x04, 0x61, 0x00, 0xFF, 0xFF}, 4, true},
        {"length field beyond zlib's output", 8, {0x04, 0x61, 0x00}, 4, true},
        {"both, terminator 0x80", 9, {0x04, 0x61, 0x80, 0x07}, 4, true},
        {"terminator only in the padding", 8, {0x04, 0x61}, 4, false},
        {"array left short", 8, {0x03, 0x61, 0x00}, 4, false},
        {"array overfull", 5, {0x05, 0x61, 0x00, 0x00, 0x00}, 4, false},
        {"literal past zlib's output", 9, {0x04, 0x61, 0x84, 0x62}, 8, false},
        {"zlib's output beyond the length field", 3, {0x04, 0x61, 0x00, 0x00}, 4, false},
    };
    for (const Case& c : cases) {
        Bytes stream = rlezStream(c.length, c.runs);
        // Prefilled with 0xEE, so only a full decode of 0x61 bytes can match.
        Bytes out(c.out, 0xEE);
        EXPECT_EQ(pelxamesh::rlezUnpack(stream.data(), (int64_t)stream.size(), out.data(), (int64_t)out.size()),
                  c.reads)
            << c.what;
        if (c.reads) {
            EXPECT_EQ(out, repeat(0x61, c.out)) << c.what;
        }
    }
    // The padded stream reads alike from a file, eagerly and from its recorded position.
    for (const Case& c : {cases[0], cases[1]}) {
        Bytes stream = rlezStream(c.length, c.runs);
        // A minimal file: the header, a location of 4 nodes, and one byte array stored with VoRLEZ
        // at the given stream size, followed by its data block.
        std::string text = "# PelxaMesh BINARY-LITTLE-ENDIAN 1.0\ndefine L 4\nL { byte v } @1(VoRLEZ," +
                           std::to_string(stream.size()) + ")\n@1\n" +
                           std::string(stream.begin(), stream.end()) + "\n";
        testutil::TempFile file(text);
        for (int recorded = 0; recorded < 2; ++recorded) {
            // recordFilePosition is a static setting, so it is put back to 0 right after the read
            // and other tests do not see it.
            PelxaMesh::recordFilePosition = recorded;
            std::unique_ptr<PelxaMesh> doc(PelxaMesh::read(file.path()));
            PelxaMesh::recordFilePosition = 0;
            ASSERT_NE(doc, nullptr) << c.what;
            // readData loads the values, either from bytes already read or from the recorded file
            // position.
            const void* values = doc->dataList[0]->readData();
            ASSERT_NE(values, nullptr) << c.what << (recorded ? ", recorded" : "");
            EXPECT_EQ(bytesOf(values, 4), repeat(0x61, 4)) << c.what;
        }
    }
}

// ---- Every codec --------------------------------------------------------

class EveryCodec : public ::testing::TestWithParam<const char*> {
protected:
    // The function table for the codec this instance tests.
    const pelxamesh::CodecOps* ops() const { return pelxamesh::findCodecOps(GetParam()); }
};

TEST_P(EveryCodec, RoundTripsEveryElementSizeThroughTheSharedObject)
{
    VoCodec* codec = PelxaMesh::findCodec(GetParam());
    ASSERT_NE(codec, nullptr);
    const int types[] = {ZnPrimType::UINT8, ZnPrimType::INT16, ZnPrimType::UINT16, ZnPrimType::INT32,
                         ZnPrimType::FLOAT32, ZnPrimType::FLOAT64, ZnPrimType::COMPLEX};
    for (int type : types) {
        int size = ZnPrimType::sizeOf(type);
        for (long count : {1L, 7L, 1000L, 20000L}) {
            for (int shape = 0; shape < 2; ++shape) {
                // count elements of the type's size: the 7-element COMPLEX case holds 7 *
                // sizeOf(COMPLEX) bytes.
                size_t bytes = (size_t)count * size;
                Bytes in = shape ? structured(bytes, (unsigned)(count + type)) : randomBytes(bytes, (unsigned)count);
                // init gives the shared object the element type and count that code and decode
                // use.
                codec->init(type, count);
                void* dst = nullptr;
                long n = codec->code(in.data(), dst);
                Stream owner(dst);
                ASSERT_GT(n, 0) << "type " << type << " count " << count;
                // Prefilled with 0xEE so bytes that decode left alone do not pass.
                Bytes out(bytes, 0xEE);
                codec->decode(dst, n, out.data());
                ASSERT_EQ(out, in) << "type " << type << " count " << count << " shape " << shape;
            }
        }
    }
}

TEST_P(EveryCodec, TruncatedStreamOrOtherSizeIsRejected)
{
    Bytes in = structured(3000, 11);
    void* dst = nullptr;
    int64_t n = ops()->pack(in.data(), (int64_t)in.size(), &dst, pelxamesh::kDefaultPacking);
    Stream owner(dst);
    ASSERT_GT(n, 0);
    Bytes stream = bytesOf(dst, n);
    Bytes out(in.size());
    ASSERT_TRUE(ops()->unpack(stream.data(), n, out.data(), (int64_t)out.size()));
    // Every cut, in exactly sized blocks so that ASan sees any stray read.
    for (int64_t cut = 0; cut < n; ++cut) {
        // A cut of zero still gets a one-byte block, which the unpacking is told is empty.
        std::unique_ptr<unsigned char[]> part(new unsigned char[cut ? cut : 1]);
        memcpy(part.get(), stream.data(), (size_t)cut);
        EXPECT_FALSE(ops()->unpack(part.get(), cut, out.data(), (int64_t)out.size())) << "cut at " << cut;
    }
    // A destination one byte smaller or one byte larger than the packed array is refused.
    for (int64_t size : {(int64_t)in.size() - 1, (int64_t)in.size() + 1}) {
        std::unique_ptr<unsigned char[]> other(new unsigned char[size]);
        EXPECT_FALSE(ops()->unpack(stream.data(), n, other.get(), size)) << "destination of " << size;
    }
}

TEST_P(EveryCodec, PublicDecodeOfACorruptStreamLeavesZeros)
{
    Bytes in = repeat(0x5A, 64);
    VoCodec* codec = PelxaMesh::findCodec(GetParam());
    codec->init(ZnPrimType::UINT8, 64);
    void* dst = nullptr;
    long n = codec->code(in.data(), dst);
    Stream owner(dst);
    Bytes out(64, 0xEE);
    // decode returns nothing, so a stream one byte short can show its failure only through the
    // output: all 64 bytes are zeros in place of the 0xEE fill.
    codec->decode(dst, n - 1, out.data());
    EXPECT_EQ(out, Bytes(64, 0));
}

INSTANTIATE_TEST_SUITE_P(Codecs, EveryCodec, ::testing::Values("VoByteRLE", "VoZip", "VoRLEZ"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Registry and shared objects ---------------------------------------

struct RegistryCase {
    // The name used in files, the class's name in the type registry, and the function that returns
    // its registry record.
    const char* fileName;
    const char* registryName;
    const ZnTypeInfo* (*classRecord)();
};

TEST(CodecRegistry, NamesParentsAndFactories)
{
    const RegistryCase cases[] = {
        {"VoByteRLE", "VoByteRLECodec", &VoByteRLECodec::getClassTypeId},
        {"VoZip", "VoZipCodec", &VoZipCodec::getClassTypeId},
        {"VoRLEZ", "VoRLEZCodec", &VoRLEZCodec::getClassTypeId},
    };
    const ZnTypeInfo* base = VoCodec::getClassTypeId();
    EXPECT_STREQ(base->getName(), "VoCodec");
    EXPECT_EQ(base->getParent(), ZnTypedObject::getClassTypeId());
    // VoCodec has no factory, so asking it for an instance gives null.
    EXPECT_EQ(base->getFactory(), nullptr);
    EXPECT_EQ(base->createInstance(), nullptr);
    for (const RegistryCase& c : cases) {
        SCOPED_TRACE(c.fileName);
        const ZnTypeInfo* record = c.classRecord();
        EXPECT_EQ(ZnTypeInfo::find(c.registryName), record);
        EXPECT_EQ(record->getParent(), base);
        std::unique_ptr<ZnTypedObject> made(record->createInstance());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->getTypeId(), record);
        auto* codec = dynamic_cast<VoCodec*>(made.get());
        ASSERT_NE(codec, nullptr);
        // A codec made by its factory has no element type until init is called.
        EXPECT_EQ(codec->getPrimType(), 0);
        // The shared object of the file name is of that class, and stays the same.
        VoCodec* shared = PelxaMesh::findCodec(c.fileName);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->getTypeId(), record);
        // A second lookup returns the same object.
        EXPECT_EQ(PelxaMesh::findCodec(c.fileName), shared);
    }
    std::unique_ptr<ZnTypedObject> zip(VoZipCodec::createInstance());
    EXPECT_EQ(zip->getTypeId(), VoZipCodec::getClassTypeId());
}

TEST(CodecRegistry, RecordsExistFromLoadInTheirOrder)
{
    // Made at load by the codecs' static initialiser: each class after its
    // parent, the others in the order VoByteRLECodec, VoRLEZCodec, VoZipCodec.
    auto index = [](const char* name) {
        for (int i = 0; i < ZnTypeInfo::numTypes(); ++i)
            if (strcmp(ZnTypeInfo::getType(i)->getName(), name) == 0) return i;
        return -1;
    };
    int root = index("ZnTypedObject"), base = index("VoCodec"), rle = index("VoByteRLECodec"),
        rlez = index("VoRLEZCodec"), zip = index("VoZipCodec");
    ASSERT_GE(root, 0);
    EXPECT_LT(root, base);
    EXPECT_LT(base, rle);
    EXPECT_LT(rle, rlez);
    EXPECT_LT(rlez, zip);
}

TEST(CodecRegistry, FindCodecAcceptsExactlyTheThreeFileNames)
{
    // Class names, other case, a trailing space, partial names and the empty string are not codec
    // names.
    for (const char* name : {"VoZipCodec", "Zip", "", "vozip", "VoZip ", "VoByteRLECodec", "VoRLE"})
        EXPECT_EQ(PelxaMesh::findCodec(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(PelxaMesh::findCodec(nullptr), nullptr);
}

TEST(CodecRegistry, CopiesAndInitCarryTypeAndCount)
{
    VoZipCodec a;
    // The count is more than 2^32, so it only survives if it is stored in all 64 bits; the copy
    // constructor and assignment must both carry it.
    a.init(ZnPrimType::FLOAT64, 12345678901L);
    VoZipCodec b(a);
    EXPECT_EQ(b.getPrimType(), ZnPrimType::FLOAT64);
    EXPECT_EQ(b.getCount(), 12345678901L);
    VoZipCodec c;
    c = a;
    EXPECT_EQ(c.getCount(), 12345678901L);
}

TEST(CodecThreads, SharedLookupAndUnpackingFromManyThreads)
{
    // The library's unpacking keeps no state in the shared objects; the first
    // findCodec calls race to create them and all must agree on one object.
    Bytes in = structured(200000, 21);
    std::vector<Bytes> streams;
    const char* names[] = {"VoByteRLE", "VoZip", "VoRLEZ"};
    for (const char* name : names) {
        void* dst = nullptr;
        // Each codec's stream is packed once up front; its bytes are copied and the block freed at
        // once.
        int64_t n = pelxamesh::findCodecOps(name)->pack(in.data(), (int64_t)in.size(), &dst, pelxamesh::kDefaultPacking);
        streams.push_back(bytesOf(dst, n));
        free(dst);
    }
    std::vector<VoCodec*> seen(8 * 3);
    std::vector<int> good(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int c = 0; c < 3; ++c) seen[t * 3 + c] = PelxaMesh::findCodec(names[c]);
            for (int round = 0; round < 3; ++round) {
                // Threads start on different codecs, so every codec is unpacking in several
                // threads at once: thread 0 starts with VoByteRLE, thread 1 with VoZip.
                int c = (t + round) % 3;
                Bytes out(in.size());
                if (pelxamesh::findCodecOps(names[c])->unpack(streams[c].data(), (int64_t)streams[c].size(), out.data(),
                                                              (int64_t)out.size()) &&
                    out == in)
                    ++good[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(good[t], 3);
        // Every thread got the same object the main thread looks up afterwards.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(seen[t * 3 + c], PelxaMesh::findCodec(names[c]));
    }
}

}  // namespace
