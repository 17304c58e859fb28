#include <pelxamesh/codec.h>

#include "codecs/codec_ops.h"

#include <libdeflate.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <new>

namespace pelxamesh {

int64_t zipDeflate(const void* src, int64_t n, unsigned char* out, const PackOptions& options, int64_t total)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit(&z, options.level) != Z_OK) return -1;
    // Fed a piece at a time like compress2 feeds its input (its output does
    // not depend on how the input is cut while the stream is not flushed),
    // so a listener hears of each piece and can stop a long packing.
    const Bytef* at = static_cast<const Bytef*>(src);
    int64_t left = n;
    int64_t room = (int64_t)compressBound((uLong)n);
    int64_t told = 0;
    z.next_out = out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        int64_t piece = left < kPackPiece ? left : kPackPiece;
        z.next_in = const_cast<Bytef*>(at);
        z.avail_in = (uInt)piece;
        at += piece;
        left -= piece;
        int flush = left > 0 ? Z_NO_FLUSH : Z_FINISH;
        do {
            uInt give = room > (int64_t)UINT_MAX ? UINT_MAX : (uInt)room;
            z.avail_out = give;
            rc = deflate(&z, flush);
            room -= give - z.avail_out;
        } while (rc == Z_OK && (z.avail_in > 0 || flush == Z_FINISH) && room > 0);
        // Out of room before the input or the stream ended.
        if (rc == Z_OK && (z.avail_in > 0 || flush == Z_FINISH)) rc = Z_BUF_ERROR;
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        if (options.progress) {
            // In proportion to the input taken, exact at the end.
            int64_t done = n > 0 ? (int64_t)((__int128)(n - left) * total / n) : total;
            if (!options.progress(done - told, options.user)) {
                rc = Z_STREAM_ERROR;
                break;
            }
            told = done;
        }
    }
    int64_t length = (int64_t)z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END ? length : -1;
}

int64_t zipPack(const void* src, int64_t n, void** dst, const PackOptions& options)
{
    *dst = nullptr;
    if (n < 0) return -1;
    if (n == 0) return 0;  // nothing to pack: the array is written raw
    // compressBound, not a fixed margin: short incompressible arrays need more
    // room than their own size.
    Bytef* stream = static_cast<Bytef*>(malloc(compressBound((uLong)n)));
    if (!stream) return -1;
    int64_t length = zipDeflate(src, n, stream, options, n);
    if (length < 0) {
        free(stream);
        return -1;
    }
    void* fitted = realloc(stream, length ? (size_t)length : 1);
    *dst = fitted ? fitted : stream;
    return length;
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
