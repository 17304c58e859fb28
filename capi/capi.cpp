// The C interface: each entry point checks its arguments, runs the C++ API
// under the handle's lock and turns every failure, exceptions included, into
// a status and a message kept for the calling thread.
#include <pelxamesh/pelxamesh_c.h>

#include <pelxamesh/mesh.h>
#include <pelxamesh/version.h>

#include "capi/doc.h"
#include "support/header_words.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using Data = PelxaMesh::Data;
using Location = PelxaMesh::Location;

namespace {

// A failure on its way out of an entry point.
struct Failure {
    pxm_status status;
    std::string message;
};

// Formats the message into a 1024-byte buffer, so vsnprintf cuts a longer one short, and throws it
// as a Failure. Every entry point runs its body inside guarded, which catches the Failure and
// turns it into the returned status and the thread's message.
[[noreturn]] PELXAMESH_PRINTF(2, 3) void fail(pxm_status status, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw Failure{status, text};
}

// Only these three pairs are checked at compile time. statusOfKind still maps every kind by name,
// so it stays right even if the other numbers differ.
static_assert(PXM_ERR_IO == (int)PelxaMeshErrorKind::IO && PXM_ERR_CORRUPT == (int)PelxaMeshErrorKind::Corrupt &&
                  PXM_ERR_DENIED == (int)PelxaMeshErrorKind::Denied,
              "the statuses number the library's failure kinds");

// The status of a failure kind of the library: the same numbers, one by one.
pxm_status statusOfKind(PelxaMeshErrorKind kind)
{
    // Each enumerator gets its own case, so a new kind added to the library would show up here as
    // a switch that no longer covers every enumerator.
    switch (kind) {
    case PelxaMeshErrorKind::None: return PXM_OK;
    case PelxaMeshErrorKind::IO: return PXM_ERR_IO;
    case PelxaMeshErrorKind::NotFound: return PXM_ERR_NOT_FOUND;
    case PelxaMeshErrorKind::Changed: return PXM_ERR_CHANGED;
    case PelxaMeshErrorKind::Cancelled: return PXM_ERR_CANCELLED;
    case PelxaMeshErrorKind::Corrupt: return PXM_ERR_CORRUPT;
    case PelxaMeshErrorKind::Usage: return PXM_ERR_USAGE;
    case PelxaMeshErrorKind::Memory: return PXM_ERR_MEMORY;
    case PelxaMeshErrorKind::Limit: return PXM_ERR_LIMIT;
    case PelxaMeshErrorKind::NoRanges: return PXM_ERR_NO_RANGES;
    case PelxaMeshErrorKind::Denied: return PXM_ERR_DENIED;
    }
    // Reached only for a kind value that no case names; such a kind is reported as an input/output
    // failure.
    return PXM_ERR_IO;
}

// The status of a failure the library reported in why; fallback when the
// report carries no kind.
pxm_status statusOf(const ZnString& why, pxm_status fallback)
{
    // A report without a kind leaves the choice to the caller. For example, readValues passes
    // PXM_ERR_IO, and readInto passes the status it derived from errno.
    return why.kind() == PelxaMeshErrorKind::None ? fallback : statusOfKind(why.kind());
}

// The status of a failed system call.
pxm_status statusOfErrno(int error)
{
    // Used where a system call gave the errno. Examples: a read-only filesystem (EROFS) gives
    // PXM_ERR_DENIED, a full disk (ENOSPC) gives PXM_ERR_LIMIT, and EISDIR, which readInto makes
    // up for a directory, falls to the default PXM_ERR_IO.
    switch (error) {
    case ENOENT:
    case ENOTDIR: return PXM_ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return PXM_ERR_DENIED;
    case ENOMEM: return PXM_ERR_MEMORY;
    case EFBIG:
    case ENOSPC:
    case EDQUOT: return PXM_ERR_LIMIT;
    default: return PXM_ERR_IO;
    }
}

// Messages are keyed by thread id under messagesLock, so each thread's pxm_error sees its own last
// failure, even on a const handle. A later success leaves that entry as it was, and a later
// failure overwrites it. The map insert may allocate, which is why everything is wrapped in try.
void note(const pxm_doc* doc, const char* message) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(doc->messagesLock);
        doc->messages[std::this_thread::get_id()] = message;
    } catch (...) {
        // No room for the message: the status alone tells.
    }
}

// Runs body for an entry point: every failure becomes a status and a message.
template <typename Body>
pxm_status guarded(const pxm_doc* doc, Body body) noexcept
{
    // With no handle there is nowhere to note a message, so only the status reports the fault;
    // pxm_error(NULL) has its own text for this case.
    if (!doc) return PXM_ERR_USAGE;
    try {
        body();
        return PXM_OK;
    } catch (const Failure& f) {
        note(doc, f.message.c_str());
        return f.status;
    } catch (const ZnMemoryException& e) {
        std::string text = std::string("out of memory: ") + e.what();
        note(doc, text.c_str());
        return PXM_ERR_MEMORY;
    } catch (const std::bad_alloc&) {
        note(doc, "out of memory");
        return PXM_ERR_MEMORY;
    } catch (const std::exception& e) {
        note(doc, e.what());
        return PXM_ERR_IO;
    } catch (...) {
        note(doc, "an unexpected failure inside the library");
        return PXM_ERR_IO;
    }
}

// The number a C caller passed as an enum. C lets any int through, and
// loading an enum outside its enumerators' range would be undefined in C++:
// the bytes are taken instead, then checked.
template <typename Enum>
int raw(const Enum& value)
{
    // memcpy needs the C enum and int to have the same width; the value is range-checked by each
    // caller after this.
    static_assert(sizeof(Enum) == sizeof(int), "the C enums are ints");
    int number;
    memcpy(&number, &value, sizeof number);
    return number;
}

void need(const void* pointer, const char* what)
{
    if (!pointer) fail(PXM_ERR_USAGE, "%s is NULL", what);
}

void checkName(const char* name, const char* what)
{
    need(name, what);
    // The same word rule as the header, so a name accepted here can be written out and read back.
    if (!pelxamesh::isHeaderName(name))
        fail(PXM_ERR_USAGE,
             "%s '%s' is not a header word (letters, digits, '_' and '-', starting with a letter or '_', "
             "and no keyword)",
             what, name);
}

bool isArrayType(int type)
{
    // Treats the type numbers from PXM_UINT8 to PXM_UINT16 as one range that holds every array
    // type, which requires the C numbers and ZnPrimType's numbers to agree. STRING is the only
    // number inside that range that is refused.
    return type >= PXM_UINT8 && type <= PXM_UINT16 && type != ZnPrimType::STRING;
}

const char* text(const char* s)
{
    return s ? s : "";
}

std::string shownName(const Data* d)
{
    // Gives the array's name for messages. For example, "Density" on location "Lattice" becomes
    // "Lattice/Density". An unnamed array falls back to its reference, or to "(unnamed)".
    std::string name = text(d->name());
    if (name.empty()) name = d->reference() ? d->reference() : "(unnamed)";
    if (d->location() && d->location()->name()) name = std::string(d->location()->name()) + "/" + name;
    return name;
}

// The array named name, or "Location/Name"; several of one name need the location.
int findArray(const PelxaMesh& mesh, const char* name)
{
    // The name is split at its first '/'. For example, "Lattice/Density" looks for "Density" on
    // "Lattice", while a bare "Density" matches it on any location. Arrays without a name are
    // skipped, so they can only be reached by index.
    need(name, "the array name");
    const char* slash = strchr(name, '/');
    std::string location = slash ? std::string(name, (size_t)(slash - name)) : std::string();
    const char* bare = slash ? slash + 1 : name;
    int found = -1, matches = 0;
    for (int i = 0; i < mesh.dataList.size(); ++i) {
        const Data* d = mesh.dataList[i];
        if (!d || !d->name() || strcmp(d->name(), bare) != 0) continue;
        if (slash && (!d->location() || location != text(d->location()->name()))) continue;
        if (found < 0) found = i;
        ++matches;
    }
    // "Not found" and "ambiguous" are separate statuses, so a caller can retry an ambiguous name
    // with the location added.
    if (found < 0) fail(PXM_ERR_NOT_FOUND, "no array named '%s'", name);
    if (matches > 1)
        fail(PXM_ERR_USAGE, "%d arrays are named '%s': name one as 'Location/%s'", matches, name, bare);
    return found;
}

Data* arrayAt(const PelxaMesh& mesh, int i)
{
    // A null slot in dataList counts as no array, so pxm_array_count can be larger than the number
    // of indices that succeed.
    if (i < 0 || i >= mesh.dataList.size() || !mesh.dataList[i])
        fail(PXM_ERR_USAGE, "no array %d: the document has %d (counted from 0)", i, mesh.dataList.size());
    return mesh.dataList[i];
}

void checkType(const Data* d, int type)
{
    // A negative type is kAnyType, used by the untyped reads, and skips the check.
    if (type < 0) return;
    if (type == d->primType()) return;
    // A FLOAT32 array with an even component count may be read as PXM_COMPLEX. For example, 2
    // components read as one complex value per node, while 3 components are refused.
    if (type == PXM_COMPLEX && d->primType() == ZnPrimType::FLOAT32 && d->dim() % 2 == 0) return;
    const char* asked = ZnPrimType::nameOf(type);
    fail(PXM_ERR_USAGE, "array %s holds %s values, not %s", shownName(d).c_str(), text(ZnPrimType::nameOf(d->primType())),
         asked ? asked : "an array type");
}

int64_t checkedBytes(const Data* d)
{
    // byteCount reports a size that does not fit in 64 bits as a negative number, and this turns
    // it into PXM_ERR_LIMIT.
    int64_t bytes = d->byteCount();
    if (bytes < 0) fail(PXM_ERR_LIMIT, "array %s holds more bytes than 64 bits count", shownName(d).c_str());
    return bytes;
}

void checkBuffer(const Data* d, const void* buffer, size_t bytes, int64_t needed)
{
    need(buffer, "the buffer");
    // A larger buffer is accepted and only its first needed bytes are written. Both sides are
    // compared as unsigned, so a size_t above INT64_MAX still compares correctly.
    if ((uint64_t)bytes < (uint64_t)needed)
        fail(PXM_ERR_USAGE, "a buffer of %zu bytes is smaller than the %lld bytes asked of array %s", bytes,
             (long long)needed, shownName(d).c_str());
}

// ------------------------------------------------------------------ reads

thread_local std::vector<std::string>* collected = nullptr;

void collectReport(const char* report)
{
    // Outside readLocked on this thread, reports go to stderr as before.
    if (!collected) {
        fputs(report, stderr);
        return;
    }
    std::string line(report);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    collected->push_back(line);
}

// Reads source under the library's lock: the error handler, the recording
// switch and the format are process-wide, and so is that lock.
std::unique_ptr<PelxaMesh> readLocked(const std::shared_ptr<PelxaMeshSource>& source, bool lazy,
                                      std::vector<std::string>& messages, unsigned short& major,
                                      unsigned short& minor)
{
    std::unique_ptr<PelxaMesh> mesh;
    // The handler, the recording switch and the version fields are statics, so all of them are
    // set, used and restored under one hold of this lock.
    PelxaMesh::lock();
    void (*previousHandler)(const char*) = PelxaMesh::errorHandler;
    const int64_t previousRecording = PelxaMesh::recordFilePosition;
    PelxaMesh::setErrorHandler(collectReport);
    // With PXM_LAZY the reader records file positions instead of loading values, which leaves
    // dataPtr null and getFilePos non-zero for readValues to fetch later.
    PelxaMesh::recordFilePosition = lazy ? 1 : 0;
    collected = &messages;
    bool outOfMemory = false;
    std::string failure;
    // Every exception is caught here so that the restores and the unlock below always run; a throw
    // past them would leave the library locked and the handler pointing at this thread's vector.
    try {
        mesh.reset(PelxaMesh::read(source));
    } catch (const ZnMemoryException& e) {
        outOfMemory = true;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "an unexpected failure inside the reader";
    }
    // Read before unlock, because another thread's read would overwrite these statics.
    major = PelxaMesh::versionMajor;
    minor = PelxaMesh::versionMinor;
    collected = nullptr;
    PelxaMesh::setErrorHandler(previousHandler);
    PelxaMesh::recordFilePosition = previousRecording;
    PelxaMesh::unlock();
    // fail is only called after the unlock. A failure that is not about memory becomes one more
    // message, and the null mesh that follows makes readInto report the file as corrupt.
    if (outOfMemory) fail(PXM_ERR_MEMORY, "%s: out of memory: %s", source->name(), failure.c_str());
    if (!failure.empty()) messages.push_back(std::string(source->name()) + ": " + failure);
    return mesh;
}

void readInto(pxm_doc* doc, const char* path, unsigned flags)
{
    need(path, "the path");
    // An empty path is refused before PelxaMeshSource::open sees it.
    if (!*path) fail(PXM_ERR_USAGE, "the path is empty");
    // PXM_LAZY is the only flag accepted; any other set bit is named in the message.
    if (flags & ~(unsigned)PXM_LAZY) fail(PXM_ERR_USAGE, "unknown read flags 0x%x", flags & ~(unsigned)PXM_LAZY);
    ZnString why;
    // Cleared so that an errno left over from before cannot pass as the cause of a failed open.
    errno = 0;
    std::shared_ptr<PelxaMeshSource> source = PelxaMeshSource::open(path, &why);
    if (!source) {
        pxm_status status = PXM_ERR_IO;
        if (!PelxaMeshSource::isUrl(path)) {
            struct stat st;
            // Picks the errno that decides the status. If stat fails, its errno is used (ENOENT
            // gives not found). If stat finds a directory, EISDIR is used, which maps to
            // input/output. Otherwise open's errno is used, which may be 0 and then also maps to
            // input/output. A kind carried in why still overrides the result.
            int error = stat(path, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
            status = statusOfErrno(error);
        }
        std::string message = why.length() ? why.getString() : "cannot be opened";
        // The path is prefixed only when the library's message does not already name it.
        if (message.find(path) == std::string::npos) message = std::string(path) + ": " + message;
        fail(statusOf(why, status), "%s", message.c_str());
    }
    std::vector<std::string> messages;
    unsigned short major = 0, minor = 0;
    std::unique_ptr<PelxaMesh> mesh = readLocked(source, (flags & PXM_LAZY) != 0, messages, major, minor);
    if (!mesh) {
        std::string all;
        // If the start of the file shows it is some other format, that reason is placed first,
        // ahead of the reader's messages.
        if (source->randomAccess()) {
            char first[4096];
            int64_t got = source->readAt(0, first, sizeof first, nullptr);
            if (got > 0) {
                std::string foreign = PelxaMesh::notPelxaMeshReason(first, (size_t)got);
                if (!foreign.empty()) all = std::string(source->name()) + ": " + foreign;
            }
        }
        for (const std::string& m : messages) all += (all.empty() ? "" : "\n") + m;
        // A read with no mesh and no message is taken as an array declared in the header whose
        // data block is missing; every path through here fails as PXM_ERR_CORRUPT.
        if (all.empty()) all = std::string(source->name()) + ": an array declared in the header has no data block";
        fail(PXM_ERR_CORRUPT, "%s", all.c_str());
    }
    // boxValues is keyed by the old mesh's Data pointers, and localBoxes describes the old
    // document, so both are dropped before the old mesh is freed by the move below.
    doc->boxValues.clear();
    doc->localBoxes.clear();
    doc->mesh = std::move(mesh);
    doc->versionMajor = major;
    doc->versionMinor = minor;
    // A fresh read starts at zlib's default level, so the level rule in pxm_set_codec starts over.
    doc->zipLevel = -1;
}

// The values of a recorded array that is not loaded, straight into buffer:
// an unpacked block by its byte runs, a packed one decoded a piece at a time.
struct PieceTarget {
    char* buffer;
    int64_t bytes;
};

bool copyPiece(void* values, int64_t offset, int64_t bytes, void* user)
{
    PieceTarget* target = static_cast<PieceTarget*>(user);
    // Refuses any piece that reaches past the buffer. For example, with 64 bytes, a piece at
    // offset 60 of 8 bytes returns false and the read fails instead of overrunning the buffer.
    if (offset < 0 || bytes < 0 || offset + bytes > target->bytes) return false;
    memcpy(target->buffer + offset, values, (size_t)bytes);
    return true;
}

void readValues(Data* d, int type, void* buffer, size_t bytes)
{
    checkType(d, type);
    const int64_t needed = checkedBytes(d);
    // The buffer is checked before the empty case, so a null buffer fails even for an array of
    // zero bytes.
    checkBuffer(d, buffer, bytes, needed);
    if (needed == 0) return;
    // An array that is already loaded is copied directly, with no file access.
    if (d->dataPtr()) {
        memcpy(buffer, d->dataPtr(), (size_t)needed);
        return;
    }
    // Neither loaded nor recorded: there is nothing to fetch.
    if (d->getFilePos() == 0) fail(PXM_ERR_USAGE, "array %s holds no values", shownName(d).c_str());
    ZnString why;
    bool ok;
    if (d->getCodec()) {
        PieceTarget target{static_cast<char*>(buffer), needed};
        ok = d->readInPieces(copyPiece, &target, &why);
    } else {
        const Location* l = d->location();
        // An unpacked block is read for every node of its location, from node 0, straight into the
        // caller's buffer.
        ok = d->readNodes(0, l ? l->nNodes() : 0, buffer, needed, &why);
    }
    if (!ok) fail(statusOf(why, PXM_ERR_IO), "cannot read array %s: %s", shownName(d).c_str(), why.getString());
}

void readBox(Data* d, int type, const int64_t* lo, const int64_t* hi, void* buffer, size_t bytes)
{
    checkType(d, type);
    need(lo, "lo");
    need(hi, "hi");
    const Location* l = d->location();
    if (!l || l->nDim() < 1 || l->nDim() > 4)
        fail(PXM_ERR_USAGE, "array %s is not on a location of 1 to 4 dimensions", shownName(d).c_str());
    Data::Box box;
    bool empty = false;
    // Dimensions past the location's own get one element at offset 0, so a 2-D location reads like
    // a 4-D one of depth 1.
    for (int k = 0; k < 4; ++k) box.first[k] = 0, box.count[k] = 1, box.step[k] = 1;
    for (int k = 0; k < l->nDim(); ++k) {
        const int64_t n = l->dims()[k];
        // Ranges are half-open with lo <= hi <= n. For example, dims {10,20} with lo {2,0} and hi
        // {5,20} gives first {2,0} and count {3,20}, which is 60 nodes.
        if (lo[k] < 0 || hi[k] < lo[k] || hi[k] > n)
            fail(PXM_ERR_USAGE, "the box %lld to %lld on dimension %d of array %s is outside 0 to %lld (lo <= hi)",
                 (long long)lo[k], (long long)hi[k], k, shownName(d).c_str(), (long long)n);
        box.first[k] = lo[k];
        box.count[k] = hi[k] - lo[k];
        if (box.count[k] == 0) empty = true;
    }
    need(buffer, "the buffer");
    // An empty box writes nothing; only the buffer pointer is checked, not its size.
    if (empty) return;
    ZnString why;
    // The needed size comes from the array itself, covering all components, and is checked before
    // the read so a short buffer fails as usage.
    const int64_t needed = d->boxBytes(box, Data::AllComponents, &why);
    if (needed < 0) fail(PXM_ERR_USAGE, "%s", why.getString());
    checkBuffer(d, buffer, bytes, needed);
    if (!d->readBox(box, Data::AllComponents, buffer, needed, &why))
        fail(statusOf(why, PXM_ERR_IO), "cannot read a box of array %s: %s", shownName(d).c_str(), why.getString());
}

// ------------------------------------------------------------------ writes

PelxaMesh::Format formatOf(int format)
{
    switch (format) {
    case PXM_ASCII: return PelxaMesh::ASCII;
    // Every binary format other than the default and little-endian is
    // written as big-endian without block frames.
    case PXM_BINARY_BE: return PelxaMesh::FORTRAN_BINARY;
    case PXM_BINARY_LE: return PelxaMesh::BINARY_LITTLE_ENDIAN;
    // fail never returns, so no value is needed after the default.
    default: fail(PXM_ERR_USAGE, "unknown format %d (PXM_ASCII, PXM_BINARY_BE or PXM_BINARY_LE)", format);
    }
}

// The thread's writer settings for one write, restored after it.
class WriteSettings {
public:
    // Saves the current zip level and exact-ASCII switch, then applies the document's level and
    // exact ASCII for this write. The destructor puts both back, including when fail throws out of
    // write.
    explicit WriteSettings(int level) : level_(PelxaMesh::zipLevel()), exact_(PelxaMesh::exactAscii())
    {
        PelxaMesh::setZipLevel(level);
        PelxaMesh::setExactAscii(true);
    }
    ~WriteSettings()
    {
        PelxaMesh::setZipLevel(level_);
        PelxaMesh::setExactAscii(exact_);
    }
    WriteSettings(const WriteSettings&) = delete;
    WriteSettings& operator=(const WriteSettings&) = delete;

private:
    int level_;
    bool exact_;
};

void write(pxm_doc* doc, const char* path, int formatCode)
{
    need(path, "the path");
    if (!*path) fail(PXM_ERR_USAGE, "the path is empty");
    const PelxaMesh::Format format = formatOf(formatCode);
    // Every array is checked before any file is opened, so a refused document leaves the target
    // untouched.
    PelxaMesh& mesh = *doc->mesh;
    // The writer would load recorded arrays itself, but could not say which failed.
    for (Data* d : mesh.dataList) {
        if (!d) continue;
        // Loads the arrays that a lazy read only recorded, one at a time, so a failure can name
        // the array that could not be loaded.
        if (!d->dataPtr() && d->getFilePos() != 0) {
            ZnString why;
            if (!d->readData(&why))
                fail(statusOf(why, PXM_ERR_IO), "cannot load array %s to write it: %s", shownName(d).c_str(),
                     why.getString());
        }
        const bool hasNodes = d->location() && d->location()->nNodes() > 0;
        // An array added while its location had a local box holds only that box; its block writer
        // is refuseSerialBlock.
        if (hasNodes && doc->boxValues.count(d))
            fail(PXM_ERR_USAGE, "array %s holds only this process's box of its location: write it with pxm_write_parallel",
                 shownName(d).c_str());
        if (hasNodes && format == PelxaMesh::ASCII && d->primType() == ZnPrimType::STRING)
            fail(PXM_ERR_USAGE, "array %s holds strings, which have no ASCII form: write it in a binary format",
                 shownName(d).c_str());
        // A coded array whose coded bytes are kept may be written without loaded values; any other
        // array with nodes needs loaded values.
        if (hasNodes && !d->dataPtr() && !(d->getCodec() && d->getCodedSize() > 0))
            fail(PXM_ERR_USAGE, "array %s holds no values to write", shownName(d).c_str());
    }
    // Checked here so the header is not left half written.
    if (!mesh.parameters.printable())
        fail(PXM_ERR_USAGE, "the parameters hold a form the header cannot carry");
    // "-" is a file name here, not standard output.
    std::string target = strcmp(path, "-") == 0 ? std::string("./-") : std::string(path);
    // Must outlive the write and commit below, so the document's level is the one in force for the
    // whole file.
    WriteSettings settings(doc->zipLevel);
    ZnAtomicFile file;
    errno = 0;
    // The target is only replaced when commit succeeds, which the failedFolder message refers to;
    // on a failed write, abandon is called instead.
    FILE* fp = file.open(target.c_str());
    if (!fp) {
        const int error = errno;
        if (file.failedFolder())
            fail(statusOfErrno(error), "cannot write %s: %s (no temporary file can be made in %s to replace it)",
                 path, strerror(error), file.failedFolder());
        fail(statusOfErrno(error), "cannot write %s: %s", path, strerror(error));
    }
    errno = 0;
    // errno is cleared first so that a failure with errno still 0 can be told apart. That case
    // means the writer refused a part of the document rather than a system call failing, and is
    // reported as usage.
    if (!mesh.write(fp, format, doc->versionMajor, doc->versionMinor)) {
        const int error = errno;
        file.abandon();
        if (error) fail(statusOfErrno(error), "cannot write %s: %s", path, strerror(error));
        fail(PXM_ERR_USAGE, "cannot write %s: the document holds a part the header cannot carry", path);
    }
    if (!file.commit()) {
        const int error = errno;
        // If commit fails without setting errno, the message says EIO, while the status still
        // comes from errno 0, which is PXM_ERR_IO.
        fail(statusOfErrno(error), "cannot write %s: %s", path, strerror(error ? error : EIO));
    }
}

// ------------------------------------------------------------------ parameters

// A path of bundle names split at '/'; every part a header word.
std::vector<std::string> splitPath(const char* path, bool allowEmpty)
{
    std::vector<std::string> parts;
    // With allowEmpty, a null or empty path means the top-level parameters, as pxm_param_count and
    // pxm_param_entry use it.
    if (!path || !*path) {
        if (!allowEmpty) fail(PXM_ERR_USAGE, "the parameter path is %s", path ? "empty" : "NULL");
        return parts;
    }
    const char* start = path;
    for (;;) {
        const char* slash = strchr(start, '/');
        std::string part = slash ? std::string(start, (size_t)(slash - start)) : std::string(start);
        // For example, "Solver/Tolerance" gives {"Solver", "Tolerance"}, while "Solver//Tolerance"
        // and "Solver/" are refused for their empty part.
        if (part.empty()) fail(PXM_ERR_USAGE, "the parameter path '%s' has an empty part", path);
        if (!pelxamesh::isHeaderName(part.c_str()))
            fail(PXM_ERR_USAGE, "'%s' in the parameter path '%s' is not a header word", part.c_str(), path);
        parts.push_back(part);
        if (!slash) break;
        start = slash + 1;
    }
    return parts;
}

VoParamBundle* bundleAt(const PelxaMesh& mesh, const std::vector<std::string>& parts, size_t count, const char* path)
{
    // Walks the first count parts. parameterAt passes parts.size() - 1 to stop at the parameter's
    // parent, and the bundle queries pass all parts.
    VoParamBundle* bundle = const_cast<VoParamBundle*>(&mesh.parameters);
    for (size_t k = 0; k < count; ++k) {
        VoParamBase* entry = bundle->find(parts[k].c_str());
        if (!entry) fail(PXM_ERR_NOT_FOUND, "no parameter bundle '%s' in '%s'", parts[k].c_str(), path);
        if (!entry->isBundle()) fail(PXM_ERR_USAGE, "'%s' in '%s' is a parameter, not a bundle", parts[k].c_str(), path);
        bundle = static_cast<VoParamBundle*>(entry);
    }
    return bundle;
}

const VoParameter* parameterAt(const PelxaMesh& mesh, const char* path)
{
    std::vector<std::string> parts = splitPath(path, false);
    // splitPath never returns an empty list here, so size() - 1 does not wrap.
    const VoParamBundle* bundle = bundleAt(mesh, parts, parts.size() - 1, path);
    const VoParamBase* entry = bundle->find(parts.back().c_str());
    if (!entry) fail(PXM_ERR_NOT_FOUND, "no parameter '%s'", path);
    if (entry->isBundle()) fail(PXM_ERR_USAGE, "'%s' is a bundle, not a parameter", path);
    return static_cast<const VoParameter*>(entry);
}

// Puts parameter at path, making the bundles on the way; an existing
// parameter of that name is replaced where it stands.
void setParameter(PelxaMesh& mesh, const char* path, const VoParameter& value)
{
    std::vector<std::string> parts = splitPath(path, false);
    const std::string& name = parts.back();
    // The reader capitalises the name of a parameter with items: a name that
    // starts in lower case would come back as another one.
    if (name[0] >= 'a' && name[0] <= 'z')
        fail(PXM_ERR_USAGE, "parameter name '%s' starts in lower case, which reading turns to upper case", name.c_str());
    VoParamBundle* bundle = &mesh.parameters;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        // Missing bundles on the way are made and inserted; an existing parameter in the way stops
        // the call.
        VoParamBase* entry = bundle->find(parts[k].c_str());
        if (entry && !entry->isBundle())
            fail(PXM_ERR_USAGE, "'%s' in '%s' is a parameter, not a bundle", parts[k].c_str(), path);
        if (!entry) {
            std::unique_ptr<VoParamBundle> made(new VoParamBundle(parts[k].c_str()));
            entry = made.get();
            bundle->insert(made.release(), 1);
        }
        bundle = static_cast<VoParamBundle*>(entry);
    }
    VoParamBase* existing = bundle->find(name.c_str());
    if (existing && existing->isBundle()) fail(PXM_ERR_USAGE, "'%s' is a bundle, not a parameter", path);
    // Assigning keeps the entry's position in its bundle. The entry points build the value under
    // the name "x", so the real name is put back after the copy.
    if (existing) {
        *static_cast<VoParameter*>(existing) = value;
        existing->setName(name.c_str());
        return;
    }
    std::unique_ptr<VoParameter> made(new VoParameter(value));
    made->setName(name.c_str());
    bundle->insert(made.release(), 1);
}

void checkCount(int count, int least, const void* values)
{
    // With least 0, a count of 0 is accepted with a null values pointer.
    if (count < least) fail(PXM_ERR_USAGE, "a count of %d (at least %d)", count, least);
    if (count > 0) need(values, "values");
}

// The values' byte count of pxm_add_array, which the caller does not give.
const size_t kUncheckedBytes = SIZE_MAX;

// The block of an array that holds one process's box only: no single
// process can write it (pxm_write refuses such a document before this).
bool refuseSerialBlock(FILE*, bool, Data*, void*)
{
    // Installed as the block writer of box-only arrays, so a write that reaches such an array
    // fails instead of writing part of it.
    return false;
}

pxm_status addArray(pxm_doc* doc, const char* name, const char* location, int type, int components,
                    const void* values, size_t given)
{
    return guarded(doc, [&] {
        checkName(name, "array name");
        need(location, "the location name");
        // Strings and numbers outside the array range are refused before the lock is taken.
        if (!isArrayType(type))
            fail(PXM_ERR_USAGE, "%d is not an array type (PXM_UINT8 ... PXM_UINT16, no strings)", type);
        const int most = type == PXM_COMPLEX ? INT32_MAX / 2 : INT32_MAX;
        if (components < 1 || components > most)
            fail(PXM_ERR_USAGE, "array '%s' has %d components (1 to %d)", name, components, most);
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        PelxaMesh& mesh = *doc->mesh;
        Location* l = mesh.findLocation(location);
        if (!l) fail(PXM_ERR_NOT_FOUND, "no location named '%s'", location);
        for (const Data* d : mesh.dataList)
            if (d && d->location() == l && d->name() && strcmp(d->name(), name) == 0)
                fail(PXM_ERR_USAGE, "location '%s' has an array '%s' already", location, name);
        // A location with a local box gets arrays of the box's size: the product of hi - lo over
        // its dimensions, not the location's node count.
        auto box = doc->localBoxes.find(location);
        const bool split = box != doc->localBoxes.end();
        int64_t nodes = l->nNodes();
        if (split) {
            nodes = 1;
            for (int k = 0; k < l->nDim(); ++k) nodes *= box->second.hi[k] - box->second.lo[k];
        }
        const int64_t size = ZnPrimType::sizeOf(type);
        // Tested by division so the product cannot overflow. For example, 2^40 nodes with 3
        // components of 8 bytes stays under INT64_MAX / 24.
        if (nodes > INT64_MAX / components / size)
            fail(PXM_ERR_LIMIT, "array '%s' would hold more bytes than 64 bits count", name);
        const int64_t bytes = nodes * components * size;
        if ((uint64_t)bytes > SIZE_MAX) fail(PXM_ERR_LIMIT, "array '%s' is larger than this machine's memory", name);
        // Only pxm_add_array_sized gives a byte count. For example, 1000 nodes of 3 FLOAT32
        // components need exactly 12000 bytes, and 11999 or 12001 is refused.
        if (given != kUncheckedBytes && (uint64_t)given != (uint64_t)bytes)
            fail(PXM_ERR_USAGE, "values of %zu bytes for array '%s', which holds %lld (%lld nodes of '%s' x %d x %d bytes)",
                 given, name, (long long)bytes, (long long)nodes, location, components, (int)size);
        if (bytes > 0) need(values, "values");
        if (split) {
            pxm_doc::BoxValues kept;
            // At least one byte is allocated, so an empty box still gets a buffer; the values are
            // copied, so the caller's buffer is free once this returns.
            kept.bytes.reset(new char[bytes > 0 ? (size_t)bytes : 1]);
            kept.size = bytes;
            if (bytes > 0) memcpy(kept.bytes.get(), values, (size_t)bytes);
            std::unique_ptr<Data> d(new Data(name, l, type, components, refuseSerialBlock, nullptr));
            doc->boxValues[d.get()] = std::move(kept);
            // The unique_ptr owns the array until insert, and is released only after, so a throw
            // before that point frees it.
            mesh.insert(d.get());
            d.release();
            return;
        }
        std::unique_ptr<Data> d(new Data(name, l, type, components));
        if (bytes > 0) memcpy(d->dataPtr(), values, (size_t)bytes);
        mesh.insert(d.get());
        d.release();
    });
}

// No type check: the untyped reads.
const int kAnyType = -1;

pxm_status readValuesEntry(pxm_doc* doc, int i, int type, void* buffer, size_t bytes)
{
    return guarded(doc, [&] {
        // Loading and decoding change the array: one thread at a time.
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        readValues(arrayAt(*doc->mesh, i), type, buffer, bytes);
    });
}

pxm_status readBoxEntry(pxm_doc* doc, int i, int type, const int64_t* lo, const int64_t* hi, void* buffer,
                        size_t bytes)
{
    return guarded(doc, [&] {
        // Partial reads of one document may run on many threads at once.
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        readBox(arrayAt(*doc->mesh, i), type, lo, hi, buffer, bytes);
    });
}

}  // namespace

// ------------------------------------------------------------------ entry points

extern "C" {

PXM_API const char* pxm_version(void)
{
    // A static string; the caller does not free it.
    return PELXAMESH_VERSION_STRING;
}

PXM_API const char* pxm_strstatus(pxm_status status)
{
    // The status is read through raw, so a number outside the enum still reaches the fallback text
    // below.
    switch (raw(status)) {
    case PXM_OK: return "success";
    case PXM_ERR_IO: return "input/output error";
    case PXM_ERR_NOT_FOUND: return "not found";
    case PXM_ERR_CHANGED: return "the file changed since it was read";
    case PXM_ERR_CANCELLED: return "cancelled";
    case PXM_ERR_CORRUPT: return "not a valid PelxaMesh file";
    case PXM_ERR_USAGE: return "usage error";
    case PXM_ERR_MEMORY: return "out of memory";
    case PXM_ERR_LIMIT: return "beyond a size limit";
    case PXM_ERR_NO_RANGES: return "the server does not answer byte ranges";
    case PXM_ERR_DENIED: return "permission denied";
    }
    return "unknown status";
}

PXM_API pxm_doc* pxm_create(void)
{
    try {
        // Returns NULL instead of throwing when the handle cannot be made.
        return new pxm_doc;
    } catch (...) {
        return nullptr;
    }
}

PXM_API void pxm_destroy(pxm_doc* doc)
{
    // Deleting NULL does nothing, so pxm_destroy(NULL) is allowed.
    delete doc;
}

PXM_API const char* pxm_error(const pxm_doc* doc)
{
    if (!doc) return "no document (a NULL handle)";
    std::lock_guard<std::mutex> hold(doc->messagesLock);
    auto found = doc->messages.find(std::this_thread::get_id());
    // The text stays the same until this thread's next failure on this handle, or until the handle
    // is destroyed. A thread that never failed gets "".
    return found == doc->messages.end() ? "" : found->second.c_str();
}

PXM_API pxm_status pxm_read(pxm_doc* doc, const char* path_or_url, unsigned flags)
{
    return guarded(doc, [&] {
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        // Exclusive, because the whole mesh is replaced.
        readInto(doc, path_or_url, flags);
    });
}

PXM_API pxm_status pxm_write(pxm_doc* doc, const char* path, pxm_format format)
{
    return guarded(doc, [&] {
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        // Exclusive, because writing may load recorded arrays into the mesh.
        write(doc, path, raw(format));
    });
}

PXM_API pxm_status pxm_add_location(pxm_doc* doc, const char* name, int ndims, const int64_t* dims)
{
    return guarded(doc, [&] {
        checkName(name, "location name");
        if (ndims < 1 || ndims > 4) fail(PXM_ERR_USAGE, "location '%s' has %d dimensions (1 to 4)", name, ndims);
        need(dims, "dims");
        int narrow[4] = {0, 0, 0, 0};
        int64_t nodes = 1;
        for (int k = 0; k < ndims; ++k) {
            if (dims[k] < 0) fail(PXM_ERR_USAGE, "dimension %d of location '%s' is negative", k, name);
            // Each dimension must fit in the format's int. Zero is allowed and gives a location of
            // no nodes.
            if (dims[k] > INT32_MAX)
                fail(PXM_ERR_LIMIT, "dimension %d of location '%s' has %lld nodes, more than the format's %d", k,
                     name, (long long)dims[k], INT32_MAX);
            if (dims[k] != 0 && nodes > INT64_MAX / dims[k])
                fail(PXM_ERR_LIMIT, "location '%s' has more nodes than 64 bits count", name);
            nodes *= dims[k];
            narrow[k] = (int)dims[k];
        }
        // Every argument check runs before the lock, so a bad call does not wait on other threads.
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        if (doc->mesh->findLocation(name)) fail(PXM_ERR_USAGE, "the document has a location '%s' already", name);
        std::unique_ptr<Location> location(new Location(name, ndims, narrow));
        doc->mesh->insert(location.get());
        location.release();
    });
}

PXM_API pxm_status pxm_location_info(const pxm_doc* doc, const char* name, int* ndims, int64_t dims[4])
{
    return guarded(doc, [&] {
        need(name, "the location name");
        need(ndims, "ndims");
        need(dims, "dims");
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        const Location* l = doc->mesh->findLocation(name);
        if (!l) fail(PXM_ERR_NOT_FOUND, "no location named '%s'", name);
        *ndims = l->nDim();
        // Dimensions past ndims are filled with 0, so all four entries are always set.
        for (int k = 0; k < 4; ++k) dims[k] = k < l->nDim() ? l->dims()[k] : 0;
    });
}

PXM_API pxm_status pxm_add_array(pxm_doc* doc, const char* name, const char* location, pxm_type type,
                                 int components, const void* values)
{
    // Passes kUncheckedBytes, so the values are trusted to be as large as the array.
    return addArray(doc, name, location, raw(type), components, values, kUncheckedBytes);
}

PXM_API pxm_status pxm_add_array_sized(pxm_doc* doc, const char* name, const char* location, pxm_type type,
                                       int components, const void* values, size_t bytes)
{
    return addArray(doc, name, location, raw(type), components, values, bytes);
}

PXM_API pxm_status pxm_set_codec(pxm_doc* doc, const char* array, const char* codec, int level)
{
    return guarded(doc, [&] {
        const bool none = !codec || !*codec;
        if (!none && !PelxaMesh::findCodec(codec))
            fail(PXM_ERR_USAGE, "unknown codec '%s' (VoByteRLE, VoZip or VoRLEZ)", codec);
        // -1 stands for zlib's default; the level is kept on the document and used by pxm_write.
        if (level < -1 || level > 9) fail(PXM_ERR_USAGE, "zip level %d (1 to 9, or -1 for zlib's default)", level);
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        PelxaMesh& mesh = *doc->mesh;
        Data* target = mesh.dataList[findArray(mesh, array)];
        // Any named codec other than VoByteRLE counts as zip and takes the level.
        const bool zip = !none && strcmp(codec, "VoByteRLE") != 0;
        if (zip && level != doc->zipLevel) {
            for (const Data* d : mesh.dataList) {
                // The arrays share one level. For example, with A already packed with VoZip at
                // level 6, packing B with VoRLEZ at level 1 fails, while level 6 or VoByteRLE
                // succeeds. The target is skipped, so re-packing the only zipped array may change
                // the level.
                if (!d || d == target || !d->getCodec() || strcmp(d->getCodec(), "VoByteRLE") == 0) continue;
                fail(PXM_ERR_USAGE,
                     "array %s is packed at zip level %d already: the arrays of a document share one level",
                     shownName(d).c_str(), doc->zipLevel);
            }
        }
        target->setCodec(none ? nullptr : codec);
        if (zip) doc->zipLevel = level;
    });
}

PXM_API pxm_status pxm_add_field(pxm_doc* doc, const char* name, const char* array, pxm_method method)
{
    return guarded(doc, [&] {
        checkName(name, "field name");
        const int methodId = raw(method);
        // Method numbers from PXM_CONSTANT to PXM_LINEAR_TRIANGLE are taken as one contiguous
        // range.
        if (methodId < PXM_CONSTANT || methodId > PXM_LINEAR_TRIANGLE)
            fail(PXM_ERR_USAGE, "%d is not an interpolation method", methodId);
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        PelxaMesh& mesh = *doc->mesh;
        Data* d = mesh.dataList[findArray(mesh, array)];
        std::unique_ptr<PelxaMesh::Field> field(
            new PelxaMesh::Field(name, d->dim(), d->primType(), PelxaMesh::MethodId(methodId), d));
        mesh.insert(field.get());
        field.release();
    });
}

PXM_API int pxm_array_count(const pxm_doc* doc)
{
    if (!doc) return 0;
    std::shared_lock<std::shared_mutex> hold(doc->lock);
    // Counts every slot, including null ones; a NULL handle counts 0.
    return doc->mesh->dataList.size();
}

PXM_API pxm_status pxm_find_array(const pxm_doc* doc, const char* name, int* index)
{
    return guarded(doc, [&] {
        need(index, "index");
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        *index = findArray(*doc->mesh, name);
    });
}

PXM_API pxm_status pxm_array_info(const pxm_doc* doc, int i, struct pxm_array_info* info)
{
    return guarded(doc, [&] {
        need(info, "info");
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        const Data* d = arrayAt(*doc->mesh, i);
        struct pxm_array_info out;
        // Zeroed first, so dims past ndims read as 0. The string fields are the pointers the array
        // returns, not copies.
        memset(&out, 0, sizeof out);
        out.name = text(d->name());
        out.reference = text(d->reference());
        out.codec = text(d->getCodec());
        out.type = pxm_type((int)d->primType());
        out.components = d->dim();
        const Location* l = d->location();
        out.location = l ? text(l->name()) : "";
        out.ndims = l ? l->nDim() : 0;
        for (int k = 0; k < out.ndims && k < 4; ++k) out.dims[k] = l->dims()[k];
        out.nodes = l ? l->nNodes() : 0;
        out.bytes = d->byteCount();
        *info = out;
    });
}

PXM_API pxm_status pxm_read_values(pxm_doc* doc, int i, void* buffer, size_t bytes)
{
    // kAnyType skips the type check, so any array type is read as raw bytes.
    return readValuesEntry(doc, i, kAnyType, buffer, bytes);
}

PXM_API pxm_status pxm_read_values_as(pxm_doc* doc, int i, pxm_type type, void* buffer, size_t bytes)
{
    return readValuesEntry(doc, i, raw(type), buffer, bytes);
}

PXM_API pxm_status pxm_read_box(pxm_doc* doc, int i, const int64_t* lo, const int64_t* hi, void* buffer,
                                size_t bytes)
{
    // The box is read under a shared lock, so several threads may read boxes at once.
    return readBoxEntry(doc, i, kAnyType, lo, hi, buffer, bytes);
}

PXM_API pxm_status pxm_read_box_as(pxm_doc* doc, int i, pxm_type type, const int64_t* lo, const int64_t* hi,
                                   void* buffer, size_t bytes)
{
    return readBoxEntry(doc, i, raw(type), lo, hi, buffer, bytes);
}

PXM_API pxm_status pxm_set_reals(pxm_doc* doc, const char* path, int count, const double* values)
{
    return guarded(doc, [&] {
        // A double parameter without items reads back as an int.
        checkCount(count, 1, values);
        for (int k = 0; k < count; ++k)
            if (isnan(values[k])) fail(PXM_ERR_USAGE, "item %d of '%s' is NaN, which the header cannot carry", k, text(path));
        VoParameter value("x", count, ZnPrimType::FLOAT64, values);
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        setParameter(*doc->mesh, path, value);
    });
}

PXM_API pxm_status pxm_set_ints(pxm_doc* doc, const char* path, int count, const int32_t* values)
{
    return guarded(doc, [&] {
        checkCount(count, 0, values);
        // Zero ints give a parameter with no items, and values is not read.
        VoParameter value("x", count, ZnPrimType::INT32, count > 0 ? values : nullptr);
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        setParameter(*doc->mesh, path, value);
    });
}

PXM_API pxm_status pxm_set_text(pxm_doc* doc, const char* path, const char* text)
{
    return guarded(doc, [&] {
        need(text, "the text");
        // One text item; the text is passed to the library by pointer, and its copying is left to
        // VoParameter.
        VoParameter value("x", 1, ZnPrimType::STRING, text);
        std::unique_lock<std::shared_mutex> hold(doc->lock);
        setParameter(*doc->mesh, path, value);
    });
}

PXM_API pxm_status pxm_get_numbers(const pxm_doc* doc, const char* path, double* values, int capacity, int* count)
{
    return guarded(doc, [&] {
        need(count, "count");
        if (capacity < 0) fail(PXM_ERR_USAGE, "a capacity of %d", capacity);
        if (capacity > 0) need(values, "values");
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        const VoParameter* p = parameterAt(*doc->mesh, path);
        const int type = p->primType();
        // Only real number types are accepted: text, complex and size-0 types are refused before
        // any value is copied.
        if (type == ZnPrimType::STRING || type == ZnPrimType::COMPLEX || ZnPrimType::sizeOf(type) == 0)
            fail(PXM_ERR_USAGE, "parameter '%s' holds %s, not real numbers", path,
                 type == ZnPrimType::STRING ? "a text" : "complex numbers");
        const int n = p->dim();
        // Copies at most capacity items but reports all of them. For example, 5 items with
        // capacity 3 fill values[0..2] and set *count to 5, so the caller can call again with a
        // larger array.
        for (int k = 0; k < n && k < capacity; ++k) {
            const void* at = static_cast<const char*>(p->data()) + (size_t)k * ZnPrimType::sizeOf(type);
            switch (type) {
            case ZnPrimType::UINT8: values[k] = *static_cast<const uint8_t*>(at); break;
            case ZnPrimType::INT16: values[k] = *static_cast<const int16_t*>(at); break;
            case ZnPrimType::INT32: values[k] = *static_cast<const int32_t*>(at); break;
            case ZnPrimType::FLOAT32: values[k] = *static_cast<const float*>(at); break;
            case ZnPrimType::FLOAT64: values[k] = *static_cast<const double*>(at); break;
            case ZnPrimType::UINT16: values[k] = *static_cast<const uint16_t*>(at); break;
            }
        }
        *count = n;
    });
}

PXM_API pxm_status pxm_get_text(const pxm_doc* doc, const char* path, const char** text)
{
    return guarded(doc, [&] {
        need(text, "text");
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        const VoParameter* p = parameterAt(*doc->mesh, path);
        // A parameter without a string is treated as numbers; the returned pointer belongs to the
        // parameter.
        if (!p->getString()) fail(PXM_ERR_USAGE, "parameter '%s' holds numbers, not a text", path);
        *text = p->getString();
    });
}

PXM_API pxm_status pxm_param_count(const pxm_doc* doc, const char* bundle, int* count)
{
    return guarded(doc, [&] {
        need(count, "count");
        // A NULL or empty bundle path counts the top-level entries.
        std::vector<std::string> parts = splitPath(bundle, true);
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        *count = bundleAt(*doc->mesh, parts, parts.size(), text(bundle))->size();
    });
}

PXM_API pxm_status pxm_param_entry(const pxm_doc* doc, const char* bundle, int i, const char** name,
                                   pxm_param_kind* kind, int* count)
{
    return guarded(doc, [&] {
        need(name, "name");
        need(kind, "kind");
        need(count, "count");
        std::vector<std::string> parts = splitPath(bundle, true);
        std::shared_lock<std::shared_mutex> hold(doc->lock);
        const VoParamBundle* b = bundleAt(*doc->mesh, parts, parts.size(), text(bundle));
        const VoParamBase* entry = b->entry(i);
        // Entries are counted from 0 in bundle order.
        if (!entry) fail(PXM_ERR_USAGE, "no entry %d: the bundle has %d (counted from 0)", i, b->size());
        *name = text(entry->name());
        if (entry->isBundle()) {
            *kind = PXM_PARAM_BUNDLE;
            *count = static_cast<const VoParamBundle*>(entry)->size();
        } else {
            const VoParameter* p = static_cast<const VoParameter*>(entry);
            *kind = p->getString() ? PXM_PARAM_TEXT : PXM_PARAM_NUMBERS;
            *count = p->getString() ? 1 : p->dim();
        }
    });
}

PXM_API pxm_status pxm_set_threads(int n)
{
    // Needs no handle, so a refusal has no message; only the status tells.
    if (n < 0) return PXM_ERR_USAGE;
    PelxaMesh::setThreads(n);
    return PXM_OK;
}

}  // extern "C"
