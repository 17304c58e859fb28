// Every sample file and fixture cut at every offset, and every bit of its
// header flipped, read eagerly and with recorded positions (then every array
// loaded). The sanitizers catch any bad access; a read that succeeds must
// give a sound document: a cut file the values of the whole one, a flipped
// one a document that writes and reads back to the same arrays.
#include "fault_samples.h"
#include "test_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

using faultutil::contents;
using faultutil::sameArrays;
using faultutil::sampleFiles;
using Data = PelxaMesh::Data;

namespace {

void quiet(const char*) {}

// One file in memory, read through its /proc path like any other file.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("pelxamesh-damaged", 0)) { path_ = "/proc/self/fd/" + std::to_string(fd_); }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool put(const std::string& bytes)
    {
        return ftruncate(fd_, 0) == 0 && pwrite(fd_, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size();
    }
    bool cut(size_t length) { return ftruncate(fd_, (off_t)length) == 0; }
    const char* path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

std::unique_ptr<PelxaMesh> readFile(const char* path, bool lazy)
{
    PelxaMesh::recordFilePosition = lazy ? 1 : 0;
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path));
    PelxaMesh::recordFilePosition = 0;
    if (!mesh || !lazy) return mesh;
    try {
        for (Data* d : mesh->dataList)
            if (d && d->getFilePos() != 0 && !d->readData()) return nullptr;
    } catch (const ZnMemoryException&) {
        return nullptr;  // a size the damaged header made up, refused
    }
    return mesh;
}

// The header: everything before the data section (the whole file for a
// fixture that has none).
size_t headerLength(const std::string& bytes)
{
    size_t at = bytes.find("# Data section follows");
    return at == std::string::npos ? bytes.size() : at;
}

// A successful read of a damaged file is sound when it can be written and
// read back to the same arrays (or is refused by the writer as a whole).
::testing::AssertionResult writesBack(const PelxaMesh& mesh)
{
    MemoryFile out;
    FILE* fp = fopen(out.path(), "wb");
    if (!fp) return ::testing::AssertionFailure() << "cannot open a memory file";
    int written = mesh.write(fp, PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0);
    fclose(fp);
    if (!written) return ::testing::AssertionSuccess();
    std::unique_ptr<PelxaMesh> back(PelxaMesh::read(out.path()));
    if (!back) return ::testing::AssertionFailure() << "written, but does not read back";
    return sameArrays(mesh, *back);
}

class DamagedFiles : public ::testing::Test {
protected:
    void SetUp() override { PelxaMesh::setErrorHandler(quiet); }
    void TearDown() override { PelxaMesh::setErrorHandler(nullptr); }
};

TEST_F(DamagedFiles, EveryCutReadsAsAnErrorOrAsTheWholeFile)
{
    std::vector<std::string> files = sampleFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        const std::string bytes = contents(path);
        MemoryFile file;
        ASSERT_TRUE(file.ok() && file.put(bytes));
        std::unique_ptr<PelxaMesh> whole = readFile(file.path(), false);
        size_t lastTokenEnd = bytes.find_last_not_of(" \t\r\n");
        lastTokenEnd = lastTokenEnd == std::string::npos ? 0 : lastTokenEnd + 1;
        size_t lastTokenStart = bytes.find_last_of(" \t\r\n", lastTokenEnd ? lastTokenEnd - 1 : 0);
        lastTokenStart = lastTokenStart == std::string::npos ? 0 : lastTokenStart + 1;
        for (size_t length = bytes.size(); length-- > 0;) {
            ASSERT_TRUE(file.cut(length));
            for (bool lazy : {false, true}) {
                std::unique_ptr<PelxaMesh> mesh = readFile(file.path(), lazy);
                if (!mesh) continue;
                // A cut header may still be a whole header of fewer arrays, and a
                // cut after the last block leaves the values whole; a cut anywhere
                // else is an error. The one exception is a cut inside the last
                // value of a text file ("20.125" cut to "20.12"), which nothing
                // tells from a file that ends there: there only the shape is kept.
                if (!whole) {
                    // A hostile fixture: its cut header may well be a valid one.
                    EXPECT_TRUE(writesBack(*mesh)) << path << " cut at " << length;
                    continue;
                }
                const bool inLastText = PelxaMesh::format == PelxaMesh::ASCII && length > lastTokenStart &&
                                        length < lastTokenEnd;
                if (inLastText) {
                    EXPECT_EQ(mesh->dataList.size(), whole->dataList.size()) << path << " cut at " << length;
                    continue;
                }
                EXPECT_TRUE(sameArrays(*whole, *mesh, true)) << path << " cut at " << length << (lazy ? " (lazy)" : "");
            }
        }
    }
}

TEST_F(DamagedFiles, EveryHeaderBitFlippedReadsAsAnErrorOrASoundDocument)
{
    std::vector<std::string> files = sampleFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        const std::string bytes = contents(path);
        const size_t header = headerLength(bytes);
        MemoryFile file;
        ASSERT_TRUE(file.ok());
        for (size_t at = 0; at < header; ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string flipped = bytes;
                flipped[at] = (char)(flipped[at] ^ (1 << bit));
                ASSERT_TRUE(file.put(flipped));
                for (bool lazy : {false, true}) {
                    std::unique_ptr<PelxaMesh> mesh = readFile(file.path(), lazy);
                    if (mesh) {
                        EXPECT_TRUE(writesBack(*mesh))
                            << path << " byte " << at << " bit " << bit << (lazy ? " (lazy)" : "");
                    }
                }
            }
        }
    }
}

}  // namespace
