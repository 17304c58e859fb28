#include <pelxamesh/codec.h>

#include "codecs/codec_ops.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <zlib.h>

#include <new>

namespace pelxamesh {

int64_t zipPack(const void* src, int64_t n, void** dst)
{
    *dst = nullptr;
    if (n < 0) return -1;
    if (n == 0) return 0;  // nothing to pack: the array is written raw
    // compressBound, not a fixed margin: short incompressible arrays need more
    // room than their own size.
    uLong capacity = compressBound((uLong)n);
    Bytef* stream = static_cast<Bytef*>(malloc(capacity));
    if (!stream) return -1;
    uLongf length = capacity;
    if (compress(stream, &length, static_cast<const Bytef*>(src), (uLong)n) != Z_OK) {
        free(stream);
        return -1;
    }
    void* fitted = realloc(stream, length ? length : 1);
    *dst = fitted ? fitted : stream;
    return (int64_t)length;
}

bool zipUnpack(const void* src, int64_t srcLen, void* dst, int64_t dstLen)
{
    if (srcLen < 0 || dstLen < 0) return false;
    // libdeflate reads what zlib's uncompress reads, faster, and fails unless
    // the stream yields exactly dstLen bytes. Its state is per call, so any
    // number of threads can unpack at once.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return false;
    libdeflate_result rc = libdeflate_zlib_decompress(d, src, (size_t)srcLen, dst, (size_t)dstLen, nullptr);
    libdeflate_free_decompressor(d);
    return rc == LIBDEFLATE_SUCCESS;
}

}  // namespace pelxamesh

VoZipCodec::VoZipCodec() {}

VoZipCodec::VoZipCodec(const VoZipCodec& other) : VoCodec(other) {}

VoZipCodec& VoZipCodec::operator=(const VoZipCodec& other)
{
    VoCodec::operator=(other);
    return *this;
}

VoZipCodec::~VoZipCodec() {}

ZnTypedObject* VoZipCodec::createInstance()
{
    return new (std::nothrow) VoZipCodec();
}

const ZnTypeInfo* VoZipCodec::getClassTypeId()
{
    static ZnTypeInfo record("VoZipCodec", &VoZipCodec::createInstance, VoCodec::getClassTypeId(), nullptr);
    return &record;
}

const ZnTypeInfo* VoZipCodec::getTypeId() const
{
    return getClassTypeId();
}

void VoZipCodec::initClass()
{
    getClassTypeId();
}

long VoZipCodec::code(void* src, void*& dst)
{
    return pelxamesh::codeWith(*this, pelxamesh::zipPack, src, dst);
}

void VoZipCodec::decode(void* src, long srcLen, void* dst)
{
    pelxamesh::decodeWith(*this, pelxamesh::zipUnpack, src, srcLen, dst);
}
