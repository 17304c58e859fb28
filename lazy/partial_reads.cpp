// Partial reads: a box or a range of nodes of an array, from its values in
// memory or straight from its unpacked block in the file.
#include <pelxamesh/mesh.h>

#include "lazy/loading.h"
#include "lazy/packed_index.h"
#include "support/byteswap.h"
#include "model/progress.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using Data = PelxaMesh::Data;

// Pieces read in one call are at most a few MiB, which keeps a read at full
// speed without a large staging buffer. Bytes between two wanted pieces are
// read through (and dropped) when skipping them would cost more than
// copying them: a read call, with the page faults of its buffer, costs
// about what copying a dozen KiB from the page cache does. With 2 KiB, rows
// of a lattice 4 KiB apart each took a call, and a box of them three times
// what HDF5's contiguous reads take (bench/h5py_bench.py).
const int64_t kPiece = int64_t(4) << 20;
const int64_t kGap = int64_t(16) << 10;
// A remote source joins nothing here: its range planner weighs each gap
// against the link's round trip and keeps the bytes fetched within the
// bound, which it can only do when it sees every piece's own bytes.
const int64_t kRemoteGap = 0;

// What a partial read takes, in the array's own layout: rows of count[0]
// items along the first dimension, for every combination of the indices
// of the other three (the first of them fastest). An item is one value of
// the node (one component) or all of them.
struct Plan {
    int64_t stride[4];  // nodes between neighbours along each dimension
    int64_t first[4], count[4], step[4];
    int64_t nodeBytes;   // values of one node
    int64_t itemOffset;  // where an item starts in its node
    int64_t itemBytes;
    int64_t bytes;  // what the buffer receives
    int valueBytes;

    int64_t rows() const { return count[1] * count[2] * count[3]; }
    int64_t itemStride() const { return step[0] * nodeBytes; }
};

std::string text(int64_t v)
{
    return std::to_string(v);
}

bool fail(const Data& d, PelxaMeshErrorKind kind, const std::string& reason, ZnString* why)
{
    pelxamesh::describeFailure(d, kind, reason.c_str(), why);
    return false;
}

bool fail(const Data& d, const ZnString& reason, ZnString* why)
{
    pelxamesh::describeFailure(d, "", reason, why);
    return false;
}

// The checks every part of an array shares: something to read, of a known size.
bool checkArray(const Data& d, int component, Plan& p, ZnString* why)
{
    const PelxaMesh::Location* l = d.location();
    if (!l) return fail(d, PelxaMeshErrorKind::Usage, "is on no location (its location was removed)", why);
    if (l->nNodes() <= 0)
        return fail(d, PelxaMeshErrorKind::Usage, std::string("is on location ") + (l->name() ? l->name() : "(unnamed)") + ", which has no nodes",
                    why);
    p.valueBytes = ZnPrimType::sizeOf(d.primType());
    if (p.valueBytes <= 0) return fail(d, PelxaMeshErrorKind::Corrupt, "has an element type of unknown size (" + text(d.primType()) + ")", why);
    if (d.dim() <= 0) return fail(d, PelxaMeshErrorKind::Usage, "has no values per node", why);
    if (d.byteCount() < 0) return fail(d, PelxaMeshErrorKind::Limit, "has more bytes than 64-bit sizes reach", why);
    if (component != Data::AllComponents && (component < 0 || component >= d.dim()))
        return fail(d, PelxaMeshErrorKind::Usage,
                    "has " + text(d.dim()) + (d.dim() == 1 ? " value" : " values") + " per node (0.." +
                        text(d.dim() - 1) + "), no component " + text(component),
                    why);
    p.nodeBytes = (int64_t)d.dim() * p.valueBytes;
    p.itemOffset = component == Data::AllComponents ? 0 : (int64_t)component * p.valueBytes;
    p.itemBytes = component == Data::AllComponents ? p.nodeBytes : p.valueBytes;
    for (int i = 0; i < 4; ++i) p.stride[i] = 0, p.first[i] = 0, p.count[i] = 1, p.step[i] = 1;
    return true;
}

bool byteTotal(const Data& d, Plan& p, ZnString* why)
{
    int64_t items = 1;
    for (int i = 0; i < 4; ++i)
        if (__builtin_mul_overflow(items, p.count[i], &items)) return fail(d, PelxaMeshErrorKind::Limit, "the part is too large", why);
    if (__builtin_mul_overflow(items, p.itemBytes, &p.bytes)) return fail(d, PelxaMeshErrorKind::Limit, "the part is too large", why);
    return true;
}

bool planBox(const Data& d, const Data::Box& box, int component, Plan& p, ZnString* why)
{
    if (!checkArray(d, component, p, why)) return false;
    const PelxaMesh::Location* l = d.location();
    if (l->nDim() < 1 || l->nDim() > 4)
        return fail(d, PelxaMeshErrorKind::Usage, "is on a location of " + text(l->nDim()) + " dimensions; boxes need 1 to 4 (read nodes instead)",
                    why);
    static const char* const axes[] = {"first", "second", "third", "fourth"};
    int64_t stride = 1;
    for (int i = 0; i < l->nDim(); ++i) {
        const int64_t n = l->dims()[i];
        const std::string axis = std::string(" on the ") + axes[i] + " dimension";
        if (box.step[i] < 1) return fail(d, PelxaMeshErrorKind::Usage, "a step of " + text(box.step[i]) + axis + " (steps are 1 or more)", why);
        if (box.count[i] < 0) return fail(d, PelxaMeshErrorKind::Usage, "a count of " + text(box.count[i]) + axis + " (counts are 0 or more)", why);
        // The last node taken must lie inside: first + (count - 1) x step < n,
        // written so that nothing overflows.
        if (box.count[i] > 0 && (box.first[i] < 0 || box.first[i] >= n || (box.count[i] - 1) > (n - 1 - box.first[i]) / box.step[i]))
            return fail(d, PelxaMeshErrorKind::Usage,
                        "a box of " + text(box.count[i]) + " nodes from " + text(box.first[i]) + " step " +
                            text(box.step[i]) + axis + " leaves the location's " + text(n) + " nodes (0.." +
                            text(n - 1) + ")",
                        why);
        p.stride[i] = stride;
        p.first[i] = box.first[i];
        p.count[i] = box.count[i];
        // A step matters only between two nodes taken; beyond that it would
        // only feed products that overflow (a step of 2^62 taking one node).
        // With two or more nodes taken, step < n bounds every product.
        p.step[i] = box.count[i] > 1 ? box.step[i] : 1;
        stride *= n;  // the location's node count bounds the product
    }
    return byteTotal(d, p, why);
}

bool planNodes(const Data& d, int64_t firstNode, int64_t nodeCount, Plan& p, ZnString* why)
{
    if (!checkArray(d, Data::AllComponents, p, why)) return false;
    const int64_t n = d.location()->nNodes();
    if (nodeCount < 0) return fail(d, PelxaMeshErrorKind::Usage, "a count of " + text(nodeCount) + " nodes (counts are 0 or more)", why);
    if (firstNode < 0 || firstNode > n || nodeCount > n - firstNode)
        return fail(d, PelxaMeshErrorKind::Usage,
                    text(nodeCount) + " nodes from node " + text(firstNode) + " leave the location's " + text(n) +
                        " nodes",
                    why);
    p.stride[0] = 1;
    p.first[0] = firstNode;
    p.count[0] = nodeCount;
    return byteTotal(d, p, why);
}

// Calls visit(byteOffset, items) for each piece of each row, in order: the
// offset (in the array's bytes) of the piece's first item, and its item
// count; a row longer than kPiece comes in pieces. Stops when visit does.
template <typename Visit>
bool forEachPiece(const Plan& p, Visit visit)
{
    if (p.bytes == 0) return true;
    const int64_t stride = p.itemStride();
    const int64_t maxItems = kPiece / stride > 0 ? kPiece / stride : 1;
    for (int64_t i3 = 0; i3 < p.count[3]; ++i3)
        for (int64_t i2 = 0; i2 < p.count[2]; ++i2)
            for (int64_t i1 = 0; i1 < p.count[1]; ++i1) {
                const int64_t node = p.first[0] + (p.first[1] + i1 * p.step[1]) * p.stride[1] +
                                     (p.first[2] + i2 * p.step[2]) * p.stride[2] +
                                     (p.first[3] + i3 * p.step[3]) * p.stride[3];
                int64_t at = node * p.nodeBytes + p.itemOffset;
                for (int64_t left = p.count[0]; left > 0;) {
                    const int64_t items = left < maxItems ? left : maxItems;
                    if (!visit(at, items)) return false;
                    at += items * stride;
                    left -= items;
                }
            }
    return true;
}

// Copies items items of itemBytes, stride bytes apart, to out (packed).
inline void gather(const unsigned char* from, int64_t items, int64_t stride, int64_t itemBytes, unsigned char* out)
{
    if (items == 1 || stride == itemBytes) {
        memcpy(out, from, (size_t)(items * itemBytes));
        return;
    }
    switch (itemBytes) {
    case 1: for (int64_t i = 0; i < items; ++i) out[i] = from[i * stride]; return;
    case 2: for (int64_t i = 0; i < items; ++i) memcpy(out + 2 * i, from + i * stride, 2); return;
    case 4: for (int64_t i = 0; i < items; ++i) memcpy(out + 4 * i, from + i * stride, 4); return;
    case 8: for (int64_t i = 0; i < items; ++i) memcpy(out + 8 * i, from + i * stride, 8); return;
    default:
        for (int64_t i = 0; i < items; ++i) memcpy(out + i * itemBytes, from + i * stride, (size_t)itemBytes);
    }
}

void readFromMemory(const Plan& p, const unsigned char* values, unsigned char* out)
{
    const int64_t stride = p.itemStride();
    forEachPiece(p, [&](int64_t at, int64_t items) {
        gather(values + at, items, stride, p.itemBytes, out);
        out += items * p.itemBytes;
        return true;
    });
}

// Pieces that one read call takes: a span grows while the next piece starts
// within kGap of its end and the whole stays within kPiece.
struct Span {
    int64_t begin = 0, end = 0;
    int64_t outBegin = 0;    // where its first piece goes in the buffer
    bool contiguous = true;  // its bytes are exactly the buffer's: read them in place
    std::vector<std::pair<int64_t, int64_t>> pieces;  // offset and item count of each
};

// Remote sources get the spans of up to this many staged bytes in one
// request batch; a local file reads span by span, while the bytes of the
// last one are still in the cache.
const int64_t kBatchBytes = int64_t(64) << 20;
// Remote spans are single pieces: a plane of short runs is many of them, all
// of which one batch (one plan, a few round trips) should carry.
const size_t kRemoteBatchSpans = size_t(1) << 17;

class SourceReader {
public:
    SourceReader(const Plan& p, PelxaMeshSource& source, int64_t blockOffset, int swapUnit, unsigned char* out)
        : p_(p), source_(source), blockOffset_(blockOffset), swapUnit_(swapUnit), out_(out),
          remote_(source.remote()),
          gap_(remote_ ? kRemoteGap : kGap)
    {
    }

    // Reads every piece of the plan; false with the reason otherwise.
    bool run(ZnString& reason)
    {
        const bool counting = pelxamesh::progress::meter().handler != nullptr;
        if (counting) {
            int64_t expected = 0;
            forSpans([&](Span&& s) {
                expected += s.end - s.begin;
                return true;
            });
            pelxamesh::progress::expect(expected);
        }
        bool ok = forSpans([&](Span&& s) { return add(std::move(s), reason); }) && flush(reason);
        if (ok && !pelxamesh::progress::finish()) {
            reason.fail(PelxaMeshErrorKind::Cancelled, "reading was cancelled by the progress handler");
            ok = false;
        }
        return ok;
    }

private:
    template <typename Visit>
    bool forSpans(Visit visit)
    {
        const int64_t stride = p_.itemStride();
        const bool dense = stride == p_.itemBytes;
        Span s;
        int64_t out = 0;
        bool going = forEachPiece(p_, [&](int64_t at, int64_t items) {
            const int64_t end = at + (items - 1) * stride + p_.itemBytes;
            if (!s.pieces.empty() && (at - s.end > gap_ || end - s.begin > kPiece)) {
                if (!visit(std::move(s))) return false;
                s = Span();
            }
            if (s.pieces.empty()) {
                s.begin = at;
                s.outBegin = out;
                s.contiguous = true;
            } else if (at != s.end) {
                s.contiguous = false;
            }
            if (!dense && items > 1) s.contiguous = false;
            s.end = end;
            s.pieces.emplace_back(at, items);
            out += items * p_.itemBytes;
            return true;
        });
        return going && (s.pieces.empty() || visit(std::move(s)));
    }

    bool add(Span&& s, ZnString& reason)
    {
        if (!s.contiguous) staged_ += s.end - s.begin;
        batch_.push_back(std::move(s));
        if (remote_ && staged_ < kBatchBytes && batch_.size() < kRemoteBatchSpans) return true;
        return flush(reason);
    }

    // Reads the spans of the batch, then gathers and swaps their pieces.
    bool flush(ZnString& reason)
    {
        if (batch_.empty()) return true;
        staging_.resize((size_t)staged_);
        std::vector<PelxaMeshSource::Range> ranges;
        ranges.reserve(batch_.size());
        int64_t stagedAt = 0;
        for (const Span& s : batch_) {
            const int64_t length = s.end - s.begin;
            unsigned char* dest = s.contiguous ? out_ + s.outBegin : staging_.data() + stagedAt;
            if (!s.contiguous) stagedAt += length;
            ranges.push_back({blockOffset_ + s.begin, length, dest});
        }
        ZnString why;
        if (!source_.readRanges(ranges.data(), ranges.size(), &why)) {
            reason.fail(pelxamesh::sourceKind(why), "cannot read the file%s%s", why.getString()[0] ? ": " : "",
                        why.getString());
            return false;
        }
        stagedAt = 0;
        for (const Span& s : batch_) {
            unsigned char* dest = out_ + s.outBegin;
            int64_t outBytes = s.end - s.begin;
            if (!s.contiguous) {
                const unsigned char* from = staging_.data() + stagedAt;
                stagedAt += s.end - s.begin;
                unsigned char* to = dest;
                for (const auto& piece : s.pieces) {
                    gather(from + (piece.first - s.begin), piece.second, p_.itemStride(), p_.itemBytes, to);
                    to += piece.second * p_.itemBytes;
                }
                outBytes = to - dest;
            }
            // Swapped as they arrive, while the bytes are still in the cache.
            if (swapUnit_) pelxamesh::swapGroups(dest, (size_t)outBytes, swapUnit_);
            if (!pelxamesh::progress::add(s.end - s.begin)) {
                reason.fail(PelxaMeshErrorKind::Cancelled, "reading was cancelled by the progress handler");
                return false;
            }
        }
        batch_.clear();
        staged_ = 0;
        return true;
    }

    const Plan& p_;
    PelxaMeshSource& source_;
    int64_t blockOffset_;
    int swapUnit_;
    unsigned char* out_;
    bool remote_;
    int64_t gap_;  // the widest gap a span reads through
    std::vector<Span> batch_;
    int64_t staged_ = 0;
    std::vector<unsigned char> staging_;
};

}  // namespace

PelxaMesh::Data::Box PelxaMesh::Data::wholeBox() const
{
    Box box;
    for (int i = 0; i < 4; ++i) {
        box.first[i] = 0;
        box.step[i] = 1;
        box.count[i] = location_ ? (i < location_->nDim() ? location_->dims()[i] : 1) : 0;
    }
    return box;
}

int64_t PelxaMesh::Data::boxBytes(const Box& box, int component, ZnString* why) const
{
    Plan p;
    return planBox(*this, box, component, p, why) ? p.bytes : -1;
}

namespace {

// Runs a planned read of d into buffer, from wherever its values are.
bool runPlan(Data& d, const Plan& p, void* buffer, int64_t bufferBytes, ZnString* why)
{
    if (p.bytes > bufferBytes)
        return fail(d, PelxaMeshErrorKind::Usage, "the buffer holds " + text(bufferBytes) + " bytes, the part needs " + text(p.bytes), why);
    if (p.bytes == 0) return true;
    unsigned char* out = static_cast<unsigned char*>(buffer);

    const bool recorded = d.getFilePos() > 0 && d.getFileName();
    if (const void* values = d.dataPtr()) {
        readFromMemory(p, static_cast<const unsigned char*>(values), out);
        return true;
    }
    if (!recorded) {
        if (d.getCodec() && d.getCodedSize() > 0)
            return fail(d, PelxaMeshErrorKind::Usage, std::string("holds only packed bytes of the unknown codec '") + d.getCodec() + "'", why);
        return fail(d, PelxaMeshErrorKind::Usage, "has no values", why);
    }
    const int format = d.getFileFormat();
    const int unit = format != PelxaMesh::BINARY_LITTLE_ENDIAN && format != PelxaMesh::ASCII
                         ? pelxamesh::swapUnit(d.primType())
                         : 0;

    if (PelxaMeshAccess::storedCodec(d)) {
        std::vector<pelxamesh::PackedPiece> pieces;
        const int64_t stride = p.itemStride();
        try {
            forEachPiece(p, [&](int64_t at, int64_t items) {
                if (stride == p.itemBytes)
                    pieces.push_back({at, 1, items * p.itemBytes, items * p.itemBytes});
                else
                    pieces.push_back({at, items, p.itemBytes, stride});
                return true;
            });
            pelxamesh::progress::Operation operation(-1);
            if (!pelxamesh::readPackedPart(d, pieces, out, why)) return false;
            if (!pelxamesh::progress::finish()) return fail(d, PelxaMeshErrorKind::Cancelled, "reading was cancelled by the progress handler", why);
        } catch (const std::bad_alloc&) {
            return fail(d, PelxaMeshErrorKind::Memory, "out of memory for the pieces of a packed block", why);
        }
        if (unit) pelxamesh::swapGroups(out, (size_t)p.bytes, unit);
        return true;
    }

    pelxamesh::progress::Operation operation(-1);
    std::shared_ptr<PelxaMeshSource> source = pelxamesh::recordedSource(d, d.byteCount(), why);
    if (!source) return false;
    ZnString reason;
    SourceReader reader(p, *source, d.getFilePos(), unit, out);
    bool ok;
    try {
        ok = reader.run(reason);
    } catch (const std::bad_alloc&) {
        reason.fail(PelxaMeshErrorKind::Memory, "out of memory for a staging buffer");
        ok = false;
    }
    return ok || fail(d, reason, why);
}

}  // namespace

bool PelxaMesh::Data::readBox(const Box& box, int component, void* buffer, int64_t bufferBytes, ZnString* why)
{
    Plan p;
    return planBox(*this, box, component, p, why) && runPlan(*this, p, buffer, bufferBytes, why);
}

bool PelxaMesh::Data::readNodes(int64_t firstNode, int64_t nodeCount, void* buffer, int64_t bufferBytes,
                                ZnString* why)
{
    Plan p;
    return planNodes(*this, firstNode, nodeCount, p, why) && runPlan(*this, p, buffer, bufferBytes, why);
}

void PelxaMesh::Data::releaseValues()
{
    if (filePos_ <= 0 || !fileName_ || !ownedPtr_ || ownedPtr_ != dataPtr_) return;
    free(ownedPtr_);
    ownedPtr_ = dataPtr_ = nullptr;
    ownedBytes_ = 0;
}
