/*
 * Loads an array's values from the file position recorded for it, refusing when the path now names
 * other bytes, when the file ends too soon or when the packed size cannot hold the values.
 * readData(why) checks the codec, opens the file through RecordedFile::open, seeks, then reads the
 * stored bytes whole or packed and unpacks them. It hands the block to adoptValues and swaps byte
 * order where the format needs it. RecordedFile::open compares a FileIdentity taken from fstat
 * with the identity recorded for the array. readData() without a reason tries silently and, only
 * when a stat shows the file's identity differs, repeats the load to report why.
 */
#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "reader/loading.h"
#include "model/progress.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace pelxamesh {

FileIdentity identityOf(const struct stat& st)
{
    // Pipes, devices and other non-regular files get an unknown identity, so open skips the
    // changed-file check for them.
    if (!S_ISREG(st.st_mode)) return FileIdentity{false, 0, 0, 0, 0};
    // Modification time in nanoseconds: 5 seconds and 250 ns give 5000000250.
    return FileIdentity{true, (uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size,
                        (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b)
{
    // The known flag is compared too, so an unknown identity never equals a known one.
    return a.known == b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtimeNs == b.mtimeNs;
}

RecordedFile::~RecordedFile()
{
    // fd_ starts at -1, so a file whose open failed before ::open closes nothing. A failure after
    // ::open leaves fd_ set, and it is closed here.
    if (fd_ >= 0) close(fd_);
}

void describeFailure(const PelxaMesh::Data& d, const char* reason, ZnString* why)
{
    if (!why) return;
    std::string text = "array ";
    if (d.reference()) text += d.reference();
    // With both a reference and a name, the name goes in parentheses, as in "array R (N) of F:
    // reason".
    if (d.name()) text += std::string(d.reference() ? " (" : "") + d.name() + (d.reference() ? ")" : "");
    if (!d.reference() && !d.name()) text += "(unnamed)";
    if (d.getFileName()) text += std::string(" of ") + d.getFileName();
    text += ": ";
    text += reason;
    why->printf("%s", text.c_str());
}

bool RecordedFile::open(const PelxaMesh::Data& d, int64_t storedBytes, ZnString* why)
{
    const char* name = d.getFileName();
    // A position of zero or less counts as no recorded position.
    if (!name || d.getFilePos() <= 0) {
        describeFailure(d, "has no recorded position in a file", why);
        return false;
    }
    fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        describeFailure(d, (std::string("cannot open the file: ") + strerror(errno)).c_str(), why);
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        describeFailure(d, (std::string("cannot inspect the file: ") + strerror(errno)).c_str(), why);
        return false;
    }
    // The same path may now name other bytes: another file put in its
    // place, or the same one rewritten or cut. Reading on would give values
    // that were never the array's.
    const FileIdentity& then = PelxaMeshAccess::fileIdentity(d);
    const FileIdentity now = identityOf(st);
    // An unknown recorded identity skips this check entirely. A known one needs every field of the
    // current file to match.
    if (then.known && (!now.known || now.device != then.device || now.inode != then.inode ||
                       now.size != then.size || now.mtimeNs != then.mtimeNs)) {
        describeFailure(d,
                        (std::string("the file changed since it was read (") +
                         (!now.known || now.device != then.device || now.inode != then.inode
                              ? "another file now has its name"
                              : now.size != then.size ? "its size is " + std::to_string(now.size) + " bytes, not " +
                                                            std::to_string(then.size)
                                                      : "it was modified") +
                         "); read it again")
                            .c_str(),
                        why);
        return false;
    }
    // Example: position 100, 50 stored bytes and a 120-byte file leave only 20 bytes after the
    // position, so 50 > 20 is refused.
    if (S_ISREG(st.st_mode) && storedBytes > (int64_t)st.st_size - d.getFilePos()) {
        describeFailure(d,
                        ("the file ends inside its block: it needs " + std::to_string(storedBytes) +
                         " bytes from offset " + std::to_string(d.getFilePos()) + ", the file has " +
                         std::to_string((int64_t)st.st_size) + " bytes")
                            .c_str(),
                        why);
        return false;
    }
    return true;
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
    // Values already held are returned without touching the file.
    if (dataPtr_) return dataPtr_;
    // The first attempt collects no reason, so the usual failures build no message text.
    void* values = readData(nullptr);
    // Of the failures, only a changed file is reported: the others return
    // null silently, as they always have, and a cancelled load has reported
    // itself.
    struct stat st;
    if (!values && fileIdentity_.known && fileName_ && stat(fileName_, &st) == 0 &&
        !pelxamesh::sameIdentity(pelxamesh::identityOf(st), fileIdentity_)) {
        ZnString why;
        // The load is repeated only to collect the reason text for the report.
        readData(&why);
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
        pelxamesh::describeFailure(*this, !location_ ? "is on no location" : "has no values and no recorded position",
                                   why);
        return nullptr;
    }

    // Sizes stay 64-bit from the declaration to the read, which goes in
    // pieces, so arrays beyond 2 GiB load like any other.
    const int64_t bytes = byteCount();
    // A negative size or one beyond size_t throws rather than returning null.
    if (bytes < 0 || (uint64_t)bytes > SIZE_MAX) throw ZnMemoryException("array too large to load");

    // Nothing is allocated for what the file cannot hold: its stored bytes
    // must be there, and packed bytes can unpack only so far.
    const pelxamesh::CodecOps* ops = codec_ ? pelxamesh::findCodecOps(codec_) : nullptr;
    if (codec_ && !ops) {
        pelxamesh::describeFailure(*this, (std::string("unknown codec '") + codec_ + "'").c_str(), why);
        return nullptr;
    }
    // Integer division: 1000 value bytes with a maxExpansion of 10 need at least 100 packed bytes,
    // so a codedSize_ of 50 is refused.
    if (codec_ && (codedSize_ <= 0 || bytes / ops->maxExpansion > codedSize_)) {
        pelxamesh::describeFailure(*this, "its packed size cannot hold its values", why);
        return nullptr;
    }
    // This is what the file must hold from the position: the packed size when a codec is set, else
    // the value bytes.
    const int64_t stored = codec_ ? codedSize_ : bytes;
    // The file is opened anew on every load: nothing stays open between calls.
    pelxamesh::RecordedFile file;
    if (!file.open(*this, stored, why)) return nullptr;
    if (lseek(file.fd(), (off_t)filePos_, SEEK_SET) < 0) {
        pelxamesh::describeFailure(*this, "cannot seek to its block", why);
        return nullptr;
    }
    // When packed, both buffers are alive at once, so both count against the limit. A maxReadBytes
    // of zero or less sets no limit.
    if (maxReadBytes > 0 && bytes + (codec_ ? stored : 0) > maxReadBytes) {
        pelxamesh::describeFailure(*this,
                                   ("loading it needs " + std::to_string(bytes + (codec_ ? stored : 0)) +
                                    " bytes, more than maxReadBytes (" + std::to_string(maxReadBytes) + ")")
                                       .c_str(),
                                   why);
        return nullptr;
    }
    // The Block frees the values on every early return below.
    Block values(znmalloc((size_t)bytes));

    int64_t got;
    if (codec_) {
        Block packed(znmalloc((size_t)codedSize_));  // a memory exception releases both blocks
        got = pelxamesh::progress::readAll(file.fd(), packed.p, codedSize_, fileName_);
        // Unpacking is tried only when the whole packed block was read. A short read falls through
        // to the got != stored check.
        if (got == codedSize_ && !ops->unpack(packed.p, codedSize_, values.p, bytes)) {
            pelxamesh::describeFailure(*this, "its packed stream is corrupt", why);
            return nullptr;
        }
    } else {
        got = pelxamesh::progress::readAll(file.fd(), values.p, bytes, fileName_);
    }
    // A negative count from readAll means the progress handler cancelled the load.
    if (got != stored) {
        pelxamesh::describeFailure(*this, got < 0 ? "loading was cancelled by the progress handler"
                                                  : "the file ends inside its block",
                                   why);
        return nullptr;
    }

    // release hands the values to the array; the Block's destructor then frees null.
    adoptValues(values.release(), bytes);
    // Only multi-byte types in binary formats other than little-endian are swapped; ASCII is never
    // swapped.
    if (fileFormat_ != BINARY_LITTLE_ENDIAN && fileFormat_ != ASCII && ZnPrimType::sizeOf(primType_) > 1)
        swapByteOrder();
    return dataPtr_;
}
