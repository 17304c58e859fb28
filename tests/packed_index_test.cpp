// Partial reads of packed blocks through their checkpoint index: random
// parts against the array read whole, for every codec, element type and byte
// order, with checkpoints close together; streams laid out as other writers
// lay them out; damaged streams, which must fail as a whole decode fails;
// the index saved and given to another reader, or refused.
#include "partial_samples.h"
#include "test_util.h"

#include "codecs/byte_rle.h"
#include "model/access.h"
#include "lazy/packed_index.h"

#include <zlib.h>

#include <functional>
#include <random>

using testutil::TempFile;
using namespace partialsamples;

namespace {

using Bytes = std::string;

// Checkpoints about bytes apart in the indexes built in a scope.
struct Spacing : testutil::ScopedSetting<int64_t> {
    explicit Spacing(int64_t bytes) : ScopedSetting(PelxaMesh::packedCheckpointSpacing, bytes) {}
};

Doc readLazy(const char* path)
{
    PelxaMesh::recordFilePosition = 1;
    Doc doc(PelxaMesh::read(path));
    PelxaMesh::recordFilePosition = 0;
    return doc;
}

// Values with what real volumes have: constant regions (runs), smooth
// stretches and noise, so that every codec makes tokens and blocks of all
// kinds.
Doc structuredDocument(int type, const char* codec, int dims[3])
{
    Doc doc(new PelxaMesh);
    Location* l = new Location("Lattice", 3, dims);
    doc->insert(l);
    Data* d = new Data("v", l, type, 1);
    std::mt19937 rng(7);
    const int64_t size = ZnPrimType::sizeOf(type), n = d->byteCount() / size;
    unsigned char* p = static_cast<unsigned char*>(d->dataPtr());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t region = (i / 997) % 4;
        uint64_t v = region == 0 ? 3 : region == 1 ? (uint64_t)(i / 13) : region == 2 ? (uint64_t)(i / 3 + rng() % 4) : rng();
        memcpy(p + i * size, &v, (size_t)size);
    }
    if (codec) d->setCodec(codec);
    doc->insert(d);
    return doc;
}

// A file with one packed array of bytes as another writer may have made it.
std::string fileWith(const char* codec, int64_t nodes, const Bytes& stream, const char* type = "byte")
{
    return "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice " + std::to_string(nodes) + "\nLattice { " + type +
           " v } @1(" + codec + "," + std::to_string(stream.size()) + ")\n# Data section follows\n@1\n" + stream +
           "\n";
}

// What a whole load of the file's array gives: its values, or its message.
std::string wholeLoad(const char* path)
{
    Doc doc = readLazy(path);
    if (!doc) return "(unreadable)";
    Data& d = *doc->dataList[0];
    ZnString why;
    const void* values = d.readData(&why);
    return values ? std::string(static_cast<const char*>(values), (size_t)d.byteCount())
                  : std::string("failed: ") + why.getString();
}

// The same through partial reads of every node range of a few sizes,
// each from a document of its own (so each builds its index first).
std::string partsLoad(const char* path, int64_t piece)
{
    Doc doc = readLazy(path);
    if (!doc) return "(unreadable)";
    Data& d = *doc->dataList[0];
    const int64_t nodes = d.location()->nNodes(), nodeBytes = d.byteCount() / nodes;
    std::string all;
    for (int64_t first = 0; first < nodes; first += piece) {
        const int64_t count = std::min(piece, nodes - first);
        std::string out((size_t)(count * nodeBytes), '\0');
        ZnString why;
        if (!d.readNodes(first, count, &out[0], (int64_t)out.size(), &why))
            return std::string("failed: ") + why.getString();
        all += out;
    }
    EXPECT_EQ(d.dataPtr(), nullptr);
    return all;
}

size_t checkpoints(Data& d)
{
    const auto& index = PelxaMeshAccess::packedIndex(d);
    return index ? index->points.size() : 0;
}

Bytes deflateWith(const Bytes& in, int level, int flush, size_t every)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit(&z, level), Z_OK);
    Bytes out(compressBound((uLong)in.size()) + in.size() / 8 + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = (uInt)out.size();
    for (size_t at = 0; at < in.size() || at == 0;) {
        const size_t take = std::min(every, in.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
        z.avail_in = (uInt)take;
        at += take;
        const bool last = at >= in.size();
        EXPECT_NE(deflate(&z, last ? Z_FINISH : flush), Z_STREAM_ERROR);
        if (last) break;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes withLength(uint32_t length, const Bytes& zlib)
{
    Bytes field;
    for (int b = 0; b < 4; ++b) field.push_back((char)(length >> (8 * b)));
    return field + zlib;
}

Bytes runLength(const Bytes& in)
{
    void* runs = nullptr;
    const int64_t n = pelxamesh::rleEncode(in.data(), (int64_t)in.size(), runs);
    Bytes out(static_cast<const char*>(runs), (size_t)n);
    free(runs);
    return out;
}

Bytes labels(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = (char)(i % 5000 < 2500 ? (i / 700) & 3 : rng() % 7);
    return b;
}

// A MiB that deflate codes in far fewer symbols than fill one block's buffer.
Bytes fewSymbols()
{
    Bytes b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = (char)((i % 251) + (i / 4093));
    return b;
}

}  // namespace

// ------------------------------------------------- every codec, type, order

struct Kind {
    const char* codec;
    PelxaMesh::Format format;
    int type;
};

class PackedParts : public ::testing::TestWithParam<Kind> {};

TEST_P(PackedParts, RandomBoxesAndNodesEqualTheWholeArray)
{
    const Kind k = GetParam();
    int dims[3] = {64, 48, 40};
    Doc source = structuredDocument(k.type, k.codec, dims);
    const std::string text = testutil::captureStream([&](FILE* fp) { source->write(fp, k.format, 3, 0); });
    TempFile file(text);
    Spacing spacing(1500);
    Doc lazy = readLazy(file.path());
    ASSERT_NE(lazy, nullptr);
    Data& whole = *source->dataList[0];
    Data& part = *lazy->dataList[0];
    std::mt19937 rng(3);
    for (int i = 0; i < 60; ++i) {
        Data::Box b = randomBox(whole, rng);
        if (i % 6 == 0) {
            // A z-slice, whose bytes lie together.
            b = whole.wholeBox();
            b.first[2] = (int64_t)(rng() % (unsigned)dims[2]);
            b.count[2] = 1;
        }
        EXPECT_EQ(readBox(part, b, Data::AllComponents), expectedBox(whole, b, -1)) << "box " << i;
    }
    const int64_t nodes = whole.location()->nNodes(), size = ZnPrimType::sizeOf(k.type);
    for (int i = 0; i < 20; ++i) {
        const int64_t first = (int64_t)(rng() % (unsigned)nodes), count = (int64_t)(rng() % (unsigned)(nodes - first + 1));
        std::string out((size_t)(count * size), '\0');
        ZnString why;
        ASSERT_TRUE(part.readNodes(first, count, &out[0], (int64_t)out.size(), &why)) << why.getString();
        EXPECT_EQ(out, std::string(static_cast<const char*>(whole.dataPtr()) + first * size, out.size()));
    }
    EXPECT_EQ(part.dataPtr(), nullptr);
    // Checkpoints lie where the stream allows: zlib block boundaries are
    // further apart than the spacing asked for, but still many.
    EXPECT_GT(checkpoints(part), 2u);
}

// Threads for a scope (0: every core).
struct Threads {
    explicit Threads(int n) { PelxaMesh::setThreads(n); }
    ~Threads() { PelxaMesh::setThreads(0); }
};

// With an index, a whole load and a pass in pieces decode the stretches
// between checkpoints on several threads at once: every byte as a serial
// decode gives it, in host order, the pieces in whole values and in order.
TEST_P(PackedParts, ParallelWholeReadsEqualASerialDecode)
{
    const Kind k = GetParam();
    int dims[3] = {64, 48, 40};
    Doc source = structuredDocument(k.type, k.codec, dims);
    const std::string text = testutil::captureStream([&](FILE* fp) { source->write(fp, k.format, 3, 0); });
    TempFile file(text);
    const Data& whole = *source->dataList[0];
    const std::string expected(static_cast<const char*>(whole.dataPtr()), (size_t)whole.byteCount());
    Spacing spacing(3000);
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        Threads setting(threads);
        Doc lazy = readLazy(file.path());
        ASSERT_NE(lazy, nullptr);
        Data& d = *lazy->dataList[0];
        ASSERT_TRUE(d.indexPackedBlock());
        ASSERT_GT(checkpoints(d), 3u);
        std::string pieces;
        ASSERT_TRUE(d.readInPieces(
            [](void* values, int64_t offset, int64_t bytes, void* user) {
                std::string& all = *static_cast<std::string*>(user);
                // In order, and every piece but the last in whole values.
                if (offset != (int64_t)all.size() || (all.size() % 8) != 0) return false;
                all.append(static_cast<const char*>(values), (size_t)bytes);
                return true;
            },
            &pieces));
        EXPECT_TRUE(pieces == expected);
        const void* values = d.readData();
        ASSERT_NE(values, nullptr);
        EXPECT_TRUE(std::string(static_cast<const char*>(values), expected.size()) == expected);
    }
}

std::vector<Kind> allKinds()
{
    std::vector<Kind> kinds;
    for (const char* codec : {"VoByteRLE", "VoZip", "VoRLEZ"})
        for (PelxaMesh::Format format : {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::BINARY})
            for (int type : {ZnPrimType::UINT8, ZnPrimType::INT16, ZnPrimType::FLOAT32, ZnPrimType::FLOAT64})
                kinds.push_back({codec, format, type});
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Codecs, PackedParts, ::testing::ValuesIn(allKinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.codec) +
                                    (info.param.format == PelxaMesh::BINARY ? "Big" : "Little") + "Type" +
                                    std::to_string(info.param.type);
                         });

// ------------------------------------------- streams of other writers, damage

// A stream as some writer laid it out, or damaged: read in parts, it gives
// exactly what a whole load gives, values or message.
TEST(PackedStreams, PartsGiveWhatAWholeDecodeGives)
{
    const Bytes values = labels(200000, 5);
    const Bytes oneBlock = fewSymbols();
    const Bytes runs = runLength(values);
    const Bytes zip = deflateWith(values, 6, Z_NO_FLUSH, 1 << 16);
    const Bytes rlez = withLength((uint32_t)runs.size(), deflateWith(runs, 6, Z_SYNC_FLUSH, 999));
    auto flipped = [](Bytes s, size_t at) {
        s[at] = (char)(s[at] ^ 0x5A);
        return s;
    };
    // Run-length tokens decode from any bytes: these make runs past the array's end.
    auto smashed = [](Bytes s, size_t at) { return s.replace(at, 64, Bytes(64, '\x7F')); };
    struct Case {
        const char* what;
        const char* codec;
        int64_t nodes;
        Bytes stream;
        bool reads;
    } cases[] = {
        {"stored blocks only", "VoZip", 200000, deflateWith(values, 0, Z_NO_FLUSH, 1 << 16), true},
        {"a sync flush every 777 bytes", "VoZip", 200000, deflateWith(values, 6, Z_SYNC_FLUSH, 777), true},
        {"a full flush every 5000 bytes", "VoZip", 200000, deflateWith(values, 9, Z_FULL_FLUSH, 5000), true},
        {"one huge block", "VoZip", 1 << 20, deflateWith(oneBlock, 9, Z_NO_FLUSH, 1 << 20), true},
        {"bytes after the zlib stream", "VoZip", 200000, zip + "trailing", true},
        {"run-length zlib, sync flushed", "VoRLEZ", 200000, rlez, true},
        {"run-length, padded length field and bytes after the terminator", "VoRLEZ", 200000,
         withLength((uint32_t)runs.size() + 40, deflateWith(runs + Bytes(3, '\x7F'), 6, Z_SYNC_FLUSH, 1200)), true},
        {"run-length, runs of one and the terminator 0x80", "VoByteRLE", 4, Bytes("\x01\x61\x01\x62\x82\x63\x64\x80", 8),
         true},
        {"run-length, bytes after the terminator", "VoByteRLE", 200000, runs + "after", true},
        // Damaged: the block ends early, the values overrun the array, a
        // byte changed after a checkpoint.
        {"zlib cut short", "VoZip", 200000, zip.substr(0, zip.size() * 2 / 3), false},
        {"zlib yields more than the array", "VoZip", 199999, zip, false},
        {"zlib yields less than the array", "VoZip", 200001, zip, false},
        {"zlib damaged past the middle", "VoZip", 200000, flipped(zip, zip.size() * 3 / 4), false},
        {"run-length cut short", "VoByteRLE", 200000, runs.substr(0, runs.size() / 2), false},
        {"run-length overruns the array", "VoByteRLE", 150000, runs, false},
        {"run-length damaged past the middle", "VoByteRLE", 200000, smashed(runs, runs.size() * 3 / 4), false},
        {"run-length zlib cut short", "VoRLEZ", 200000, rlez.substr(0, rlez.size() - 100), false},
        {"run-length zlib overruns the array", "VoRLEZ", 150000, rlez, false},
        {"run-length zlib damaged past the middle", "VoRLEZ", 200000, flipped(rlez, rlez.size() * 3 / 4), false},
        {"run-length zlib, length field short of zlib's output", "VoRLEZ", 200000,
         withLength((uint32_t)runs.size() - 1, deflateWith(runs, 6, Z_SYNC_FLUSH, 999)), false},
    };
    Spacing spacing(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(fileWith(c.codec, c.nodes, c.stream));
        const std::string whole = wholeLoad(file.path());
        EXPECT_EQ(whole.compare(0, 7, "failed:") != 0, c.reads) << whole.substr(0, 200);
        for (int64_t piece : {int64_t(1), int64_t(3001), c.nodes}) {
            if (piece == 1 && c.nodes > 4) continue;  // one node at a time only for the smallest
            const std::string parts = partsLoad(file.path(), piece);
            // Compared without printing megabytes of values.
            EXPECT_TRUE(parts == whole) << "pieces of " << piece << ": " << parts.substr(0, 160) << " / "
                                        << whole.substr(0, 160);
        }
    }
}

// Checkpoints closer together than a run is long fall inside runs, several
// at the same packed byte: values wanted inside a run come from the
// checkpoint's state alone, with no packed byte after it.
TEST(PackedStreams, EverySpacingReadsValuesInsideLongRuns)
{
    Bytes values(2000, '\0');
    for (size_t i = 0; i < values.size(); ++i) values[i] = (char)((i / 250) % 3);  // runs of 127 and more
    const Bytes runs = runLength(values);
    const struct {
        const char* codec;
        Bytes stream;
    } streams[] = {{"VoByteRLE", runs},
                   {"VoRLEZ", withLength((uint32_t)runs.size(), deflateWith(runs, 6, Z_SYNC_FLUSH, 7))}};
    for (const auto& st : streams) {
        TempFile file(fileWith(st.codec, (int64_t)values.size(), st.stream));
        ASSERT_EQ(wholeLoad(file.path()), values) << st.codec;
        for (int64_t every : {1, 5, 63, 64, 128}) {
            Spacing spacing(every);
            for (int64_t piece : {int64_t(7), int64_t(300)}) {
                const std::string parts = partsLoad(file.path(), piece);
                EXPECT_TRUE(parts == values) << st.codec << ", spacing " << every << ", pieces of " << piece << ": "
                                             << parts.substr(0, 120);
            }
        }
    }
}

TEST(PackedStreams, OneHugeBlockHasOnlyTheStartAsCheckpoint)
{
    TempFile file(fileWith("VoZip", 1 << 20, deflateWith(fewSymbols(), 9, Z_NO_FLUSH, 1 << 20)));
    Spacing spacing(4096);
    Doc doc = readLazy(file.path());
    ASSERT_NE(doc, nullptr);
    Data& d = *doc->dataList[0];
    ASSERT_TRUE(d.indexPackedBlock());
    EXPECT_EQ(checkpoints(d), 1u);
    char byte = 'x';
    ASSERT_TRUE(d.readNodes((1 << 20) - 1, 1, &byte, 1));
    EXPECT_EQ(byte, fewSymbols().back());
}

// ------------------------------------------------------- saved indexes

// The bytes of the array's block read by the source since it was opened.
int64_t bytesRead(Data& d)
{
    return PelxaMeshAccess::source(d)->counters().bytes;
}

TEST(PackedIndexBytes, TravelToAnotherReaderWhichReadsOnlyItsStretch)
{
    int dims[3] = {64, 64, 48};
    Doc source = structuredDocument(ZnPrimType::FLOAT32, "VoZip", dims);
    const std::string text = testutil::captureStream([&](FILE* fp) { source->write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0); });
    TempFile file(text);
    Spacing spacing(16 << 10);
    std::string saved;
    {
        Doc first = readLazy(file.path());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->dataList[0]->packedIndex(), "");
        ASSERT_TRUE(first->dataList[0]->indexPackedBlock());
        saved = first->dataList[0]->packedIndex();
        ASSERT_FALSE(saved.empty());
    }
    Doc second = readLazy(file.path());
    ASSERT_NE(second, nullptr);
    Data& d = *second->dataList[0];
    ZnString why;
    ASSERT_TRUE(d.setPackedIndex(saved, &why)) << why.getString();
    EXPECT_TRUE(d.hasPackedIndex());
    const int64_t before = bytesRead(d), packed = PelxaMeshAccess::storedPackedBytes(d);
    Data::Box slice = d.wholeBox();
    slice.first[2] = 30;
    slice.count[2] = 1;
    EXPECT_EQ(readBox(d, slice, 0), expectedBox(*source->dataList[0], slice, 0));
    // A slice is 1/48 of the array: its stretch and the checkpoint's, far from the block.
    EXPECT_LT(bytesRead(d) - before, packed / 8);
    EXPECT_EQ(d.packedIndex(), saved);
}

// A first partial read builds the index and serves the part in the same
// pass: the block is read once, not once for the index and again for the
// part; the index it leaves serves the next part by its stretch alone.
TEST(PackedIndexBytes, AFreshPartialReadReadsTheBlockOnce)
{
    int dims[3] = {64, 64, 48};
    Doc source = structuredDocument(ZnPrimType::FLOAT32, "VoZip", dims);
    const std::string text = testutil::captureStream([&](FILE* fp) { source->write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0); });
    TempFile file(text);
    Spacing spacing(16 << 10);
    Doc doc = readLazy(file.path());
    ASSERT_NE(doc, nullptr);
    Data& d = *doc->dataList[0];
    const int64_t packed = PelxaMeshAccess::storedPackedBytes(d);
    for (int z : {40, 7}) {
        const int64_t before = bytesRead(d);
        Data::Box slice = d.wholeBox();
        slice.first[2] = z;
        slice.count[2] = 1;
        EXPECT_EQ(readBox(d, slice, 0), expectedBox(*source->dataList[0], slice, 0));
        EXPECT_LE(bytesRead(d) - before, z == 40 ? packed : packed / 8) << "z " << z;
        EXPECT_TRUE(d.hasPackedIndex());
    }
}

// Building the index is a pass over the whole packed block: a progress
// handler hears of its bytes, and can stop it.
TEST(PackedIndexBytes, BuildingTheIndexReportsProgressAndCanBeStopped)
{
    int dims[3] = {64, 64, 48};
    Doc source = structuredDocument(ZnPrimType::FLOAT32, "VoZip", dims);
    const std::string text = testutil::captureStream([&](FILE* fp) { source->write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0); });
    TempFile file(text);
    struct Heard {
        std::vector<std::pair<int64_t, int64_t>> calls;
        bool stop = false;
        static bool on(int64_t done, int64_t expected, void* user)
        {
            Heard* h = static_cast<Heard*>(user);
            h->calls.push_back({done, expected});
            return !h->stop;
        }
    };
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        Doc doc = readLazy(file.path());
        ASSERT_NE(doc, nullptr);
        Data& d = *doc->dataList[0];
        Heard heard;
        heard.stop = stop;
        PelxaMesh::setProgressHandler(&Heard::on, &heard);
        Data::Box slice = d.wholeBox();
        slice.first[2] = 30;
        slice.count[2] = 1;
        std::vector<char> out((size_t)d.boxBytes(slice, 0));
        ZnString why;
        const bool ok = d.readBox(slice, 0, out.data(), (int64_t)out.size(), &why);
        PelxaMesh::setProgressHandler(nullptr, nullptr);
        ASSERT_FALSE(heard.calls.empty());
        const int64_t packed = PelxaMeshAccess::storedPackedBytes(d);
        EXPECT_EQ(heard.calls.back(), std::make_pair(packed, packed));
        EXPECT_EQ(ok, !stop);
        if (stop) {
            EXPECT_NE(std::string(why.getString()).find("cancelled"), std::string::npos) << why.getString();
        }
    }
}

TEST(PackedIndexBytes, DamagedForeignOrStaleIndexesAreRefused)
{
    // Two files whose blocks have the same codec and sizes but other bytes:
    // adding one to every byte keeps the run-length tokens as they are.
    Bytes values = labels(100000, 9), shifted = values;
    for (char& c : shifted) c = (char)(c + 1);
    TempFile a(fileWith("VoByteRLE", 100000, runLength(values)));
    TempFile b(fileWith("VoByteRLE", 100000, runLength(shifted)));
    TempFile other(fileWith("VoByteRLE", 100001, runLength(values + "x")));
    Spacing spacing(2000);
    Doc docA = readLazy(a.path());
    ASSERT_NE(docA, nullptr);
    ASSERT_TRUE(docA->dataList[0]->indexPackedBlock());
    const std::string saved = docA->dataList[0]->packedIndex();

    auto refusal = [&](const char* path, const std::string& bytes) {
        Doc doc = readLazy(path);
        ZnString why;
        EXPECT_FALSE(doc->dataList[0]->setPackedIndex(bytes, &why));
        EXPECT_FALSE(doc->dataList[0]->hasPackedIndex());
        return std::string(why.getString());
    };
    std::string damaged = saved;
    damaged[damaged.size() / 2] ^= 1;
    EXPECT_NE(refusal(a.path(), damaged).find("the checkpoint index is damaged (its checksum does not match)"),
              std::string::npos);
    std::string newer = saved;
    newer[8] = 2;
    EXPECT_NE(refusal(a.path(), newer).find("the checkpoint index is of version 2, this library reads version 1"),
              std::string::npos);
    EXPECT_NE(refusal(a.path(), "not an index").find("these are not the bytes of a checkpoint index"),
              std::string::npos);
    EXPECT_NE(refusal(a.path(), saved.substr(0, saved.size() - 1)).find("not"), std::string::npos);
    EXPECT_NE(refusal(other.path(), saved).find("the checkpoint index is of another block"), std::string::npos);

    // Same sizes, other bytes: taken, but no part is read through it.
    Doc docB = readLazy(b.path());
    Data& d = *docB->dataList[0];
    ZnString why;
    ASSERT_TRUE(d.setPackedIndex(saved, &why)) << why.getString();
    for (int64_t first : {int64_t(0), int64_t(50000), int64_t(99990)}) {
        std::string out(10, '\0');
        EXPECT_FALSE(d.readNodes(first, 10, &out[0], 10, &why));
        EXPECT_NE(std::string(why.getString()).find("its packed block does not match its checkpoint index"),
                  std::string::npos)
            << why.getString();
    }
}

TEST(PackedIndexBytes, ImpossibleIndexesAreRefusedBeforeUse)
{
    // An index whose checksum is right but whose checkpoints describe no
    // block: the reader must not resume from them.
    Bytes values = labels(50000, 2);
    TempFile file(fileWith("VoRLEZ", 50000, withLength((uint32_t)runLength(values).size(),
                                                       deflateWith(runLength(values), 6, Z_SYNC_FLUSH, 500))));
    Spacing spacing(1000);
    Doc doc = readLazy(file.path());
    ASSERT_TRUE(doc->dataList[0]->indexPackedBlock());
    auto index = std::make_shared<pelxamesh::PackedIndex>(*PelxaMeshAccess::packedIndex(*doc->dataList[0]));
    ASSERT_GT(index->points.size(), 3u);
    const std::vector<std::function<void(pelxamesh::PackedIndex&)>> breakages = {
        [](pelxamesh::PackedIndex& x) { x.points[2].out = x.points[1].out; },
        [](pelxamesh::PackedIndex& x) { x.points[2].in = x.packedBytes + 1; },
        [](pelxamesh::PackedIndex& x) { x.points[2].bits = 9; },
        [](pelxamesh::PackedIndex& x) { x.points[2].token.left = 200; },
        [](pelxamesh::PackedIndex& x) { x.points[2].windowBytes = 100; },
        [](pelxamesh::PackedIndex& x) { x.points[0].in = 4; },
    };
    for (size_t i = 0; i < breakages.size(); ++i) {
        pelxamesh::PackedIndex broken = *index;
        breakages[i](broken);
        ZnString why;
        Doc fresh = readLazy(file.path());
        EXPECT_FALSE(fresh->dataList[0]->setPackedIndex(broken.save(), &why)) << i;
        EXPECT_NE(std::string(why.getString()).find("describes an impossible block"), std::string::npos)
            << i << ": " << why.getString();
    }
}

// ---------------------------------------------------- whole passes in pieces

TEST(PackedPieces, ReadInPiecesGivesEveryValueOnceInOrder)
{
    int dims[3] = {600, 400, 9};
    for (const char* codec : {(const char*)nullptr, "VoByteRLE", "VoZip", "VoRLEZ"}) {
        SCOPED_TRACE(codec ? codec : "unpacked");
        Doc source = structuredDocument(ZnPrimType::INT16, codec, dims);
        const std::string text = testutil::captureStream([&](FILE* fp) { source->write(fp, PelxaMesh::BINARY, 3, 0); });
        TempFile file(text);
        Doc lazy = readLazy(file.path());
        ASSERT_NE(lazy, nullptr);
        Data& d = *lazy->dataList[0];
        struct Seen {
            std::string bytes;
            int pieces = 0;
            bool inOrder = true;
        } seen;
        ZnString why;
        ASSERT_TRUE(d.readInPieces(
            [](void* v, int64_t offset, int64_t bytes, void* user) {
                Seen& s = *static_cast<Seen*>(user);
                s.inOrder = s.inOrder && offset == (int64_t)s.bytes.size() && bytes % 2 == 0;
                s.bytes.append(static_cast<const char*>(v), (size_t)bytes);
                ++s.pieces;
                return true;
            },
            &seen, &why))
            << why.getString();
        EXPECT_TRUE(seen.inOrder);
        EXPECT_GT(seen.pieces, 1);
        EXPECT_EQ(seen.bytes, std::string(static_cast<const char*>(source->dataList[0]->dataPtr()),
                                          (size_t)source->dataList[0]->byteCount()));
        EXPECT_EQ(d.dataPtr(), nullptr);
        EXPECT_FALSE(d.hasPackedIndex());
        // A listener that stops ends it, with a reason.
        EXPECT_FALSE(d.readInPieces([](void*, int64_t, int64_t, void*) { return false; }, nullptr, &why));
        EXPECT_NE(std::string(why.getString()).find("stopped"), std::string::npos);
    }
}

// ------------------------------------------------------- side indexes

namespace {

// Two packed arrays (and an unpacked one) of one lattice.
Doc twoPackedArrays(unsigned seed)
{
    int dims[3] = {64, 64, 32};
    Doc doc = structuredDocument(ZnPrimType::FLOAT32, "VoZip", dims);
    Location* l = doc->dataList[0]->location();
    for (const char* codec : {"VoRLEZ", (const char*)nullptr}) {
        Data* d = new Data(codec ? "w" : "plain", l, ZnPrimType::INT16, 1);
        int16_t* p = static_cast<int16_t*>(d->dataPtr());
        std::mt19937 rng(seed);
        for (int64_t i = 0; i < l->nNodes(); ++i) p[i] = (int16_t)((i / 300) % 5 == 0 ? rng() : i / 64);
        if (codec) d->setCodec(codec);
        doc->insert(d);
    }
    return doc;
}

std::string bytesOf(const Doc& doc)
{
    return testutil::captureStream([&](FILE* fp) { doc->write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0); });
}

// The warnings of a scope.
struct Warnings {
    static std::string& heard()
    {
        static std::string text;
        return text;
    }
    Warnings()
    {
        heard().clear();
        PelxaMesh::setErrorHandler([](const char* m) { heard() += m; });
    }
    ~Warnings() { PelxaMesh::setErrorHandler(nullptr); }
};

// Every array of a lazily read file, read as a z-slice and whole (on two
// threads), against the document it was written from; the bytes read from
// the data file by the slices.
int64_t readsMatch(const char* path, const Doc& expected)
{
    Threads threads(2);
    Doc doc = readLazy(path);
    EXPECT_NE(doc, nullptr);
    if (!doc) return -1;
    int64_t sliceBytes = 0;
    for (int i = 0; i < doc->dataList.size(); ++i) {
        Data& d = *doc->dataList[i];
        const Data& e = *expected->dataList[i];
        Data::Box slice = d.wholeBox();
        slice.first[2] = 21;
        slice.count[2] = 1;
        const int64_t before = bytesRead(d);
        EXPECT_EQ(readBox(d, slice, 0), expectedBox(e, slice, 0)) << "array " << i;
        sliceBytes += bytesRead(d) - before;
        const void* values = d.readData();
        EXPECT_TRUE(values && memcmp(values, e.dataPtr(), (size_t)e.byteCount()) == 0) << "array " << i;
    }
    return sliceBytes;
}

Bytes readBytes(const std::string& path)
{
    std::string s;
    if (FILE* fp = fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, fp)) > 0;) s.append(buffer, n);
        fclose(fp);
    }
    return s;
}

bool writeBytes(const std::string& path, const Bytes& bytes)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return fclose(fp) == 0 && ok;
}

uint32_t crcOf(const Bytes& s, size_t at, size_t n, uint32_t start = 0)
{
    return (uint32_t)crc32_z(start, reinterpret_cast<const Bytef*>(s.data()) + at, n);
}

// Sets a little-endian field of a side file, and its table's checksum to
// match (the header's first 40 bytes, its last 4, then the table).
Bytes withField(Bytes side, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) side[at + i] = (char)(value >> (8 * i));
    const uint32_t count = (uint8_t)side[12] | (uint8_t)side[13] << 8 | (uint8_t)side[14] << 16 | (uint32_t)(uint8_t)side[15] << 24;
    const size_t table = std::min<size_t>((size_t)count * 48, side.size() - 48);
    const uint32_t crc = crcOf(side, 48, table, crcOf(side, 44, 4, crcOf(side, 0, 40)));
    for (int i = 0; i < 4; ++i) side[40 + i] = (char)(crc >> (8 * i));
    return side;
}

}  // namespace

// Written beside the file, the side index is found by every later read:
// a slice of a packed array then reads its stretch alone, no index is built.
TEST(SideIndex, WrittenBesideTheFileAndUsedByItsReads)
{
    Doc source = twoPackedArrays(1);
    const Bytes data = bytesOf(source);
    TempFile file(data);
    const std::string side = std::string(file.path()) + ".pxi";
    Spacing spacing(64 << 10);
    {
        Doc doc = readLazy(file.path());
        ASSERT_NE(doc, nullptr);
        ZnString why;
        ASSERT_TRUE(doc->writeSideIndex(&why)) << why.getString();
    }
    const std::string written = readBytes(side.c_str());
    ASSERT_GT(written.size(), 48u);
    Warnings warnings;
    {
        Spacing other(1 << 30);  // a built index would have no checkpoint to skip to
        const int64_t packed = (int64_t)data.size() / 2;
        EXPECT_LT(readsMatch(file.path(), source), packed / 4);
    }
    EXPECT_EQ(Warnings::heard(), "");
    unlink(side.c_str());
}

// A side file that does not match its data file is ignored with a warning
// naming it, and every value read is still the file's own.
TEST(SideIndex, StaleDamagedForeignOrAbsurdSideFilesAreIgnored)
{
    Doc source = twoPackedArrays(1);
    const Bytes data = bytesOf(source);
    TempFile file(data);
    const std::string side = std::string(file.path()) + ".pxi";
    Spacing spacing(64 << 10);
    Bytes good;
    {
        Doc doc = readLazy(file.path());
        ASSERT_TRUE(doc && doc->writeSideIndex());
        good = readBytes(side.c_str());
    }
    // The block changed in place since (the same header and size): the
    // table matches, a stretch's CRC does not.
    Bytes otherStretch = good;
    {
        auto field = [&](size_t at) {
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v |= (uint64_t)(uint8_t)good[at + i] << (8 * i);
            return v;
        };
        const size_t records = (size_t)field(48 + 32), points = (size_t)(uint32_t)field(48 + 40);
        ASSERT_GT(points, 2u);
        otherStretch[records + 48 + 32] ^= 1;  // the second checkpoint's stretch
        const uint32_t crc = crcOf(otherStretch, records, points * 48);
        for (int i = 0; i < 4; ++i) otherStretch[records + points * 48 + i] = (char)(crc >> (8 * i));
    }
    auto flipped = [](Bytes s, size_t at) {
        s[at] = (char)(s[at] ^ 0x21);
        return s;
    };
    const size_t part = 48 + 2 * 48;
    struct Case {
        const char* what;
        Bytes bytes;
        const char* warning;
    } cases[] = {
        {"not one", Bytes(4096, 'x'), "it is not a side index"},
        {"truncated", good.substr(0, good.size() - 100), "damaged"},
        {"too short", good.substr(0, 20), "too short"},
        {"table damaged", flipped(good, 60), "its checksum does not match"},
        {"records damaged", flipped(good, part + 10), "a checksum does not match"},
        {"window damaged", flipped(good, good.size() - 50), "a checksum does not match"},
        {"other version", withField(good, 8, 2, 4), "of version 2, this library reads version 1"},
        {"other size", withField(good, 16, 12345, 8), "of another file, or of this file before it changed"},
        {"other header", withField(good, 32, 99, 8), "of another file, or of this file before it changed"},
        {"absurd arrays", withField(good, 12, 0xFFFFFFFFu, 4), "claims more arrays than it holds"},
        {"absurd checkpoints", withField(good, 48 + 40, 0x7FFFFFFFu, 4), "impossible layout"},
        {"huge", good + Bytes(data.size() * 4 + (5 << 20), '\0'), "far larger than any index"},
        {"of the same file before it changed", otherStretch, "is not the one it describes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeBytes(side, c.bytes));
        Warnings warnings;
        readsMatch(file.path(), source);
        const std::string heard = Warnings::heard();
        EXPECT_NE(heard.find("ignoring the side index " + side + ": "), std::string::npos) << heard;
        EXPECT_NE(heard.find(c.warning), std::string::npos) << heard;
        // Said once for the document, however many arrays ask.
        EXPECT_EQ(heard.find("ignoring", heard.find("ignoring") + 1), std::string::npos) << heard;
    }
    unlink(side.c_str());
}
