// Partial reads of a packed block: the stretches between checkpoints that
// serve the wanted pieces, fetched together from a remote source, each
// checked against the index before its values count.
#include "lazy/packed_index.h"

#include "model/progress.h"
#include "sources/file_source.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>

namespace pelxamesh {

SourceFeed::SourceFeed(PelxaMeshSource& source, int64_t blockOffset, int64_t from, int64_t to, int64_t piece)
    : source_(source), blockOffset_(blockOffset), at_(from), to_(to), piece_(piece)
{
}

bool SourceFeed::next(const uint8_t*& p, size_t& n, ZnString& reason)
{
    const int64_t length = std::min(piece_, to_ - at_);
    if (length <= 0) {
        p = nullptr;
        n = 0;
        return true;
    }
    if (buffer_.size() < (size_t)length) buffer_.resize((size_t)length);
    PelxaMeshSource::Range range{blockOffset_ + at_, length, buffer_.data()};
    ZnString why;
    if (!source_.readRanges(&range, 1, &why)) {
        reason.fail(sourceKind(why), "cannot read the file%s%s", why.getString()[0] ? ": " : "", why.getString());
        return false;
    }
    at_ += length;
    p = buffer_.data();
    n = (size_t)length;
    if (report_ && !progress::add(length)) {
        reason.fail(PelxaMeshErrorKind::Cancelled, "reading was cancelled by the progress handler");
        return false;
    }
    return true;
}

bool unpackWhole(CodecKind kind, int64_t packedBytes, int64_t valueBytes, PackedFeed& feed, const ValueSink& sink,
                 PackedIndex* index, int64_t spacing, ZnString& reason)
{
    if (index) {
        index->kind = kind;
        index->packedBytes = packedBytes;
        index->valueBytes = valueBytes;
        index->spacing = spacing;
        index->points.assign(1, Checkpoint());
    }
    ResumableDecoder decoder(kind, packedBytes, valueBytes);
    Checkpoint start;
    return decoder.begin(start, reason) && decoder.pump(feed, sink, index ? &index->points : nullptr, spacing, true, reason);
}

namespace {

// The packed bytes of checkpoints first..last, each stretch checked against
// the CRC-32 the index holds for it as its last byte passes.
class CheckedFeed : public PackedFeed {
public:
    CheckedFeed(const PackedIndex& index, size_t first, size_t last, PackedFeed& inner)
        : index_(index), k_(first), last_(last), inner_(inner), stretchEnd_(index.stretchEnd(first)),
          at_(index.points[first].in)
    {
    }

    bool next(const uint8_t*& p, size_t& n, ZnString& reason) override
    {
        if (!inner_.next(p, n, reason)) return false;
        const uint8_t* q = p;
        size_t left = n;
        while (left > 0) {
            const size_t take = (size_t)std::min<int64_t>((int64_t)left, stretchEnd_ - at_);
            crc_ = crc32_z(crc_, q, take);
            q += take;
            left -= take;
            at_ += take;
            if (at_ == stretchEnd_) {
                if ((uint32_t)crc_ != index_.points[k_].crc) {
                    reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kStaleIndex);
                    return false;
                }
                crc_ = crc32_z(0, nullptr, 0);
                ++k_;
                if (k_ <= last_) stretchEnd_ = index_.stretchEnd(k_);
            }
        }
        return true;
    }

    // Reads the rest of the stretches through their checks.
    bool drain(ZnString& reason)
    {
        const uint8_t* p;
        size_t n;
        do {
            if (!next(p, n, reason)) return false;
        } while (n > 0);
        return true;
    }

private:
    const PackedIndex& index_;
    size_t k_, last_;
    PackedFeed& inner_;
    int64_t stretchEnd_, at_;
    uLong crc_ = crc32_z(0, nullptr, 0);
};

// Wanted pieces that one decode from one checkpoint serves.
struct Stretch {
    size_t point;                // checkpoint decoded from
    size_t last;                 // last checkpoint whose packed bytes it needs
    size_t firstPiece, endPiece;
    int64_t outEnd;
};

// Bytes of packed stretches a remote source is asked for at once.
const int64_t kRemoteBatch = int64_t(16) << 20;
const int64_t kLocalPiece = int64_t(4) << 20;

}  // namespace

bool PieceCopier::take(const uint8_t* values, size_t n, int64_t at)
{
    const int64_t end = at + (int64_t)n;
    while (piece_ < end_) {
        const PackedPiece& p = pieces_[piece_];
        const int64_t start = p.at + item_ * p.stride + partial_;
        if (start >= end) return true;
        if (start < at) {
            // Cannot happen with pieces in order; stop rather than read
            // outside the chunk.
            return false;
        }
        if (p.stride == p.itemBytes && partial_ == 0) {
            // Consecutive items: as many as the chunk holds at once.
            const int64_t whole = std::min(p.items - item_, (end - start) / p.itemBytes);
            if (whole > 0) {
                memcpy(dst_, values + (start - at), (size_t)(whole * p.itemBytes));
                dst_ += whole * p.itemBytes;
                item_ += whole;
                if (item_ == p.items) {
                    item_ = 0;
                    ++piece_;
                }
                continue;
            }
        }
        const int64_t take = std::min(p.itemBytes - partial_, end - start);
        memcpy(dst_, values + (start - at), (size_t)take);
        dst_ += take;
        partial_ += take;
        if (partial_ == p.itemBytes) {
            partial_ = 0;
            if (++item_ == p.items) {
                item_ = 0;
                ++piece_;
            }
        }
    }
    return false;  // every piece served
}

namespace {

// Packed bytes in memory, given at once.
class MemoryFeed : public PackedFeed {
public:
    MemoryFeed(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool next(const uint8_t*& p, size_t& n, ZnString&) override
    {
        p = p_;
        n = n_;
        p_ = nullptr;
        n_ = 0;
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

}  // namespace

bool decodeStretch(const PackedIndex& index, size_t k, const uint8_t* packed, uint8_t* dest, ZnString& reason)
{
    const Checkpoint& cp = index.points[k];
    const int64_t from = cp.out, to = from + stretchValues(index, k);
    MemoryFeed raw(packed, (size_t)(index.stretchEnd(k) - cp.in));
    CheckedFeed feed(index, k, k, raw);
    int64_t filled = from;
    ValueSink sink = [&](const uint8_t* values, size_t n, int64_t at) {
        // Values come in order; none lands outside the stretch's place.
        if (at != filled || at + (int64_t)n > to) return false;
        memcpy(dest + (at - from), values, n);
        filled += (int64_t)n;
        return filled < to;
    };
    ResumableDecoder decoder(index.kind, index.packedBytes, index.valueBytes);
    ZnString why;
    const bool ok = decoder.begin(cp, why) && decoder.pump(feed, sink, nullptr, 0, false, why, to);
    ZnString unread;
    if (!feed.drain(unread)) {
        reason = unread;
        return false;
    }
    if (!ok) {
        reason = why;
        return false;
    }
    if (filled != to) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kStaleIndex);
        return false;
    }
    return true;
}

bool readPackedPieces(const PackedIndex& index, PelxaMeshSource& source, int64_t blockOffset,
                      const std::vector<PackedPiece>& pieces, uint8_t* out, ZnString& reason)
{
    std::vector<Stretch> stretches;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const int64_t begin = pieces[i].at, end = pieces[i].end();
        const size_t a = index.before(begin);
        // Decoding on through a gap costs more than resuming at a checkpoint
        // that lies in it.
        if (stretches.empty() || index.points[a].out > stretches.back().outEnd) {
            stretches.push_back({a, a, i, i + 1, end});
        } else {
            stretches.back().endPiece = i + 1;
            stretches.back().outEnd = std::max(stretches.back().outEnd, end);
        }
    }
    for (Stretch& s : stretches) s.last = index.before(s.outEnd - 1);

    const bool remote = source.remote();
    size_t fetchedTo = 0;  // stretches below this were prefetched
    int64_t done = 0;      // bytes of out filled
    for (size_t si = 0; si < stretches.size(); ++si) {
        const Stretch& s = stretches[si];
        const int64_t from = index.points[s.point].in, to = index.stretchEnd(s.last);
        if (remote && si >= fetchedTo) {
            // The next stretches, fetched together rather than one request
            // after the other.
            std::vector<PelxaMeshSource::Range> ranges;
            int64_t total = 0;
            size_t k = si;
            for (; k < stretches.size(); ++k) {
                const int64_t f = index.points[stretches[k].point].in, t = index.stretchEnd(stretches[k].last);
                if (k > si && total + (t - f) > kRemoteBatch) break;
                total += t - f;
                ranges.push_back({blockOffset + f, t - f, nullptr});
            }
            fetchedTo = k;
            if (ranges.size() > 1 || total <= kRemoteBatch) source.prefetch(ranges.data(), ranges.size());
        }
        // A remote stretch is taken from what was prefetched in one piece
        // (a long one in batch-sized pieces).
        SourceFeed raw(source, blockOffset, from, to,
                       remote ? std::min(std::max<int64_t>(to - from, 1), kRemoteBatch) : kLocalPiece);
        CheckedFeed feed(index, s.point, s.last, raw);
        PieceCopier copier(pieces, s.firstPiece, s.endPiece, out + done);
        ValueSink sink = [&](const uint8_t* values, size_t n, int64_t at) { return copier.take(values, n, at); };
        ResumableDecoder decoder(index.kind, index.packedBytes, index.valueBytes);
        ZnString why;
        bool ok = decoder.begin(index.points[s.point], why) &&
                  decoder.pump(feed, sink, nullptr, 0, false, why, s.outEnd);
        // The stretches' bytes are all checked before their values count.
        ZnString unread;
        if (!feed.drain(unread)) {
            reason = unread;
            return false;
        }
        if (!ok) {
            reason = why;
            return false;
        }
        if (!copier.served()) {
            // The stream ended before the values did: the index does not
            // describe this block.
            reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kStaleIndex);
            return false;
        }
        done = copier.next() - out;
    }
    return true;
}

}  // namespace pelxamesh
