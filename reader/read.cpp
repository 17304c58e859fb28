// The read entry points: one parse at a time under the library-wide lock,
// then the checks and the decoding of the document outside it.
#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "model/access.h"
#include "model/parse_state.h"
#include "reader/document_index.h"
#include "reader/lexer.h"
#include "reader/parse_context.h"
#include "model/progress.h"


#include <new>
#include <string>

namespace pelxamesh {
namespace {

ZnMutex& libraryLock()
{
    static ZnMutex lock(true);
    return lock;
}

// Built when the library is loaded, like everything the library keeps.
const struct LockAtLoad {
    LockAtLoad() { libraryLock(); }
} lockAtLoad;

// The input name that messages use, valid until the next read.
std::string& inputNameStore()
{
    static std::string name;
    return name;
}

class LockHolder {
public:
    LockHolder() : held_(true) { libraryLock().lock(); }
    ~LockHolder() { release(); }
    void release()
    {
        if (held_) libraryLock().unlock();
        held_ = false;
    }

private:
    bool held_;
};

// Reports message for the input name and line of a read that has already
// released the parse state.
void reportAfterParse(const std::string& name, int line, const char* message)
{
    LockHolder lock;
    inputNameStore() = name;
    detail::inputName = inputNameStore().c_str();
    detail::lineNumber = line;
    PelxaMesh::error(message);
}

struct DecodeFailures {
    std::string name;
    int line;
};

void reportDecodeFailure(const char* message, void* user)
{
    DecodeFailures* f = static_cast<DecodeFailures*>(user);
    reportAfterParse(f->name, f->line, message);
}

// Whether the arrays that decoding will unpack may be allocated: each within
// what its packed bytes can unpack to, all within the read's limit.
bool unpackedSizesAllowed(const PelxaMesh& mesh, int64_t allocated, int64_t limit, const DecodeFailures& where)
{
    int64_t total = allocated;
    for (const PelxaMesh::Data* d : mesh.dataList) {
        if (!d || !d->getCodec() || !d->getCodedSize()) continue;
        const CodecOps* ops = findCodecOps(d->getCodec());
        if (!ops) continue;  // kept packed: nothing to allocate
        int64_t bytes = d->byteCount();
        int64_t packed = (int64_t)(uint32_t)d->getCodedSize();
        ZnString message;
        const std::string label = PelxaMesh::arrayLabel(*d);
        if (bytes < 0 || bytes / ops->maxExpansion > packed) {
            message.printf("Array %s declares %lld bytes, more than its %lld packed bytes can unpack to",
                           label.c_str(), (long long)bytes, (long long)packed);
        } else if (limit > 0 && bytes > limit - total) {
            message.printf("Array %s needs %lld bytes, more than the %lld bytes a read may allocate",
                           label.c_str(), (long long)bytes, (long long)limit);
        } else {
            total += bytes;
            continue;
        }
        reportAfterParse(where.name, where.line, message.getString());
        return false;
    }
    return true;
}

}  // namespace

// Reads one document from text, or from source when text is null.
PelxaMesh* readDocument(const char* name, const char* text, std::shared_ptr<PelxaMeshSource> source, bool fromFile)
{
    PelxaMesh* mesh = nullptr;
    DecodeFailures where{name, 1};
    bool recording = false;
    PelxaMesh::Format fileFormat;
    bool failed = false;
    int64_t limit = PelxaMesh::maxReadBytes;
    int64_t allocated = 0;
    LockHolder lock;
    progress::Operation progress(-1);  // the lexer learns the size
    try {
        inputNameStore() = name;
        detail::inputName = inputNameStore().c_str();
        PelxaMesh::format = PelxaMesh::ASCII;
        PelxaMesh::versionMajor = PelxaMesh::versionMinor = 0;
        mesh = new PelxaMesh;
        if (fromFile) {
            recording = PelxaMesh::recordFilePosition != 0;
            PelxaMesh::currentFilePosition = 0;
        } else {
            PelxaMesh::recordFilePosition = 0;
        }
        PelxaMesh::parseError = 0;
        detail::lineNumber = 1;
        Lexer& lexer = theLexer();
        DocumentIndex index;
        lexer.restart(text, std::move(source), mesh, recording, &index);
        struct Detach {
            Lexer& lexer;
            ~Detach() { lexer.detach(); }  // nothing of this read stays reachable
        } detach{lexer};
        ParseContext ctx{mesh, &lexer, &index, nullptr};
        parseHeader(ctx);
    } catch (const ZnException& e) {
        // Raised for sizes that cannot be allocated or a cancelled read: report what it was.
        PelxaMesh::error(e.what());
    } catch (const std::bad_alloc&) {
        PelxaMesh::error("out of memory");
    } catch (...) {
        delete mesh;
        throw;
    }
    fileFormat = PelxaMesh::format;
    failed = PelxaMesh::parseError != 0;
    allocated = theLexer().allocatedBytes();
    where.line = detail::lineNumber;
    lock.release();

    try {
        if (!failed && !mesh->checkData()) failed = true;
        if (!failed && !recording && !unpackedSizesAllowed(*mesh, allocated, limit, where)) failed = true;
        if (!failed && !recording && !PelxaMeshAccess::decode(*mesh, fileFormat, reportDecodeFailure, &where)) failed = true;
    } catch (const ZnMemoryException& e) {
        reportAfterParse(where.name, where.line, e.what());
        failed = true;
    } catch (const std::bad_alloc&) {
        reportAfterParse(where.name, where.line, "out of memory");
        failed = true;
    } catch (...) {
        delete mesh;
        throw;
    }
    if (failed) {
        delete mesh;
        return nullptr;
    }
    return mesh;
}

}  // namespace pelxamesh

PelxaMesh* PelxaMesh::read(const char* path)
{
    // A path that cannot be opened, a folder among them, gives null at once,
    // without a message.
    std::shared_ptr<PelxaMeshSource> source =
        path ? PelxaMeshSource::openFile(path) : PelxaMeshSource::openStream(0, "<stdin>");
    if (!source) return nullptr;
    return pelxamesh::readDocument(path ? path : "<stdin>", nullptr, std::move(source), true);
}

PelxaMesh* PelxaMesh::read(std::shared_ptr<PelxaMeshSource> source)
{
    if (!source) return nullptr;
    const std::string name = source->name();
    return pelxamesh::readDocument(name.c_str(), nullptr, std::move(source), true);
}

PelxaMesh* PelxaMesh::readFromString(const char* text)
{
    return pelxamesh::readDocument("<string>", text ? text : "", nullptr, false);
}

void PelxaMesh::lock()
{
    pelxamesh::libraryLock().lock();
}

void PelxaMesh::unlock()
{
    pelxamesh::libraryLock().unlock();
}
