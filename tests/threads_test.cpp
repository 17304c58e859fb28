// Work spread over threads: the task pool, writes that pack and reads that
// unpack on it (the same bytes and values as on one thread), the zip level
// of writes, progress and cancelling while workers pack, and arrays of one
// document loaded on several threads at once.
#include <pelxamesh/pelxamesh.h>

#include "support/task_pool.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::ErrorCapture;
using testutil::TempFile;
using Doc = std::unique_ptr<PelxaMesh>;
using pelxamesh::TaskPool;

const int64_t kMiB = int64_t(1) << 20;

// Sets the library's thread count for a test and puts the default back.
struct ThreadSetting {
    explicit ThreadSetting(int n) { PelxaMesh::setThreads(n); }
    ~ThreadSetting() { PelxaMesh::setThreads(0); }
};

// ------------------------------------------------------------------ pool

TEST(TaskPool, SeveralThreadsRunEveryTaskOnce)
{
    for (int threads : {1, 2, 4, 16}) {
        for (size_t count : {0, 1, 3, 100}) {
            std::vector<std::atomic<int>> runs(count);
            TaskPool pool(threads);
            EXPECT_TRUE(pool.run(count, [&](size_t i) { runs[i].fetch_add(1); }));
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, task " << i;
        }
    }
}

// A failing task ends the run: the tasks that wait for the stop see it, no
// further task starts, and the exception reaches the caller after every
// thread has finished.
TEST(TaskPool, ExceptionOnSeveralThreadsStopsTheRunAndReachesTheCaller)
{
    for (int threads : {1, 2, 4}) {
        std::atomic<int> started{0}, ended{0};
        TaskPool pool(threads);
        auto task = [&](size_t i) {
            started.fetch_add(1);
            if (i == 5) throw std::runtime_error("task 5 failed");
            if (i > 5)
                while (!pool.stopping()) std::this_thread::yield();
            ended.fetch_add(1);
        };
        try {
            pool.run(1000, task);
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 5 failed");
        }
        EXPECT_EQ(ended.load(), started.load() - 1) << threads << " threads";
        EXPECT_LE(started.load(), 6 + threads) << threads << " threads";
        // The pool runs again afterwards.
        std::atomic<int> again{0};
        EXPECT_TRUE(pool.run(10, [&](size_t) { again.fetch_add(1); }));
        EXPECT_EQ(again.load(), 10);
    }
}

// The poll runs on the calling thread only, hears of the pieces that the
// workers report, and stops the run by answering false: every task here
// reports pieces until the run stops, so only the poll can end it.
TEST(TaskPool, PollOnTheCallingThreadWithSeveralThreadsCanStop)
{
    for (int threads : {1, 4}) {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> polls{0}, elsewhere{0}, started{0};
        TaskPool* self = nullptr;
        TaskPool pool(threads, [&] {
            if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
            return polls.fetch_add(1) < 20;
        });
        self = &pool;
        bool finished = pool.run(100, [&](size_t) {
            started.fetch_add(1);
            while (self->progressed()) std::this_thread::yield();
        });
        EXPECT_FALSE(finished);
        EXPECT_EQ(elsewhere.load(), 0);
        EXPECT_EQ(polls.load(), 21) << threads << " threads";
        EXPECT_LE(started.load(), threads);
    }
}

// ------------------------------------------------------------------ documents

// Arrays of every element size, some packed by each codec, some raw, one on
// a location without nodes, one with a codec but no name. Values are smooth
// with noise, so each codec has something to pack and something it cannot.
Doc mixedDocument(int64_t scale)
{
    Doc doc(new PelxaMesh);
    PelxaMesh::Location* lattice = doc->setNElements("Lattice", (int)(64 * scale));
    PelxaMesh::Location* nodes = new PelxaMesh::Location("Nodes", (int)(10 * scale));
    doc->insert(nodes);
    PelxaMesh::Location* none = new PelxaMesh::Location("Empty", 0);
    doc->insert(none);
    struct Spec {
        const char* name;
        PelxaMesh::Location* location;
        ZnPrimType type;
        int dim;
        const char* codec;
    };
    const Spec specs[] = {
        {"Smooth", lattice, ZnPrimType::FLOAT32, 1, "VoZip"},  {"Labels", lattice, ZnPrimType::UINT8, 1, "VoByteRLE"},
        {"Ids", nodes, ZnPrimType::INT32, 2, "VoRLEZ"},          {"Plain", nodes, ZnPrimType::FLOAT64, 3, nullptr},
        {"Shorts", lattice, ZnPrimType::INT16, 1, "VoZip"},      {"Nothing", none, ZnPrimType::FLOAT32, 1, "VoZip"},
        {nullptr, nodes, ZnPrimType::INT32, 1, "VoZip"},        {"Noise", lattice, ZnPrimType::FLOAT64, 1, "VoRLEZ"},
    };
    unsigned seed = 12345;
    for (const Spec& s : specs) {
        auto* d = new PelxaMesh::Data(s.name, s.location, s.type, s.dim);
        d->setCodec(s.codec);
        unsigned char* bytes = static_cast<unsigned char*>(d->dataPtr());
        int64_t n = d->elementCount();
        for (int64_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            double v = 100.0 * sin((double)i / 500.0) + ((seed >> 16) % 8 == 0 ? (seed >> 20) % 7 : 0);
            switch (s.type) {
            case ZnPrimType::FLOAT32: reinterpret_cast<float*>(bytes)[i] = (float)v; break;
            case ZnPrimType::FLOAT64: reinterpret_cast<double*>(bytes)[i] = v * 1e-3; break;
            case ZnPrimType::INT32: reinterpret_cast<int32_t*>(bytes)[i] = (int32_t)(v * 1000); break;
            case ZnPrimType::INT16: reinterpret_cast<int16_t*>(bytes)[i] = (int16_t)v; break;
            default: bytes[i] = (unsigned char)(i / 300 % 5); break;
            }
        }
        doc->insert(d);
    }
    return doc;
}

std::string written(const PelxaMesh& doc, PelxaMesh::Format format, int threads)
{
    ThreadSetting setting(threads);
    int result = 0;
    std::string bytes = testutil::captureStream([&](FILE* fp) { result = doc.write(fp, format, 3, 0); });
    EXPECT_EQ(result, 1);
    return bytes;
}

void expectSameValues(const PelxaMesh& a, const PelxaMesh& b)
{
    ASSERT_EQ(a.dataList.size(), b.dataList.size());
    for (int i = 0; i < a.dataList.size(); ++i) {
        const PelxaMesh::Data* x = a.dataList[i];
        const PelxaMesh::Data* y = b.dataList[i];
        ASSERT_EQ(x->byteCount(), y->byteCount()) << "array " << i;
        if (x->byteCount() == 0) continue;
        ASSERT_TRUE(x->dataPtr() && y->dataPtr()) << "array " << i;
        EXPECT_EQ(memcmp(x->dataPtr(), y->dataPtr(), (size_t)x->byteCount()), 0) << "array " << i;
    }
}

struct PlanCase {
    const char* name;
    PelxaMesh::Format format;
    const char* codec;  // given to every array; "own": each keeps its own
    int level;
};

class ParallelWrite : public testing::TestWithParam<PlanCase> {};

// The file that several threads pack is the serial file, byte for byte, and
// reading it back on several threads gives the serial values.
TEST_P(ParallelWrite, SeveralThreadsGiveTheBytesAndValuesOfOne)
{
    const PlanCase& c = GetParam();
    Doc doc = mixedDocument(300);
    if (strcmp(c.codec, "own") != 0)
        for (PelxaMesh::Data* d : doc->dataList) d->setCodec(c.codec[0] ? c.codec : nullptr);
    const PelxaMesh original(*doc);
    ASSERT_TRUE(PelxaMesh::setZipLevel(c.level));
    const std::string serial = written(*doc, c.format, 1);
    for (int threads : {2, 8}) {
        EXPECT_TRUE(written(*doc, c.format, threads) == serial) << threads << " threads";
        expectSameValues(*doc, original);  // host order again, nothing left packed
    }
    PelxaMesh::setZipLevel(-1);
    if (c.format != PelxaMesh::ASCII && strcmp(c.codec, "") != 0) {
        EXPECT_NE(serial.find("(Vo"), std::string::npos) << "some arrays are packed";
    }

    TempFile file(serial);
    Doc one, several;
    {
        ThreadSetting setting(1);
        one.reset(PelxaMesh::read(file.path()));
    }
    {
        ThreadSetting setting(4);
        several.reset(PelxaMesh::read(file.path()));
    }
    ASSERT_TRUE(one && several);
    expectSameValues(*several, *one);
    if (c.format != PelxaMesh::ASCII) expectSameValues(*several, original);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ParallelWrite,
    testing::Values(PlanCase{"LittleOwnCodecs", PelxaMesh::BINARY_LITTLE_ENDIAN, "own", -1},
                    PlanCase{"BigOwnCodecs", PelxaMesh::FORTRAN_BINARY, "own", -1},
                    PlanCase{"AsciiOwnCodecs", PelxaMesh::ASCII, "own", -1},
                    PlanCase{"LittleUnpacked", PelxaMesh::BINARY_LITTLE_ENDIAN, "", -1},
                    PlanCase{"LittleByteRle", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoByteRLE", -1},
                    PlanCase{"BigByteRle", PelxaMesh::FORTRAN_BINARY, "VoByteRLE", -1},
                    PlanCase{"LittleZip", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoZip", -1},
                    PlanCase{"BigZip", PelxaMesh::FORTRAN_BINARY, "VoZip", -1},
                    PlanCase{"LittleRlez", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoRLEZ", -1},
                    PlanCase{"BigRlez", PelxaMesh::FORTRAN_BINARY, "VoRLEZ", -1},
                    PlanCase{"LittleZipLevel1", PelxaMesh::BINARY_LITTLE_ENDIAN, "VoZip", 1},
                    PlanCase{"BigRlezLevel9", PelxaMesh::FORTRAN_BINARY, "VoRLEZ", 9}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// Two arrays over one host buffer are swapped in place for a big-endian
// packing: they must not be packed side by side.
TEST(ParallelWrite, SeveralThreadsOverOneSharedBufferGiveTheSerialBytes)
{
    std::vector<float> shared(200000);
    for (size_t i = 0; i < shared.size(); ++i) shared[i] = (float)(i % 1000) * 0.25f;
    const std::vector<float> before = shared;
    PelxaMesh doc;
    PelxaMesh::Location* lattice = doc.setNElements("Lattice", (int)shared.size());
    for (const char* name : {"A", "B", "C"}) {
        auto* d = new PelxaMesh::Data(name, lattice, ZnPrimType::FLOAT32, 1, shared.data());
        d->setCodec("VoZip");
        doc.insert(d);
    }
    const std::string serial = written(doc, PelxaMesh::FORTRAN_BINARY, 1);
    EXPECT_TRUE(written(doc, PelxaMesh::FORTRAN_BINARY, 4) == serial);
    EXPECT_TRUE(shared == before);
}

// The packed block of a one-array file at a zip level is exactly zlib's
// compress2 stream of the values at that level (compress's for the default).
TEST(WriteLevel, BlockIsZlibsStreamAtTheLevel)
{
    PelxaMesh doc;
    const int n = 300000;
    PelxaMesh::Location* lattice = doc.setNElements("Lattice", n);
    auto* d = new PelxaMesh::Data("Values", lattice, ZnPrimType::FLOAT32, 1);
    for (int i = 0; i < n; ++i) static_cast<float*>(d->dataPtr())[i] = (float)sin(i / 300.0);
    d->setCodec("VoZip");
    doc.insert(d);
    std::vector<Bytef> expected(compressBound((uLong)n * 4));
    std::vector<std::string> blocks;
    for (int level : {-1, 1, 9}) {
        uLongf length = expected.size();
        if (level == -1) {
            ASSERT_EQ(compress(expected.data(), &length, (const Bytef*)d->dataPtr(), (uLong)n * 4), Z_OK);
        } else {
            ASSERT_EQ(compress2(expected.data(), &length, (const Bytef*)d->dataPtr(), (uLong)n * 4, level), Z_OK);
        }
        ASSERT_TRUE(PelxaMesh::setZipLevel(level));
        std::string file = written(doc, PelxaMesh::BINARY_LITTLE_ENDIAN, 2);
        PelxaMesh::setZipLevel(-1);
        const std::string declaration = "@1(VoZip," + std::to_string(length) + ")\n";
        EXPECT_NE(file.find(declaration), std::string::npos) << "level " << level;
        const std::string marker = "# Data section follows\n@1\n";
        size_t at = file.find(marker);
        ASSERT_NE(at, std::string::npos);
        std::string block = file.substr(at + marker.size(), length);
        EXPECT_EQ(memcmp(block.data(), expected.data(), length), 0) << "level " << level;
        EXPECT_EQ(file.size(), at + marker.size() + length + 1) << "level " << level;
        blocks.push_back(block);
        TempFile back(file);
        Doc read(PelxaMesh::read(back.path()));
        ASSERT_TRUE(read);
        EXPECT_EQ(memcmp(read->dataList[0]->dataPtr(), d->dataPtr(), (size_t)n * 4), 0) << "level " << level;
    }
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_LT(blocks[2].size(), blocks[1].size());
}

// Corrupt arrays among good ones: the same messages, in the same order, and
// the good arrays decoded, whatever the thread count.
TEST(ParallelRead, SeveralThreadsReportFailuresInListOrder)
{
    std::vector<float> values(5000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = (float)i;
    std::vector<Bytef> good(compressBound(values.size() * 4));
    uLongf goodLength = good.size();
    ASSERT_EQ(compress(good.data(), &goodLength, (const Bytef*)values.data(), values.size() * 4), Z_OK);
    const std::string garbage(64, '\xff');
    std::string text = "# PelxaMesh BINARY-LITTLE-ENDIAN 3.0\n\ndefine Lattice 5000\n\n";
    const char* names[] = {"A", "B", "C", "D", "E"};
    const bool corrupt[] = {true, false, true, false, true};
    for (int i = 0; i < 5; ++i)
        text += "Lattice { float " + std::string(names[i]) + " } @" + std::to_string(i + 1) + "(VoZip," +
                std::to_string(corrupt[i] ? garbage.size() : goodLength) + ")\n";
    text += "\n# Data section follows\n";
    for (int i = 0; i < 5; ++i) {
        text += "@" + std::to_string(i + 1) + "\n";
        text += corrupt[i] ? garbage : std::string((const char*)good.data(), goodLength);
        text += "\n";
    }
    TempFile file(text);
    std::vector<std::string> serial;
    for (int threads : {1, 4}) {
        ThreadSetting setting(threads);
        ErrorCapture errors;
        PelxaMesh::recordFilePosition = 0;
        Doc doc(PelxaMesh::read(file.path()));
        EXPECT_FALSE(doc);
        if (threads == 1) {
            serial = errors.all();
            ASSERT_EQ(serial.size(), 3u);
            EXPECT_NE(serial[0].find("A (@1)"), std::string::npos) << serial[0];
            EXPECT_NE(serial[2].find("E (@5)"), std::string::npos) << serial[2];
        } else {
            EXPECT_EQ(errors.all(), serial);
        }
    }
}

// ------------------------------------------------------------------ progress

struct Heard {
    std::thread::id writer;
    std::vector<std::pair<int64_t, int64_t>> calls;
    bool elsewhere = false;
    size_t stopAt = 0;  // answers false from this call on (0: never)

    static bool handle(int64_t done, int64_t expected, void* user)
    {
        Heard& h = *static_cast<Heard*>(user);
        if (std::this_thread::get_id() != h.writer) h.elsewhere = true;
        h.calls.emplace_back(done, expected);
        return h.stopAt == 0 || h.calls.size() < h.stopAt;
    }
};

// Four packed arrays of 2 MiB and a small raw one.
Doc packedDocument()
{
    Doc doc(new PelxaMesh);
    const int n = (int)(2 * kMiB / 4);
    PelxaMesh::Location* lattice = doc->setNElements("Lattice", n);
    for (const char* name : {"A", "B", "C", "D"}) {
        auto* d = new PelxaMesh::Data(name, lattice, ZnPrimType::FLOAT32, 1);
        float* v = static_cast<float*>(d->dataPtr());
        for (int i = 0; i < n; ++i) v[i] = (float)((i * 7 + name[0]) % 1013) * 0.125f;
        d->setCodec(name[0] == 'B' ? "VoRLEZ" : "VoZip");
        doc->insert(d);
    }
    PelxaMesh::Location* nodes = new PelxaMesh::Location("Nodes", 4);
    doc->insert(nodes);
    doc->insert(new PelxaMesh::Data("Ids", nodes, ZnPrimType::INT32, 1));
    return doc;
}

// Packing on several threads is told to the handler on the writing thread
// alone, in rising counts that end at the bytes of values.
TEST(WriteProgress, SeveralThreadsReportOnTheWritingThread)
{
    Doc doc = packedDocument();
    const int64_t total = 4 * 2 * kMiB + 16;
    for (PelxaMesh::Format format : {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY}) {
        Heard h;
        h.writer = std::this_thread::get_id();
        PelxaMesh::setProgressHandler(&Heard::handle, &h);
        EXPECT_FALSE(written(*doc, format, 4).empty());
        PelxaMesh::setProgressHandler(nullptr, nullptr);
        EXPECT_FALSE(h.elsewhere);
        ASSERT_GE(h.calls.size(), 2u);
        for (size_t i = 0; i < h.calls.size(); ++i) {
            EXPECT_EQ(h.calls[i].second, total);
            if (i > 0) {
                EXPECT_GT(h.calls[i].first, h.calls[i - 1].first);
            }
        }
        EXPECT_EQ(h.calls.back().first, total);
    }
}

// A stop while the workers pack ends the write with 0 before a byte is
// written; the arrays keep their values in host order and nothing packed
// stays behind (ASan finds any leak).
TEST(WriteProgress, CancelWhileSeveralThreadsPackWritesNothing)
{
    Doc doc = packedDocument();
    const PelxaMesh original(*doc);
    for (PelxaMesh::Format format : {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY}) {
        {
            Heard h;
            h.writer = std::this_thread::get_id();
            h.stopAt = 1;  // the first call comes while the arrays are packed
            ThreadSetting setting(4);
            PelxaMesh::setProgressHandler(&Heard::handle, &h);
            int result = -1;
            std::string bytes = testutil::captureStream([&](FILE* fp) { result = doc->write(fp, format, 3, 0); });
            PelxaMesh::setProgressHandler(nullptr, nullptr);
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes written";
            EXPECT_EQ(h.calls.size(), 1u);
            expectSameValues(*doc, original);
            for (const PelxaMesh::Data* d : doc->dataList) EXPECT_EQ(d->getCodedSize(), 0) << d->name();
        }
    }
    // And the same document is written whole afterwards.
    EXPECT_TRUE(written(*doc, PelxaMesh::BINARY_LITTLE_ENDIAN, 4) == written(*doc, PelxaMesh::BINARY_LITTLE_ENDIAN, 1));
}

// ------------------------------------------------------------------ loads

// Arrays of one document recorded by position and loaded on several threads
// at once, raw and packed, little- and big-endian.
TEST(ConcurrentLoads, DifferentArraysOfOneDocument)
{
    Doc source = mixedDocument(200);
    for (PelxaMesh::Format format : {PelxaMesh::BINARY_LITTLE_ENDIAN, PelxaMesh::FORTRAN_BINARY}) {
        TempFile file(written(*source, format, 1));
        PelxaMesh::recordFilePosition = 1;
        Doc lazy(PelxaMesh::read(file.path()));
        PelxaMesh::recordFilePosition = 0;
        ASSERT_TRUE(lazy);
        std::vector<std::thread> loaders;
        std::vector<void*> got((size_t)lazy->dataList.size());
        for (int i = 0; i < lazy->dataList.size(); ++i)
            loaders.emplace_back([&, i] { got[(size_t)i] = lazy->dataList[i]->readData(); });
        for (std::thread& t : loaders) t.join();
        for (int i = 0; i < lazy->dataList.size(); ++i) {
            const PelxaMesh::Data* d = source->dataList[i];
            if (!d->location() || d->location()->nNodes() < 1) continue;
            ASSERT_NE(got[(size_t)i], nullptr) << "array " << i;
            EXPECT_EQ(memcmp(got[(size_t)i], d->dataPtr(), (size_t)d->byteCount()), 0) << "array " << i;
        }
    }
}

}  // namespace
