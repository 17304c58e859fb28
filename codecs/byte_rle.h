// The byte run-length scheme ("VoByteRLE"), also the first stage of VoRLEZ.
//
// A stream is a sequence of tokens ended by a header byte with a zero count.
// Header H, k = H & 0x7F: bit 7 clear, one value byte repeated k times; bit 7
// set, k bytes copied as they are. The encoder writes runs and literals of at
// most 127 bytes and ends with 0x00.
#ifndef PELXAMESH_CODECS_BYTE_RLE_H
#define PELXAMESH_CODECS_BYTE_RLE_H

#include <pelxamesh/codec.h>

#include <stddef.h>
#include <stdint.h>

namespace pelxamesh {

// Encodes n bytes at src into a new block for free() stored in dst; returns
// the stream's length (terminator included), or -1 with dst null when memory
// runs out.
int64_t rleEncode(const void* src, int64_t n, void*& dst);

// Decodes the stream of srcLen bytes at src into exactly dstLen bytes at dst.
// False when the stream ends before its terminator, a token runs past either
// buffer, or the output is shorter than dstLen. On success *used (when not
// null) receives the stream's length up to and including the terminator.
bool rleDecode(void* dst, int64_t dstLen, const void* src, int64_t srcLen, int64_t* used = nullptr);

// Next capacity of the encoder's buffer when it is too small: x 1.5 below
// 4000000 bytes and x 1.25 from there on, each product in single precision,
// truncated, plus 1.
size_t rleGrowCapacity(size_t capacity);

// Longest valid stream for n output bytes: every token yields at least one
// byte at a cost of at most two, plus the terminator.
inline int64_t rleMaxStreamLength(int64_t n) { return 2 * n + 1; }

}  // namespace pelxamesh

// The codec named "VoByteRLE" in files. Internal to the library.
class VoByteRLECodec : public VoCodec {
public:
    const ZnTypeInfo* getTypeId() const override;
    long code(void* src, void*& dst) override;
    // srcLen bounds the stream as well as its terminator.
    void decode(void* src, long srcLen, void* dst) override;

    static const ZnTypeInfo* getClassTypeId();
    static void initClass();
};

#endif
