#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "support/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// A descriptor closed when it goes out of scope, so every return path closes it.
struct Descriptor {
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
};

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
    if (!fileName_ || filePos_ == 0 || !location_) return nullptr;

    // Sizes stay 64-bit from the declaration to the read, which goes in
    // pieces, so arrays beyond 2 GiB load like any other.
    const int64_t bytes = byteCount();
    if (bytes < 0 || (uint64_t)bytes > SIZE_MAX) throw ZnMemoryException("array too large to load");

    // The file is opened anew on every load: nothing stays open between calls.
    Descriptor file(open(fileName_, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return nullptr;
    if (lseek(file.fd, (off_t)filePos_, SEEK_SET) < 0) return nullptr;

    // Nothing is allocated for what the file cannot hold: its stored bytes
    // must be there, and packed bytes can unpack only so far.
    const pelxamesh::CodecOps* ops = codec_ ? pelxamesh::findCodecOps(codec_) : nullptr;
    if (codec_ && (!ops || codedSize_ <= 0 || bytes / ops->maxExpansion > codedSize_)) return nullptr;
    const int64_t stored = codec_ ? codedSize_ : bytes;
    struct stat st;
    if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && stored > (int64_t)st.st_size - filePos_) return nullptr;
    if (maxReadBytes > 0 && bytes + (codec_ ? stored : 0) > maxReadBytes) return nullptr;
    Block values(znmalloc((size_t)bytes));

    if (codec_) {
        Block packed(znmalloc((size_t)codedSize_));  // a memory exception releases both blocks
        if (pelxamesh::progress::readAll(file.fd, packed.p, codedSize_, fileName_) != codedSize_) return nullptr;
        if (!ops->unpack(packed.p, codedSize_, values.p, bytes)) return nullptr;
    } else if (pelxamesh::progress::readAll(file.fd, values.p, bytes, fileName_) != bytes) {
        return nullptr;
    }

    adoptValues(values.release(), bytes);
    if (fileFormat_ != BINARY_LITTLE_ENDIAN && fileFormat_ != ASCII && ZnPrimType::sizeOf(primType_) > 1)
        swapByteOrder();
    return dataPtr_;
}
