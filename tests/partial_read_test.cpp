// Partial reads: random boxes and node ranges of arrays of every element
// type, component count, byte order, framing and codec, each compared with
// the same part of the array read whole; a block beyond 4 GiB; the file's
// identity; requests that cannot be served; many threads at once.
#include "partial_samples.h"
#include "test_util.h"

#include "support/byteswap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <thread>

using testutil::ErrorCapture;
using testutil::TempFile;
using Data = PelxaMesh::Data;
using Location = PelxaMesh::Location;
using Doc = std::unique_ptr<PelxaMesh>;
using namespace partialsamples;

namespace {

using testutil::RecordPositions;

// The lazy path reads while a testutil::RecordPositions object is alive. Arrays read that way keep
// dataPtr() null until values are asked for, as the tests below check. The guard ends when the
// function returns.
Doc readFile(const std::string& path, bool lazy)
{
    if (!lazy) return Doc(PelxaMesh::read(path.c_str()));
    RecordPositions record;
    return Doc(PelxaMesh::read(path.c_str()));
}

// Reads the whole file in binary chunks of 64 KiB; a file that cannot be opened yields an empty
// string.
std::string slurp(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "rb");
    std::string text;
    if (!fp) return text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
    fclose(fp);
    return text;
}

// The ASSERTs return from this void helper early, and the caller's test is marked failed.
void spill(const std::string& path, const std::string& bytes)
{
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    fclose(fp);
}

// The process id keeps paths apart across test processes running at once; the tag keeps tests
// apart within one process.
std::string scratchPath(const char* tag)
{
    return testing::TempDir() + "pelxamesh_partial_" + tag + "_" + std::to_string(getpid());
}

// Reads the kernel's count of bytes this process has read.
int64_t bytesReadSoFar()
{
    FILE* fp = fopen("/proc/self/io", "r");
    if (!fp) return -1;
    char line[256];
    long long rchar = -1;
    while (fgets(line, sizeof line, fp))
        if (sscanf(line, "rchar: %lld", &rchar) == 1) break;
    fclose(fp);
    return rchar;
}

}  // namespace

// For each variant the sample is written, read both eagerly and lazily, and compared. The eager
// arrays are checked against the source bytes. The lazy ones are checked by whole box, 40 random
// boxes and 10 random node ranges, each against expectedBox or the eager bytes.
TEST(PartialRead, RandomBoxesOfEveryKindEqualTheWholeArray)
{
    // Checkpoints of packed blocks a few hundred bytes apart, so that boxes
    // start, end and skip across many of them.
    const int64_t spacing = PelxaMesh::packedCheckpointSpacing;
    // A process-wide setting, restored at the end of the test so that later tests see the usual
    // checkpoint spacing.
    PelxaMesh::packedCheckpointSpacing = 200;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        Doc source = sampleDocument(7, v.codec);
        const std::string path = scratchPath("kinds");
        ASSERT_EQ(source->write(path.c_str(), v.format, 3, 0), 1);
        if (v.framed) spill(path, framed(slurp(path), *source));
        Doc eager = readFile(path, false), lazy = readFile(path, true);
        ASSERT_NE(eager, nullptr);
        ASSERT_NE(lazy, nullptr);
        std::mt19937 rng(11);
        // The eager and lazy documents list their arrays in the same order, so index i names the
        // same array in both.
        for (int i = 0; i < eager->dataList.size(); ++i) {
            Data& whole = *eager->dataList[i];
            Data& part = *lazy->dataList[i];
            SCOPED_TRACE(whole.name());
            ASSERT_EQ(whole.byteCount(), source->dataList[i]->byteCount());
            ASSERT_EQ(memcmp(whole.dataPtr(), source->dataList[i]->dataPtr(), (size_t)whole.byteCount()), 0);
            EXPECT_EQ(readBox(part, part.wholeBox(), Data::AllComponents), expectedBox(whole, whole.wholeBox(), -1));
            for (int k = 0; k < 40; ++k) {
                const Data::Box b = randomBox(whole, rng);
                // Every third box asks for all components; the others ask for one component chosen
                // at random in 0..dim-1.
                const int component = k % 3 == 0 ? Data::AllComponents : (int)(rng() % (unsigned)whole.dim());
                const std::string expected = expectedBox(whole, b, component);
                EXPECT_EQ(readBox(part, b, component), expected) << "box " << k;
                // The same box read from the eager array shows that readBox on values held in
                // memory gives the same bytes as a read from the file.
                EXPECT_EQ(readBox(whole, b, component), expected) << "box " << k << " from memory";
            }
            // nodeBytes covers every component of one node; for example, a float array with 3
            // values per node gives 12.
            const int64_t nodes = whole.location()->nNodes(), nodeBytes = whole.byteCount() / nodes;
            for (int k = 0; k < 10; ++k) {
                // first falls in 0..nodes-1 and count in 0..nodes-first, so a range never passes
                // the last node. A count of 0 is possible and reads into an empty buffer.
                const int64_t first = rng() % (unsigned)nodes, count = rng() % (unsigned)(nodes - first + 1);
                std::string out((size_t)(count * nodeBytes), '\0');
                ZnString why;
                ASSERT_TRUE(part.readNodes(first, count, &out[0], (int64_t)out.size(), &why)) << why.getString();
                EXPECT_EQ(out, std::string(static_cast<const char*>(whole.dataPtr()) + first * nodeBytes, out.size()));
            }
            // Neither kind of block is kept in memory; a packed one keeps its index.
            EXPECT_EQ(part.dataPtr(), nullptr);
            EXPECT_EQ(part.hasPackedIndex(), v.codec != nullptr);
            // Reading component 0 of the whole box again, after the packed index exists, must
            // still match.
            EXPECT_EQ(readBox(part, part.wholeBox(), 0), expectedBox(whole, whole.wholeBox(), 0));
        }
        unlink(path.c_str());
    }
    PelxaMesh::packedCheckpointSpacing = spacing;
}

// releaseValues() drops values only when they were loaded from a file.
TEST(PartialRead, ReleaseValuesKeepsWhatWasNotLoadedFromTheFile)
{
    Doc doc = sampleDocument(3, nullptr);
    Data& built = *doc->dataList[0];
    void* values = built.dataPtr();
    // An array built in memory keeps the same buffer after releaseValues().
    built.releaseValues();
    EXPECT_EQ(built.dataPtr(), values);
    const std::string path = scratchPath("release");
    ASSERT_EQ(doc->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    Doc lazy = readFile(path, true);
    ASSERT_NE(lazy, nullptr);
    Data& d = *lazy->dataList[0];
    ASSERT_NE(d.readData(), nullptr);
    // The loaded buffer is freed with free(), so takeDataPtr() hands over memory that free()
    // accepts.
    free(d.takeDataPtr());  // the caller's now: not the array's to release
    d.releaseValues();
    EXPECT_NE(d.dataPtr(), nullptr);
    unlink(path.c_str());
}

// A part of a packed block takes the part's memory, not the array's: the
// read limit that a whole load of it meets does not stop it.
TEST(PartialRead, PackedBlockIsReadByPartsBeyondTheReadLimit)
{
    Doc source = sampleDocument(5, "VoZip");
    const std::string path = scratchPath("limit");
    ASSERT_EQ(source->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    Doc lazy = readFile(path, true);
    ASSERT_NE(lazy, nullptr);
    // Array 1 of the sample, written with the VoZip codec.
    Data& d = *lazy->dataList[1];
    std::string out((size_t)d.byteCount(), 'x');
    ZnString why;
    // Process-wide limit: a whole load of the block fails (readData() returns null below), but
    // readBox of the whole box still succeeds. It is reset to 0 right after, before any check can
    // end the test.
    PelxaMesh::maxReadBytes = 16;
    EXPECT_TRUE(d.readBox(d.wholeBox(), Data::AllComponents, &out[0], (int64_t)out.size(), &why)) << why.getString();
    EXPECT_EQ(d.readData(), nullptr);
    PelxaMesh::maxReadBytes = 0;
    EXPECT_EQ(out, std::string(static_cast<const char*>(source->dataList[1]->dataPtr()), out.size()));
    EXPECT_EQ(d.dataPtr(), nullptr);
    unlink(path.c_str());
}

TEST(PartialRead, BlockBeyondFourGiB)
{
    // 65536 * 65537 = 4294967296 + 65536, so Pad's block ends 64 KiB past the 4 GiB mark and
    // Small's block starts beyond it.
    const int64_t padBytes = int64_t(65536) * 65537;
    const std::string header = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Pad 65536 65537\ndefine Small 6 5 4\n"
                               "Pad { byte pad } @1\nSmall { float v } @2\n# Data section follows\n@1\n";
    std::vector<float> small(6 * 5 * 4);
    for (size_t i = 0; i < small.size(); ++i) small[i] = (float)i * 1.5f - 3;
    const std::string tail = "\n@2\n" + std::string((const char*)small.data(), small.size() * 4) + "\n";
    const std::string path = scratchPath("far");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Only the header and the tail are written, at their offsets. The Pad block is a hole in a
    // sparse file and reads back as zero bytes, so the test does not need 4 GiB of disk.
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), (ssize_t)header.size());
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), (off_t)(header.size() + padBytes)), (ssize_t)tail.size());
    close(fd);

    Doc doc = readFile(path, true);
    ASSERT_NE(doc, nullptr);
    Data& v = *doc->dataList[1];
    // Small's block offset needs more than 32 bits, so any 32-bit truncation of positions would
    // make the read below return the wrong bytes.
    ASSERT_GT(v.getFilePos(), int64_t(1) << 32);
    Data::Box b = v.wholeBox();
    // x from 1 count 2, y whole (5), z from 1 count 2 step 2, that is layers 1 and 3: 2 * 5 * 2 =
    // 20 floats.
    b.first[0] = 1, b.count[0] = 2, b.first[2] = 1, b.count[2] = 2, b.step[2] = 2;
    std::vector<float> out(2 * 5 * 2);
    ZnString why;
    ASSERT_TRUE(v.readBox(b, Data::AllComponents, out.data(), (int64_t)(out.size() * 4), &why)) << why.getString();
    for (int z = 0, k = 0; z < 2; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 2; ++x, ++k) EXPECT_EQ(out[(size_t)k], small[(size_t)((1 + 2 * z) * 30 + y * 6 + 1 + x)]);
    // The end of the sparse block, just below the 4 GiB mark and across it.
    Data& pad = *doc->dataList[0];
    // Filled with 'x' so that a read that writes nothing still fails the all-zero check.
    std::string zeros(4096, 'x');
    ASSERT_TRUE(pad.readNodes(padBytes - 4096, 4096, &zeros[0], 4096, &why)) << why.getString();
    EXPECT_EQ(zeros, std::string(4096, '\0'));
    unlink(path.c_str());
}

// Only the bytes a part needs come from the file (the kernel's count of
// bytes read), and a progress handler hears them.
TEST(PartialRead, ReadsOnlyThePartsBytes)
{
    // 512 * 512 * 64 floats is 64 MiB. Only the header and the byte just past the block are
    // written, so the block is a hole of that size.
    const int nx = 512, ny = 512, nz = 64;
    const std::string header = "# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\ndefine Lattice 512 512 64\n"
                               "Lattice { float v } @1\n# Data section follows\n@1\n";
    const std::string path = scratchPath("bytes");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), (ssize_t)header.size());
    ASSERT_EQ(pwrite(fd, "\n", 1, (off_t)(header.size() + int64_t(nx) * ny * nz * 4)), 1);
    close(fd);
    Doc doc = readFile(path, true);
    ASSERT_NE(doc, nullptr);
    Data& d = *doc->dataList[0];
    struct Case {
        const char* name;
        int64_t first[3], count[3];
        int64_t wanted;
    } cases[] = {
        {"z slice", {0, 0, 40}, {nx, ny, 1}, int64_t(nx) * ny * 4},
        {"y slice", {0, 300, 0}, {nx, 1, nz}, int64_t(nx) * nz * 4},
        {"box", {0, 200, 10}, {nx, 64, 16}, int64_t(nx) * 64 * 16 * 4},
    };
    // Sized for the largest case, the 2 MiB box; every readBox here gets this one buffer.
    std::vector<char> out(int64_t(nx) * 64 * 16 * 4);
    for (const Case& c : cases) {
        Data::Box b = d.wholeBox();
        for (int i = 0; i < 3; ++i) b.first[i] = c.first[i], b.count[i] = c.count[i];
        const int64_t before = bytesReadSoFar();
        ZnString why;
        ASSERT_TRUE(d.readBox(b, Data::AllComponents, out.data(), (int64_t)out.size(), &why)) << why.getString();
        const int64_t read = bytesReadSoFar() - before;
        EXPECT_GE(read, c.wanted) << c.name;
        // At most 64 KiB beyond the part may be read: reading a whole layer, or the whole block,
        // for a y slice would fail this.
        EXPECT_LE(read, c.wanted + (64 << 10)) << c.name;
    }
    EXPECT_EQ(d.dataPtr(), nullptr);

    struct Heard {
        std::vector<std::pair<int64_t, int64_t>> calls;
        bool go;
    } heard{{}, false};
    // The handler gets the bytes done and expected plus the user pointer, and returning false
    // cancels the read. Heard records every call.
    PelxaMesh::setProgressHandler(
        [](int64_t done, int64_t expected, void* user) {
            Heard* h = static_cast<Heard*>(user);
            h->calls.emplace_back(done, expected);
            return h->go;
        },
        &heard);
    Data::Box slab = d.wholeBox();
    slab.first[2] = 8, slab.count[2] = 2;  // 2 MiB: only the final report
    ZnString why;
    // go is still false, so the final report cancels the read and readBox fails with that reason.
    EXPECT_FALSE(d.readBox(slab, Data::AllComponents, out.data(), (int64_t)out.size(), &why));
    EXPECT_NE(std::string(why.getString()).find("cancelled by the progress handler"), std::string::npos)
        << why.getString();
    heard.go = true;
    heard.calls.clear();
    // One layer, 1 MiB: with go true the handler must hear exactly one call, with done and
    // expected both 1 MiB.
    slab.count[2] = 1;
    EXPECT_TRUE(d.readBox(slab, Data::AllComponents, out.data(), (int64_t)out.size(), &why));
    // Cleared before the checks, since the handler points at this test's local struct.
    PelxaMesh::setProgressHandler(nullptr, nullptr);
    const int64_t sliceBytes = int64_t(nx) * ny * 4;
    EXPECT_EQ(heard.calls, (std::vector<std::pair<int64_t, int64_t>>{{sliceBytes, sliceBytes}}));
    unlink(path.c_str());
}

// Each case reads the file lazily, then alters it on disk before any values are read. readBox must
// then fail without touching the buffer, and say which array, block and file it was and what
// changed. readData must fail too, reporting the same text once through the error channel.
TEST(PartialRead, FileThatChangedIsRefused)
{
    Doc source = sampleDocument(9, nullptr);
    Doc packedSource = sampleDocument(9, "VoZip");
    struct Case {
        const char* name;
        bool packed;
        void (*change)(const std::string& path, const std::string& bytes);
        const char* says;
    } cases[] = {
        {"replaced", false,
         [](const std::string& path, const std::string& bytes) {
             // Same bytes, new file: renaming over the path keeps the size but changes which file
             // the name refers to.
             const std::string other = path + ".new";
             spill(other, bytes);
             ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
         },
         "another file now has its name"},
        {"truncated", false, [](const std::string& path, const std::string& bytes) {
             ASSERT_EQ(truncate(path.c_str(), (off_t)bytes.size() - 100), 0);
         },
         "its size is"},
        {"rewritten in place", false,
         [](const std::string& path, const std::string&) {
             // UTIME_OMIT leaves the access time alone; only the modification time changes, while
             // size and bytes stay the same.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         "it was modified"},
        {"packed, truncated", true, [](const std::string& path, const std::string& bytes) {
             ASSERT_EQ(truncate(path.c_str(), (off_t)bytes.size() - 1), 0);
         },
         "its size is"},
        // Opening a FIFO for reading waits for a writer: the read must not.
        {"replaced by a FIFO", false,
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         "another file now has its name"},
        {"packed, replaced by a FIFO", true,
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         "another file now has its name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchPath("changed");
        ASSERT_EQ((c.packed ? packedSource : source)->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
        const std::string bytes = slurp(path);
        Doc doc = readFile(path, true);
        ASSERT_NE(doc, nullptr);
        Data& d = *doc->dataList[0];
        c.change(path, bytes);
        std::string out((size_t)d.byteCount(), 'x');
        ZnString why;
        EXPECT_FALSE(d.readBox(d.wholeBox(), Data::AllComponents, &out[0], (int64_t)out.size(), &why));
        const std::string text = why.getString();
        EXPECT_NE(text.find("changed since it was read"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // The reason must start with the array's name, its block and the path, so find() returns
        // position 0.
        EXPECT_EQ(text.find("array a0 (@1) of " + path), 0u) << text;
        EXPECT_EQ(out, std::string(out.size(), 'x'));
        ErrorCapture errors;
        EXPECT_EQ(d.readData(), nullptr);
        // Exactly one error, prefixed with "PelxaMesh: " and ending in a newline, carrying the
        // same text that readBox returned.
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_EQ(errors.all()[0], "PelxaMesh: " + text + "\n");
        EXPECT_EQ(d.dataPtr(), nullptr);
        unlink(path.c_str());
    }
}

TEST(PartialRead, RequestsThatCannotBeServed)
{
    const std::string path = scratchPath("bad");
    {
        Doc source(new PelxaMesh);
        const int dims[3] = {4, 3, 2};
        // 4 * 3 * 2 = 24 nodes; with 2 floats per node the whole box needs 192 bytes.
        source->insert(new Location("Lattice", 3, dims));
        source->insert(new Location("Empty", 0));
        for (const char* l : {"Lattice", "Empty"}) {
            Data* d = new Data((std::string("on") + l).c_str(), source->findLocation(l), ZnPrimType::FLOAT32, 2);
            memset(d->dataPtr(), 1, (size_t)d->byteCount());
            source->insert(d);
        }
        ASSERT_EQ(source->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    }
    Doc doc = readFile(path, true);
    ASSERT_NE(doc, nullptr);
    Data& d = *doc->dataList[0];
    const Data::Box whole = d.wholeBox();
    // Returns the whole box with one axis's first, count and step replaced.
    auto with = [&](int axis, int64_t first, int64_t count, int64_t step) {
        Data::Box b = whole;
        b.first[axis] = first, b.count[axis] = count, b.step[axis] = step;
        return b;
    };
    struct Case {
        const char* name;
        Data::Box box;
        int component;
        int64_t buffer;
        const char* says;
    } cases[] = {
        {"past the end", with(0, 2, 3, 1), -1, 1 << 20, "a box of 3 nodes from 2 step 1 on the first dimension leaves"},
        {"stepping past the end", with(1, 0, 2, 3), -1, 1 << 20, "leaves the location's 3 nodes (0..2)"},
        {"negative first", with(2, -1, 1, 1), -1, 1 << 20, "from -1 step 1 on the third dimension"},
        {"negative count", with(1, 0, -1, 1), -1, 1 << 20, "a count of -1 on the second dimension"},
        {"step of 0", with(0, 0, 1, 0), -1, 1 << 20, "a step of 0 on the first dimension"},
        {"negative step", with(0, 3, 2, -1), -1, 1 << 20, "a step of -1"},
        {"component past the last", whole, 2, 1 << 20, "2 values per node (0..1), no component 2"},
        {"component below -1", whole, -2, 1 << 20, "no component -2"},
        {"buffer one byte short", whole, -1, 4 * 3 * 2 * 8 - 1, "the buffer holds 191 bytes, the part needs 192"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(1 << 20, 'x');
        ZnString why;
        EXPECT_FALSE(d.readBox(c.box, c.component, &out[0], c.buffer, &why));
        EXPECT_NE(std::string(why.getString()).find(c.says), std::string::npos) << why.getString();
        // A refused request leaves the buffer as it was and loads nothing.
        EXPECT_EQ(out, std::string(out.size(), 'x'));
        EXPECT_EQ(d.dataPtr(), nullptr);
    }

    std::string out(64, 'x');
    ZnString why;
    struct NodeCase {
        int64_t first, count;
        const char* says;
    } nodeCases[] = {{20, 5, "5 nodes from node 20 leave the location's 24 nodes"},
                     {-1, 1, "1 nodes from node -1"},
                     {0, -3, "a count of -3 nodes"}};
    for (const NodeCase& c : nodeCases) {
        EXPECT_FALSE(d.readNodes(c.first, c.count, &out[0], (int64_t)out.size(), &why));
        EXPECT_NE(std::string(why.getString()).find(c.says), std::string::npos) << why.getString();
    }

    // Files carry at most four dimensions; a document built in memory may have more.
    const int fiveDims[5] = {2, 2, 2, 2, 2};
    Location fiveD("Five", 5, fiveDims);
    Data five("onFive", &fiveD, ZnPrimType::FLOAT32, 2);
    memset(five.dataPtr(), 1, (size_t)five.byteCount());
    EXPECT_FALSE(five.readBox(five.wholeBox(), -1, &out[0], (int64_t)out.size(), &why));
    EXPECT_NE(std::string(why.getString()).find("location of 5 dimensions; boxes need 1 to 4"), std::string::npos);
    // Nodes 3 and 4 at 2 floats each are 16 bytes, every one 1 from the memset.
    ASSERT_TRUE(five.readNodes(3, 2, &out[0], 16, &why)) << why.getString();  // nodes serve any shape
    EXPECT_EQ(out.substr(0, 16), std::string(16, '\1'));

    Data& empty = *doc->dataList[1];
    // On a location with no nodes, even a count of 0 is refused.
    EXPECT_FALSE(empty.readNodes(0, 0, &out[0], (int64_t)out.size(), &why));
    EXPECT_NE(std::string(why.getString()).find("is on location Empty, which has no nodes"), std::string::npos)
        << why.getString();

    // After the location is removed, d is on no location, and boxBytes reports that with -1.
    doc->remove(doc->locationList[0]);
    EXPECT_EQ(d.boxBytes(whole, -1, &why), -1);
    EXPECT_NE(std::string(why.getString()).find("is on no location"), std::string::npos) << why.getString();
    // Bytes past the 16 written at 657 are still 'x' after every later failed call.
    EXPECT_EQ(out.substr(16), std::string(48, 'x'));
    unlink(path.c_str());
}

// A step matters only between two nodes taken: one node taken with a step
// of 2^61 or more, on doubles, is that node (as NumPy's values[5::2**62] is).
TEST(PartialRead, HugeStepTakingOneNode)
{
    Doc source(new PelxaMesh);
    const int dims[3] = {9, 4, 3};
    source->insert(new Location("Lattice", 3, dims));
    Data* doubles = new Data("d", source->findLocation("Lattice"), ZnPrimType::FLOAT64, 2);
    double* v = static_cast<double*>(doubles->dataPtr());
    // Each value equals its own element index, so any misplaced node shows up as a wrong number.
    for (int64_t i = 0; i < doubles->elementCount(); ++i) v[i] = (double)i;
    source->insert(doubles);
    const std::string path = scratchPath("step");
    ASSERT_EQ(source->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    // The same checks run on values held in memory and on values read from the file.
    for (bool lazy : {false, true}) {
        Doc doc = readFile(path, lazy);
        ASSERT_NE(doc, nullptr);
        Data& d = *doc->dataList[0];
        for (int64_t step : {int64_t(1) << 61, int64_t(1) << 62, INT64_MAX})
            for (int axis = 0; axis < 3; ++axis)
                for (int component : {(int)Data::AllComponents, 1}) {
                    SCOPED_TRACE(std::to_string(lazy) + " step " + std::to_string(step) + " axis " +
                                 std::to_string(axis) + " component " + std::to_string(component));
                    Data::Box b = d.wholeBox();
                    b.first[axis] = 2, b.count[axis] = 1, b.step[axis] = step;
                    // unit is the same single-node box with a step of 1; a huge step must give
                    // exactly its bytes.
                    Data::Box unit = b;
                    unit.step[axis] = 1;
                    std::string got = readBox(d, b, component);
                    // The eager reference document is read again for each combination.
                    Doc eager = readFile(path, false);
                    EXPECT_EQ(got, expectedBox(*eager->dataList[0], unit, component));
                }
    }
    unlink(path.c_str());
}

// Choosing the codec an array is written with leaves its block in the file
// as it was stored: an unpacked lazy array asked to be packed, and a packed
// one asked to be unpacked, read the same values, and are written with the
// codec asked for.
TEST(PartialRead, CodecToWriteWithLeavesTheStoredBlockAlone)
{
    for (const char* stored : {(const char*)nullptr, "VoZip", "VoByteRLE"})
        for (const char* chosen : {(const char*)nullptr, "VoZip", "VoRLEZ"}) {
            SCOPED_TRACE(std::string(stored ? stored : "unpacked") + " -> " + (chosen ? chosen : "unpacked"));
            Doc source = sampleDocument(5, stored);
            const std::string path = scratchPath("codec"), out = scratchPath("codec_out");
            ASSERT_EQ(source->write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
            Doc eager = readFile(path, false);
            Doc lazy = readFile(path, true);
            ASSERT_NE(lazy, nullptr);
            // The codec is set before any values are read, so the reads below come from the block
            // as stored.
            for (int i = 0; i < lazy->dataList.size(); ++i) lazy->dataList[i]->setCodec(chosen);
            for (int i = 0; i < lazy->dataList.size(); ++i) {
                Data& d = *lazy->dataList[i];
                Data::Box b = d.wholeBox();
                // One x layer only, a part smaller than the whole array.
                b.count[0] = 1;
                EXPECT_EQ(readBox(d, b, Data::AllComponents),
                          expectedBox(*eager->dataList[i], b, Data::AllComponents));
            }
            ASSERT_EQ(lazy->write(out.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
            Doc back = readFile(out, false);
            ASSERT_NE(back, nullptr);
            for (int i = 0; i < back->dataList.size(); ++i) {
                const Data& d = *back->dataList[i];
                // A null codec, meaning unpacked, is compared as an empty string.
                EXPECT_EQ(d.getCodec() ? std::string(d.getCodec()) : "", chosen ? chosen : "");
                EXPECT_EQ(memcmp(d.dataPtr(), eager->dataList[i]->dataPtr(), (size_t)d.byteCount()), 0) << i;
            }
            // Written, then given back and loaded again: still the stored block.
            Data& first = *lazy->dataList[1];
            // Release and reload after the write: readData must still decode the block with its
            // stored codec, not the codec chosen for writing.
            first.releaseValues();
            ASSERT_NE(first.readData(), nullptr);
            EXPECT_EQ(memcmp(first.dataPtr(), eager->dataList[1]->dataPtr(), (size_t)first.byteCount()), 0);
            unlink(path.c_str());
            unlink(out.c_str());
        }
}

// A data section that gives a block twice is refused whether its blocks are
// read or only located, packed or not.
TEST(PartialRead, BlockGivenTwiceIsRefusedWhenLocated)
{
    const std::string path = scratchPath("twice");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"unpacked", std::string("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 3\nNodes { byte v } @1\n"
                                 "# Data section follows\n@1\n\1\2\3\n@1\n\7\10\11\n")},
        {"packed", std::string("# PelxaMesh BINARY-LITTLE-ENDIAN 2.1\nnNodes 3\nNodes { byte v } @1(VoByteRLE,5)\n"
                               "# Data section follows\n@1\n\x83\1\2\3\0\n@1\n\x83\7\10\11\0\n",
                               120)},
    };
    for (const Case& c : cases)
        for (bool lazy : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lazy ? " located" : " read"));
            spill(path, c.text);
            ErrorCapture errors;
            // Both the eager and the lazy read must return no document and report the repeated @1
            // as ambiguous in the first error.
            EXPECT_EQ(readFile(path, lazy), nullptr);
            ASSERT_FALSE(errors.all().empty());
            EXPECT_NE(errors.all()[0].find("Ambiguous reference (" + path), std::string::npos)
                << errors.all()[0];
        }
    unlink(path.c_str());
}

// Many threads reading boxes of one document at once, packed and unpacked
// (the packed array's first reads race to decode it); run under
// ThreadSanitizer by make test.
TEST(PartialRead, ManyThreadsReadOneDocument)
{
    Doc source(new PelxaMesh);
    const int dims[3] = {40, 30, 20};
    source->insert(new Location("Lattice", 3, dims));
    std::mt19937 rng(21);
    for (const char* codec : {(const char*)nullptr, "VoZip"}) {
        // Values are whole numbers below 1000 drawn from a fixed seed; the second array is given
        // the VoZip codec for writing.
        Data* d = new Data(codec ? "packed" : "raw", source->locationList[0], ZnPrimType::FLOAT32, 2);
        float* p = static_cast<float*>(d->dataPtr());
        for (int64_t i = 0; i < d->elementCount(); ++i) p[i] = (float)(rng() % 1000);
        d->setCodec(codec);
        source->insert(d);
    }
    const std::string path = scratchPath("threads");
    ASSERT_EQ(source->write(path.c_str(), PelxaMesh::FORTRAN_BINARY, 3, 0), 1);
    Doc lazy = readFile(path, true);
    ASSERT_NE(lazy, nullptr);
    const int kThreads = 8;
    // Each thread counts failures in its own slot, so no shared counter needs a lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A per-thread seed keeps each thread's boxes the same from run to run.
            std::mt19937 mine((unsigned)t);
            for (int k = 0; k < 60; ++k) {
                // Threads start on different arrays and alternate, so both arrays are read
                // concurrently throughout.
                const int which = (k + t) % 2;
                Data& d = *lazy->dataList[which];
                const Data::Box b = randomBox(d, mine);
                const int component = k % 3 == 0 ? Data::AllComponents : k % 2;
                // boxBytes gives the exact buffer size for the box and component.
                std::string out((size_t)d.boxBytes(b, component), '\0');
                ZnString why;
                if (!d.readBox(b, component, &out[0], (int64_t)out.size(), &why) ||
                    out != expectedBox(*source->dataList[which], b, component))
                    ++mismatches[(size_t)t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    // The unpacked array is still not loaded after all threads finish: every read was a partial
    // one.
    EXPECT_EQ(lazy->dataList[0]->dataPtr(), nullptr);
    unlink(path.c_str());
}
