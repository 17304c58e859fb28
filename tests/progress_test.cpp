// The progress handler: growing counts that end at the total, reports spaced
// by the interval, and clean cancellation of reads and loads.
#include <pelxamesh/pelxamesh.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testutil::ErrorCapture;
using Doc = std::unique_ptr<PelxaMesh>;
using testutil::TempFile;

const int64_t kMiB = int64_t(1) << 20;

struct Call {
    int64_t done;
    int64_t expected;
};

// Records every call; asks to stop from call number stopAt on (0: never),
// by answering false or, for a host written in that style, by throwing.
struct Recorder {
    std::vector<Call> calls;
    size_t stopAt = 0;
    bool throws = false;

    static bool handle(int64_t done, int64_t expected, void* user)
    {
        Recorder* r = static_cast<Recorder*>(user);
        r->calls.push_back({done, expected});
        bool goOn = r->stopAt == 0 || r->calls.size() < r->stopAt;
        if (!goOn && r->throws) throw std::runtime_error("the host says stop");
        return goOn;
    }
};

// A stop by answering false and a stop by throwing end the same way.
const bool kStopsByThrowing[] = {false, true};

// Listens with a recorder while alive.
class Listening {
public:
    explicit Listening(Recorder& r) { PelxaMesh::setProgressHandler(&Recorder::handle, &r); }
    ~Listening() { PelxaMesh::setProgressHandler(nullptr, nullptr); }
};

// A file with one array of n floats on a lattice, in the given first line's
// format; ASCII values are written as small integers.
std::string latticeFile(const char* firstLine, int64_t n)
{
    std::string text = std::string(firstLine) + "\n\ndefine Lattice " + std::to_string(n) +
                       "\n\nLattice { float Values } @1\n\n# Data section follows\n@1\n";
    if (strstr(firstLine, "ASCII")) {
        for (int64_t i = 0; i < n; ++i) text += std::to_string(i % 1000) + (i % 16 == 15 ? "\n" : " ");
    } else {
        text.append((size_t)n * 4, '\0');
    }
    return text + "\n";
}

// What every successful operation's calls must look like.
void expectSound(const std::vector<Call>& calls, int64_t total)
{
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].expected, total) << "call " << i;
        EXPECT_LE(calls[i].done, total) << "call " << i;
        if (i == 0) continue;
        EXPECT_GT(calls[i].done, calls[i - 1].done) << "call " << i;
        // Only the last call, the one that says done, may follow sooner.
        if (i + 1 < calls.size()) {
            EXPECT_GE(calls[i].done - calls[i - 1].done, 4 * kMiB) << "call " << i << " came early";
        }
    }
    EXPECT_EQ(calls.back().done, total);
    EXPECT_LE((int64_t)calls.size(), total / (4 * kMiB) + 1);
}

struct ReadCase {
    const char* name;
    const char* firstLine;
    int64_t values;
};

class ProgressOfReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ProgressOfReads, CountsGrowToTheFileSize)
{
    const ReadCase& c = GetParam();
    std::string text = latticeFile(c.firstLine, c.values);
    TempFile file(text);
    Recorder r;
    Doc doc;
    {
        Listening on(r);
        doc.reset(PelxaMesh::read(file.path()));
    }
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->dataList[0]->elementCount(), c.values);
    expectSound(r.calls, (int64_t)text.size());
    // A large input reports on the way, not only at the end.
    if (text.size() > 8 * (size_t)kMiB) {
        EXPECT_GE(r.calls.size(), 2u);
    }
}

TEST_P(ProgressOfReads, CancelledReadIsNullWithAMessage)
{
    const ReadCase& c = GetParam();
    TempFile file(latticeFile(c.firstLine, c.values));
    for (bool throws : kStopsByThrowing) {
        SCOPED_TRACE(throws ? "throwing handler" : "handler answering false");
        Recorder r;
        r.stopAt = 1;
        r.throws = throws;
        ErrorCapture errors;
        {
            Listening on(r);
            EXPECT_EQ(PelxaMesh::read(file.path()), nullptr);
        }
        ASSERT_EQ(r.calls.size(), 1u);  // nothing after the handler said stop
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_NE(
            errors.all()[0].find("PelxaMesh: Read cancelled by the progress handler (" + std::string(file.path())),
            std::string::npos)
            << errors.all()[0];
    }
    // Nothing of the cancelled read stays behind for the next one.
    Doc again(PelxaMesh::read(file.path()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dataList[0]->elementCount(), c.values);
}

// Binary blocks arrive through the block transfer (in one piece, or swapped
// in pieces for big-endian files), ASCII values through the lexer's input.
INSTANTIATE_TEST_SUITE_P(Formats, ProgressOfReads,
                         testing::Values(ReadCase{"LittleEndian", "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1", 5 * kMiB},
                                         ReadCase{"BigEndian", "# PelxaMesh 3D BINARY 2.1", 5 * kMiB},
                                         ReadCase{"Ascii", "# PelxaMesh 3D ASCII 2.1", 3 * kMiB},
                                         ReadCase{"SmallFile", "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1", 10}),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ProgressOfReads, TextInMemoryCountsItsBytes)
{
    std::string text = latticeFile("# PelxaMesh 3D ASCII 2.1", 2 * kMiB);
    Recorder r;
    Doc doc;
    {
        Listening on(r);
        doc.reset(PelxaMesh::readFromString(text.c_str()));
    }
    ASSERT_TRUE(doc);
    expectSound(r.calls, (int64_t)text.size());
}

TEST(ProgressOfReads, NoHandlerNoCalls)
{
    std::string text = latticeFile("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1", kMiB);
    TempFile file(text);
    Recorder r;
    {
        Listening on(r);
    }
    Doc doc(PelxaMesh::read(file.path()));
    ASSERT_TRUE(doc);
    EXPECT_TRUE(r.calls.empty());
}

class RecordedLoad : public testing::Test {
protected:
    RecordedLoad() { PelxaMesh::recordFilePosition = 1; }
    ~RecordedLoad() override { PelxaMesh::recordFilePosition = 0; }
};

TEST_F(RecordedLoad, LoadingReportsTheArrayBytes)
{
    const int64_t n = 3 * kMiB;
    TempFile file(latticeFile("# PelxaMesh 3D BINARY 2.1", n));
    Doc doc(PelxaMesh::read(file.path()));
    ASSERT_TRUE(doc);
    PelxaMesh::Data* d = doc->dataList[0];
    ASSERT_EQ(d->dataPtr(), nullptr);
    Recorder r;
    {
        Listening on(r);
        ASSERT_NE(d->readData(), nullptr);
    }
    expectSound(r.calls, 4 * n);
}

TEST_F(RecordedLoad, CancelledLoadLeavesTheArrayUnloaded)
{
    const int64_t n = 3 * kMiB;
    TempFile file(latticeFile("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1", n));
    Doc doc(PelxaMesh::read(file.path()));
    ASSERT_TRUE(doc);
    PelxaMesh::Data* d = doc->dataList[0];
    Recorder r;
    r.stopAt = 2;
    ErrorCapture errors;
    {
        Listening on(r);
        EXPECT_EQ(d->readData(), nullptr);
    }
    EXPECT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(d->dataPtr(), nullptr);
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0],
              "PelxaMesh: Loading cancelled by the progress handler (" + std::string(file.path()) + ")\n");
    // Cancelling at the very end (the call that says done) counts too.
    r = Recorder();
    r.stopAt = 3;
    {
        Listening on(r);
        EXPECT_EQ(d->readData(), nullptr);
    }
    EXPECT_EQ(r.calls.back().done, 4 * n);
    EXPECT_EQ(d->dataPtr(), nullptr);
    // Without the handler the load goes through.
    EXPECT_NE(d->readData(), nullptr);
}

// ------------------------------------------------------------------ writes

// A document with one float array of n values and one small int array.
std::unique_ptr<PelxaMesh> documentOf(int64_t n)
{
    Doc doc(new PelxaMesh);
    PelxaMesh::Location* lattice = doc->setNElements("Lattice", (int)n);
    auto* d = new PelxaMesh::Data("Values", lattice, ZnPrimType::FLOAT32, 1);
    for (int64_t i = 0; i < n; ++i) static_cast<float*>(d->dataPtr())[i] = (float)(i % 977) * 0.5f;
    doc->insert(d);
    PelxaMesh::Location* nodes = new PelxaMesh::Location("Nodes", 3);
    doc->insert(nodes);
    auto* ids = new PelxaMesh::Data("Ids", nodes, ZnPrimType::INT32, 2);
    for (int i = 0; i < 6; ++i) static_cast<int*>(ids->dataPtr())[i] = i * 1000;
    doc->insert(ids);
    return doc;
}

std::string fileBytes(const char* path)
{
    std::string bytes;
    FILE* fp = fopen(path, "rb");
    char buffer[65536];
    size_t n;
    while (fp && (n = fread(buffer, 1, sizeof buffer, fp)) > 0) bytes.append(buffer, n);
    if (fp) fclose(fp);
    return bytes;
}

struct WriteCase {
    const char* name;
    PelxaMesh::Format format;
    const char* codec;
    int64_t values;
};

class ProgressOfWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(ProgressOfWrites, CountsGrowToTheValueBytes)
{
    const WriteCase& c = GetParam();
    Doc doc = documentOf(c.values);
    doc->dataList[0]->setCodec(c.codec);
    TempFile file("");
    Recorder r;
    {
        Listening on(r);
        ASSERT_EQ(doc->write(file.path(), c.format, 3, 0), 1);
    }
    expectSound(r.calls, 4 * c.values + 24);
    // A large block reports on the way (a packed one goes out in one piece).
    if (!c.codec) {
        EXPECT_GE(r.calls.size(), 3u);
    }
}

TEST_P(ProgressOfWrites, CancelledWriteIsZeroAndLeavesTheDocumentAsItWas)
{
    const WriteCase& c = GetParam();
    Doc doc = documentOf(c.values);
    doc->dataList[0]->setCodec(c.codec);
    PelxaMesh copy(*doc);
    TempFile file("");
    for (bool throws : kStopsByThrowing) {
        SCOPED_TRACE(throws ? "throwing handler" : "handler answering false");
        Recorder r;
        r.stopAt = 1;
        r.throws = throws;
        {
            Listening on(r);
            EXPECT_EQ(doc->write(file.path(), c.format, 3, 0), 0);
        }
        EXPECT_EQ(r.calls.size(), 1u);
        for (int i = 0; i < doc->dataList.size(); ++i) {
            const PelxaMesh::Data* d = doc->dataList[i];
            ASSERT_EQ(memcmp(d->dataPtr(), copy.dataList[i]->dataPtr(), (size_t)d->byteCount()), 0) << d->name();
        }
    }
    // The same document written again, now to the end, reads back whole.
    ASSERT_EQ(doc->write(file.path(), c.format, 3, 0), 1);
    Doc back(PelxaMesh::read(file.path()));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->dataList[0]->elementCount(), c.values);
    EXPECT_EQ(memcmp(back->dataList[0]->dataPtr(), copy.dataList[0]->dataPtr(), (size_t)(4 * c.values)), 0);
}

// Raw blocks go out in pieces (staged and swapped for big-endian files),
// ASCII rows in runs of rows, packed blocks whole.
INSTANTIATE_TEST_SUITE_P(
    Formats, ProgressOfWrites,
    testing::Values(WriteCase{"LittleEndian", PelxaMesh::BINARY_LITTLE_ENDIAN, nullptr, 5 * kMiB},
                    WriteCase{"BigEndian", PelxaMesh::FORTRAN_BINARY, nullptr, 5 * kMiB},
                    WriteCase{"Ascii", PelxaMesh::ASCII, nullptr, 3 * kMiB},
                    WriteCase{"Packed", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoZip", 5 * kMiB}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(RecordedLoad, WriteOfALazyDocumentReportsOnlyTheWrite)
{
    const int64_t n = 3 * kMiB;
    Doc source = documentOf(n);
    TempFile in("");
    ASSERT_EQ(source->write(in.path(), PelxaMesh::BINARY_LITTLE_ENDIAN, 2, 1), 1);
    Doc lazy(PelxaMesh::read(in.path()));
    ASSERT_TRUE(lazy);
    ASSERT_EQ(lazy->dataList[0]->dataPtr(), nullptr);
    TempFile out("");
    Recorder r;
    {
        Listening on(r);
        ASSERT_EQ(lazy->write(out.path(), PelxaMesh::FORTRAN_BINARY, 2, 1), 1);
    }
    // The loads the write starts stay silent: one sequence, of the write.
    expectSound(r.calls, 4 * n + 24);
    EXPECT_GT(fileBytes(out.path()).size(), (size_t)(4 * n));
}

}  // namespace
