// Faults injected at every point of reads and writes: allocation failures,
// write failures and read errors. Each must end in a clean failure (an error
// reported, 0 returned, nothing leaked, the document as it was), never in a
// crash, a half-built document or a success.
//
// This executable defines read(2) itself, to fail the call of a chosen index
// while armed; the library's objects are linked in, so their reads come here.
#include "fault_samples.h"
#include "test_util.h"

#include "support/memory_testing.h"
#include "writer/atomic_file_testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using faultutil::contents;
using faultutil::sameArrays;
using faultutil::sampleFiles;
using testutil::ErrorCapture;
using Data = PelxaMesh::Data;

namespace {

int64_t readFailAt = -1;  // index of the read(2) call to fail; -1: none
int64_t readCalls = 0;

void failRead(int64_t index)
{
    readCalls = 0;
    readFailAt = index;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    if (readFailAt >= 0 && readCalls++ == readFailAt) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buffer, count);
}

// Files are read by offset: those calls fail in turn too.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (readFailAt >= 0 && readCalls++ == readFailAt) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_pread64, fd, buffer, count, offset);
}

namespace {

// Reads a file, eagerly or with recorded positions and then every array
// loaded; null when the read or a load fails.
std::unique_ptr<PelxaMesh> readWhole(const std::string& path, bool lazy)
{
    PelxaMesh::recordFilePosition = lazy ? 1 : 0;
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path.c_str()));
    PelxaMesh::recordFilePosition = 0;
    if (!mesh || !lazy) return mesh;
    for (Data* d : mesh->dataList)
        if (d && d->getFilePos() != 0 && !d->readData()) return nullptr;
    return mesh;
}

// The samples that read without fault, each with its document.
struct Sample {
    std::string path;
    std::unique_ptr<PelxaMesh> mesh;
};

std::vector<Sample> readableSamples()
{
    std::vector<Sample> out;
    ErrorCapture quiet;
    for (const std::string& path : sampleFiles()) {
        std::unique_ptr<PelxaMesh> mesh(PelxaMesh::read(path.c_str()));
        if (mesh) out.push_back({path, std::move(mesh)});
    }
    return out;
}

struct WriteCase {
    PelxaMesh::Format format;
    const char* codec;  // null: no codec
};

const WriteCase kWriteCases[] = {
    {PelxaMesh::ASCII, nullptr},
    {PelxaMesh::BINARY_LITTLE_ENDIAN, nullptr},
    {PelxaMesh::BINARY_LITTLE_ENDIAN, "VoByteRLE"},
    {PelxaMesh::BINARY_LITTLE_ENDIAN, "VoZip"},
    {PelxaMesh::BINARY_LITTLE_ENDIAN, "VoRLEZ"},
    {PelxaMesh::BINARY, nullptr},
    {PelxaMesh::BINARY, "VoZip"},
    {PelxaMesh::BINARY, "VoRLEZ"},
};

void setCodecs(PelxaMesh& mesh, const char* codec)
{
    for (Data* d : mesh.dataList)
        if (d && d->primType() != ZnPrimType::STRING) d->setCodec(codec);
}

// Strings have no text form: a document holding some on nodes goes only
// into binary files.
bool writableIn(const PelxaMesh& mesh, PelxaMesh::Format format)
{
    if (format != PelxaMesh::ASCII) return true;
    for (const Data* d : mesh.dataList)
        if (d && d->primType() == ZnPrimType::STRING && d->elementCount() > 0) return false;
    return true;
}

// What write(FILE*) puts in a memory file, and its result.
std::string writtenBytes(const PelxaMesh& mesh, PelxaMesh::Format format, int* result)
{
    return testutil::captureStream([&](FILE* fp) { *result = mesh.write(fp, format, 3, 0); });
}

// The names in a folder.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

// A fresh folder under the test framework's temporary folder, removed with
// what is in it.
class Folder {
public:
    Folder()
    {
        path_ = testing::TempDir() + "pelxamesh_faults_XXXXXX";
        if (!mkdtemp(&path_[0])) path_.clear();
    }
    ~Folder()
    {
        for (const std::string& name : folderEntries(path_)) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    std::string file(const char* name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void putFile(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_TRUE(fp);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
    ASSERT_EQ(fclose(fp), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A lattice of n^3 floats: large enough that reads and writes take many
// calls and the progress handler is called several times.
std::unique_ptr<PelxaMesh> lattice(int n)
{
    std::unique_ptr<PelxaMesh> mesh(new PelxaMesh);
    int dims[3] = {n, n, n};
    PelxaMesh::Location* loc = new PelxaMesh::Location("Lattice", 3, dims);
    mesh->insert(loc);
    Data* d = new Data("Values", loc, ZnPrimType::FLOAT32, 1);
    float* v = (float*)d->dataPtr();
    for (int64_t i = 0; i < d->elementCount(); ++i) v[i] = (float)(i % 9973) * 0.5f;
    mesh->insert(d);
    return mesh;
}

// ------------------------------------------------------- allocation failures

TEST(AllocationFailure, EveryAllocationOfEveryReadFailsItCleanly)
{
    std::vector<std::string> files = sampleFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        for (bool lazy : {false, true}) {
            bool readable;
            {
                ErrorCapture quiet;
                readable = readWhole(path, lazy) != nullptr;
            }
            int64_t i = 0;
            for (;; ++i) {
                ErrorCapture errors;
                pelxamesh::testing::failAllocation(i);
                std::unique_ptr<PelxaMesh> mesh;
                try {
                    mesh = readWhole(path, lazy);
                } catch (const ZnMemoryException&) {
                    // Data::readData() raises it by contract; read() must not.
                    EXPECT_TRUE(lazy) << path << ": read() let an allocation failure through";
                }
                const bool injected = pelxamesh::testing::allocationsCounted() > i;
                pelxamesh::testing::failAllocation(-1);
                if (!injected) {
                    EXPECT_EQ(mesh != nullptr, readable) << path;
                    break;
                }
                EXPECT_FALSE(mesh) << path << (lazy ? " (lazy)" : "") << ": allocation " << i
                                   << " failed, yet a document came back";
                if (!lazy) {
                    EXPECT_FALSE(errors.all().empty()) << path << ": allocation " << i << " failed silently";
                }
            }
            EXPECT_GT(i, 0) << path << ": no allocation was made";
        }
    }
}

TEST(AllocationFailure, EveryAllocationOfEveryWriteReturnsZeroAndLeavesTheDocument)
{
    std::vector<Sample> samples = readableSamples();
    ASSERT_FALSE(samples.empty());
    for (Sample& s : samples) {
        for (const WriteCase& c : kWriteCases) {
            if (!writableIn(*s.mesh, c.format)) continue;
            setCodecs(*s.mesh, c.codec);
            int result = 0;
            const std::string expected = writtenBytes(*s.mesh, c.format, &result);
            ASSERT_EQ(result, 1) << s.path;
            for (int64_t i = 0;; ++i) {
                pelxamesh::testing::failAllocation(i);
                writtenBytes(*s.mesh, c.format, &result);
                const bool injected = pelxamesh::testing::allocationsCounted() > i;
                pelxamesh::testing::failAllocation(-1);
                if (!injected) break;
                EXPECT_EQ(result, 0) << s.path << " format " << c.format << " codec "
                                     << (c.codec ? c.codec : "none") << ": allocation " << i;
                // The document is as it was: the next write gives the same bytes.
                EXPECT_EQ(writtenBytes(*s.mesh, c.format, &result), expected)
                    << s.path << " format " << c.format << ": allocation " << i;
            }
        }
    }
}

// ------------------------------------------------------------ write failures

struct FailingSink {
    int64_t calls = 0;
    int64_t failAt = -1;
};

ssize_t sinkWrite(void* cookie, const char* buffer, size_t size)
{
    FailingSink* sink = static_cast<FailingSink*>(cookie);
    (void)buffer;
    if (sink->calls++ == sink->failAt) {
        errno = ENOSPC;
        return 0;  // a cookie's way to fail: it must not return a negative count
    }
    return (ssize_t)size;
}

// A stream whose write call of index failAt fails; unbuffered, each of the
// writer's own calls reaches the sink, buffered, each buffer full does.
FILE* failingStream(FailingSink& sink, bool buffered)
{
    cookie_io_functions_t io = {nullptr, sinkWrite, nullptr, nullptr};
    FILE* fp = fopencookie(&sink, "w", io);
    if (fp && buffered) setvbuf(fp, nullptr, _IOFBF, 512);
    if (fp && !buffered) setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}

TEST(WriteFailure, EveryFailingWriteCallMakesTheWriteFail)
{
    std::vector<Sample> samples = readableSamples();
    ASSERT_FALSE(samples.empty());
    for (Sample& s : samples) {
        for (const WriteCase& c : kWriteCases) {
            if (!writableIn(*s.mesh, c.format)) continue;
            setCodecs(*s.mesh, c.codec);
            for (bool buffered : {false, true}) {
                for (int64_t n = 0;; ++n) {
                    FailingSink sink;
                    sink.failAt = n;
                    FILE* fp = failingStream(sink, buffered);
                    ASSERT_TRUE(fp);
                    int result = s.mesh->write(fp, c.format, 3, 0);
                    bool flushed = fflush(fp) == 0;
                    fclose(fp);
                    if (sink.calls <= n) {
                        EXPECT_EQ(result, 1) << s.path;
                        break;
                    }
                    // Unbuffered, the writer sees the failure itself; buffered,
                    // the last buffer's failure belongs to the caller's fflush.
                    if (buffered)
                        EXPECT_FALSE(result == 1 && flushed) << s.path << ": call " << n << " failed unnoticed";
                    else
                        EXPECT_EQ(result, 0) << s.path << " format " << c.format << ": call " << n;
                }
            }
        }
    }
}

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }

private:
    struct rlimit saved_;
    void (*previous_)(int);
};

TEST(WriteFailure, FileSizeLimitFailsTheWriteAndAtomicWriteKeepsTheOldFile)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(24);  // 55 KiB of values
    Folder folder;
    const std::string target = folder.file("out.pxm");
    const std::string old = "old contents, not to be lost\n";
    for (rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(100), rlim_t(4096), rlim_t(40000)}) {
        for (PelxaMesh::Format format : {PelxaMesh::ASCII, PelxaMesh::BINARY_LITTLE_ENDIAN}) {
            putFile(target, old);
            {
                FileSizeLimit small(limit);
                EXPECT_EQ(mesh->writeAtomic(target.c_str(), format, 3, 0), 0) << "limit " << limit;
            }
            EXPECT_EQ(contents(target), old) << "limit " << limit;
            EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"out.pxm"}) << "limit " << limit;
            {
                FileSizeLimit small(limit);
                EXPECT_EQ(mesh->write(target.c_str(), format, 3, 0), 0) << "limit " << limit;
            }
        }
    }
}

// --------------------------------------------------------------- read errors

TEST(ReadFailure, EveryFailingReadCallIsAnErrorNotTheEndOfInput)
{
    std::vector<std::string> files = sampleFiles();
    // Large enough that the data section takes several read calls, in both
    // the text and the direct binary path.
    Folder folder;
    std::unique_ptr<PelxaMesh> big = lattice(40);
    for (PelxaMesh::Format format : {PelxaMesh::ASCII, PelxaMesh::BINARY_LITTLE_ENDIAN}) {
        std::string path = folder.file(format == PelxaMesh::ASCII ? "big_ascii.pxm" : "big_binary.pxm");
        ASSERT_EQ(big->write(path.c_str(), format, 3, 0), 1);
        files.push_back(path);
    }
    for (const std::string& path : files) {
        for (bool lazy : {false, true}) {
            std::unique_ptr<PelxaMesh> expected;
            {
                ErrorCapture quiet;
                expected = readWhole(path, lazy);
            }
            int64_t n = 0;
            for (;; ++n) {
                ErrorCapture errors;
                failRead(n);
                std::unique_ptr<PelxaMesh> mesh = readWhole(path, lazy);
                const bool injected = readCalls > n;
                failRead(-1);
                if (!injected) {
                    EXPECT_EQ(mesh != nullptr, expected != nullptr) << path;
                    break;
                }
                EXPECT_FALSE(mesh) << path << (lazy ? " (lazy)" : "") << ": read call " << n
                                   << " failed, yet the read succeeded";
                if (!lazy && expected) {
                    bool named = false;
                    for (const std::string& m : errors.all()) named = named || m.find("Read error") != std::string::npos;
                    EXPECT_TRUE(named) << path << ": read call " << n << " failed without a read error report";
                }
            }
            EXPECT_GT(n, 0) << path << ": nothing was read";
        }
    }
}

// ---------------------------------------------------------- atomic replacing

// Each test runs with the unnamed temporaries of this filesystem and with the
// named ones of a filesystem without them.
struct TemporaryKind {
    const char* name;
    bool unnamed;
};
const TemporaryKind kTemporaryKinds[] = {{"unnamed temporary", true}, {"named temporary", false}};

class UsingTemporaries {
public:
    explicit UsingTemporaries(const TemporaryKind& kind) : trace_(__FILE__, __LINE__, kind.name)
    {
        pelxamesh::testing::useUnnamedTemporaries(kind.unnamed);
    }
    ~UsingTemporaries() { pelxamesh::testing::useUnnamedTemporaries(true); }

private:
    ::testing::ScopedTrace trace_;
};

TEST(AtomicWrite, ReplacesKeepingPermissionsAndLinksAndLeavesNothingElse)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(8);
    for (const TemporaryKind& kind : kTemporaryKinds) {
        UsingTemporaries using_(kind);
        Folder folder;
        const std::string target = folder.file("out.pxm");
        putFile(target, "old\n", 0640);
        ASSERT_EQ(symlink("out.pxm", folder.file("link.pxm").c_str()), 0);
        ASSERT_EQ(mesh->writeAtomic(folder.file("link.pxm").c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
        struct stat st;
        ASSERT_EQ(lstat(folder.file("link.pxm").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced instead of the file it names";
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        std::unique_ptr<PelxaMesh> back(PelxaMesh::read(target.c_str()));
        ASSERT_TRUE(back);
        EXPECT_TRUE(sameArrays(*mesh, *back));
        std::vector<std::string> names = folderEntries(folder.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"link.pxm", "out.pxm"}));

        // A new file is made like any other (the umask applies).
        const std::string fresh = folder.file("new.pxm");
        ASSERT_EQ(mesh->writeAtomic(fresh.c_str(), PelxaMesh::ASCII, 3, 0), 1);
        mode_t mask = umask(0);
        umask(mask);
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    }
}

// Links met where a file is written, each given as its name and what it
// points at ("@" stands for the folder the test writes in).
struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
    const char* written;  // the file that gets the document; null: refused
    int error;            // errno of a refusal
};

const LinkCase kLinkCases[] = {
    {"a link to nothing yet", {{"out.pxm", "made.pxm"}}, "made.pxm", 0},
    {"an absolute link to nothing yet", {{"out.pxm", "@/made.pxm"}}, "made.pxm", 0},
    {"a chain of links ending at nothing", {{"out.pxm", "one.pxm"}, {"one.pxm", "made.pxm"}}, "made.pxm", 0},
    {"two links that point at each other", {{"out.pxm", "one.pxm"}, {"one.pxm", "out.pxm"}}, nullptr, ELOOP},
    {"a link to itself", {{"out.pxm", "out.pxm"}}, nullptr, ELOOP},
    {"a link into a missing folder", {{"out.pxm", "missing/made.pxm"}}, nullptr, ENOENT},
};

// A link to nothing is written through, as the shell's ">" does: the file it
// names is made and the link stays; a loop of links is refused with ELOOP and
// nothing is made. Either way every link is left as it was.
TEST(AtomicWrite, WritesThroughLinksToNothingAndRefusesLoops)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(8);
    for (const LinkCase& c : kLinkCases) {
        for (const TemporaryKind& kind : kTemporaryKinds) {
            UsingTemporaries using_(kind);
            SCOPED_TRACE(c.name);
            Folder folder;
            std::vector<std::string> expected;
            auto pointsAt = [&](const std::string& to) {
                return to[0] == '@' ? folder.path() + to.substr(1) : to;
            };
            for (const auto& link : c.links) {
                ASSERT_EQ(symlink(pointsAt(link.second).c_str(), folder.file(link.first.c_str()).c_str()), 0);
                expected.push_back(link.first);
            }
            if (c.written) expected.push_back(c.written);
            std::sort(expected.begin(), expected.end());
            const std::string out = folder.file("out.pxm");

            errno = 0;
            int result = mesh->writeAtomic(out.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0);
            const int error = errno;
            if (c.written) {
                EXPECT_EQ(result, 1);
                std::unique_ptr<PelxaMesh> back(PelxaMesh::read(folder.file(c.written).c_str()));
                ASSERT_TRUE(back);
                EXPECT_TRUE(sameArrays(*mesh, *back));
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(error, c.error) << strerror(error);
                // The tool's outputs say the same, naming the target, not a folder.
                ZnAtomicFile file;
                EXPECT_FALSE(file.open(out.c_str()));
                EXPECT_EQ(errno, c.error);
                EXPECT_EQ(file.failedFolder(), nullptr);
            }
            for (const auto& link : c.links) {
                char to[PATH_MAX];
                ssize_t n = readlink(folder.file(link.first.c_str()).c_str(), to, sizeof to);
                ASSERT_GT(n, 0) << link.first << " is no longer a link";
                EXPECT_EQ(std::string(to, (size_t)n), pointsAt(link.second));
            }
            std::vector<std::string> names = folderEntries(folder.path());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, expected);
        }
    }
}

TEST(AtomicWrite, ADocumentReadLazilyIsWrittenOverItsOwnFile)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(16);
    for (const TemporaryKind& kind : kTemporaryKinds) {
        UsingTemporaries using_(kind);
        Folder folder;
        const std::string path = folder.file("self.pxm");
        ASSERT_EQ(mesh->write(path.c_str(), PelxaMesh::BINARY, 3, 0), 1);
        PelxaMesh::recordFilePosition = 1;
        std::unique_ptr<PelxaMesh> lazy(PelxaMesh::read(path.c_str()));
        PelxaMesh::recordFilePosition = 0;
        ASSERT_TRUE(lazy);
        ASSERT_EQ(lazy->writeAtomic(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
        std::unique_ptr<PelxaMesh> back(PelxaMesh::read(path.c_str()));
        ASSERT_TRUE(back);
        EXPECT_TRUE(sameArrays(*mesh, *back));
    }
}

// Stops a write at its first report, noting what its folder held then.
struct StopAndLook {
    std::string folder;
    std::vector<std::string> seen;

    static bool handle(int64_t, int64_t, void* user)
    {
        StopAndLook* self = static_cast<StopAndLook*>(user);
        self->seen = folderEntries(self->folder);
        std::sort(self->seen.begin(), self->seen.end());
        return false;
    }
};

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileAndNoTemporary)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(200);  // 30 MiB: several progress reports
    for (const TemporaryKind& kind : kTemporaryKinds) {
        UsingTemporaries using_(kind);
        Folder folder;
        const std::string target = folder.file("out.pxm");
        const std::string old = "old contents\n";
        putFile(target, old);
        StopAndLook look{folder.path(), {}};
        PelxaMesh::setProgressHandler(StopAndLook::handle, &look);
        int result = mesh->writeAtomic(target.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0);
        PelxaMesh::setProgressHandler(nullptr, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(contents(target), old);
        EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"out.pxm"});
        // While it was written, an unnamed temporary was nowhere to be seen; a
        // named one said what it was.
        if (kind.unnamed) {
            EXPECT_EQ(look.seen, std::vector<std::string>{"out.pxm"});
        } else {
            ASSERT_EQ(look.seen.size(), 2u);
            EXPECT_EQ(look.seen[0].rfind(".out.pxm.pxm-tmp-", 0), 0u) << look.seen[0];
        }
        // A folder cannot be replaced by a file.
        EXPECT_EQ(mesh->writeAtomic(folder.path().c_str(), PelxaMesh::ASCII, 3, 0), 0);
    }
}

TEST(AtomicWrite, AFifoIsWrittenInPlace)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(8);
    Folder folder;
    const std::string fifo = folder.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int expectedResult = 0;
    const std::string expected = writtenBytes(*mesh, PelxaMesh::BINARY_LITTLE_ENDIAN, &expectedResult);
    // The reader side opens first without blocking, so the writer's open does not wait.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(mesh->writeAtomic(fifo.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 3, 0), 1);
    std::string got(expected.size() + 1, '\0');
    ssize_t n = ::read(reader, &got[0], got.size());
    close(reader);
    ASSERT_GE(n, 0);
    got.resize((size_t)n);
    EXPECT_EQ(got, expected);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ReadFromFifo, AWriterDoneBeforeTheFirstReadLosesNothing)
{
    std::unique_ptr<PelxaMesh> mesh = lattice(8);
    int result = 0;
    const std::string bytes = writtenBytes(*mesh, PelxaMesh::BINARY, &result);
    ASSERT_LT(bytes.size(), 65536u);  // fits the pipe, so the writer never waits for the reader
    Folder folder;
    // The writer gets in as soon as the reader has the pipe open and is gone
    // again at once: a reader that let go of the pipe between opening it and
    // reading it would lose every byte and wait for a writer forever.
    for (int round = 0; round < 20; ++round) {
        const std::string fifo = folder.file(("pipe" + std::to_string(round)).c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::unique_ptr<PelxaMesh> back;
        std::thread reader([&] { back.reset(PelxaMesh::read(fifo.c_str())); });
        int writer = -1;
        while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO) std::this_thread::yield();
        ASSERT_GE(writer, 0) << strerror(errno);
        ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(writer);
        reader.join();
        ASSERT_TRUE(back) << "round " << round;
        EXPECT_EQ(writtenBytes(*back, PelxaMesh::BINARY, &result), bytes);
    }
}

}  // namespace
