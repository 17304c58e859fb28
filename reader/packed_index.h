// Checkpoints into a packed block, so that a part of a packed array is
// decoded from the checkpoint before it instead of from the block's start.
//
// A checkpoint holds what a decoder needs to resume where it stood: the
// packed and unpacked byte counts before it, for zlib streams the bits of the
// last byte not yet used and the (up to) 32 KiB of zlib output before it, and
// for run-length streams the token that crosses it. Checkpoints of zlib
// streams lie on deflate block boundaries, the only places inflate can be
// resumed from; they are therefore as far apart as the writer's blocks allow
// (one huge block leaves only the block's start).
//
// The index is built by one pass that decodes the whole stream with every
// check of a whole decode, so only a sound stream has one; each stretch of
// packed bytes between two checkpoints carries a CRC-32, checked whenever the
// stretch is read again, so an index never decodes bytes other than those it
// was built from.
#ifndef PELXAMESH_READER_PACKED_INDEX_H
#define PELXAMESH_READER_PACKED_INDEX_H

#include <pelxamesh/source.h>

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelxamesh {

enum class PackedKind : uint8_t { ByteRle = 1, Zip = 2, Rlez = 3 };

// The kind of a codec name in a file, false for an unknown one.
bool packedKindOf(const char* codec, PackedKind& kind);

// A run-length token under way.
struct RunToken {
    uint8_t kind = 0;   // 0 between tokens, 1 a run before its value byte, 2 a run, 3 a literal
    uint8_t value = 0;  // the byte a run repeats
    uint8_t left = 0;   // bytes of the token still to come
};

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

class PackedIndex {
public:
    PackedKind kind = PackedKind::ByteRle;
    int64_t packedBytes = 0;
    int64_t valueBytes = 0;
    int64_t spacing = 0;            // bytes of values asked for between checkpoints
    std::vector<Checkpoint> points;  // points[0] is the block's start

    // The last checkpoint at or before the value byte at.
    size_t before(int64_t at) const;
    // Where the packed bytes of checkpoint i's stretch end.
    int64_t stretchEnd(size_t i) const { return i + 1 < points.size() ? points[i + 1].in : packedBytes; }
    // Bytes the index takes in memory (and about as many saved).
    int64_t memoryBytes() const;

    // Versioned bytes holding the index, with a CRC-32 of their own.
    std::string save() const;
    // The index in bytes from save(), or null with the reason when they are
    // damaged, of another version or describe an impossible block.
    static std::shared_ptr<const PackedIndex> load(const void* bytes, size_t length, ZnString& reason);
};

// Packed bytes in order, a piece at a time.
class PackedFeed {
public:
    virtual ~PackedFeed() = default;
    // The next piece (n = 0: the stretch asked for has ended); false with
    // the reason when it cannot be read.
    virtual bool next(const uint8_t*& p, size_t& n, ZnString& reason) = 0;
};

// Reads the packed bytes [from, to) of a block at blockOffset of source in
// pieces of at most piece bytes.
class SourceFeed : public PackedFeed {
public:
    SourceFeed(PelxaMeshSource& source, int64_t blockOffset, int64_t from, int64_t to, int64_t piece);
    bool next(const uint8_t*& p, size_t& n, ZnString& reason) override;
    // Counts the bytes it reads as the progress of the calling thread's
    // operation (which the handler may stop).
    void reportProgress() { report_ = true; }

private:
    PelxaMeshSource& source_;
    int64_t blockOffset_, at_, to_, piece_;
    bool report_ = false;
    std::vector<uint8_t> buffer_;
};

// Receives decoded values in order: values at value offset `at`, n bytes;
// false stops the decoding (not a failure).
typedef std::function<bool(const uint8_t* values, size_t n, int64_t at)> ValueSink;

// The message of a stream that a whole decode refuses too.
extern const char* const kCorruptStream;
// The message of packed bytes other than those an index was built from.
extern const char* const kStaleIndex;

// Decodes the whole block from feed (which gives all its packed bytes),
// with the checks of a whole decode, handing the values to sink (may be
// empty). When index is not null, fills it with checkpoints about spacing
// bytes of values apart. False with the reason on a bad stream or a failed
// read; a sink that stops also ends it, returning true, index unfinished.
bool unpackWhole(PackedKind kind, int64_t packedBytes, int64_t valueBytes, PackedFeed& feed, const ValueSink& sink,
                 PackedIndex* index, int64_t spacing, ZnString& reason);

// One piece of a partial read: items items of itemBytes, stride bytes apart,
// the first at value offset at.
struct PackedPiece {
    int64_t at;
    int64_t items;
    int64_t itemBytes;
    int64_t stride;
    int64_t end() const { return at + (items - 1) * stride + itemBytes; }
};

// Copies the pieces (in increasing order, not overlapping) of the values of
// the block at blockOffset of source to out, one after the other, decoding
// from the checkpoint before each stretch of wanted bytes and restarting at
// a later checkpoint rather than decoding through a gap that holds one.
// False with the reason on a failed read or packed bytes the index does not
// describe; out may then be partly written.
bool readPackedPieces(const PackedIndex& index, PelxaMeshSource& source, int64_t blockOffset,
                      const std::vector<PackedPiece>& pieces, uint8_t* out, ZnString& reason);

}  // namespace pelxamesh

#endif
