// The HTTP byte source against real servers on 127.0.0.1: Debian's nginx
// serving the sample files, the fixtures and generated documents (every read
// by URL equals the local read, eager, lazy, by boxes of every element type,
// byte order and codec; the tool's commands give the same output on a URL as
// on the file; a large file's header costs a few requests), and the tests'
// own misbehaving server (tests/http/fault_server.py), each of whose faults
// must end in a clear message naming the URL, never in wrong bytes, and
// within a bounded time.
#include "http_servers.h"
#include "partial_samples.h"
#include "test_util.h"

#include "model/access.h"

#include <pelxamesh/source.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace partialsamples;
using httptest::FaultServer;
using httptest::Nginx;
using httptest::readText;
using httptest::writeText;
using testutil::ErrorCapture;
using Source = std::shared_ptr<PelxaMeshSource>;

namespace {

// ------------------------------------------------------------------ helpers

using testutil::RecordPositions;

// Options that keep every fault short: the tests wait seconds, not minutes.
PelxaMeshSource::HttpOptions quickOptions()
{
    PelxaMeshSource::HttpOptions o;
    o.connectTimeout = 5;
    o.lowSpeedTime = 5;
    o.retries = 3;
    return o;
}

class HttpTest : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = PelxaMeshSource::httpOptions();
        PelxaMeshSource::setHttpOptions(quickOptions());
        unsetenv("PELXAMESH_HTTP_AUTHORIZATION");
    }
    void TearDown() override
    {
        PelxaMeshSource::setHttpOptions(saved_);
        unsetenv("PELXAMESH_HTTP_AUTHORIZATION");
        PelxaMesh::recordFilePosition = 0;
    }
    PelxaMeshSource::HttpOptions saved_;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// The document as the library writes it (little-endian binary), with the
// format and version it was read in: two reads that give the same text read
// the same document.
std::string written(const PelxaMesh& doc)
{
    std::string text = testutil::captureStream([&](FILE* fp) {
        if (doc.write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0) != 1) fputs("(write failed)", fp);
    });
    return text;
}

// A read of a document and what it said.
struct Reading {
    Doc doc;
    std::string messages;
    int format = 0, versionMajor = 0, versionMinor = 0;
};

Reading readPath(const std::string& path, bool lazy)
{
    Reading r;
    ErrorCapture errors;
    PelxaMesh::recordFilePosition = lazy ? 1 : 0;
    r.doc.reset(PelxaMesh::read(path.c_str()));
    PelxaMesh::recordFilePosition = 0;
    r.messages = joined(errors.all());
    r.format = PelxaMesh::format, r.versionMajor = PelxaMesh::versionMajor, r.versionMinor = PelxaMesh::versionMinor;
    return r;
}

Reading readSource(const Source& source, bool lazy)
{
    Reading r;
    ErrorCapture errors;
    PelxaMesh::recordFilePosition = lazy ? 1 : 0;
    r.doc.reset(PelxaMesh::read(source));
    PelxaMesh::recordFilePosition = 0;
    r.messages = joined(errors.all());
    r.format = PelxaMesh::format, r.versionMajor = PelxaMesh::versionMajor, r.versionMinor = PelxaMesh::versionMinor;
    return r;
}

Source openUrl(const std::string& url, std::string* why = nullptr, PelxaMeshErrorKind* kind = nullptr)
{
    ZnString reason;
    Source s = PelxaMeshSource::openUrl(url.c_str(), &reason);
    if (why) *why = reason.getString();
    if (kind) *kind = reason.kind();
    return s;
}

Reading readUrl(const std::string& url, bool lazy, std::string* why = nullptr)
{
    Source s = openUrl(url, why);
    if (!s) return Reading();
    return readSource(s, lazy);
}

// Files of a folder whose names end with one of suffixes, sorted.
std::vector<std::string> filesIn(const std::string& folder, const std::vector<std::string>& suffixes)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        for (const std::string& s : suffixes)
            if (n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool copyFile(const std::string& from, const std::string& to)
{
    return writeText(to, readText(from)) && chmod(to.c_str(), 0644) == 0;
}

// Random bytes, the same for the same seed.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = rng();
        memcpy(&s[i], &v, std::min<size_t>(4, n - i));
    }
    return s;
}

// The tool's exit code, standard output and standard error.
struct ToolRun {
    int code = -1;
    std::string out, err;
};

// The tool is built beside the tests, except in builds of the library alone
// (the ThreadSanitizer build): the tests that run it are skipped there.
#ifndef PELXAMESH_TOOL
#define PELXAMESH_TOOL ""
#endif
#define REQUIRE_TOOL()                                        \
    if (std::string(PELXAMESH_TOOL).empty()) GTEST_SKIP() << "built without the tool"

ToolRun runTool(const std::string& args, const std::string& environment = std::string())
{
    const std::string errFile = testing::TempDir() + "pelxamesh_http_tool_err_" + std::to_string(getpid());
    const std::string command =
        environment + " " + std::string(PELXAMESH_TOOL) + " " + args + " 2>'" + errFile + "' </dev/null";
    ToolRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readText(errFile);
    unlink(errFile.c_str());
    return r;
}

// A lazily read array's values, by readData, as bytes.
std::string loaded(Data& d, std::string* why = nullptr)
{
    ZnString reason;
    const void* values = d.readData(&reason);
    if (why) *why = reason.getString();
    if (!values) return "(not loaded: " + std::string(reason.getString()) + ")";
    return std::string(static_cast<const char*>(values), (size_t)d.byteCount());
}

std::string valuesOf(const Data& d)
{
    if (!d.dataPtr()) return "(no values)";
    return std::string(static_cast<const char*>(d.dataPtr()), (size_t)d.byteCount());
}

// Everything from offset on, read in order in pieces of piece bytes (the
// last one short); with the reason of a failure in why, and the bytes read
// before it.
std::string readOn(PelxaMeshSource& s, int64_t offset, int64_t piece, std::string& why)
{
    std::string all;
    std::string buffer((size_t)piece, '\0');
    for (;;) {
        ZnString reason;
        const int64_t got = s.readAt(offset + (int64_t)all.size(), &buffer[0], piece, &reason);
        if (got < 0) {
            why = reason.getString();
            return all;
        }
        all.append(buffer, 0, (size_t)got);
        if (got < piece) return all;
    }
}

#define REQUIRE_SERVER(server) ASSERT_EQ((server).failure(), std::string())

// ------------------------------------------------------------------ nginx

// Every sample file and every fixture that reads locally reads the same by
// URL: the same document, the same messages (but for the name), eagerly and
// lazily (each array loaded later by readData).
TEST_F(HttpTest, SamplesAndFixturesReadByUrlEqualTheLocalRead)
{
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    std::vector<std::pair<std::string, std::string>> files;  // local path, name on the server
    for (const std::string& n : filesIn(PELXAMESH_EXAMPLES, {".pxm", ".am"}))
        files.emplace_back(std::string(PELXAMESH_EXAMPLES) + "/" + n, n);
    for (const std::string& folder : {std::string(PELXAMESH_TEST_DATA), std::string(PELXAMESH_TEST_DATA) + "/crashers"})
        for (const std::string& n : filesIn(folder, {".pxm", ".am"})) files.emplace_back(folder + "/" + n, "data_" + n);
    ASSERT_GE(files.size(), 3u);
    int compared = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        Reading local = readPath(f.first, false);
        if (!local.doc) continue;  // a fixture that does not read
        ++compared;
        ASSERT_TRUE(copyFile(f.first, nginx.root() + "/" + f.second));
        const std::string url = nginx.url(f.second);
        std::string why;
        Reading remote = readUrl(url, false, &why);
        ASSERT_NE(remote.doc, nullptr) << why << remote.messages;
        EXPECT_EQ(written(*remote.doc), written(*local.doc));
        EXPECT_EQ(replaceAll(remote.messages, url, f.first), local.messages);
        EXPECT_EQ(remote.format, local.format);
        EXPECT_EQ(remote.versionMajor, local.versionMajor);
        EXPECT_EQ(remote.versionMinor, local.versionMinor);

        Reading lazyLocal = readPath(f.first, true);
        Reading lazy = readUrl(url, true, &why);
        ASSERT_NE(lazy.doc, nullptr) << why;
        ASSERT_NE(lazyLocal.doc, nullptr);
        EXPECT_EQ(replaceAll(lazy.messages, url, f.first), lazyLocal.messages);
        ASSERT_EQ(lazy.doc->dataList.size(), local.doc->dataList.size());
        for (int i = 0; i < lazy.doc->dataList.size(); ++i) {
            Data& d = *lazy.doc->dataList[i];
            SCOPED_TRACE(d.name() ? d.name() : "(unnamed)");
            if (d.getFilePos() > 0) {
                EXPECT_STREQ(d.getFileName(), url.c_str());
            }
            std::string reason;
            if (d.getFilePos() > 0 || !d.dataPtr()) {
                // As the local lazy read does: a failure there is one here too.
                Data& l = *lazyLocal.doc->dataList[i];
                std::string localWhy;
                const std::string expected = loaded(l, &localWhy);
                const std::string got = loaded(d, &reason);
                EXPECT_EQ(replaceAll(got, url, f.first), expected);
                if (l.dataPtr()) {
                    EXPECT_EQ(got, valuesOf(*local.doc->dataList[i]));
                }
            }
        }
        EXPECT_EQ(written(*lazy.doc), written(*local.doc));
    }
    EXPECT_GE(compared, 3);
}

// Random ranges of a file of some MiB, near and far, overlapping, adjacent,
// empty and at the very end, read together, are the file's bytes.
TEST_F(HttpTest, RandomRangesAreTheFilesBytes)
{
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    const std::string bytes = randomBytes(size_t(24) << 20, 5);
    ASSERT_TRUE(writeText(nginx.root() + "/random.bin", bytes));
    std::string why;
    Source s = openUrl(nginx.url("random.bin"), &why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_TRUE(s->remote());
    EXPECT_EQ(s->size(), (int64_t)bytes.size());
    EXPECT_NE(s->identity(), std::string());
    std::mt19937 rng(3);
    const int64_t n = (int64_t)bytes.size();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const int count = 1 + (int)(rng() % 40);
        std::vector<std::string> out((size_t)count);
        std::vector<PelxaMeshSource::Range> ranges;
        for (int i = 0; i < count; ++i) {
            int64_t offset, length;
            switch (rng() % 6) {
            case 0:  // overlapping the last one
                offset = ranges.empty() ? 0 : std::max<int64_t>(0, ranges.back().offset + ranges.back().length / 2);
                length = 1 + rng() % 100000;
                break;
            case 1:  // right after the last one
                offset = ranges.empty() ? 0 : ranges.back().offset + ranges.back().length;
                length = 1 + rng() % 5000;
                break;
            case 2:  // at the end
                length = 1 + rng() % 3000;
                offset = n - length;
                break;
            case 3:  // empty
                offset = rng() % n;
                length = 0;
                break;
            case 4:  // large
                offset = rng() % (n / 2);
                length = 1 + rng() % (int64_t(3) << 20);
                break;
            default:
                offset = rng() % n;
                length = 1 + rng() % 20000;
                break;
            }
            offset = std::min(offset, n);
            length = std::min(length, n - offset);
            out[(size_t)i].assign((size_t)length, '\x5a');
            ranges.push_back({offset, length, &out[(size_t)i][0]});
        }
        ZnString reason;
        ASSERT_TRUE(s->readRanges(ranges.data(), ranges.size(), &reason)) << reason.getString();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(out[(size_t)i] == bytes.substr((size_t)ranges[(size_t)i].offset, (size_t)ranges[(size_t)i].length))
                << "range " << i << " at " << ranges[(size_t)i].offset << " of " << ranges[(size_t)i].length;
    }
    // readAt, in pieces and past the end.
    for (int i = 0; i < 50; ++i) {
        const int64_t offset = rng() % (n + 10), length = rng() % 200000;
        std::string out((size_t)length, '\0');
        ZnString reason;
        const int64_t got = s->readAt(offset, &out[0], length, &reason);
        const int64_t expected = std::max<int64_t>(0, std::min(length, n - offset));
        ASSERT_EQ(got, expected) << reason.getString();
        ASSERT_TRUE(out.compare(0, (size_t)got, bytes, (size_t)std::min(offset, n), (size_t)got) == 0) << offset;
    }
    // A range the file ends inside is an error, not a short read.
    std::string out(100, '\0');
    PelxaMeshSource::Range r{n - 50, 100, &out[0]};
    ZnString reason;
    EXPECT_FALSE(s->readRanges(&r, 1, &reason));
    EXPECT_NE(std::string(reason.getString()).find("ends at byte"), std::string::npos) << reason.getString();
    EXPECT_TRUE(s->unchanged(nullptr));

    // A whole-file read said beforehand streams in one request.
    Source whole = openUrl(nginx.url("random.bin"), &why);
    ASSERT_NE(whole, nullptr) << why;
    whole->readingOnFrom(0);
    EXPECT_TRUE(readOn(*whole, 0, 100000, why) == bytes) << why;
    EXPECT_EQ(whole->counters().requests, 2);
}

// Ranges too far apart to join go many to a request (one answer of many
// parts), so a read of scattered pieces costs a round trip or two, not one
// for each piece; a request names at most 100 of them.
TEST_F(HttpTest, FarApartRangesGoManyToARequest)
{
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    const int64_t apart = int64_t(300) << 10;
    const std::string bytes = randomBytes((size_t)(apart * 121), 8);
    ASSERT_TRUE(writeText(nginx.root() + "/scattered.bin", bytes));
    std::string why;
    Source s = openUrl(nginx.url("scattered.bin"), &why);
    ASSERT_NE(s, nullptr) << why;
    for (int count : {40, 120}) {
        SCOPED_TRACE(count);
        std::vector<std::string> out((size_t)count, std::string(1000, '\0'));
        std::vector<PelxaMeshSource::Range> ranges;
        for (int i = 0; i < count; ++i) ranges.push_back({apart * (i + 1) - 333 * i, 1000, &out[(size_t)i][0]});
        const int64_t before = s->counters().requests;
        ZnString reason;
        ASSERT_TRUE(s->readRanges(ranges.data(), ranges.size(), &reason)) << reason.getString();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(out[(size_t)i] == bytes.substr((size_t)ranges[(size_t)i].offset, 1000)) << i;
        EXPECT_EQ(s->counters().requests - before, (count + 99) / 100);
    }
}

// The bytes nginx was asked for by the Range headers of its log.
int64_t rangeBytesLogged(const std::string& log)
{
    int64_t bytes = 0;
    for (size_t at = log.find("\"bytes="); at != std::string::npos; at = log.find("\"bytes=", at + 1)) {
        const size_t end = log.find('"', at + 1);
        std::string list = log.substr(at + 7, end - at - 7);
        for (size_t from = 0; from < list.size();) {
            const size_t comma = std::min(list.find(',', from), list.size());
            long long a = 0, b = 0;
            if (sscanf(list.substr(from, comma - from).c_str(), "%lld-%lld", &a, &b) == 2) bytes += b - a + 1;
            from = comma + 1;
        }
    }
    return bytes;
}

// Planes and boxes of an unpacked lattice read by URL fetch about what they
// ask for: at most twice the values' bytes plus kRangeSlack (4 KiB) for each
// run of values that lie together, counted by the source and by the Range
// headers nginx got. Rows of 4 KiB, planes 128 KiB apart: joining every gap
// that costs less than a round trip would fetch whole arrays.
TEST_F(HttpTest, PlanesAndBoxesFetchWithinTheBound)
{
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    const int dims[3] = {1024, 32, 24};
    Doc doc(new PelxaMesh);
    Location* lattice = new Location("Lattice", 3, dims);
    doc->insert(lattice);
    Data* t = new Data("T", lattice, ZnPrimType::FLOAT32, 1);
    float* values = static_cast<float*>(t->dataPtr());
    for (int64_t i = 0; i < t->byteCount() / 4; ++i) values[i] = (float)(i % 9973);
    doc->insert(t);
    const std::string path = nginx.root() + "/planes.pxm";
    ASSERT_EQ(doc->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    chmod(path.c_str(), 0644);
    std::string why;
    Source source = openUrl(nginx.url("planes.pxm"), &why);
    ASSERT_NE(source, nullptr) << why;
    Reading lazy = readSource(source, true);
    ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
    Data& part = *lazy.doc->dataList[0];
    struct Case {
        const char* name;
        Data::Box box;
        int64_t runs;  // of values lying together
    };
    const Case cases[] = {
        {"y-plane", {{0, 7, 0, 0}, {1024, 1, 24, 1}, {1, 1, 1, 1}}, 24},
        {"x-plane", {{300, 0, 0, 0}, {1, 32, 24, 1}, {1, 1, 1, 1}}, 32 * 24},
        {"z-plane", {{0, 0, 5, 0}, {1024, 32, 1, 1}, {1, 1, 1, 1}}, 1},
        {"box", {{100, 3, 2, 0}, {64, 16, 16, 1}, {1, 1, 1, 1}}, 16 * 16},
        {"strided box", {{0, 0, 0, 0}, {128, 4, 6, 1}, {8, 8, 4, 1}}, 128 * 4 * 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = nginx.accessLog();
        const int64_t fetched = source->counters().bytes;
        EXPECT_EQ(readBox(part, c.box, Data::AllComponents), expectedBox(*t, c.box, Data::AllComponents));
        const int64_t asked = part.boxBytes(c.box, Data::AllComponents);
        const int64_t bound = 2 * asked + (int64_t(4) << 10) * c.runs;
        EXPECT_LE(source->counters().bytes - fetched, bound) << asked << " bytes asked";
        EXPECT_LE(rangeBytesLogged(nginx.accessLog().substr(before.size())), bound) << nginx.accessLog().substr(before.size());
    }
}

// Documents with arrays of every element type, one and three values per
// node, on locations of one to four dimensions, in every byte order, framed
// and packed, with a megabyte of other bytes between any two arrays (so that
// each is a range request of its own), read lazily by URL: random boxes,
// node ranges and whole arrays equal the local read.
TEST_F(HttpTest, RandomBoxesOfEveryKindEqualTheLocalRead)
{
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    int variant = 0;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        Doc sample = sampleDocument(7, v.codec);
        // Pads between the arrays, written as they are.
        Doc doc(new PelxaMesh);
        Location* padLine = new Location("PadLine", 1 << 20);
        doc->insert(padLine);
        for (int i = 0; i < sample->locationList.size(); ++i) {
            const Location* l = sample->locationList[i];
            doc->insert(new Location(l->name(), l->nDim(), l->dims()));
        }
        for (int i = 0; i < sample->dataList.size(); ++i) {
            Data* pad = new Data(("pad" + std::to_string(i)).c_str(), padLine, ZnPrimType::UINT8, 1);
            const std::string noise = randomBytes((size_t)pad->byteCount(), (unsigned)i);
            memcpy(pad->dataPtr(), noise.data(), noise.size());
            doc->insert(pad);
            const Data& s = *sample->dataList[i];
            Data* d = new Data(s.name(), doc->findLocation(s.location()->name()), s.primType(), s.dim());
            memcpy(d->dataPtr(), s.dataPtr(), (size_t)s.byteCount());
            if (v.codec) d->setCodec(v.codec);
            doc->insert(d);
        }
        const std::string name = "kinds" + std::to_string(variant++) + ".pxm";
        const std::string path = nginx.root() + "/" + name;
        ASSERT_EQ(doc->write(path.c_str(), v.format, 3, 0), 1);
        if (v.framed) {
            ASSERT_TRUE(writeText(path, framed(readText(path), *doc)));
        }
        chmod(path.c_str(), 0644);

        Reading eager = readPath(path, false);
        ASSERT_NE(eager.doc, nullptr) << eager.messages;
        std::string why;
        Source source = openUrl(nginx.url(name), &why);
        ASSERT_NE(source, nullptr) << why;
        Reading lazy = readSource(source, true);
        ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
        EXPECT_EQ(lazy.messages, "");
        // The header and the markers come in a request each (the markers lie
        // a megabyte apart), the arrays not at all.
        EXPECT_LE(source->counters().requests, 1 + sample->dataList.size());
        EXPECT_LT(source->counters().bytes, (int64_t)8 << 20);
        std::mt19937 rng(11);
        ASSERT_EQ(lazy.doc->dataList.size(), eager.doc->dataList.size());
        for (int i = 0; i < eager.doc->dataList.size(); ++i) {
            Data& whole = *eager.doc->dataList[i];
            Data& part = *lazy.doc->dataList[i];
            SCOPED_TRACE(whole.name());
            if (strncmp(whole.name(), "pad", 3) == 0) continue;
            const Data& original = *sample->dataList[i / 2];
            ASSERT_EQ(valuesOf(whole), valuesOf(original));
            EXPECT_EQ(readBox(part, part.wholeBox(), Data::AllComponents), expectedBox(whole, whole.wholeBox(), -1));
            for (int k = 0; k < 20; ++k) {
                const Data::Box b = randomBox(whole, rng);
                const int component = k % 3 == 0 ? Data::AllComponents : (int)(rng() % (unsigned)whole.dim());
                EXPECT_EQ(readBox(part, b, component), expectedBox(whole, b, component)) << "box " << k;
            }
            const int64_t nodes = whole.location()->nNodes(), nodeBytes = whole.byteCount() / nodes;
            for (int k = 0; k < 5; ++k) {
                const int64_t first = rng() % (unsigned)nodes, count = rng() % (unsigned)(nodes - first + 1);
                std::string out((size_t)(count * nodeBytes), '\0');
                ZnString reason;
                ASSERT_TRUE(part.readNodes(first, count, &out[0], (int64_t)out.size(), &reason)) << reason.getString();
                EXPECT_EQ(out, std::string(static_cast<const char*>(whole.dataPtr()) + first * nodeBytes, out.size()));
            }
            part.releaseValues();
            EXPECT_EQ(loaded(part), valuesOf(whole));
        }
    }
}

// Many threads read boxes of the arrays of one document read lazily by URL,
// and bytes of its source, at once: every box and every byte is right.
TEST_F(HttpTest, ManyThreadsReadOneUrl)
{
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    Doc source(new PelxaMesh);
    const int dims[3] = {64, 48, 40};
    source->insert(new Location("Lattice", 3, dims));
    std::mt19937 rng(21);
    for (const char* codec : {(const char*)nullptr, "VoZip", (const char*)nullptr}) {
        const std::string name = codec ? "packed" : "raw" + std::to_string(source->dataList.size());
        Data* d = new Data(name.c_str(), source->locationList[0], ZnPrimType::FLOAT32, 2);
        float* p = static_cast<float*>(d->dataPtr());
        for (int64_t i = 0; i < d->elementCount(); ++i) p[i] = (float)(rng() % 1000);
        d->setCodec(codec);
        source->insert(d);
    }
    const std::string path = nginx.root() + "/threads.pxm";
    ASSERT_EQ(source->write(path.c_str(), PelxaMesh::FORTRAN_BINARY, 3, 0), 1);
    chmod(path.c_str(), 0644);
    const std::string bytes = readText(path);
    std::string why;
    Source url = openUrl(nginx.url("threads.pxm"), &why);
    ASSERT_NE(url, nullptr) << why;
    Reading lazy = readSource(url, true);
    ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
    const int kThreads = 8;
    std::vector<int> mismatches(kThreads, 0), failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 mine((unsigned)t);
            for (int k = 0; k < 30; ++k) {
                const int which = (k + t) % 3;
                Data& d = *lazy.doc->dataList[which];
                const Data::Box b = randomBox(d, mine);
                const int component = k % 3 == 0 ? Data::AllComponents : k % 2;
                std::string out((size_t)d.boxBytes(b, component), '\0');
                ZnString reason;
                if (!d.readBox(b, component, &out[0], (int64_t)out.size(), &reason))
                    ++failures[(size_t)t];
                else if (out != expectedBox(*source->dataList[which], b, component))
                    ++mismatches[(size_t)t];
                // Bytes of the source itself, read by offset.
                const int64_t offset = mine() % bytes.size(), length = mine() % 300000;
                std::string piece((size_t)length, '\0');
                const int64_t got = url->readAt(offset, &piece[0], length, &reason);
                if (got < 0)
                    ++failures[(size_t)t];
                else if (piece.compare(0, (size_t)got, bytes, (size_t)offset, (size_t)got) != 0 ||
                         got != std::min<int64_t>(length, (int64_t)bytes.size() - offset))
                    ++mismatches[(size_t)t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// A file of some hundred MiB (sparse) with many small arrays and a few
// large ones: its header, read lazily by URL and by the tool's info, costs a
// few requests and a few MiB, whatever the size of the arrays.
TEST_F(HttpTest, InfoOfALargeFileTakesAFewRequests)
{
    REQUIRE_TOOL();
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    std::string header = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\n\ndefine Big 512 512 256\ndefine Small 16 16 4\n"
                         "define Line 1000\n\nParameters { Content \"generated\" }\n\n";
    struct Block {
        std::string marker;
        int64_t bytes;
    };
    std::vector<Block> blocks;
    int n = 0;
    for (int i = 0; i < 300; ++i) {
        const bool big = i == 100 || i == 299;
        const bool line = i % 3 == 0;
        ++n;
        header += std::string(big ? "Big" : line ? "Line" : "Small") + " { " + (line ? "double" : "float") + " v" +
                  std::to_string(n) + " } @" + std::to_string(n) + "\n";
        blocks.push_back({"@" + std::to_string(n), big ? int64_t(512) * 512 * 256 * 4 : line ? 8000 : 4096});
    }
    header += "\n# Data section follows\n";
    const std::string path = nginx.root() + "/large.pxm";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int64_t at = 0;
    auto put = [&](const std::string& text) {
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), (off_t)at), (ssize_t)text.size());
        at += (int64_t)text.size();
    };
    put(header);
    for (const Block& b : blocks) {
        put(b.marker + "\n");
        at += b.bytes;  // zeros, left sparse
        put("\n");
    }
    ASSERT_EQ(ftruncate(fd, (off_t)at), 0);
    close(fd);
    ASSERT_GT(at, int64_t(400) << 20);

    const std::string url = nginx.url("large.pxm");
    std::string why;
    Source source = openUrl(url, &why);
    ASSERT_NE(source, nullptr) << why;
    Reading lazy = readSource(source, true);
    ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
    EXPECT_EQ(lazy.doc->dataList.size(), 300);
    // The first piece, then every marker at once.
    EXPECT_LE(source->counters().requests, 2) << nginx.accessLog();
    EXPECT_LT(source->counters().bytes, int64_t(8) << 20);

    const int before = nginx.requestsLogged();
    ToolRun remote = runTool("info '" + url + "'");
    EXPECT_EQ(remote.code, 0) << remote.err;
    EXPECT_LE(nginx.requestsLogged() - before, 2) << nginx.accessLog();
    ToolRun local = runTool("info '" + path + "'");
    EXPECT_EQ(replaceAll(remote.out, url, path), local.out);
    EXPECT_EQ(replaceAll(remote.err, url, path), local.err);

    // A whole-file read streams it in stretches of 256 MiB, a request each.
    Source whole = openUrl(url, &why);
    ASSERT_NE(whole, nullptr) << why;
    whole->readingOnFrom(0);
    const int64_t piece = int64_t(16) << 20;
    std::string got((size_t)piece, '\0'), expected((size_t)piece, '\0');
    int file = open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    for (int64_t offset = 0; offset < at; offset += piece) {
        ZnString reason;
        const int64_t n = std::min(piece, at - offset);
        ASSERT_EQ(whole->readAt(offset, &got[0], n, &reason), n) << reason.getString();
        ASSERT_EQ(pread(file, &expected[0], (size_t)n, (off_t)offset), (ssize_t)n);
        ASSERT_TRUE(got.compare(0, (size_t)n, expected, 0, (size_t)n) == 0) << "at " << offset;
    }
    close(file);
    const int64_t stretch = int64_t(256) << 20;
    EXPECT_EQ(whole->counters().requests, 1 + (at - 65536 + stretch - 1) / stretch);
}

// A side index beside a URL is found and used: a slice of a packed array
// of a new document costs the file's first piece, the side file's (its
// table), the block's part of the index and the stretch. Without one, it is
// asked for once for the document, and a block is fetched once for the
// index and the part together. A side file that does not match is ignored
// with a warning naming its URL.
TEST_F(HttpTest, SideIndexBesideAUrl)
{
    REQUIRE_TOOL();
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    int dims[3] = {128, 128, 256};
    Doc source(new PelxaMesh);
    Location* l = new Location("Lattice", 3, dims);
    source->insert(l);
    for (const char* codec : {"VoZip", "VoRLEZ"}) {
        Data* d = new Data(codec, l, ZnPrimType::FLOAT32, 1);
        float* v = static_cast<float*>(d->dataPtr());
        std::mt19937 rng(codec[2]);
        for (int64_t i = 0; i < l->nNodes(); ++i) v[i] = (i / 4096) % 3 == 0 ? 1.0f : (float)(rng() % 1000) + 0.5f * (float)(i % 7);
        d->setCodec(codec);
        source->insert(d);
    }
    const std::string path = nginx.root() + "/packed.pxm";
    ASSERT_EQ(source->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    const std::string url = nginx.url("packed.pxm");
    Data::Box slice = source->dataList[0]->wholeBox();
    slice.first[2] = 50;
    slice.count[2] = 1;
    auto sideRequests = [&] {
        const std::string log = nginx.accessLog();
        int n = 0;
        for (size_t at = 0; (at = log.find("packed.pxm.pxi", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    int64_t fileBytes = 0;
    {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        fileBytes = st.st_size;
    }

    // No side file: one request for it, whatever the arrays ask; each
    // block fetched once.
    {
        std::string why;
        Source data = openUrl(url, &why);
        ASSERT_NE(data, nullptr) << why;
        Reading lazy = readSource(data, true);
        ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(readBox(*lazy.doc->dataList[i], slice, 0), expectedBox(*source->dataList[i], slice, 0));
        EXPECT_EQ(sideRequests(), 1) << nginx.accessLog();
        // The first piece and the blocks' ends overlap what the blocks fetch.
        EXPECT_LE(data->counters().bytes, fileBytes + (128 << 10)) << nginx.accessLog();
    }

    ToolRun indexed = runTool("index '" + path + "'");
    ASSERT_EQ(indexed.code, 0) << indexed.err;
    EXPECT_EQ(indexed.out, path + ".pxi: 2 packed arrays indexed\n");
    {
        const int before = nginx.requestsLogged();
        std::string why;
        Source data = openUrl(url, &why);
        ASSERT_NE(data, nullptr) << why;
        Reading lazy = readSource(data, true);
        ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
        ErrorCapture errors;
        Data& d = *lazy.doc->dataList[0];
        EXPECT_EQ(readBox(d, slice, 0), expectedBox(*source->dataList[0], slice, 0));
        // The read (its first piece, the blocks' ends), the side file's
        // first piece (its table), the block's part of it, the stretch.
        EXPECT_LE(nginx.requestsLogged() - before, 5) << nginx.accessLog();
        EXPECT_LT(data->counters().bytes, (int64_t)PelxaMeshAccess::storedPackedBytes(d) / 4);
        EXPECT_TRUE(errors.all().empty());
    }

    // Damaged: ignored with a warning naming it; the values are the file's.
    std::string side = readText(path + ".pxi");
    side[60] = (char)(side[60] ^ 1);
    ASSERT_TRUE(writeText(path + ".pxi", side));
    {
        std::string why;
        Source data = openUrl(url, &why);
        ASSERT_NE(data, nullptr) << why;
        Reading lazy = readSource(data, true);
        ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
        ErrorCapture errors;
        EXPECT_EQ(readBox(*lazy.doc->dataList[1], slice, 0), expectedBox(*source->dataList[1], slice, 0));
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_EQ(errors.all()[0], "PelxaMesh: ignoring the side index " + url +
                                       ".pxi: it is damaged (its checksum does not match)\n");
    }
}

// A command that reads every value of a URL streams the file in one
// request after the first; one that reads the header and a part asks for
// a few ranges only.
TEST_F(HttpTest, ToolReadsWholeFilesInOneStream)
{
    REQUIRE_TOOL();
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    Doc doc(new PelxaMesh);
    const int dims[3] = {128, 128, 64};
    Location* l = new Location("Lattice", 3, dims);
    doc->insert(l);
    for (int i = 0; i < 3; ++i) {
        Data* d = new Data(("v" + std::to_string(i)).c_str(), l, ZnPrimType::FLOAT32, 1);
        float* p = static_cast<float*>(d->dataPtr());
        for (int64_t k = 0; k < d->elementCount(); ++k) p[k] = (float)((k * 7 + i) % 1001);
        doc->insert(d);
    }
    const std::string path = nginx.root() + "/whole.pxm";
    ASSERT_EQ(doc->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    chmod(path.c_str(), 0644);
    const std::string url = nginx.url("whole.pxm");
    for (const char* command : {"check", "stats"}) {
        SCOPED_TRACE(command);
        const int before = nginx.requestsLogged();
        ToolRun remote = runTool(std::string(command) + " '" + url + "'");
        EXPECT_EQ(remote.code, 0) << remote.err;
        EXPECT_EQ(nginx.requestsLogged() - before, 2) << nginx.accessLog();
        ToolRun local = runTool(std::string(command) + " '" + path + "'");
        EXPECT_EQ(replaceAll(remote.out, url, path), local.out);
    }
    const int before = nginx.requestsLogged();
    const std::string out = nginx.root() + "/../box.raw";
    ToolRun box = runTool("extract '" + url + "' v1 '" + out + "' --box 10:20,5:9,30:31");
    EXPECT_EQ(box.code, 0) << box.err;
    EXPECT_LE(nginx.requestsLogged() - before, 6) << nginx.accessLog();
    EXPECT_EQ(readText(out).size(), size_t(10 * 4 * 1 * 4));
}

// Every command of the tool gives on a URL what it gives on the file, but
// for the name: info (text and JSON), check, stats, extract (whole and a
// box), slice, and convert from the URL.
TEST_F(HttpTest, ToolCommandsOnUrlsEqualThemOnFiles)
{
    REQUIRE_TOOL();
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    const std::string scratch = nginx.root() + "/../scratch";
    mkdir(scratch.c_str(), 0755);
    int commands = 0;
    for (const std::string& n : filesIn(PELXAMESH_EXAMPLES, {".pxm"})) {
        SCOPED_TRACE(n);
        const std::string path = std::string(PELXAMESH_EXAMPLES) + "/" + n;
        ASSERT_TRUE(copyFile(path, nginx.root() + "/" + n));
        const std::string url = nginx.url(n);
        auto same = [&](const std::string& pattern, const std::vector<std::string>& outputs) {
            SCOPED_TRACE(pattern);
            ++commands;
            for (const std::string& o : outputs) unlink((scratch + "/" + o).c_str());
            ToolRun local = runTool(replaceAll(pattern, "INPUT", "'" + path + "'"));
            std::vector<std::string> localOutputs;
            for (const std::string& o : outputs) {
                localOutputs.push_back(readText(scratch + "/" + o));
                unlink((scratch + "/" + o).c_str());
            }
            ToolRun remote = runTool(replaceAll(pattern, "INPUT", "'" + url + "'"));
            EXPECT_EQ(remote.code, local.code);
            EXPECT_EQ(replaceAll(remote.out, url, path), local.out);
            EXPECT_EQ(replaceAll(remote.err, url, path), local.err);
            for (size_t i = 0; i < outputs.size(); ++i) {
                EXPECT_EQ(readText(scratch + "/" + outputs[i]), localOutputs[i]) << outputs[i];
                EXPECT_FALSE(localOutputs[i].empty()) << outputs[i];
            }
        };
        same("info INPUT", {});
        same("info --json INPUT", {});
        same("check INPUT", {});
        same("stats INPUT", {});
        Reading r = readPath(path, false);
        ASSERT_NE(r.doc, nullptr);
        for (int i = 0; i < r.doc->dataList.size(); ++i) {
            const Data& d = *r.doc->dataList[i];
            if (!d.reference()) continue;
            const std::string ref = d.reference();
            same("extract INPUT " + ref + " '" + scratch + "/whole.raw'", {"whole.raw"});
            same("extract INPUT " + ref + " '" + scratch + "/big.raw' --big-endian", {"big.raw"});
            std::string box;
            for (int k = 0; k < d.location()->nDim(); ++k) {
                const int64_t dim = d.location()->dims()[k];
                box += (k ? "," : "") + std::to_string(dim / 3) + ":" + std::to_string(dim - dim / 4);
            }
            if (d.location()->nDim() > 0) same("extract INPUT " + ref + " '" + scratch + "/box.raw' --box " + box, {"box.raw"});
            if (d.location()->nDim() == 3)
                same("slice INPUT --array " + ref + " -o '" + scratch + "/slice.png'", {"slice.png"});
        }
        same("convert INPUT '" + scratch + "/out.pxm' --big-endian --codec VoZip", {"out.pxm"});
        same("convert INPUT '" + scratch + "/out.pxm' --ascii", {"out.pxm"});
        same("stats --array @1 INPUT", {});
    }
    EXPECT_GE(commands, 20);
}

// A URL's user and password never reach a message, a name or an output:
// not the library's, not the tool's, whether the read works or fails.
TEST_F(HttpTest, CredentialsInUrlsAreNeverShown)
{
    REQUIRE_TOOL();
    Nginx nginx;
    REQUIRE_SERVER(nginx);
    const std::string example = std::string(PELXAMESH_EXAMPLES) + "/lattice.pxm";
    ASSERT_TRUE(copyFile(example, nginx.root() + "/lattice.pxm"));
    const std::string secret = "s3cr3tPass";
    const std::string base = "http://someone:" + secret + "@127.0.0.1:" + std::to_string(nginx.port()) + "/";
    const std::string masked = "http://***@127.0.0.1:" + std::to_string(nginx.port()) + "/";

    std::string why;
    Source s = openUrl(base + "lattice.pxm", &why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_EQ(std::string(s->name()), masked + "lattice.pxm");
    EXPECT_EQ(s->identity().find(secret), std::string::npos);
    Reading lazy = readSource(s, true);
    ASSERT_NE(lazy.doc, nullptr);
    for (int i = 0; i < lazy.doc->dataList.size(); ++i)
        if (lazy.doc->dataList[i]->getFileName()) {
            EXPECT_EQ(std::string(lazy.doc->dataList[i]->getFileName()).find(secret), std::string::npos);
        }

    Source missing = openUrl(base + "missing.pxm", &why);
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(why.find("404"), std::string::npos) << why;
    EXPECT_EQ(why.find(secret), std::string::npos) << why;
    // A port nothing listens on.
    const std::string closed =
        "http://someone:" + secret + "@127.0.0.1:" + std::to_string(httptest::freePort()) + "/lattice.pxm";
    EXPECT_EQ(openUrl(closed, &why), nullptr);
    EXPECT_EQ(why.find(secret), std::string::npos) << why;
    EXPECT_EQ(PelxaMeshSource::open(closed.c_str(), nullptr), nullptr);

    for (const std::string& args :
         {"info '" + base + "lattice.pxm'", "info --json '" + base + "lattice.pxm'", "check '" + base + "lattice.pxm'",
          "stats '" + base + "lattice.pxm'", "info '" + base + "missing.pxm'", "check '" + base + "missing.pxm'",
          "info '" + closed + "'", "extract '" + base + "lattice.pxm' @1 '" + base + "out.raw'",
          "extract '" + base + "lattice.pxm' nosucharray -", "convert '" + base + "missing.pxm' out.pxm",
          "slice '" + base + "missing.pxm' -o -"}) {
        SCOPED_TRACE(args);
        ToolRun r = runTool(args);
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("someone"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("someone"), std::string::npos) << r.err;
    }
    ToolRun r = runTool("info '" + base + "missing.pxm'");
    EXPECT_EQ(r.err, "pelxamesh: " + masked + "missing.pxm: cannot open: no such file on the server (404)\n");
}

// ------------------------------------------------------------------ faults

// A fault server, with the sample lattice and a larger generated document
// (arrays beyond the first request) on it, and what they read locally.
class FaultTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        server_.reset(new FaultServer(PELXAMESH_FAULT_SERVER, "Bearer t0ken-of-the-tests", 240, 20));
        REQUIRE_SERVER(*server_);
        ASSERT_TRUE(copyFile(std::string(PELXAMESH_EXAMPLES) + "/lattice.pxm", server_->root() + "/lattice.pxm"));
        // Arrays of a MiB each: every one is a range of its own.
        Doc doc(new PelxaMesh);
        const int dims[3] = {64, 64, 64};
        Location* l = new Location("Lattice", 3, dims);
        doc->insert(l);
        for (int i = 0; i < 4; ++i) {
            Data* d = new Data(("v" + std::to_string(i)).c_str(), l, ZnPrimType::FLOAT32, 1);
            const std::string noise = randomBytes((size_t)d->byteCount(), 100 + i);
            memcpy(d->dataPtr(), noise.data(), noise.size());
            doc->insert(d);
        }
        bigPath_ = server_->root() + "/big.pxm";
        ASSERT_EQ(doc->write(bigPath_.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
        bigBytes_ = readText(bigPath_);
        local_ = readPath(bigPath_, false);
        ASSERT_NE(local_.doc, nullptr);
    }

    // What the server logged (one JSON object a line), and forgets it.
    std::string requestLog() { return httptest::httpGet(server_->port(), "/_log"); }
    void resetLog() { httptest::httpGet(server_->port(), "/_reset"); }
    void arm() { httptest::httpGet(server_->port(), "/_arm"); }
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // Opening mode's big.pxm fails, within seconds, with a message that has
    // each of parts in it, of kind (unless None).
    void expectOpenFails(const std::string& mode, const std::vector<std::string>& parts, double seconds = 20,
                         PelxaMeshErrorKind kind = PelxaMeshErrorKind::None)
    {
        SCOPED_TRACE(mode);
        const double start = httptest::now();
        std::string why;
        PelxaMeshErrorKind got = PelxaMeshErrorKind::None;
        Source s = openUrl(server_->url(mode, "big.pxm"), &why, &got);
        EXPECT_EQ(s, nullptr);
        EXPECT_LT(httptest::now() - start, seconds);
        for (const std::string& p : parts) EXPECT_NE(why.find(p), std::string::npos) << why;
        if (kind != PelxaMeshErrorKind::None) {
            EXPECT_EQ((int)got, (int)kind) << why;
        }
    }

    // Mode's big.pxm opens and reads lazily (the server plain until armed),
    // but loading an array fails with a message naming the URL that has
    // each of parts in it, of kind (unless None), and nothing of the failed
    // array's values is taken.
    void expectLoadFails(const std::string& mode, const std::vector<std::string>& parts, double seconds = 20,
                         PelxaMeshErrorKind kind = PelxaMeshErrorKind::None)
    {
        SCOPED_TRACE(mode);
        resetLog();
        const std::string url = server_->url(mode + ".armed", "big.pxm");
        std::string why;
        Source s = openUrl(url, &why);
        ASSERT_NE(s, nullptr) << why;
        Reading lazy = readSource(s, true);
        ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
        arm();
        Data& d = *lazy.doc->dataList[2];
        const double start = httptest::now();
        ErrorCapture errors;
        EXPECT_EQ(d.readData(nullptr), nullptr);
        const double took = httptest::now() - start;
        EXPECT_LT(took, seconds);
        EXPECT_EQ(d.dataPtr(), nullptr);
        ZnString failure;
        EXPECT_EQ(d.readData(&failure), nullptr);
        const std::string reason = failure.getString();
        EXPECT_NE(reason.find(url), std::string::npos) << reason;
        for (const std::string& p : parts) EXPECT_NE(reason.find(p), std::string::npos) << reason;
        std::vector<char> box((size_t)d.byteCount());
        ZnString boxWhy;
        EXPECT_FALSE(d.readBox(d.wholeBox(), Data::AllComponents, box.data(), (int64_t)box.size(), &boxWhy));
        EXPECT_NE(std::string(boxWhy.getString()).find(url), std::string::npos) << boxWhy.getString();
        if (kind != PelxaMeshErrorKind::None) {
            EXPECT_EQ((int)failure.kind(), (int)kind) << reason;
            EXPECT_EQ((int)boxWhy.kind(), (int)kind) << boxWhy.getString();
        }
    }

    std::unique_ptr<FaultServer> server_;
    std::string bigPath_, bigBytes_;
    Reading local_;
};

TEST_F(FaultTest, PlainServerReadsLikeTheFile)
{
    for (const char* mode : {"plain", "weak", "nometa", "redirect"}) {
        SCOPED_TRACE(mode);
        std::string why;
        Source s = openUrl(server_->url(mode, "big.pxm"), &why);
        ASSERT_NE(s, nullptr) << why;
        // Without a version from the server, the size still tells files apart.
        EXPECT_EQ(s->identity().rfind(strcmp(mode, "nometa") == 0 ? "size:" : strcmp(mode, "weak") == 0 ? "etag:W/" : "etag:\"", 0), 0u)
            << s->identity();
        Reading eager = readUrl(server_->url(mode, "big.pxm"), false);
        ASSERT_NE(eager.doc, nullptr);
        EXPECT_EQ(written(*eager.doc), written(*local_.doc));
        Reading lazy = readUrl(server_->url(mode, "big.pxm"), true);
        ASSERT_NE(lazy.doc, nullptr);
        for (int i = 0; i < lazy.doc->dataList.size(); ++i)
            EXPECT_EQ(loaded(*lazy.doc->dataList[i]), valuesOf(*local_.doc->dataList[i])) << i;
    }
}

// A server that ignores Range and answers with the whole file: whole-file
// reads work (the header and all) as one stream; an array located for later
// is read from the whole file, fetched once, when the read limits let a
// read hold it, and refused as of a server without ranges when they do not;
// and the tool reads such a URL whole.
TEST_F(FaultTest, ServerIgnoringRangesServesWholeFileReads)
{
    REQUIRE_TOOL();
    const std::string url = server_->url("norange", "big.pxm");
    std::string why;
    Reading eager = readUrl(url, false, &why);
    ASSERT_NE(eager.doc, nullptr) << why << eager.messages;
    EXPECT_EQ(written(*eager.doc), written(*local_.doc));
    // A small file comes whole with the first answer.
    Reading small = readUrl(server_->url("norange", "lattice.pxm"), true, &why);
    ASSERT_NE(small.doc, nullptr) << why << small.messages;
    Reading smallLocal = readPath(std::string(PELXAMESH_EXAMPLES) + "/lattice.pxm", false);
    EXPECT_EQ(written(*small.doc), written(*smallLocal.doc));

    {
        resetLog();
        Reading lazy = readUrl(url, true, &why);
        ASSERT_NE(lazy.doc, nullptr) << why << lazy.messages;
        Data& d = *lazy.doc->dataList[1];
        Data::Box b = d.wholeBox();
        b.first[1] = 5, b.count[1] = 7, b.step[2] = 3, b.count[2] = 20;
        EXPECT_EQ(readBox(d, b, 0), expectedBox(*local_.doc->dataList[1], b, 0));
        for (int i = 0; i < lazy.doc->dataList.size(); ++i)
            EXPECT_EQ(loaded(*lazy.doc->dataList[i]), valuesOf(*local_.doc->dataList[i])) << i;
        // The header's stream, then the whole file once for every later read.
        EXPECT_EQ(count(requestLog(), "\"path\": \"/norange/big.pxm\""), 3) << requestLog();
    }
    {
        // Less than the file, more than an array.
        testutil::ScopedSetting<int64_t> limit(PelxaMesh::maxReadBytes, 2 << 20);
        Reading lazy = readUrl(url, true, &why);
        ASSERT_NE(lazy.doc, nullptr) << why << lazy.messages;
        ZnString reason;
        Data& d = *lazy.doc->dataList[1];
        EXPECT_EQ(d.readData(&reason), nullptr);
        const std::string text = reason.getString();
        EXPECT_NE(text.find(url), std::string::npos) << text;
        EXPECT_NE(text.find("does not serve byte ranges"), std::string::npos) << text;
        EXPECT_EQ((int)reason.kind(), (int)PelxaMeshErrorKind::NoRanges) << text;
    }

    for (const char* command : {"info", "check", "stats"}) {
        SCOPED_TRACE(command);
        ToolRun remote = runTool(std::string(command) + " '" + url + "'");
        ToolRun local = runTool(std::string(command) + " '" + bigPath_ + "'");
        EXPECT_EQ(remote.code, local.code) << remote.err;
        EXPECT_EQ(replaceAll(remote.out, url, bigPath_), local.out);
        EXPECT_EQ(replaceAll(remote.err, url, bigPath_), local.err);
    }
    const std::string out = server_->root() + "/../extracted.raw";
    ToolRun r = runTool("extract '" + url + "' v2 '" + out + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readText(out), valuesOf(*local_.doc->dataList[2]));
}

// Faults of the server, each given up on within a bound, after as many
// requests as the fault deserves (one that may pass is asked again, a wrong
// answer never), with words that say what went wrong and the kind of
// failure it is: at open (the first answer is faulty), and at a later load
// and partial read (the server turns faulty after a lazy read).
struct Fault {
    const char* mode;
    PelxaMeshErrorKind kind;
    std::vector<std::string> openWords, loadWords;  // empty: that step is not tried
    int requests;                                    // the server sees for an open
    int retries = 3;
    double lowSpeedTime = 5, minRate = 0, rateTime = 60;
    double seconds = 20;  // bound on each step
};

void PrintTo(const Fault& f, std::ostream* os)
{
    *os << f.mode;
}

class ServerFault : public FaultTest, public testing::WithParamInterface<Fault> {};

const PelxaMeshErrorKind kIO = PelxaMeshErrorKind::IO;

TEST_P(ServerFault, IsGivenUpWithItsReasonAndKind)
{
    const Fault& f = GetParam();
    PelxaMeshSource::HttpOptions o = quickOptions();
    o.retries = f.retries;
    o.lowSpeedTime = f.lowSpeedTime;
    o.minRate = f.minRate;
    o.rateTime = f.rateTime;
    PelxaMeshSource::setHttpOptions(o);
    if (!f.openWords.empty()) {
        resetLog();
        expectOpenFails(f.mode, f.openWords, f.seconds, f.kind);
        EXPECT_EQ(count(requestLog(), std::string("\"path\": \"/") + f.mode + "/big.pxm\""), f.requests);
    }
    if (!f.loadWords.empty()) expectLoadFails(f.mode, f.loadWords, f.seconds, f.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFault,
    testing::Values(
        Fault{"404", PelxaMeshErrorKind::NotFound, {"no such file on the server (404)"}, {"404"}, 1},
        Fault{"403", PelxaMeshErrorKind::Denied, {"403", "refuses access"}, {"403"}, 1},
        Fault{"401", PelxaMeshErrorKind::Denied, {"401", "refuses access"}, {}, 1},
        Fault{"badrange", kIO, {"bytes 1-65536", "bytes 0-65535"}, {"the server answered bytes"}, 1},
        Fault{"badtotal", PelxaMeshErrorKind::Changed, {}, {"changed since it was read"}, 0},
        // The first Content-Range names the body's bytes, the last those asked for.
        Fault{"tworanges", kIO, {"2 Content-Range headers (bytes 1-65536/"}, {"2 Content-Range headers"}, 1},
        Fault{"short", kIO, {"3 attempts"}, {"3 attempts"}, 3, 2},
        Fault{"drop", kIO, {"3 attempts"}, {"3 attempts"}, 3, 2},
        Fault{"loop", kIO, {"too many redirects"}, {"too many redirects"}, 6},
        // Bounds far below what the default 30 s of silence would take, far
        // above what a loaded machine needs: the point is giving up, not speed.
        Fault{"stall", kIO, {"2 attempts"}, {}, 2, 1, 1, 0, 60, 25},
        Fault{"stallbody", kIO, {"2 attempts"}, {"2 attempts"}, 2, 1, 1, 0, 60, 25},
        Fault{"garbage", kIO, {"not HTTP"}, {"not HTTP"}, 1},
        Fault{"longheader", kIO, {"header is too long (a line over 100 KiB"}, {"header is too long"}, 1},
        // A byte every 0.1 s never falls silent; it averages far under the
        // minimum, and a server that slow is not asked again.
        Fault{"drip", kIO, {"too slow: it gave ", "under the minimum of 1024 bytes/s"}, {"under the minimum"}, 1, 3, 5,
              1024, 2, 25}),
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.mode); });

TEST_F(FaultTest, ToolNamesTheUrlAndTheCause)
{
    REQUIRE_TOOL();
    const std::string url = server_->url("404", "big.pxm");
    ToolRun r = runTool("info '" + url + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelxamesh: " + url + ": cannot open: no such file on the server (404)\n");
    EXPECT_EQ(r.out, "");
}

// PELXAMESH_HTTP_AUTHORIZATION is sent with every request and shown nowhere.
TEST_F(FaultTest, AuthorizationFromTheEnvironment)
{
    REQUIRE_TOOL();
    const std::string url = server_->url("auth", "big.pxm");
    expectOpenFails("auth", {"401"});
    setenv("PELXAMESH_HTTP_AUTHORIZATION", "Bearer wrong-token", 1);
    std::string why;
    EXPECT_EQ(openUrl(url, &why), nullptr);
    EXPECT_EQ(why.find("wrong-token"), std::string::npos) << why;
    setenv("PELXAMESH_HTTP_AUTHORIZATION", "Bearer t0ken-of-the-tests", 1);
    resetLog();
    Reading lazy = readUrl(url, true, &why);
    ASSERT_NE(lazy.doc, nullptr) << why;
    for (int i = 0; i < lazy.doc->dataList.size(); ++i)
        EXPECT_EQ(loaded(*lazy.doc->dataList[i]), valuesOf(*local_.doc->dataList[i])) << i;
    const std::string log = requestLog();
    EXPECT_GE(count(log, "\"authorization\": \"Bearer t0ken-of-the-tests\""), 2) << log;
    EXPECT_EQ(count(log, "\"authorization\": null"), 0) << log;
    unsetenv("PELXAMESH_HTTP_AUTHORIZATION");

    const std::string good = "PELXAMESH_HTTP_AUTHORIZATION='Bearer t0ken-of-the-tests'";
    const std::string bad = "PELXAMESH_HTTP_AUTHORIZATION='Bearer wrong-t0ken'";
    ToolRun ok = runTool("info '" + url + "'", good);
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, replaceAll(runTool("info '" + bigPath_ + "'").out, bigPath_, url));
    for (const std::string& args : {"info '" + url + "'", "check '" + url + "'", "info '" + server_->url("404", "x") + "'"}) {
        for (const std::string& env : {good, bad}) {
            ToolRun r = runTool(args, env);
            EXPECT_EQ(r.err.find("t0ken"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("t0ken"), std::string::npos) << r.out;
        }
    }
    ToolRun refused = runTool("info '" + url + "'", bad);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(url + ": cannot open: the server refuses access (401"), std::string::npos) << refused.err;
}

// Options given to openUrl hold for the source they open only: its
// Authorization goes with each of its requests, while a source opened
// without options takes the options set for all.
TEST_F(FaultTest, OptionsGivenToASourceHoldForItAlone)
{
    const std::string url = server_->url("auth", "big.pxm");
    PelxaMeshSource::HttpOptions o = quickOptions();
    o.authorization = "Bearer t0ken-of-the-tests";
    resetLog();
    ZnString why;
    Source own = PelxaMeshSource::openUrl(url.c_str(), o, &why);
    ASSERT_NE(own, nullptr) << why.getString();
    std::string bytes(100, '\0');
    ASSERT_EQ(own->readAt(int64_t(1) << 20, &bytes[0], 100, &why), 100) << why.getString();
    const std::string log = requestLog();
    EXPECT_EQ(count(log, "\"authorization\": \"Bearer t0ken-of-the-tests\""), 2) << log;
    std::string words;
    EXPECT_EQ(openUrl(url, &words), nullptr);
    EXPECT_NE(words.find("401"), std::string::npos) << words;
}

// Credentials go to the origin of the URL only: a redirect to another port
// of the same host carries none, whether they come from ~/.netrc, the
// environment or the URL itself, while the URL's own server gets them.
TEST_F(FaultTest, CredentialsStayWithTheirOrigin)
{
    FaultServer other(PELXAMESH_FAULT_SERVER, "", 240, 20);
    REQUIRE_SERVER(other);
    ASSERT_TRUE(copyFile(bigPath_, other.root() + "/big.pxm"));
    httptest::TempFolder home;
    ASSERT_TRUE(writeText(home.path() + "/.netrc", "machine 127.0.0.1 login netrc-user password netrc-secret\n"));
    chmod((home.path() + "/.netrc").c_str(), 0600);
    const char* savedHome = getenv("HOME");
    const std::string homeBefore = savedHome ? savedHome : "";
    setenv("HOME", home.path().c_str(), 1);
    struct Case {
        const char* source;
        std::string url, environment, sent;
    };
    const std::string to = "?to=" + std::to_string(other.port());
    const std::string away = server_->url("away", "big.pxm") + to;
    const std::string withUser = replaceAll(away, "http://", "http://url-user:url-secret@");
    const Case cases[] = {
        {"netrc", away, "", "Basic bmV0cmMtdXNlcjpuZXRyYy1zZWNyZXQ="},
        {"environment", away, "Bearer env-t0ken", "Bearer env-t0ken"},
        {"url", withUser, "", "Basic dXJsLXVzZXI6dXJsLXNlY3JldA=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        resetLog();
        httptest::httpGet(other.port(), "/_reset");
        if (!c.environment.empty()) setenv("PELXAMESH_HTTP_AUTHORIZATION", c.environment.c_str(), 1);
        std::string why;
        Reading lazy = readUrl(c.url, true, &why);
        unsetenv("PELXAMESH_HTTP_AUTHORIZATION");
        ASSERT_NE(lazy.doc, nullptr) << why << lazy.messages;
        EXPECT_EQ(loaded(*lazy.doc->dataList[2]), valuesOf(*local_.doc->dataList[2]));
        const std::string here = requestLog(), there = httptest::httpGet(other.port(), "/_log");
        EXPECT_GE(count(here, "\"authorization\": \"" + c.sent + "\""), 1) << here;
        EXPECT_GE(count(there, "\"path\": \"/plain/big.pxm\""), 2) << there;
        EXPECT_EQ(count(there, "\"authorization\": null"), count(there, "\"path\": ")) << there;
    }
    if (savedHome)
        setenv("HOME", homeBefore.c_str(), 1);
    else
        unsetenv("HOME");
}

// Servers that serve one range a request answer a request for several with
// the whole file or with the first range: the ranges are asked for again one
// by one, and so is every later read; a multipart answer cut short is asked
// for again whole, and one that lacks a part asked for is refused.
TEST_F(FaultTest, SeveralRangesInOneRequest)
{
    auto scattered = [&](Source& s, std::vector<std::string>& out, ZnString& reason) {
        out.assign(10, std::string(500, '\0'));
        std::vector<PelxaMeshSource::Range> ranges;
        for (int i = 0; i < 10; ++i) ranges.push_back({(int64_t)i * 400000 + 100007, 500, &out[(size_t)i][0]});
        return s->readRanges(ranges.data(), ranges.size(), &reason);
    };
    struct Case {
        const char* mode;
        int firstBatch, secondBatch;  // requests each of two batches of the same ten ranges costs
    } cases[] = {{"plain", 1, 1}, {"onerange", 11, 10}, {"firstrange", 11, 10}, {"flakydrop", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string why;
        Source s = openUrl(server_->url(c.mode, "big.pxm"), &why);
        ASSERT_NE(s, nullptr) << why;
        for (int batch : {c.firstBatch, c.secondBatch}) {
            const int64_t before = s->counters().requests;
            std::vector<std::string> out;
            ZnString reason;
            ASSERT_TRUE(scattered(s, out, reason)) << reason.getString();
            for (int i = 0; i < 10; ++i) ASSERT_EQ(out[(size_t)i], bigBytes_.substr((size_t)i * 400000 + 100007, 500)) << i;
            EXPECT_EQ(s->counters().requests - before, batch);
        }
    }
    std::string why;
    Source s = openUrl(server_->url("badrange", "big.pxm"), &why);
    ASSERT_EQ(s, nullptr);  // its first answer is already wrong
    s = openUrl(server_->url("badrange.1", "big.pxm"), &why);
    ASSERT_NE(s, nullptr) << why;
    std::vector<std::string> out;
    ZnString reason;
    EXPECT_FALSE(scattered(s, out, reason));
    EXPECT_NE(std::string(reason.getString()).find("the server sent bytes 3700008-3700507, which were not asked for"), std::string::npos) << reason.getString();
}

TEST_F(FaultTest, RedirectToAnotherPathWorks)
{
    const std::string url = server_->url("redirect", "big.pxm");
    std::string why;
    Source s = openUrl(url, &why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_EQ(std::string(s->name()), url);
    Reading lazy = readSource(s, true);
    ASSERT_NE(lazy.doc, nullptr);
    for (int i = 0; i < lazy.doc->dataList.size(); ++i) {
        Data& d = *lazy.doc->dataList[i];
        EXPECT_STREQ(d.getFileName(), url.c_str());
        Data::Box b = d.wholeBox();
        b.first[1] = 5, b.count[1] = 7, b.step[2] = 3, b.count[2] = 20;
        EXPECT_EQ(readBox(d, b, 0), expectedBox(*local_.doc->dataList[i], b, 0));
        EXPECT_EQ(loaded(d), valuesOf(*local_.doc->dataList[i])) << i;
    }
}

// Every command that reads a large array by URL for more than a moment
// shows a progress bar on a terminal: a box of a packed array (whose index
// is built by a pass over its block first) as much as a slice of it.
TEST_F(FaultTest, CommandsShowProgressOnATerminal)
{
    REQUIRE_TOOL();
    if (system("script -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to give the tool a terminal";
    // 68 MiB of values, beyond the bar's threshold, in a packed block of
    // tens of MiB: its pass reports several times.
    Doc doc(new PelxaMesh);
    const int dims[3] = {256, 256, 260};
    Location* l = new Location("Lattice", 3, dims);
    doc->insert(l);
    Data* d = new Data("P", l, ZnPrimType::FLOAT32, 1);
    float* v = static_cast<float*>(d->dataPtr());
    std::mt19937 random(7);
    for (int64_t i = 0; i < l->nNodes(); ++i) v[i] = (float)(random() % 65536);
    d->setCodec("VoZip");
    doc->insert(d);
    ASSERT_EQ(doc->write((server_->root() + "/packed.pxm").c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    const std::string url = server_->url("plain", "packed.pxm");
    const std::string out = server_->root() + "/../out";
    const std::pair<std::string, std::string> commands[] = {
        {"extract '" + url + "' P '" + out + ".raw' --box 0:8,0:8,:", "reading"},
        {"slice '" + url + "' --array P -o '" + out + ".png'", "loading"},  // a slice of a packed array loads it
    };
    for (const auto& c : commands) {
        const std::string& command = c.first;
        SCOPED_TRACE(command);
        // script gives the tool a terminal for its standard error, and
        // copies what it shows to its own output.
        const std::string line = "script -qec \"" + std::string(PELXAMESH_TOOL) + " " + command + "\" /dev/null";
        FILE* p = popen(line.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string shown;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) shown.append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << shown;
        EXPECT_NE(shown.find(c.second + " " + url + " ["), std::string::npos) << shown;
    }
}

// The file replaced on the server between two requests: the server refuses
// the old version's ETag (412), or ignores it but tells another ETag or
// size; either way the read says the file changed, and no byte of the new
// file is taken.
TEST_F(FaultTest, FileReplacedBetweenRequests)
{
    REQUIRE_TOOL();
    // Another file of the same size, and one of another size.
    std::string other = bigBytes_;
    other[other.size() - 10] ^= 1;
    for (const std::string& replacement : {other, bigBytes_ + "more"}) {
        SCOPED_TRACE(replacement.size());
        ASSERT_TRUE(writeText(bigPath_ + ".new", replacement));
        for (const std::string mode : {"replace", "replaceignore", "replaceweak"}) {
            SCOPED_TRACE(mode);
            // Between the arrays' positions and their values.
            resetLog();
            const std::string url = server_->url(mode + ".armed", "big.pxm");
            std::string why;
            Source s = openUrl(url, &why);
            ASSERT_NE(s, nullptr) << why;
            const std::string identity = s->identity();
            EXPECT_NE(identity, std::string());
            Reading lazy = readSource(s, true);
            ASSERT_NE(lazy.doc, nullptr) << lazy.messages;
            EXPECT_TRUE(s->unchanged(nullptr));
            arm();
            for (int i = 0; i < lazy.doc->dataList.size(); ++i) {
                Data& d = *lazy.doc->dataList[i];
                std::string reason;
                loaded(d, &reason);
                EXPECT_EQ(d.dataPtr(), nullptr) << i;
                EXPECT_NE(reason.find(url), std::string::npos) << reason;
                EXPECT_NE(reason.find("changed since it was read"), std::string::npos) << reason;
                std::vector<char> box((size_t)d.byteCount());
                ZnString boxWhy;
                EXPECT_FALSE(d.readBox(d.wholeBox(), 0, box.data(), (int64_t)box.size(), &boxWhy));
                EXPECT_NE(std::string(boxWhy.getString()).find("changed since it was read"), std::string::npos)
                    << boxWhy.getString();
            }
            ZnString unchangedWhy;
            EXPECT_FALSE(s->unchanged(&unchangedWhy));
            EXPECT_NE(std::string(unchangedWhy.getString()).find("changed"), std::string::npos);
            EXPECT_EQ(s->identity(), identity);
            // The version asked for: the ETag, or for a weak one the modification time.
            const std::string log = requestLog();
            if (mode == "replaceweak") {
                EXPECT_GE(count(log, "\"if_unmodified_since\": \""), 1) << log;
                EXPECT_EQ(count(log, "\"if_match\": \""), 0) << log;
            } else {
                EXPECT_GE(count(log, "\"if_match\": \"\\\""), 1) << log;
            }

            // Between two pieces of an eager read.
            resetLog();
            const std::string eagerUrl = server_->url(mode, "big.pxm");
            Reading eager = readUrl(eagerUrl, false, &why);
            EXPECT_EQ(eager.doc, nullptr);
            EXPECT_NE(eager.messages.find(eagerUrl), std::string::npos) << eager.messages;
            EXPECT_NE(eager.messages.find("changed since it was read"), std::string::npos) << eager.messages;
            // The tool says so too.
            resetLog();
            ToolRun r = runTool("check '" + eagerUrl + "'");
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("changed since it was read"), std::string::npos) << r.err;
        }
    }
}

// A whole-file read said beforehand (readingOnFrom) streams the body in one
// request; one that is cut off, stalls or gets a 503 goes on from where it
// got to; a server that ignores ranges streams too; a file replaced
// meanwhile is refused, and no byte of the new one is given.
TEST_F(FaultTest, WholeFileReadStreams)
{
    PelxaMeshSource::HttpOptions o = quickOptions();
    o.lowSpeedTime = 1;
    PelxaMeshSource::setHttpOptions(o);
    for (const char* mode : {"plain", "drop.1-3", "short.1-3", "flaky", "stallbody.1-2", "norange", "redirect"}) {
        SCOPED_TRACE(mode);
        resetLog();
        std::string why;
        Source s = openUrl(server_->url(mode, "big.pxm"), &why);
        ASSERT_NE(s, nullptr) << why;
        s->readingOnFrom(0);
        const double start = httptest::now();
        const std::string all = readOn(*s, 0, 100000, why);
        EXPECT_EQ(why, "");
        EXPECT_TRUE(all == bigBytes_) << all.size() << " bytes of " << bigBytes_.size();
        EXPECT_LE(s->counters().requests, 4) << requestLog();
        EXPECT_LT(httptest::now() - start, 10);
        EXPECT_TRUE(s->unchanged(nullptr));
        // A stream cut off is asked for again whole: every request but
        // those of the first piece asks for the same range.
        std::vector<std::string> asked;
        const std::string log = requestLog();
        for (size_t at = log.find("\"range\": "); at != std::string::npos; at = log.find("\"range\": ", at + 1)) {
            const std::string range = log.substr(at, log.find_first_of(",}", at) - at);
            if (range.find("bytes=0-65535") == std::string::npos) asked.push_back(range);
        }
        ASSERT_GE(asked.size(), 1u) << log;
        for (const std::string& range : asked) EXPECT_EQ(range, asked[0]) << log;
    }
    // A caller that pauses between two reads longer than the server may be
    // silent: the stream goes on.
    {
        std::string why;
        Source s = openUrl(server_->url("plain", "big.pxm"), &why);
        ASSERT_NE(s, nullptr) << why;
        s->readingOnFrom(0);
        std::string first(300000, '\0');
        ZnString reason;
        ASSERT_EQ(s->readAt(0, &first[0], (int64_t)first.size(), &reason), (int64_t)first.size()) << reason.getString();
        usleep(2500000);
        const std::string rest = readOn(*s, (int64_t)first.size(), 65536, why);
        EXPECT_EQ(why, "");
        EXPECT_TRUE(first + rest == bigBytes_);
        EXPECT_EQ(s->counters().requests, 2);
    }
    // From the middle on, in pieces of every size.
    {
        std::string why;
        Source s = openUrl(server_->url("plain", "big.pxm"), &why);
        ASSERT_NE(s, nullptr) << why;
        s->readingOnFrom(1000000);
        const std::string part = readOn(*s, 1000000, 7777, why);
        EXPECT_EQ(why, "");
        EXPECT_TRUE(part == bigBytes_.substr(1000000));
        EXPECT_EQ(s->counters().requests, 2);
    }
    std::string other = bigBytes_;
    other[other.size() / 2] ^= 1;
    for (const std::string& replacement : {other, bigBytes_ + "more"})
        for (const char* mode : {"replace", "replaceignore"}) {
            SCOPED_TRACE(mode);
            ASSERT_TRUE(writeText(bigPath_ + ".new", replacement));
            resetLog();
            std::string why;
            Source s = openUrl(server_->url(mode, "big.pxm"), &why);
            ASSERT_NE(s, nullptr) << why;
            s->readingOnFrom(0);
            const std::string all = readOn(*s, 0, 100000, why);
            EXPECT_NE(why.find("changed since it was read"), std::string::npos) << why;
            EXPECT_LT(all.size(), bigBytes_.size());
            EXPECT_TRUE(all == bigBytes_.substr(0, all.size()));
            EXPECT_FALSE(s->unchanged(nullptr));
        }
}

// 503 once for every range: asked again, and the bytes are right.
TEST_F(FaultTest, ServiceUnavailableThenSuccess)
{
    for (const char* mode : {"flaky", "flakydrop", "flakyshort"}) {
        SCOPED_TRACE(mode);
        // Each range was asked twice, the same both times: retried whole.
        auto askedTwice = [&]() {
            const std::string log = requestLog();
            size_t at = 0;
            std::map<std::string, int> asked;
            while ((at = log.find("\"range\": ", at)) != std::string::npos) {
                const size_t end = log.find('}', at);
                ++asked[log.substr(at, end - at)];
                at = end;
            }
            EXPECT_GE(asked.size(), 1u) << log;
            for (const auto& a : asked) EXPECT_EQ(a.second % 2, 0) << a.first << "\n" << log;
            resetLog();
        };
        resetLog();
        const std::string url = server_->url(mode, "big.pxm");
        std::string why;
        Reading lazy = readUrl(url, true, &why);
        ASSERT_NE(lazy.doc, nullptr) << why << lazy.messages;
        askedTwice();
        for (int i = 0; i < lazy.doc->dataList.size(); ++i) {
            Data& d = *lazy.doc->dataList[i];
            EXPECT_EQ(loaded(d), valuesOf(*local_.doc->dataList[i])) << i;
            askedTwice();
            d.releaseValues();
            Data::Box b = d.wholeBox();
            b.first[0] = 3, b.count[0] = 50, b.step[2] = 5, b.count[2] = 12;
            EXPECT_EQ(readBox(d, b, 0), expectedBox(*local_.doc->dataList[i], b, 0));
            askedTwice();
        }
        Reading eager = readUrl(url, false, &why);
        ASSERT_NE(eager.doc, nullptr) << why << eager.messages;
        EXPECT_EQ(written(*eager.doc), written(*local_.doc));
        askedTwice();
    }
}

// Credentials given in the URL to a server that asks for them, and the
// messages of every fault: the password never shows.
TEST_F(FaultTest, CredentialsNeverShownInFaults)
{
    REQUIRE_TOOL();
    const std::string secret = "pa55word";
    for (const char* mode : {"404", "401", "garbage", "loop", "badrange", "badrange.1", "replace"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(writeText(bigPath_ + ".new", bigBytes_ + "x"));
        const std::string url = "http://me:" + secret + "@127.0.0.1:" + std::to_string(server_->port()) + "/" +
                                mode + "/big.pxm";
        std::string why;
        Source s = openUrl(url, &why);
        EXPECT_EQ(why.find(secret), std::string::npos) << why;
        if (s) {
            Reading lazy = readSource(s, true);
            EXPECT_EQ(lazy.messages.find(secret), std::string::npos);
            if (lazy.doc)
                for (int i = 0; i < lazy.doc->dataList.size(); ++i) {
                    const std::string reason = loaded(*lazy.doc->dataList[i]);
                    EXPECT_EQ(reason.find(secret), std::string::npos) << reason;
                }
        }
        ToolRun r = runTool("info '" + url + "'");
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        ToolRun c = runTool("check '" + url + "'");
        EXPECT_EQ(c.err.find(secret), std::string::npos) << c.err;
        EXPECT_EQ(c.out.find(secret), std::string::npos) << c.out;
    }
}

}  // namespace
