#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "lazy/loading.h"
#include "lazy/packed_index.h"
#include "model/progress.h"
#include "support/task_pool.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace pelxamesh {

void describeFailure(const PelxaMesh::Data& d, PelxaMeshErrorKind kind, const char* reason, ZnString* why)
{
    if (!why) return;
    std::string text = "array " + PelxaMesh::arrayLabel(d);
    if (d.getFileName()) text += std::string(" of ") + d.getFileName();
    const size_t subject = text.size();
    text += ": ";
    text += reason;
    why->fail(kind, "%s", text.c_str());
    why->setSubject(subject);
}

void describeFailure(const PelxaMesh::Data& d, const char* prefix, const ZnString& inner, ZnString* why)
{
    describeFailure(d, sourceKind(inner), (std::string(prefix) + inner.getString()).c_str(), why);
}

std::shared_ptr<PelxaMeshSource> recordedSource(const PelxaMesh::Data& d, int64_t storedBytes, ZnString* why)
{
    const char* name = d.getFileName();
    if (!name || d.getFilePos() <= 0) {
        describeFailure(d, PelxaMeshErrorKind::Usage, "has no recorded position in a file", why);
        return nullptr;
    }
    std::shared_ptr<PelxaMeshSource> source = PelxaMeshAccess::source(d);
    ZnString reason;
    if (source) {
        if (!source->randomAccess()) {
            if (source->remote())
                describeFailure(d, PelxaMeshErrorKind::NoRanges,
                                "its server does not serve byte ranges, and the file is larger than maxReadBytes "
                                "lets a read hold whole",
                                why);
            else
                describeFailure(d, PelxaMeshErrorKind::Usage, "was read from a stream, which cannot be read again", why);
            return nullptr;
        }
        if (!source->unchanged(&reason)) {
            // A host's source that says only that the bytes are not the same.
            if (reason.kind() == PelxaMeshErrorKind::None) reason.setKind(PelxaMeshErrorKind::Changed);
            describeFailure(d, "", reason, why);
            return nullptr;
        }
    } else {
        // An array that was given its position by hand, or whose document
        // came from elsewhere: its file is opened by name, and must be the
        // one whose identity was recorded.
        source = PelxaMeshSource::openFile(name, &reason);
        if (!source) {
            describeFailure(d, "cannot open the file: ", reason, why);
            return nullptr;
        }
        const FileIdentity& then = PelxaMeshAccess::fileIdentity(d);
        const std::string change = identityChange(then, identityOf(*source));
        if (!change.empty()) {
            pelxamesh::failChanged(&reason, change);
            describeFailure(d, "", reason, why);
            return nullptr;
        }
        if (!source->randomAccess()) {
            describeFailure(d, PelxaMeshErrorKind::Usage, "its file is not a regular file, which cannot be read by offset",
                            why);
            return nullptr;
        }
    }
    const int64_t size = source->size();
    if (size >= 0 && storedBytes > size - d.getFilePos()) {
        describeFailure(d, PelxaMeshErrorKind::Corrupt,
                        ("the file ends inside its block: it needs " + std::to_string(storedBytes) +
                         " bytes from offset " + std::to_string(d.getFilePos()) + ", the file has " +
                         std::to_string(size) + " bytes")
                            .c_str(),
                        why);
        return nullptr;
    }
    return source;
}

int64_t readAll(PelxaMeshSource& source, int64_t offset, void* dest, int64_t length, ZnString* why)
{
    progress::Operation op(length);
    char* at = static_cast<char*>(dest);
    int64_t got = 0;
    while (got < length) {
        const int64_t want = progress::piece(length - got);
        const int64_t k = source.readAt(offset + got, at + got, want, why);
        if (k < 0) return -1;
        got += k;
        if (k < want) return got;
        if (!progress::add(k)) break;
    }
    if (got == length && progress::finish()) return got;
    // Like the reader's messages, but a load has no line to name.
    ZnString text;
    text.printf("PelxaMesh: Loading cancelled by the progress handler (%s)\n", source.name());
    if (PelxaMesh::errorHandler)
        PelxaMesh::errorHandler(text.getString());
    else
        ZnLogFile::theLogInstance().tracef(3, "PelxaMesh", "Loading cancelled by the progress handler (%s)",
                                           source.name());
    if (why) why->fail(PelxaMeshErrorKind::Cancelled, "cancelled");
    return -2;
}

}  // namespace pelxamesh

namespace {

// A block released when it goes out of scope unless handed over.
struct Block {
    void* p;
    explicit Block(void* b) : p(b) {}
    ~Block() { free(p); }
    void* release()
    {
        void* b = p;
        p = nullptr;
        return b;
    }
};

}  // namespace

void* PelxaMesh::Data::readData()
{
    if (dataPtr_) return dataPtr_;
    ZnString why;
    void* values = readData(&why);
    // Of the failures, only a changed file is reported: the others return
    // null silently, as they always have, and a cancelled load has reported
    // itself.
    if (!values && why.kind() == PelxaMeshErrorKind::Changed) {
        ZnString text;
        text.printf("PelxaMesh: %s\n", why.getString());
        if (errorHandler)
            errorHandler(text.getString());
        else
            ZnLogFile::theLogInstance().tracef(3, "PelxaMesh", "%s", why.getString());
    }
    return values;
}

void* PelxaMesh::Data::readData(ZnString* why)
{
    if (dataPtr_) return dataPtr_;
    if (!fileName_ || filePos_ == 0 || !location_) {
        pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Usage,
                                   !location_ ? "is on no location" : "has no values and no recorded position", why);
        return nullptr;
    }

    // Sizes stay 64-bit from the declaration to the read, which goes in
    // pieces, so arrays beyond 2 GiB load like any other.
    const int64_t bytes = byteCount();
    if (bytes < 0 || (uint64_t)bytes > SIZE_MAX) throw ZnMemoryException("array too large to load");

    // Nothing is allocated for what the file cannot hold: its stored bytes
    // must be there, and packed bytes can unpack only so far. The block is
    // read as it was stored, whatever codec the array is now to be written with.
    const char* codec = PelxaMeshAccess::storedCodec(*this);
    const pelxamesh::CodecOps* ops = codec ? pelxamesh::findCodecOps(codec) : nullptr;
    if (codec && !ops) {
        pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Corrupt, (std::string("unknown codec '") + codec + "'").c_str(),
                                   why);
        return nullptr;
    }
    const int64_t stored = codec ? PelxaMeshAccess::storedPackedBytes(*this) : bytes;
    if (codec && (stored <= 0 || bytes / ops->maxExpansion > stored)) {
        pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Corrupt, "its packed size cannot hold its values", why);
        return nullptr;
    }
    std::shared_ptr<PelxaMeshSource> source = pelxamesh::recordedSource(*this, stored, why);
    if (!source) return nullptr;
    if (maxReadBytes > 0 && bytes + (codec ? stored : 0) > maxReadBytes) {
        pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Limit,
                                   ("loading it needs " + std::to_string(bytes + (codec ? stored : 0)) +
                                    " bytes, more than maxReadBytes (" + std::to_string(maxReadBytes) + ")")
                                       .c_str(),
                                   why);
        return nullptr;
    }
    Block values(znmalloc((size_t)bytes));

    int64_t got;
    ZnString reason;
    if (codec) {
        Block packed(znmalloc((size_t)stored));  // a memory exception releases both blocks
        got = pelxamesh::readAll(*source, filePos_, packed.p, stored, &reason);
        // With an index the stretches between its checkpoints decode on
        // every thread at once; a block it does not describe is decoded
        // whole, which has the last word on it. None is built for this:
        // the pass would cost more than it saves.
        std::shared_ptr<const pelxamesh::PackedIndex> index = pelxamesh::knownIndex(*this);
        const int workers = pelxamesh::threadCount(PelxaMesh::threads());
        bool done = false;
        if (got == stored && index && index->points.size() > 1 && workers > 1 && index->packedBytes == stored &&
            index->valueBytes == bytes) {
            ZnString stale;
            try {
                done = pelxamesh::unpackStretches(*index, static_cast<const uint8_t*>(packed.p),
                                                  static_cast<uint8_t*>(values.p), workers, stale);
            } catch (const std::bad_alloc&) {
                done = false;  // the whole decode needs less
            }
            if (!done && strcmp(stale.getString(), pelxamesh::kStaleIndex) == 0) pelxamesh::distrustIndex(*this);
        }
        if (got == stored && !done && !ops->unpack(packed.p, stored, values.p, bytes)) {
            pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Corrupt, "its packed stream is corrupt", why);
            return nullptr;
        }
    } else {
        got = pelxamesh::readAll(*source, filePos_, values.p, bytes, &reason);
    }
    if (got == -2) {
        pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Cancelled, "loading was cancelled by the progress handler",
                                   why);
        return nullptr;
    }
    if (got < 0) {
        pelxamesh::describeFailure(*this, "cannot read the file: ", reason, why);
        return nullptr;
    }
    if (got != stored) {
        pelxamesh::describeFailure(*this, PelxaMeshErrorKind::Corrupt, "the file ends inside its block", why);
        return nullptr;
    }

    adoptValues(values.release(), bytes);
    if (fileFormat_ != BINARY_LITTLE_ENDIAN && fileFormat_ != ASCII && ZnPrimType::sizeOf(primType_) > 1)
        swapByteOrder();
    return dataPtr_;
}
