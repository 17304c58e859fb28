// Resumable decoding of the three codecs' streams: one decoder per codec
// that stops after any value and resumes from a checkpoint, the run-length
// stage through the same token stepper as the whole-stream decoder.
#include "codecs/resumable.h"

#include "codecs/byte_rle.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace pelxamesh {

const char* const kCorruptStream = "its packed stream is corrupt";
const char* const kStaleIndex =
    "its packed block does not match its checkpoint index (the index is of another block, or the block changed)";

namespace {

// Values handed to a sink at once, and run-length bytes inflated at once:
// large enough that the calls cost nothing, small enough to stay in cache.
const size_t kValueChunk = size_t(1) << 20;
const size_t kRunsChunk = size_t(256) << 10;

}  // namespace

class ResumableDecoder::Impl {
public:
    // The packed size is the feed's business: the decoder stops where the feed ends.
    Impl(CodecKind kind, int64_t /*packedBytes*/, int64_t valueBytes)
        : kind_(kind), valueBytes_(valueBytes)
    {
        memset(&z_, 0, sizeof z_);
    }
    ~Impl()
    {
        if (zOpen_) inflateEnd(&z_);
    }

    // Stands at cp, ready to decode what follows it.
    bool begin(const Checkpoint& cp, ZnString& reason)
    {
        inPos_ = cp.in;
        outPos_ = cp.out;
        runsPos_ = cp.runs;
        token_ = cp.token;
        fromStart_ = cp.in == 0;
        prevByte_ = cp.lastByte;
        if (kind_ == CodecKind::ByteRle) return true;
        const int rc = fromStart_ ? inflateInit(&z_) : inflateInit2(&z_, -15);
        if (rc != Z_OK) return failed(reason, rc);
        zOpen_ = true;
        if (fromStart_) return true;
        if (cp.bits && inflatePrime(&z_, cp.bits, cp.lastByte >> (8 - cp.bits)) != Z_OK) {
            reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kStaleIndex);
            return false;
        }
        if (cp.windowBytes) {
            std::vector<uint8_t> window(cp.windowBytes);
            uLongf length = cp.windowBytes;
            if (uncompress(window.data(), &length, cp.window.data(), (uLong)cp.window.size()) != Z_OK ||
                length != cp.windowBytes || inflateSetDictionary(&z_, window.data(), cp.windowBytes) != Z_OK) {
                reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kStaleIndex);
                return false;
            }
        }
        return true;
    }

    // Decodes what feed gives, handing values to sink a chunk at a time,
    // until the values end, the sink stops or something fails. With whole
    // set (a decode from the block's start) every check of a whole decode
    // is made, to the end of the stream.
    bool pump(PackedFeed& feed, const ValueSink& sink, std::vector<Checkpoint>* points, int64_t spacing, bool whole,
              ZnString& reason, int64_t limit = INT64_MAX)
    {
        limit_ = limit;
        index_ = points;
        spacing_ = spacing;
        whole_ = whole;
        feed_ = &feed;
        sink_ = &sink;
        if (!values_) values_.reset(new uint8_t[kValueChunk]);  // no need to clear it
        have_ = 0;
        stopped_ = false;
        if (index_) lastMark_ = index_->back().out;
        switch (kind_) {
        case CodecKind::ByteRle: return pumpRle(reason);
        case CodecKind::Zip: return pumpZip(reason);
        case CodecKind::Rlez: return pumpRlez(reason);
        }
        return false;
    }

    bool stopped() const { return stopped_; }

private:
    bool failed(ZnString& reason, int rc)
    {
        if (rc == Z_MEM_ERROR)
            reason.fail(PelxaMeshErrorKind::Memory, "out of memory for decoding its packed stream");
        else
            reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
        return false;
    }

    // Makes input available; false with the reason when the feed fails.
    bool pull(ZnString& reason)
    {
        if (inLeft_ > 0 || inEnded_) return true;
        const uint8_t* p = nullptr;
        size_t n = 0;
        if (!feed_->next(p, n, reason)) return false;
        in_ = p;
        inLeft_ = n;
        if (n == 0) inEnded_ = true;
        return true;
    }

    void consume(size_t n)
    {
        if (n == 0) return;
        if (index_) crc_ = crc32_z(crc_, in_, n);
        prevByte_ = in_[n - 1];
        in_ += n;
        inLeft_ -= n;
        inPos_ += n;
    }

    // Hands the values decoded so far to the sink; false once it stops.
    bool flush()
    {
        if (have_ == 0) return !stopped_;
        const int64_t at = outPos_ - (int64_t)have_;
        const size_t n = have_;
        have_ = 0;
        if (*sink_ && !(*sink_)(values_.get(), n, at)) stopped_ = true;
        return !stopped_;
    }

    // Room for values in the chunk: a partial decode makes few beyond the
    // last one it was asked for.
    size_t room() const
    {
        size_t room = kValueChunk - have_;
        const int64_t wanted = limit_ - outPos_;
        if (wanted > 0 && wanted < (int64_t)room) room = (size_t)wanted;
        return room;
    }

    // Whether a partial decode has made every value it was asked for (they
    // are then handed on), or the sink has stopped it.
    bool enough()
    {
        if (outPos_ < limit_) return false;
        flush();
        return true;
    }

    // The block ended before the stream: a partial decode may have all it
    // needs, else the stream is cut short.
    bool inputEnded(ZnString& reason)
    {
        if (!whole_ && !flush()) return true;
        reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
        return false;
    }

    // Ends a sound stream: the last checkpoint's CRC takes in what is left
    // of the block (bytes after a stream are not looked at, as by a whole
    // decode).
    bool finish(ZnString& reason)
    {
        if (!flush()) return true;
        if (!index_) return true;
        for (;;) {
            consume(inLeft_);
            if (inEnded_) break;
            if (!pull(reason)) return false;
        }
        index_->back().crc = crc_;
        return true;
    }

    void mark(Checkpoint&& cp)
    {
        index_->back().crc = crc_;
        crc_ = crc32_z(0, nullptr, 0);
        lastMark_ = cp.out;
        index_->push_back(std::move(cp));
    }

    // A zlib checkpoint where inflate stands, at a block boundary.
    bool markZlib(ZnString& reason)
    {
        if (outPos_ >= valueBytes_) return true;  // nothing left to resume for
        Checkpoint cp;
        cp.in = inPos_;
        cp.out = outPos_;
        cp.runs = runsPos_;
        cp.token = token_;
        cp.bits = (uint8_t)(z_.data_type & 7);
        cp.lastByte = prevByte_;
        uint8_t window[kZlibWindow];
        uInt length = 0;
        if (inflateGetDictionary(&z_, window, &length) != Z_OK || length > kZlibWindow) {
            reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
            return false;
        }
        cp.windowBytes = length;
        uLongf packed = compressBound(length);
        cp.window.resize(packed);
        if (compress2(cp.window.data(), &packed, window, length, 1) != Z_OK) {
            reason.fail(PelxaMeshErrorKind::Memory, "out of memory for a checkpoint");
            return false;
        }
        cp.window.resize(packed);
        cp.window.shrink_to_fit();
        mark(std::move(cp));
        return true;
    }

    bool pumpRle(ZnString& reason)
    {
        for (;;) {
            if (have_ == kValueChunk && !flush()) return true;
            if (!pull(reason)) return false;
            // A checkpoint inside a run resumes with values to make before
            // any packed byte: checkpoints closer than a run is long share
            // their packed position, and the stretch after one may be empty.
            if (inLeft_ == 0 && !(token_.kind == 2 && token_.left > 0)) return inputEnded(reason);  // no terminator
            size_t room = this->room();
            if (index_) {
                if (outPos_ - lastMark_ >= spacing_ && outPos_ < valueBytes_) {
                    Checkpoint cp;
                    cp.in = inPos_;
                    cp.out = outPos_;
                    cp.token = token_;
                    mark(std::move(cp));
                }
                const int64_t toMark = lastMark_ + spacing_ - outPos_;
                if (toMark > 0 && toMark < (int64_t)room) room = (size_t)toMark;
            }
            size_t used = 0, made = 0;
            const RleStep r = rleSteps(token_, in_, inLeft_, used, values_.get() + have_, room, made, valueBytes_ - outPos_);
            consume(used);
            have_ += made;
            outPos_ += made;
            if (r == RleStep::Bad || (r == RleStep::Ended && outPos_ != valueBytes_)) {
                reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
                return false;
            }
            if (r == RleStep::Ended) return finish(reason);
            if (enough()) return true;
        }
    }

    // Feeds inflate: 1 when it has input, 0 when the block has ended, -1
    // when reading failed (the reason said).
    int zlibInput(ZnString& reason)
    {
        if (z_.avail_in > 0) return 1;
        if (!pull(reason)) return -1;
        if (inLeft_ == 0) return 0;
        z_.next_in = const_cast<Bytef*>(in_);
        z_.avail_in = (uInt)std::min<size_t>(inLeft_, UINT32_MAX);
        return 1;
    }

    // One call of inflate into out; counts what it took. Returns zlib's code.
    int inflateInto(uint8_t* out, size_t room, size_t& made)
    {
        z_.next_out = out;
        z_.avail_out = (uInt)room;
        const uInt before = z_.avail_in;
        const int rc = inflate(&z_, index_ ? Z_BLOCK : Z_NO_FLUSH);
        consume(before - z_.avail_in);
        made = room - z_.avail_out;
        return rc;
    }

    bool atBoundary() const { return (z_.data_type & 0xC0) == 0x80; }

    bool pumpZip(ZnString& reason)
    {
        for (;;) {
            if (have_ == kValueChunk && !flush()) return true;
            if (const int got = zlibInput(reason); got <= 0) return got == 0 && inputEnded(reason);
            size_t made = 0;
            const int rc = inflateInto(values_.get() + have_, room(), made);
            if ((int64_t)made > valueBytes_ - outPos_) {
                reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);  // more values than the array holds
                return false;
            }
            have_ += made;
            outPos_ += made;
            if (rc == Z_STREAM_END) {
                if (whole_ && outPos_ != valueBytes_) {
                    reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
                    return false;
                }
                return finish(reason);
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(reason, rc);
            if (index_ && atBoundary() && outPos_ - lastMark_ >= spacing_ && !markZlib(reason)) return false;
            if (enough()) return true;
        }
    }

    // The run-length stream's length field, from the block's first 4 bytes.
    bool readLength(ZnString& reason)
    {
        uint8_t field[4];
        for (int got = 0; got < 4;) {
            if (!pull(reason)) return false;
            if (inLeft_ == 0) {
                reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
                return false;
            }
            const size_t take = std::min<size_t>(4 - got, inLeft_);
            memcpy(field + got, in_, take);
            consume(take);
            got += (int)take;
        }
        runsLength_ = (int64_t)field[0] | (int64_t)field[1] << 8 | (int64_t)field[2] << 16 | (int64_t)field[3] << 24;
        // Refused as a whole decode refuses it (before allocating for it).
        if (runsLength_ == 0 || runsLength_ > rleMaxStreamLength(valueBytes_)) {
            reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
            return false;
        }
        return true;
    }

    bool pumpRlez(ZnString& reason)
    {
        if (fromStart_ && !readLength(reason)) return false;
        std::unique_ptr<uint8_t[]> runs(new uint8_t[kRunsChunk]);
        size_t runsHave = 0, runsUsed = 0;
        bool runsEnded = false, zEnded = false, boundary = false;
        for (;;) {
            // As in pumpRle, a run that crosses the checkpoint goes on
            // before anything is inflated.
            if ((runsUsed < runsHave || (token_.kind == 2 && token_.left > 0)) && !runsEnded) {
                if (have_ == kValueChunk && !flush()) return true;
                size_t used = 0, made = 0;
                const RleStep r = rleSteps(token_, runs.get() + runsUsed, runsHave - runsUsed, used,
                                       values_.get() + have_, room(), made, valueBytes_ - outPos_);
                runsUsed += used;
                have_ += made;
                outPos_ += made;
                if (r == RleStep::Bad || (r == RleStep::Ended && outPos_ != valueBytes_)) {
                    reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
                    return false;
                }
                if (r == RleStep::Ended) {
                    runsEnded = true;
                    // The values are complete; the zlib stream is still
                    // checked to its end by a whole decode.
                    if (!flush()) return true;
                    if (!whole_) return true;
                }
                if (enough()) return true;
                continue;
            }
            // Every run-length byte inflated so far is decoded: at a block
            // boundary the tokens' state belongs to the checkpoint.
            if (boundary && index_ && !runsEnded && outPos_ - lastMark_ >= spacing_ && !markZlib(reason)) return false;
            boundary = false;
            if (zEnded) {
                if (!runsEnded) {
                    reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);  // the run-length stream has no terminator
                    return false;
                }
                return finish(reason);
            }
            if (const int got = zlibInput(reason); got <= 0) return got == 0 && inputEnded(reason);
            size_t made = 0;
            const int rc = inflateInto(runs.get(), kRunsChunk, made);
            runsHave = made;
            runsUsed = 0;
            runsPos_ += made;
            if (whole_ && runsPos_ > runsLength_) {
                reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);  // more than its length field says
                return false;
            }
            if (rc == Z_STREAM_END) zEnded = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(reason, rc);
            else boundary = atBoundary();
        }
    }

    CodecKind kind_;
    int64_t valueBytes_;
    z_stream z_;
    bool zOpen_ = false;
    bool fromStart_ = false;
    int64_t inPos_ = 0, outPos_ = 0, runsPos_ = 0, runsLength_ = 0;
    RunToken token_;
    uint8_t prevByte_ = 0;
    const uint8_t* in_ = nullptr;
    size_t inLeft_ = 0;
    bool inEnded_ = false;
    PackedFeed* feed_ = nullptr;
    const ValueSink* sink_ = nullptr;
    std::vector<Checkpoint>* index_ = nullptr;  // checkpoints being made, or null
    int64_t spacing_ = 0, lastMark_ = 0;
    bool whole_ = false;
    int64_t limit_ = INT64_MAX;  // a partial decode ends once the values reach it
    uLong crc_ = crc32_z(0, nullptr, 0);
    std::unique_ptr<uint8_t[]> values_;
    size_t have_ = 0;
    bool stopped_ = false;
};

ResumableDecoder::ResumableDecoder(CodecKind kind, int64_t packedBytes, int64_t valueBytes)
    : impl_(new Impl(kind, packedBytes, valueBytes))
{
}

ResumableDecoder::~ResumableDecoder() = default;

bool ResumableDecoder::begin(const Checkpoint& cp, ZnString& reason)
{
    return impl_->begin(cp, reason);
}

bool ResumableDecoder::pump(PackedFeed& feed, const ValueSink& sink, std::vector<Checkpoint>* points,
                            int64_t spacing, bool whole, ZnString& reason, int64_t limit)
{
    return impl_->pump(feed, sink, points, spacing, whole, reason, limit);
}

}  // namespace pelxamesh
