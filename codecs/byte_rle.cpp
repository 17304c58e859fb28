#include "codecs/byte_rle.h"

#include "codecs/codec_ops.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace pelxamesh {
namespace {

const int kMaxToken = 127;
const size_t kFirstCapacity = 100000;

inline uint64_t load64(const unsigned char* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Bit 7 of each byte of the result is set for the bytes of v that are zero;
// exact up to and including the lowest zero byte, which is all that is used.
inline uint64_t zeroBytes(uint64_t v)
{
    return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

// Length of the run of bytes equal to s[0], at most limit (limit >= 1).
inline size_t runLength(const unsigned char* s, size_t limit)
{
    const uint64_t pattern = 0x0101010101010101ull * s[0];
    size_t k = 1;
    while (k + 8 <= limit) {
        uint64_t diff = load64(s + k) ^ pattern;
        if (diff) return k + (size_t)(__builtin_ctzll(diff) >> 3);
        k += 8;
    }
    while (k < limit && s[k] == s[0]) ++k;
    return k;
}

// Length of the literal that starts at s[0]: it stops before three equal
// bytes that lie inside the input, after limit bytes, or at the end of input.
// `left` is the number of input bytes from s[0] on.
inline size_t literalLength(const unsigned char* s, size_t limit, size_t left)
{
    size_t k = 0;
    // Eight candidate starts at a time need ten bytes of input.
    while (k + 8 <= limit && k + 10 <= left) {
        uint64_t a = load64(s + k), b = load64(s + k + 1), c = load64(s + k + 2);
        uint64_t triples = zeroBytes((a ^ b) | (a ^ c));
        if (triples) return k + (size_t)(__builtin_ctzll(triples) >> 3);
        k += 8;
    }
    for (; k < limit; ++k) {
        if (k + 2 < left && s[k] == s[k + 1] && s[k] == s[k + 2]) break;
        if (k >= left) break;
    }
    return k;
}

}  // namespace

size_t rleGrowCapacity(size_t capacity)
{
    float factor = capacity < 4000000 ? 1.5f : 1.25f;
    return (size_t)((float)capacity * factor) + 1;
}

int64_t rleEncode(const void* source, int64_t count, void*& dst)
{
    dst = nullptr;
    if (count < 0) return -1;
    const unsigned char* src = static_cast<const unsigned char*>(source);
    const size_t n = (size_t)count;
    size_t capacity = n < kFirstCapacity ? n : kFirstCapacity;
    unsigned char* out = static_cast<unsigned char*>(malloc(capacity ? capacity : 1));
    if (!out) return -1;
    size_t p = 0, i = 0;

    // Grows the buffer until `needed` bytes fit.
    auto room = [&](size_t needed) -> bool {
        if (needed <= capacity) return true;
        size_t grown = capacity;
        while (grown < needed) grown = rleGrowCapacity(grown);
        unsigned char* moved = static_cast<unsigned char*>(realloc(out, grown));
        if (!moved) return false;
        out = moved;
        capacity = grown;
        return true;
    };

    while (i < n) {
        if (i + 1 < n && src[i] == src[i + 1]) {
            size_t limit = n - i < (size_t)kMaxToken ? n - i : (size_t)kMaxToken;
            size_t k = runLength(src + i, limit);
            if (!room(p + 3)) goto failed;
            out[p] = (unsigned char)k;
            out[p + 1] = src[i];
            p += 2;
            i += k;
        } else {
            size_t limit = n - i < (size_t)kMaxToken ? n - i : (size_t)kMaxToken;
            size_t k = literalLength(src + i, limit, n - i);
            // Room for the header, the bytes and one more, as the byte-by-byte
            // form asks before each byte it stores.
            if (!room(p + 1 + k + 1)) goto failed;
            out[p] = (unsigned char)(k | 0x80);
            memcpy(out + p + 1, src + i, k);
            p += 1 + k;
            i += k;
        }
    }
    if (!room(p + 1)) goto failed;
    out[p++] = 0;
    {
        unsigned char* fitted = static_cast<unsigned char*>(realloc(out, p));
        dst = fitted ? fitted : out;
    }
    return (int64_t)p;

failed:
    free(out);
    return -1;
}

bool rleDecode(void* destination, int64_t dstLen, const void* source, int64_t srcLen, int64_t* used)
{
    if (dstLen < 0 || srcLen < 0) return false;
    RunToken token;
    size_t in = 0, made = 0;
    const RleStep r = rleSteps(token, static_cast<const uint8_t*>(source), (size_t)srcLen, in,
                               static_cast<uint8_t*>(destination), (size_t)dstLen, made, dstLen);
    if (r != RleStep::Ended || made != (size_t)dstLen) return false;
    if (used) *used = (int64_t)in;
    return true;
}

int64_t byteRlePack(const void* src, int64_t n, void** dst, const PackOptions& options)
{
    void* stream = nullptr;
    int64_t length = rleEncode(src, n, stream);
    // Run-length packing runs at memory speed: one report at its end.
    if (length >= 0 && options.progress && !options.progress(n, options.user)) {
        free(stream);
        stream = nullptr;
        length = -1;
    }
    *dst = stream;
    return length;
}

bool byteRleUnpack(const void* src, int64_t srcLen, void* dst, int64_t dstLen)
{
    return rleDecode(dst, dstLen, src, srcLen);
}

}  // namespace pelxamesh

namespace {

ZnTypedObject* createByteRLECodec()
{
    return new (std::nothrow) VoByteRLECodec();
}

}  // namespace

const ZnTypeInfo* VoByteRLECodec::getClassTypeId()
{
    static ZnTypeInfo record("VoByteRLECodec", createByteRLECodec, VoCodec::getClassTypeId(), nullptr);
    return &record;
}

const ZnTypeInfo* VoByteRLECodec::getTypeId() const
{
    return getClassTypeId();
}

void VoByteRLECodec::initClass()
{
    getClassTypeId();
}

long VoByteRLECodec::code(void* src, void*& dst)
{
    return pelxamesh::codeWith(*this, pelxamesh::byteRlePack, src, dst);
}

void VoByteRLECodec::decode(void* src, long srcLen, void* dst)
{
    pelxamesh::decodeWith(*this, pelxamesh::byteRleUnpack, src, srcLen, dst);
}
