// The checkpoint index of a packed block: the checkpoints a resumable
// decoder (codecs/resumable.h) starts from, saved and loaded, and the
// planning of partial reads over them.
//
// Checkpoints are as far apart as the writer's blocks allow (one huge zlib
// block leaves only the block's start).
//
// The index is built by one pass that decodes the whole stream with every
// check of a whole decode, so only a sound stream has one; each stretch of
// packed bytes between two checkpoints carries a CRC-32, checked whenever the
// stretch is read again, so an index never decodes bytes other than those it
// was built from.
#ifndef PELXAMESH_LAZY_PACKED_INDEX_H
#define PELXAMESH_LAZY_PACKED_INDEX_H

#include "codecs/resumable.h"

#include <pelxamesh/source.h>

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelxamesh {

class PackedIndex {
public:
    CodecKind kind = CodecKind::ByteRle;
    int64_t packedBytes = 0;
    int64_t valueBytes = 0;
    int64_t spacing = 0;            // bytes of values asked for between checkpoints
    std::vector<Checkpoint> points;  // points[0] is the block's start
    bool fromSideFile = false;       // found in the data file's side index (see side_index.h)

    // The last checkpoint at or before the value byte at.
    size_t before(int64_t at) const;
    // Where the packed bytes of checkpoint i's stretch end.
    int64_t stretchEnd(size_t i) const { return i + 1 < points.size() ? points[i + 1].in : packedBytes; }
    // Bytes the index takes in memory (and about as many saved).
    int64_t memoryBytes() const;

    // Versioned bytes holding the index, with a CRC-32 of their own. Every
    // number little-endian, offsets in bytes:
    //
    //   at      size  field
    //   0       8     "PXMINDEX"
    //   8       4     version, 1
    //   12      1     kind (CodecKind: 1 VoByteRLE, 2 VoZip, 3 VoRLEZ)
    //   13      8     packedBytes
    //   21      8     valueBytes
    //   29      8     spacing
    //   37      8     n, the checkpoints (at least 1)
    //   45            n checkpoints of 41 + w bytes each:
    //     +0    8       in
    //     +8    8       out
    //     +16   8       runs
    //     +24   1       bits
    //     +25   1       lastByte
    //     +26   1       token.kind
    //     +27   1       token.value
    //     +28   1       token.left
    //     +29   4       crc
    //     +33   4       windowBytes
    //     +37   4       w, the length of window
    //     +41   w       window (windowBytes bytes, zlib-packed)
    //   end-4   4     CRC-32 of every byte before it
    std::string save() const;
    // The index in bytes from save(), or null with the reason when they are
    // damaged, of another version or describe an impossible block.
    static std::shared_ptr<const PackedIndex> load(const void* bytes, size_t length, ZnString& reason);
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

// Decodes the whole block from feed (which gives all its packed bytes),
// with the checks of a whole decode, handing the values to sink (may be
// empty). When index is not null, fills it with checkpoints about spacing
// bytes of values apart. False with the reason on a bad stream or a failed
// read; a sink that stops also ends it, returning true, index unfinished.
bool unpackWhole(CodecKind kind, int64_t packedBytes, int64_t valueBytes, PackedFeed& feed, const ValueSink& sink,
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

// Copies the wanted bytes of pieces [first, end) (in increasing order, not
// overlapping) out of values handed on in order, one after the other, to out.
class PieceCopier {
public:
    PieceCopier(const std::vector<PackedPiece>& pieces, size_t first, size_t end, uint8_t* out)
        : pieces_(pieces), piece_(first), end_(end), dst_(out)
    {
    }
    // Takes the n values at value offset at; false once every piece is
    // served, or for values that come before what it waits for.
    bool take(const uint8_t* values, size_t n, int64_t at);
    bool served() const { return piece_ == end_; }
    // Where the next wanted byte goes.
    uint8_t* next() const { return dst_; }

private:
    const std::vector<PackedPiece>& pieces_;
    size_t piece_, end_;
    int64_t item_ = 0, partial_ = 0;  // within the current piece
    uint8_t* dst_;
};

// Bytes of values of checkpoint k's stretch.
inline int64_t stretchValues(const PackedIndex& index, size_t k)
{
    return (k + 1 < index.points.size() ? index.points[k + 1].out : index.valueBytes) - index.points[k].out;
}

// Decodes the values of checkpoint k's stretch into dest (stretchValues
// bytes) from packed, the stretch's packed bytes (points[k].in to
// stretchEnd(k)), checked against the CRC-32 the index holds for them
// before the values count. Stretches decode independently of each other,
// on any threads at once.
bool decodeStretch(const PackedIndex& index, size_t k, const uint8_t* packed, uint8_t* dest, ZnString& reason);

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
