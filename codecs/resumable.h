// Decoding a packed stream from a checkpoint on, for any of the three
// codecs, so that a part of a packed array is decoded from the checkpoint
// before it instead of from the block's start.
//
// A checkpoint holds what a decoder needs to resume where it stood: the
// packed and unpacked byte counts before it, for zlib streams the bits of the
// last byte not yet used and the (up to) 32 KiB of zlib output before it, and
// for run-length streams the token that crosses it. Checkpoints of zlib
// streams lie on deflate block boundaries, the only places inflate can be
// resumed from.
#ifndef PELXAMESH_CODECS_RESUMABLE_H
#define PELXAMESH_CODECS_RESUMABLE_H

#include "codecs/byte_rle.h"
#include "codecs/codec_ops.h"

#include <pelxamesh/support.h>

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

namespace pelxamesh {

// Bytes of zlib output that later data may refer to.
const uint32_t kZlibWindow = 32768;

struct Checkpoint {
    int64_t in = 0;    // packed bytes before it, from the block's start
    int64_t out = 0;   // bytes of values before it
    int64_t runs = 0;  // VoRLEZ: bytes of the run-length stream before it
    uint8_t bits = 0;  // zlib: bits of the byte at in - 1 still to be decoded
    uint8_t lastByte = 0;
    RunToken token;               // run-length: the token that crosses it
    uint32_t windowBytes = 0;     // zlib: bytes of output before it that later data may refer to
    std::vector<uint8_t> window;  // those bytes, zlib-packed
    uint32_t crc = 0;             // CRC-32 of the packed bytes from in to the next checkpoint's in
};

// Packed bytes in order, a piece at a time.
class PackedFeed {
public:
    virtual ~PackedFeed() = default;
    // The next piece (n = 0: the stretch asked for has ended); false with
    // the reason when it cannot be read.
    virtual bool next(const uint8_t*& p, size_t& n, ZnString& reason) = 0;
};

// Receives decoded values in order: values at value offset `at`, n bytes;
// false stops the decoding (not a failure).
typedef std::function<bool(const uint8_t* values, size_t n, int64_t at)> ValueSink;

// The message of a stream that a whole decode refuses too.
extern const char* const kCorruptStream;
// The message of packed bytes other than those an index was built from.
extern const char* const kStaleIndex;

// The decoding of one block of packedBytes packed bytes holding valueBytes
// bytes of values, from one checkpoint on.
class ResumableDecoder {
public:
    ResumableDecoder(CodecKind kind, int64_t packedBytes, int64_t valueBytes);
    ~ResumableDecoder();
    ResumableDecoder(const ResumableDecoder&) = delete;
    ResumableDecoder& operator=(const ResumableDecoder&) = delete;

    // Stands at cp, ready to decode what follows it; false with the reason
    // when cp cannot be resumed from (it does not describe this block).
    bool begin(const Checkpoint& cp, ZnString& reason);

    // Decodes what feed gives, handing values to sink a chunk at a time,
    // until the values end, they reach limit, the sink stops or something
    // fails (false, with the reason). With whole set (a decode from the
    // block's start) every check of a whole decode is made, to the end of
    // the stream. When points is not null (whole decodes only), checkpoints
    // about spacing bytes of values apart are appended to it, after the one
    // it ends with, whose CRC is filled in.
    bool pump(PackedFeed& feed, const ValueSink& sink, std::vector<Checkpoint>* points, int64_t spacing, bool whole,
              ZnString& reason, int64_t limit = INT64_MAX);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelxamesh

#endif
