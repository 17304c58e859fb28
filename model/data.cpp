/*
 * Holds one array's values together with the strings, file position and shared handles that say
 * where they came from. The object owns its name, reference, codec, file name and block codec
 * strings, its coded bytes and the buffer in ownedPtr_, and releaseAll frees all of them. dataPtr_
 * points either at that owned buffer or at a caller's buffer, which is never freed. Copies
 * duplicate every owned string and buffer but share the source, packed index and side index
 * handles. Element and byte counts are derived from the location's node count, and both are -1 on
 * overflow.
 */
#include <pelxamesh/mesh.h>

#include "support/ascii.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

using pelxamesh::duplicate;

namespace {

// Complex values are kept as pairs of floats.
void normaliseComplex(ZnPrimType& type, int& dim)
{
    // The bound keeps the doubling inside int; for example, complex of dim 3 becomes float32 of
    // dim 6.
    if (type != ZnPrimType::COMPLEX) return;
    if (dim > INT32_MAX / 2 || dim < INT32_MIN / 2) throw ZnMemoryException("array dimension too large");
    type = ZnPrimType::FLOAT32;
    dim *= 2;
}

}  // namespace

// blockBytes_ of -1 marks that no block was located, so storedCodec and storedPackedBytes fall
// back to codec_ and codedSize_.
PelxaMesh::Data::Data()
    : name_(nullptr), location_(nullptr), primType_(0), dim_(1), dataPtr_(nullptr), ownedPtr_(nullptr),
      reference_(nullptr), codec_(nullptr), codedSize_(0), codedData_(nullptr), filePos_(0),
      writeFunc_(nullptr), userData_(nullptr), fileName_(nullptr), fileFormat_(Format(0)), ownedBytes_(0), hostOrder_(false),
      blockCodec_(nullptr), blockBytes_(-1), fileIdentity_{false, 0, 0, 0, 0}
{
}

PelxaMesh::Data::Data(const char* name, Location* location, ZnPrimType type, int dim, void* data) : Data()
{
    // location_, primType_ and dim_ must all be set before byteCount is called, because the size
    // is derived from them.
    normaliseComplex(type, dim);
    location_ = location;
    primType_ = type;
    dim_ = dim;
    if (data) {
        dataPtr_ = data;
    } else {
        // byteCount gives -1 on overflow, and that is refused here before the cast. The SIZE_MAX
        // test matters where size_t is narrower than 64 bits. An array without a location gives 0
        // bytes.
        int64_t bytes = byteCount();
        if (bytes < 0 || (uint64_t)bytes > SIZE_MAX) throw ZnMemoryException("array too large");
        dataPtr_ = ownedPtr_ = znmalloc((size_t)bytes);
        ownedBytes_ = bytes;
    }
    try {
        // releaseAll leaves every freed pointer null, so the destructor that also runs after a
        // throw from a delegating constructor frees nothing twice.
        name_ = duplicate(name);
    } catch (...) {
        releaseAll();
        throw;
    }
}

// No buffer is allocated here, so dataPtr_ stays null; writeFunc and userData stand in for the
// values.
PelxaMesh::Data::Data(const char* name, Location* location, ZnPrimType type, int dim, WriteFunc writeFunc,
                      void* userData)
    : Data()
{
    name_ = duplicate(name);
    location_ = location;
    primType_ = type;
    dim_ = dim;
    writeFunc_ = writeFunc;
    userData_ = userData;
}

PelxaMesh::Data::Data(const Data& other) : Data()
{
    // Starting from the default state means releaseAll frees only what copyFrom had duplicated
    // before it threw.
    try {
        copyFrom(other);
    } catch (...) {
        releaseAll();
        throw;
    }
}

PelxaMesh::Data& PelxaMesh::Data::operator=(const Data& other)
{
    if (this != &other) {
        // The copy is built first, so a throwing copy leaves this object unchanged. The old
        // members end up in copy and are released by its destructor. Any new member needs its own
        // swap line here.
        Data copy(other);
        std::swap(name_, copy.name_);
        std::swap(location_, copy.location_);
        std::swap(primType_, copy.primType_);
        std::swap(dim_, copy.dim_);
        std::swap(dataPtr_, copy.dataPtr_);
        std::swap(ownedPtr_, copy.ownedPtr_);
        std::swap(reference_, copy.reference_);
        std::swap(codec_, copy.codec_);
        std::swap(codedSize_, copy.codedSize_);
        std::swap(codedData_, copy.codedData_);
        std::swap(filePos_, copy.filePos_);
        std::swap(writeFunc_, copy.writeFunc_);
        std::swap(userData_, copy.userData_);
        std::swap(fileName_, copy.fileName_);
        std::swap(fileFormat_, copy.fileFormat_);
        std::swap(ownedBytes_, copy.ownedBytes_);
        std::swap(hostOrder_, copy.hostOrder_);
        std::swap(blockCodec_, copy.blockCodec_);
        std::swap(blockBytes_, copy.blockBytes_);
        std::swap(source_, copy.source_);
        std::swap(packedIndex_, copy.packedIndex_);
        std::swap(sideIndex_, copy.sideIndex_);
        std::swap(fileIdentity_, copy.fileIdentity_);
    }
    return *this;
}

PelxaMesh::Data::~Data()
{
    releaseAll();
}

void PelxaMesh::Data::copyFrom(const Data& other)
{
    name_ = duplicate(other.name_);
    reference_ = duplicate(other.reference_);
    codec_ = duplicate(other.codec_);
    fileName_ = duplicate(other.fileName_);
    blockCodec_ = duplicate(other.blockCodec_);
    blockBytes_ = other.blockBytes_;
    source_ = other.source_;
    packedIndex_ = other.packedIndex_;
    sideIndex_ = other.sideIndex_;
    location_ = other.location_;
    primType_ = other.primType_;
    dim_ = other.dim_;
    codedSize_ = other.codedSize_;
    filePos_ = other.filePos_;
    writeFunc_ = other.writeFunc_;
    userData_ = other.userData_;
    fileFormat_ = other.fileFormat_;
    hostOrder_ = other.hostOrder_;
    fileIdentity_ = other.fileIdentity_;
    // The coded bytes are duplicated only when there are some; otherwise codedData_ stays null.
    if (other.codedData_ && other.codedSize_ > 0) {
        codedData_ = znmalloc((size_t)other.codedSize_);
        memcpy(codedData_, other.codedData_, (size_t)other.codedSize_);
    }
    if (other.ownedPtr_) {
        // Only what the source owns is duplicated; the source's buffer of a
        // caller stays shared, since neither array releases it.
        ownedPtr_ = znmalloc((size_t)other.ownedBytes_);
        memcpy(ownedPtr_, other.ownedPtr_, (size_t)other.ownedBytes_);
        ownedBytes_ = other.ownedBytes_;
        // When the source's values were its own buffer, the copy points at its duplicate instead.
        dataPtr_ = other.dataPtr_ == other.ownedPtr_ ? ownedPtr_ : other.dataPtr_;
    } else {
        dataPtr_ = other.dataPtr_;
    }
}

void PelxaMesh::Data::releaseAll()
{
    free(name_);
    free(ownedPtr_);
    free(reference_);
    free(codec_);
    free(codedData_);
    free(fileName_);
    free(blockCodec_);
    name_ = reference_ = codec_ = fileName_ = blockCodec_ = nullptr;
    source_.reset();
    packedIndex_.reset();
    sideIndex_.reset();
    ownedPtr_ = codedData_ = dataPtr_ = nullptr;
    ownedBytes_ = 0;
}

int64_t PelxaMesh::Data::elementCount() const
{
    // There is no count without a location, or with a non-positive node count or dim. For example,
    // 1000 nodes at dim 3 give 3000 elements.
    if (!location_) return 0;
    int64_t n = location_->nNodes();
    if (n <= 0 || dim_ <= 0) return 0;
    int64_t count;
    if (__builtin_mul_overflow(n, (int64_t)dim_, &count)) return -1;
    return count;
}

int64_t PelxaMesh::Data::byteCount() const
{
    // For example, 3000 float32 elements give 12000 bytes. An overflow in either product gives -1.
    int64_t count = elementCount();
    if (count < 0) return -1;
    int64_t bytes;
    if (__builtin_mul_overflow(count, (int64_t)ZnPrimType::sizeOf(primType_), &bytes)) return -1;
    return bytes;
}

void PelxaMesh::Data::setCodec(const char* name)
{
    // The name is duplicated before the old codec is freed, so a throw leaves the old codec in
    // place.
    char* copy = duplicate(name);
    free(codec_);
    codec_ = copy;
}

void* PelxaMesh::Data::takeDataPtr()
{
    // Ownership passes to the caller only when the values are the owned buffer; a caller's buffer
    // changes nothing. dataPtr_ keeps pointing at the values either way.
    if (ownedPtr_ == dataPtr_) {
        ownedPtr_ = nullptr;
        ownedBytes_ = 0;
    }
    return dataPtr_;
}

void PelxaMesh::Data::adoptValues(void* block, int64_t bytes)
{
    // Adopting the buffer already owned does not free it. A null block leaves the array with no
    // values and 0 owned bytes.
    if (ownedPtr_ && ownedPtr_ != block) free(ownedPtr_);
    dataPtr_ = ownedPtr_ = block;
    ownedBytes_ = block ? bytes : 0;
}
