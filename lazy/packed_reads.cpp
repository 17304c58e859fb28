// The index of a recorded packed block: built, saved and set; partial reads
// and whole passes through it.
#include <pelxamesh/mesh.h>

#include "codecs/codec_ops.h"
#include "model/progress.h"
#include "lazy/loading.h"
#include "lazy/packed_index.h"
#include "lazy/side_index.h"
#include "support/byteswap.h"
#include "support/task_pool.h"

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
bool packedShape(const Data& d, CodecKind& kind, int64_t& packed, int64_t& values, ZnString* why)
{
    const char* codec = PelxaMeshAccess::storedCodec(d);
    if (!codec || d.getFilePos() <= 0 || !d.getFileName())
        return fail(d, PelxaMeshErrorKind::Usage, "has no recorded packed block", why);
    const CodecOps* ops = findCodecOps(codec);
    if (!ops) return fail(d, PelxaMeshErrorKind::Corrupt, std::string("unknown codec '") + codec + "'", why);
    kind = ops->kind;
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
    CodecKind kind;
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

// Sets index as d's unless another thread set one first; the one d keeps.
std::shared_ptr<const PackedIndex> keepIndex(Data& d, std::shared_ptr<const PackedIndex> index)
{
    std::lock_guard<std::mutex> hold(arrayLock(&d));
    if (!PelxaMeshAccess::packedIndex(d)) PelxaMeshAccess::packedIndex(d) = std::move(index);
    return PelxaMeshAccess::packedIndex(d);
}

// The array's index, built when it has none.
std::shared_ptr<const PackedIndex> indexOf(Data& d, ZnString* why)
{
    if (std::shared_ptr<const PackedIndex> known = knownIndex(d)) return known;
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
    return keepIndex(d, index);
}

// Value bytes of the stretches a parallel pass decodes at once, at most.
const int64_t kBatchValues = int64_t(64) << 20;

// Hands every value of d's block to sink in order, the stretches between
// the checkpoints of index decoded on up to threads threads at once, a
// batch at a time (a few stretches per thread, read in one range). handed
// is the count of value bytes handed on, whatever happens.
bool passThroughIndex(Data& d, PelxaMeshSource& source, const PackedIndex& index, int threads, const ValueSink& sink,
                      int64_t& handed, ZnString& reason)
{
    const bool listening = progress::meter().handler != nullptr;
    if (listening) progress::expect(index.packedBytes);
    std::vector<uint8_t> packed, values;
    pelxamesh::TaskPool pool(threads);
    const size_t count = index.points.size();
    // Values go on in whole values, as a serial pass hands them: what a batch
    // ends with beyond the last multiple of 8 bytes waits for the next one.
    size_t carry = 0;
    for (size_t first = 0; first < count;) {
        size_t end = first + 1;
        int64_t batch = stretchValues(index, first);
        while (end < count && end - first < (size_t)threads * 2 && batch + stretchValues(index, end) <= kBatchValues)
            batch += stretchValues(index, end++);
        const int64_t from = index.points[first].in, to = index.stretchEnd(end - 1);
        packed.resize((size_t)(to - from));
        values.resize(carry + (size_t)batch);
        PelxaMeshSource::Range range{d.getFilePos() + from, to - from, packed.data()};
        ZnString whyRead;
        if (!source.readRanges(&range, 1, &whyRead)) {
            reason.fail(sourceKind(whyRead), "cannot read the file%s%s", whyRead.getString()[0] ? ": " : "",
                        whyRead.getString());
            return false;
        }
        if (listening && !progress::add(to - from)) {
            reason.fail(PelxaMeshErrorKind::Cancelled, "reading was cancelled by the progress handler");
            return false;
        }
        std::vector<ZnString> failures(end - first);
        std::vector<char> failed(end - first, 0);
        const int64_t base = index.points[first].out;
        uint8_t* place = values.data() + carry;
        pool.run(end - first, [&](size_t i) {
            const size_t k = first + i;
            if (!decodeStretch(index, k, packed.data() + (index.points[k].in - from),
                               place + (index.points[k].out - base), failures[i]))
                failed[i] = 1;
        });
        for (size_t i = 0; i < failed.size(); ++i)
            if (failed[i]) {
                reason = failures[i];
                return false;
            }
        const int64_t total = (int64_t)carry + batch;
        const int64_t ready = end == count ? total : ((handed + total) & ~int64_t(7)) - handed;
        for (int64_t at = 0; at < ready;) {
            const int64_t n = std::min<int64_t>(ready - at, kPassPiece);
            const int64_t offset = handed;
            handed += n;
            if (!sink(values.data() + at, (size_t)n, offset)) return true;
            at += n;
        }
        carry = (size_t)(total - ready);
        memmove(values.data(), values.data() + ready, carry);
        first = end;
    }
    return true;
}

// The threads a pass may decode one block on (1: it decodes serially).
int passThreads(const PackedIndex* index)
{
    return index && index->points.size() > 1 ? threadCount(PelxaMesh::threads()) : 1;
}

}  // namespace

std::shared_ptr<const PackedIndex> knownIndex(PelxaMesh::Data& d)
{
    {
        std::lock_guard<std::mutex> hold(arrayLock(&d));
        if (PelxaMeshAccess::packedIndex(d)) return PelxaMeshAccess::packedIndex(d);
    }
    const std::shared_ptr<SideIndexFile> side = PelxaMeshAccess::sideIndex(d);
    CodecKind kind;
    int64_t packed, values;
    if (!side || !packedShape(d, kind, packed, values, nullptr)) return nullptr;
    std::shared_ptr<const PackedIndex> found = side->find(d.getFilePos(), kind, packed, values);
    return found ? keepIndex(d, found) : nullptr;
}

void distrustIndex(PelxaMesh::Data& d)
{
    std::shared_ptr<const PackedIndex> index;
    {
        std::lock_guard<std::mutex> hold(arrayLock(&d));
        index = PelxaMeshAccess::packedIndex(d);
        if (!index || !index->fromSideFile) return;
        PelxaMeshAccess::packedIndex(d).reset();
    }
    if (const std::shared_ptr<SideIndexFile>& side = PelxaMeshAccess::sideIndex(d)) {
        side->distrust(("array " + PelxaMesh::arrayLabel(d)).c_str());
    }
}

bool unpackStretches(const PackedIndex& index, const uint8_t* packed, uint8_t* values, int threads, ZnString& reason)
{
    const size_t count = index.points.size();
    std::vector<ZnString> failures(count);
    std::vector<char> failed(count, 0);
    TaskPool pool(threads);
    pool.run(count, [&](size_t k) {
        if (!decodeStretch(index, k, packed + index.points[k].in, values + index.points[k].out, failures[k]))
            failed[k] = 1;
    });
    for (size_t k = 0; k < count; ++k)
        if (failed[k]) {
            reason = failures[k];
            return false;
        }
    return true;
}

bool readPackedPart(PelxaMesh::Data& d, const std::vector<PackedPiece>& pieces, unsigned char* out, ZnString* why)
{
    std::shared_ptr<const PackedIndex> index = knownIndex(d);
    if (index && index->fromSideFile) {
        // A side index is never trusted: a block it does not describe is
        // read without it.
        CodecKind kind;
        int64_t packed, values;
        if (!packedShape(d, kind, packed, values, why)) return false;
        std::shared_ptr<PelxaMeshSource> source = recordedSource(d, packed, why);
        if (!source) return false;
        ZnString reason;
        if (readPackedPieces(*index, *source, d.getFilePos(), pieces, out, reason)) return true;
        if (strcmp(reason.getString(), kStaleIndex) != 0) return fail(d, reason, why);
        distrustIndex(d);
        index = nullptr;
    }
    if (!index) {
        // The pass that builds the index serves the pieces on its way: the
        // block is read once, not once for the index and again for the part.
        std::shared_ptr<PackedIndex> built;
        try {
            built = std::make_shared<PackedIndex>();
        } catch (const std::bad_alloc&) {
            return fail(d, PelxaMeshErrorKind::Memory, "out of memory for its checkpoint index", why);
        }
        PieceCopier copier(pieces, 0, pieces.size(), out);
        const ValueSink sink = [&copier](const uint8_t* values, size_t n, int64_t at) {
            copier.take(values, n, at);
            return true;  // on to the end, for the index
        };
        if (!passWhole(d, sink, built.get(), why)) return false;
        keepIndex(d, built);
        // A sound stream gives every value its size promises.
        return copier.served() || fail(d, PelxaMeshErrorKind::Corrupt, kCorruptStream, why);
    }
    CodecKind kind;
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
    pelxamesh::CodecKind kind;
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
    // With an index, the stretches between its checkpoints are decoded on
    // every thread at once. Without one, none is built on the way: its
    // windows would cost time and memory that a pass over every value
    // never needs.
    std::shared_ptr<const PackedIndex> index = pelxamesh::knownIndex(*this);
    const int threads = pelxamesh::passThreads(index.get());
    int64_t handed = 0;
    if (threads > 1) {
        std::shared_ptr<PelxaMeshSource> source = pelxamesh::recordedSource(*this, index->packedBytes, why);
        if (!source) return false;
        ZnString reason;
        bool ok;
        try {
            ok = pelxamesh::passThroughIndex(*this, *source, *index, threads, sink, handed, reason);
        } catch (const std::bad_alloc&) {
            return pelxamesh::fail(*this, PelxaMeshErrorKind::Memory, "out of memory for decoding its packed stream", why);
        }
        if (ok) {
            if (stopped) return pelxamesh::fail(*this, PelxaMeshErrorKind::Cancelled, "stopped", why);
            return true;
        }
        // Only a stretch the index does not describe goes on serially (the
        // whole decode has the last word on the block); other failures stand.
        if (strcmp(reason.getString(), pelxamesh::kStaleIndex) != 0) return pelxamesh::fail(*this, reason, why);
        pelxamesh::distrustIndex(*this);
    }
    const int64_t skip = handed;
    pelxamesh::ValueSink rest = [&](const uint8_t* values, size_t n, int64_t at) {
        if (at + (int64_t)n <= skip) return true;
        const int64_t drop = std::max<int64_t>(skip - at, 0);
        return sink(values + drop, n - (size_t)drop, at + drop);
    };
    if (!pelxamesh::passWhole(*this, skip ? rest : sink, nullptr, why)) return false;
    if (stopped) return pelxamesh::fail(*this, PelxaMeshErrorKind::Cancelled, "stopped", why);
    return true;
}
