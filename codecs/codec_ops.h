// The library's own use of the codecs: stateless functions, safe on any
// number of threads at once, bounded by both buffers and reporting a bad
// stream. The exported codec classes are thin wrappers over them.
#ifndef PELXAMESH_CODECS_CODEC_OPS_H
#define PELXAMESH_CODECS_CODEC_OPS_H

#include <stdint.h>

class VoCodec;

namespace pelxamesh {

// What packing is told beyond the bytes to pack.
struct PackOptions {
    // zlib level of the zip codecs: -1 is zlib's default, whose streams are
    // exactly those of compress; 0 to 9 give other valid streams.
    int level;
    // Called with the bytes of input done since its last call, a piece at a
    // time (the calls of one packing add up to its input); false stops the
    // packing, which then fails. Null: nobody listens.
    bool (*progress)(int64_t bytes, void* user);
    void* user;
};

// zlib's default level, nobody listening.
const PackOptions kDefaultPacking = {-1, nullptr, nullptr};

// Input bytes that packing takes in one go between two progress calls.
const int64_t kPackPiece = int64_t(1) << 20;

// The codecs, numbered as saved checkpoint indexes record them.
enum class CodecKind : uint8_t { ByteRle = 1, Zip = 2, Rlez = 3 };

typedef int64_t (*PackFunction)(const void* src, int64_t n, void** dst, const PackOptions& options);
typedef bool (*UnpackFunction)(const void* src, int64_t srcLen, void* dst, int64_t dstLen);

struct CodecOps {
    // Name as written in files ("VoByteRLE", "VoZip", "VoRLEZ").
    const char* name;
    // Which codec it is, for what tells them apart beyond these functions
    // (resumable decoding, saved indexes).
    CodecKind kind;
    // Packs n bytes at src into a new block for free() stored in *dst and
    // returns the stream's length; returns 0 with *dst null when nothing is
    // to be packed (an empty array for VoZip) and -1 when packing failed or
    // the progress listener stopped it.
    PackFunction pack;
    // Unpacks the srcLen bytes at src into exactly dstLen bytes at dst; false
    // when the stream is malformed, truncated, yields another size or cannot
    // be unpacked for lack of memory. Reads and writes nothing outside either
    // buffer; after a failure dst holds no meaningful values.
    UnpackFunction unpack;
    // A new object of the codec's class, or null when memory runs out.
    VoCodec* (*create)();
    // The most bytes that one packed byte can unpack to: a declared size
    // beyond packed length x this cannot come from a sound stream, so it is
    // refused before anything is allocated for it.
    int64_t maxExpansion;
};

// The codec of a name in a file (exact, case-sensitive), or null.
const CodecOps* findCodecOps(const char* name);

// The virtual code and decode of the classes: count x element size bytes as
// set by init. A failed packing gives 0 and null (the array is written raw);
// a failed unpacking leaves dst zero-filled, since the signature cannot say so.
long codeWith(const VoCodec& codec, PackFunction pack, const void* src, void*& dst);
void decodeWith(const VoCodec& codec, UnpackFunction unpack, const void* src, long srcLen, void* dst);

// Byte run-length streams (the VoByteRLE format).
int64_t byteRlePack(const void* src, int64_t n, void** dst, const PackOptions& options);
bool byteRleUnpack(const void* src, int64_t srcLen, void* dst, int64_t dstLen);

// zlib streams (the VoZip format).
int64_t zipPack(const void* src, int64_t n, void** dst, const PackOptions& options);
// Deflates n bytes at src into out, which has room for compressBound(n)
// bytes, as compress2 does at options.level; the stream's length, or -1 when
// zlib fails or the listener stops it. The listener hears of total bytes in
// all, in proportion to the input taken (total is n unless src is itself a
// stage of packing some other input).
int64_t zipDeflate(const void* src, int64_t n, unsigned char* out, const PackOptions& options, int64_t total);
bool zipUnpack(const void* src, int64_t srcLen, void* dst, int64_t dstLen);

// Run-length then zlib with a 32-bit little-endian length (the VoRLEZ format).
int64_t rlezPack(const void* src, int64_t n, void** dst, const PackOptions& options);
bool rlezUnpack(const void* src, int64_t srcLen, void* dst, int64_t dstLen);

}  // namespace pelxamesh

#endif
