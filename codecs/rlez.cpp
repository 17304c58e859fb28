#include "codecs/rlez.h"

#include "codecs/byte_rle.h"
#include "codecs/codec_ops.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <new>

namespace pelxamesh {

int64_t rlezPack(const void* src, int64_t n, void** dst, const PackOptions& options)
{
    *dst = nullptr;
    void* runs = nullptr;
    int64_t length = rleEncode(src, n, runs);
    if (length < 0) return -1;
    if (length > (int64_t)UINT32_MAX) {  // the length field has 32 bits
        free(runs);
        return -1;
    }
    unsigned char* stream = static_cast<unsigned char*>(malloc(compressBound((uLong)length) + 4));
    // The zlib stage takes nearly all the time: the listener hears of the
    // values in proportion to the runs deflated.
    int64_t zipLength = stream ? zipDeflate(runs, length, stream + 4, options, n) : -1;
    free(runs);
    if (zipLength < 0) {
        free(stream);
        return -1;
    }
    if (unsigned char* fitted = static_cast<unsigned char*>(realloc(stream, (size_t)zipLength + 4))) stream = fitted;
    for (int b = 0; b < 4; ++b) stream[b] = (unsigned char)((uint64_t)length >> (8 * b));  // little-endian everywhere
    *dst = stream;
    return zipLength + 4;
}

bool rlezUnpack(const void* source, int64_t srcLen, void* dst, int64_t dstLen)
{
    if (srcLen < 4 || dstLen < 0) return false;
    const unsigned char* src = static_cast<const unsigned char*>(source);
    uint32_t length = (uint32_t)src[0] | (uint32_t)src[1] << 8 | (uint32_t)src[2] << 16 | (uint32_t)src[3] << 24;
    // A run-length stream longer than any that yields dstLen bytes is a wrong
    // length field; refusing it here also bounds the temporary buffer.
    if (length == 0 || (int64_t)length > rleMaxStreamLength(dstLen)) return false;
    void* runs = malloc(length);
    if (!runs) return false;
    // Other writers may pad: L may exceed what zlib produces, and bytes may
    // follow the terminator. Such streams still describe the array exactly,
    // so only the bytes zlib produced count and the run-length stream ends at
    // its terminator; a zlib stream producing more than L bytes stays refused.
    bool ok = false;
    if (libdeflate_decompressor* d = libdeflate_alloc_decompressor()) {
        size_t produced = 0;
        ok = libdeflate_zlib_decompress(d, src + 4, (size_t)(srcLen - 4), runs, length, &produced) ==
                 LIBDEFLATE_SUCCESS &&
             rleDecode(dst, dstLen, runs, (int64_t)produced);
        libdeflate_free_decompressor(d);
    }
    free(runs);
    return ok;
}

}  // namespace pelxamesh

namespace {

ZnTypedObject* createRLEZCodec()
{
    return new (std::nothrow) VoRLEZCodec();
}

}  // namespace

const ZnTypeInfo* VoRLEZCodec::getClassTypeId()
{
    static ZnTypeInfo record("VoRLEZCodec", createRLEZCodec, VoCodec::getClassTypeId(), nullptr);
    return &record;
}

const ZnTypeInfo* VoRLEZCodec::getTypeId() const
{
    return getClassTypeId();
}

void VoRLEZCodec::initClass()
{
    getClassTypeId();
}

long VoRLEZCodec::code(void* src, void*& dst)
{
    return pelxamesh::codeWith(*this, pelxamesh::rlezPack, src, dst);
}

void VoRLEZCodec::decode(void* src, long srcLen, void* dst)
{
    pelxamesh::decodeWith(*this, pelxamesh::rlezUnpack, src, srcLen, dst);
}
