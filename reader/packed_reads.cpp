// The index of a recorded packed block: built, saved and set; partial reads
// and whole passes through it.
#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "model/progress.h"
#include "reader/loading.h"
#include "reader/packed_index.h"
#include "support/byteswap.h"

#include <string.h>

#include <algorithm>
#include <string>

namespace pelxamesh {

std::mutex& arrayLock(const PelxaMesh::Data* d)
{
    static std::mutex locks[64];
    return locks[((uintptr_t)d >> 6) % 64];
}

namespace {

using Data = PelxaMesh::Data;

bool fail(const Data& d, PelxaMeshErrorKind kind, const std::string& reason, ZnString* why)
{
    describeFailure(d, kind, reason.c_str(), why);
    return false;
}

bool fail(const Data& d, const ZnString& reason, ZnString* why)
{
    describeFailure(d, "", reason, why);
    return false;
}

// Packed bytes read in one piece by a whole pass.
const int64_t kPassPiece = int64_t(4) << 20;

// What a recorded packed block is: its kind and sizes, checked as a whole
// decode checks them before reading.
bool packedShape(const Data& d, PackedKind& kind, int64_t& packed, int64_t& values, ZnString* why)
{
    const char* codec = PelxaMeshAccess::storedCodec(d);
    if (!codec || d.getFilePos() <= 0 || !d.getFileName())
        return fail(d, PelxaMeshErrorKind::Usage, "has no recorded packed block", why);
    const CodecOps* ops = findCodecOps(codec);
    if (!ops || !packedKindOf(codec, kind)) return fail(d, PelxaMeshErrorKind::Corrupt, std::string("unknown codec '") + codec + "'", why);
    if (!d.location()) return fail(d, PelxaMeshErrorKind::Usage, "is on no location", why);
    values = d.byteCount();
    if (values < 0) return fail(d, PelxaMeshErrorKind::Limit, "has more bytes than 64-bit sizes reach", why);
    if (values == 0) return fail(d, PelxaMeshErrorKind::Usage, "has no values", why);
    packed = PelxaMeshAccess::storedPackedBytes(d);
    if (packed <= 0 || values / ops->maxExpansion > packed) return fail(d, PelxaMeshErrorKind::Corrupt, "its packed size cannot hold its values", why);
    return true;
}

// One pass over the whole block: values to sink (may be empty), the index
// built on the way into index (may be null).
bool passWhole(Data& d, const ValueSink& sink, PackedIndex* index, ZnString* why)
{
    PackedKind kind;
    int64_t packed, values;
    if (!packedShape(d, kind, packed, values, why)) return false;
    std::shared_ptr<PelxaMeshSource> source = recordedSource(d, packed, why);
    if (!source) return false;
    SourceFeed feed(*source, d.getFilePos(), 0, packed, kPassPiece);
    // The pass over the packed bytes is what takes long: a handler hears of it.
    if (progress::meter().handler) {
        progress::expect(packed);
        feed.reportProgress();
    }
    ZnString reason;
    const int64_t spacing = std::max<int64_t>(PelxaMesh::packedCheckpointSpacing, 1);
    try {
        if (!unpackWhole(kind, packed, values, feed, sink, index, spacing, reason)) return fail(d, reason, why);
    } catch (const std::bad_alloc&) {
        return fail(d, PelxaMeshErrorKind::Memory, "out of memory for decoding its packed stream", why);
    }
    return true;
}

// The array's index, built when it has none.
std::shared_ptr<const PackedIndex> indexOf(Data& d, ZnString* why)
{
    {
        std::lock_guard<std::mutex> hold(arrayLock(&d));
        if (PelxaMeshAccess::packedIndex(d)) return PelxaMeshAccess::packedIndex(d);
    }
    // Built outside the lock (another thread may build the same index at
    // the same time; either result is the same); only set under it.
    std::shared_ptr<PackedIndex> index;
    try {
        index = std::make_shared<PackedIndex>();
    } catch (const std::bad_alloc&) {
        fail(d, PelxaMeshErrorKind::Memory, "out of memory for its checkpoint index", why);
        return nullptr;
    }
    if (!passWhole(d, ValueSink(), index.get(), why)) return nullptr;
    std::lock_guard<std::mutex> hold(arrayLock(&d));
    if (!PelxaMeshAccess::packedIndex(d)) PelxaMeshAccess::packedIndex(d) = index;
    return PelxaMeshAccess::packedIndex(d);
}

}  // namespace

bool readPackedPart(Data& d, const std::vector<PackedPiece>& pieces, unsigned char* out, ZnString* why)
{
    std::shared_ptr<const PackedIndex> index = indexOf(d, why);
    if (!index) return false;
    PackedKind kind;
    int64_t packed, values;
    if (!packedShape(d, kind, packed, values, why)) return false;
    std::shared_ptr<PelxaMeshSource> source = recordedSource(d, packed, why);
    if (!source) return false;
    ZnString reason;
    return readPackedPieces(*index, *source, d.getFilePos(), pieces, out, reason) || fail(d, reason, why);
}

}  // namespace pelxamesh

using pelxamesh::PackedIndex;

bool PelxaMesh::Data::indexPackedBlock(ZnString* why)
{
    return pelxamesh::indexOf(*this, why) != nullptr;
}

bool PelxaMesh::Data::hasPackedIndex() const
{
    std::lock_guard<std::mutex> hold(pelxamesh::arrayLock(this));
    return packedIndex_ != nullptr;
}

std::string PelxaMesh::Data::packedIndex() const
{
    std::shared_ptr<const PackedIndex> index;
    {
        std::lock_guard<std::mutex> hold(pelxamesh::arrayLock(this));
        index = packedIndex_;
    }
    return index ? index->save() : std::string();
}

bool PelxaMesh::Data::setPackedIndex(const std::string& bytes, ZnString* why)
{
    pelxamesh::PackedKind kind;
    int64_t packed, values;
    if (!pelxamesh::packedShape(*this, kind, packed, values, why)) return false;
    ZnString reason;
    std::shared_ptr<const PackedIndex> index;
    try {
        index = PackedIndex::load(bytes.data(), bytes.size(), reason);
    } catch (const std::bad_alloc&) {
        reason.fail(PelxaMeshErrorKind::Memory, "out of memory for the checkpoint index");
    }
    if (!index) return pelxamesh::fail(*this, reason, why);
    if (index->kind != kind || index->packedBytes != packed || index->valueBytes != values)
        return pelxamesh::fail(*this, PelxaMeshErrorKind::Corrupt,
                               "the checkpoint index is of another block (" + std::to_string(index->packedBytes) +
                                   " packed bytes for " + std::to_string(index->valueBytes) + ", this one has " +
                                   std::to_string(packed) + " for " + std::to_string(values) + ")",
                               why);
    std::lock_guard<std::mutex> hold(pelxamesh::arrayLock(this));
    packedIndex_ = index;
    return true;
}

bool PelxaMesh::Data::readInPieces(PieceFunc func, void* user, ZnString* why)
{
    const int unit = fileFormat_ != BINARY_LITTLE_ENDIAN && fileFormat_ != ASCII ? pelxamesh::swapUnit(primType_) : 0;
    if (dataPtr_ || !PelxaMeshAccess::storedCodec(*this) || filePos_ <= 0 || !fileName_) {
        // Values in memory or an unpacked block: read a part at a time.
        const int64_t bytes = byteCount();
        if (bytes < 0) return pelxamesh::fail(*this, PelxaMeshErrorKind::Limit, "has more bytes than 64-bit sizes reach", why);
        const int64_t nodeBytes = (int64_t)dim_ * ZnPrimType::sizeOf(primType_);
        if (bytes == 0) return true;
        if (nodeBytes <= 0) return pelxamesh::fail(*this, PelxaMeshErrorKind::Corrupt, "has an element type of unknown size", why);
        const int64_t nodes = bytes / nodeBytes;
        const int64_t step = std::max<int64_t>(1, (int64_t(4) << 20) / nodeBytes);
        std::vector<unsigned char> buffer;
        try {
            buffer.resize((size_t)(std::min(nodes, step) * nodeBytes));
        } catch (const std::bad_alloc&) {
            return pelxamesh::fail(*this, PelxaMeshErrorKind::Memory, "out of memory for a piece of its values", why);
        }
        for (int64_t first = 0; first < nodes; first += step) {
            const int64_t count = std::min(step, nodes - first);
            if (!readNodes(first, count, buffer.data(), (int64_t)buffer.size(), why)) return false;
            if (!func(buffer.data(), first * nodeBytes, count * nodeBytes, user))
                return pelxamesh::fail(*this, PelxaMeshErrorKind::Cancelled, "stopped", why);
        }
        return true;
    }
    // A packed block: one pass, handing the values on as they come, in
    // whole values (every chunk but the last is a multiple of 8 bytes).
    bool stopped = false;
    pelxamesh::ValueSink sink = [&](const uint8_t* values, size_t n, int64_t at) {
        uint8_t* v = const_cast<uint8_t*>(values);
        if (unit) pelxamesh::swapGroups(v, n, unit);
        if (!func(v, at, (int64_t)n, user)) stopped = true;
        return !stopped;
    };
    // No index on the way: its windows would cost time and memory that a
    // pass over every value never needs.
    if (!pelxamesh::passWhole(*this, sink, nullptr, why)) return false;
    if (stopped) return pelxamesh::fail(*this, PelxaMeshErrorKind::Cancelled, "stopped", why);
    return true;
}
