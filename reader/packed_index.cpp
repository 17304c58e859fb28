#include "reader/packed_index.h"

#include "codecs/byte_rle.h"
#include "reader/file_source.h"
#include "model/progress.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace pelxamesh {

const char* const kCorruptStream = "its packed stream is corrupt";
const char* const kStaleIndex =
    "its packed block does not match its checkpoint index (the index is of another block, or the block changed)";

bool packedKindOf(const char* codec, PackedKind& kind)
{
    if (!codec) return false;
    if (!strcmp(codec, "VoByteRLE")) kind = PackedKind::ByteRle;
    else if (!strcmp(codec, "VoZip")) kind = PackedKind::Zip;
    else if (!strcmp(codec, "VoRLEZ")) kind = PackedKind::Rlez;
    else return false;
    return true;
}

namespace {

const uint32_t kWindow = 32768;
// Values handed to a sink at once, and run-length bytes inflated at once:
// large enough that the calls cost nothing, small enough to stay in cache.
const size_t kValueChunk = size_t(1) << 20;
const size_t kRunsChunk = size_t(256) << 10;

enum class Rle { Going, Ended, Bad };

// Decodes run-length tokens from in into out until either is used up or the
// terminator comes. A token longer than the outLeft bytes of values still to
// come is refused, as a whole decode refuses it.
Rle rleSteps(RunToken& t, const uint8_t* in, size_t inLen, size_t& used, uint8_t* out, size_t room, size_t& made,
             int64_t outLeft)
{
    size_t i = 0, o = 0;
    Rle result = Rle::Going;
    for (;;) {
        if (t.kind == 0) {
            if (i == inLen) break;
            const unsigned header = in[i++];
            const unsigned k = header & 0x7F;
            if (k == 0) {
                result = Rle::Ended;
                break;
            }
            if ((int64_t)k > outLeft - (int64_t)o) {
                result = Rle::Bad;
                break;
            }
            t.left = (uint8_t)k;
            t.kind = header & 0x80 ? 3 : 1;
        } else if (t.kind == 1) {
            if (i == inLen) break;
            t.value = in[i++];
            t.kind = 2;
        } else {
            if (o == room) break;
            size_t take = std::min((size_t)t.left, room - o);
            if (t.kind == 2) {
                memset(out + o, t.value, take);
            } else {
                take = std::min(take, inLen - i);
                if (take == 0) break;
                memcpy(out + o, in + i, take);
                i += take;
            }
            o += take;
            t.left = (uint8_t)(t.left - take);
            if (t.left == 0) t.kind = 0;
        }
    }
    used = i;
    made = o;
    return result;
}

// The decoding of one block from one checkpoint on.
class Decoder {
public:
    Decoder(PackedKind kind, int64_t packedBytes, int64_t valueBytes)
        : kind_(kind), packedBytes_(packedBytes), valueBytes_(valueBytes)
    {
        memset(&z_, 0, sizeof z_);
    }
    ~Decoder()
    {
        if (zOpen_) inflateEnd(&z_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Stands at cp, ready to decode what follows it.
    bool begin(const Checkpoint& cp, ZnString& reason)
    {
        inPos_ = cp.in;
        outPos_ = cp.out;
        runsPos_ = cp.runs;
        token_ = cp.token;
        fromStart_ = cp.in == 0;
        prevByte_ = cp.lastByte;
        if (kind_ == PackedKind::ByteRle) return true;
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
    bool pump(PackedFeed& feed, const ValueSink& sink, PackedIndex* index, int64_t spacing, bool whole,
              ZnString& reason, int64_t limit = INT64_MAX)
    {
        limit_ = limit;
        index_ = index;
        spacing_ = spacing;
        whole_ = whole;
        feed_ = &feed;
        sink_ = &sink;
        if (!values_) values_.reset(new uint8_t[kValueChunk]);  // no need to clear it
        have_ = 0;
        stopped_ = false;
        if (index_) lastMark_ = index_->points.back().out;
        switch (kind_) {
        case PackedKind::ByteRle: return pumpRle(reason);
        case PackedKind::Zip: return pumpZip(reason);
        case PackedKind::Rlez: return pumpRlez(reason);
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
        index_->points.back().crc = crc_;
        return true;
    }

    void mark(Checkpoint&& cp)
    {
        index_->points.back().crc = crc_;
        crc_ = crc32_z(0, nullptr, 0);
        lastMark_ = cp.out;
        index_->points.push_back(std::move(cp));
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
        uint8_t window[kWindow];
        uInt length = 0;
        if (inflateGetDictionary(&z_, window, &length) != Z_OK || length > kWindow) {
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
            const Rle r = rleSteps(token_, in_, inLeft_, used, values_.get() + have_, room, made, valueBytes_ - outPos_);
            consume(used);
            have_ += made;
            outPos_ += made;
            if (r == Rle::Bad || (r == Rle::Ended && outPos_ != valueBytes_)) {
                reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
                return false;
            }
            if (r == Rle::Ended) return finish(reason);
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
                const Rle r = rleSteps(token_, runs.get() + runsUsed, runsHave - runsUsed, used,
                                       values_.get() + have_, room(), made, valueBytes_ - outPos_);
                runsUsed += used;
                have_ += made;
                outPos_ += made;
                if (r == Rle::Bad || (r == Rle::Ended && outPos_ != valueBytes_)) {
                    reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kCorruptStream);
                    return false;
                }
                if (r == Rle::Ended) {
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

    PackedKind kind_;
    int64_t packedBytes_, valueBytes_;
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
    PackedIndex* index_ = nullptr;
    int64_t spacing_ = 0, lastMark_ = 0;
    bool whole_ = false;
    int64_t limit_ = INT64_MAX;  // a partial decode ends once the values reach it
    uLong crc_ = crc32_z(0, nullptr, 0);
    std::unique_ptr<uint8_t[]> values_;
    size_t have_ = 0;
    bool stopped_ = false;
};

// ------------------------------------------------------------- saving

const char kMagic[8] = {'P', 'X', 'M', 'I', 'N', 'D', 'E', 'X'};
const uint32_t kVersion = 1;

void put(std::string& s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) s.push_back((char)(v >> (8 * i)));
}

struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    uint64_t get(int bytes)
    {
        if (left < (size_t)bytes) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= (uint64_t)p[i] << (8 * i);
        p += bytes;
        left -= bytes;
        return v;
    }
};

}  // namespace

size_t PackedIndex::before(int64_t at) const
{
    auto it = std::upper_bound(points.begin(), points.end(), at,
                               [](int64_t v, const Checkpoint& cp) { return v < cp.out; });
    return it == points.begin() ? 0 : (size_t)(it - points.begin()) - 1;
}

int64_t PackedIndex::memoryBytes() const
{
    int64_t bytes = (int64_t)(sizeof *this + points.capacity() * sizeof(Checkpoint));
    for (const Checkpoint& cp : points) bytes += (int64_t)cp.window.capacity();
    return bytes;
}

std::string PackedIndex::save() const
{
    std::string s(kMagic, sizeof kMagic);
    put(s, kVersion, 4);
    put(s, (uint8_t)kind, 1);
    put(s, (uint64_t)packedBytes, 8);
    put(s, (uint64_t)valueBytes, 8);
    put(s, (uint64_t)spacing, 8);
    put(s, points.size(), 8);
    for (const Checkpoint& cp : points) {
        put(s, (uint64_t)cp.in, 8);
        put(s, (uint64_t)cp.out, 8);
        put(s, (uint64_t)cp.runs, 8);
        put(s, cp.bits, 1);
        put(s, cp.lastByte, 1);
        put(s, cp.token.kind, 1);
        put(s, cp.token.value, 1);
        put(s, cp.token.left, 1);
        put(s, cp.crc, 4);
        put(s, cp.windowBytes, 4);
        put(s, cp.window.size(), 4);
        s.append(reinterpret_cast<const char*>(cp.window.data()), cp.window.size());
    }
    put(s, crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()), 4);
    return s;
}

std::shared_ptr<const PackedIndex> PackedIndex::load(const void* bytes, size_t length, ZnString& reason)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    if (length < sizeof kMagic + 8 || memcmp(b, kMagic, sizeof kMagic) != 0) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "these are not the bytes of a checkpoint index");
        return nullptr;
    }
    Reader r{b + sizeof kMagic, length - sizeof kMagic - 4};
    const uint32_t version = (uint32_t)r.get(4);
    if (version != kVersion) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "the checkpoint index is of version %u, this library reads version %u",
                    (unsigned)version, (unsigned)kVersion);
        return nullptr;
    }
    Reader tail{b + length - 4, 4};
    if ((uint32_t)tail.get(4) != (uint32_t)crc32_z(0, b, length - 4)) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "the checkpoint index is damaged (its checksum does not match)");
        return nullptr;
    }
    auto index = std::make_shared<PackedIndex>();
    const unsigned kind = (unsigned)r.get(1);
    index->packedBytes = (int64_t)r.get(8);
    index->valueBytes = (int64_t)r.get(8);
    index->spacing = (int64_t)r.get(8);
    const uint64_t count = r.get(8);
    // Every checkpoint takes at least its fixed fields: a count beyond what
    // the bytes can hold is refused before anything is allocated for it.
    const bool sane = r.ok && kind >= 1 && kind <= 3 && index->packedBytes > 0 && index->valueBytes > 0 &&
                      index->spacing > 0 && count >= 1 && count <= r.left / 41;
    index->kind = (PackedKind)kind;
    bool ok = sane;
    if (ok) index->points.resize((size_t)count);
    for (uint64_t i = 0; ok && i < count; ++i) {
        Checkpoint& cp = index->points[(size_t)i];
        cp.in = (int64_t)r.get(8);
        cp.out = (int64_t)r.get(8);
        cp.runs = (int64_t)r.get(8);
        cp.bits = (uint8_t)r.get(1);
        cp.lastByte = (uint8_t)r.get(1);
        cp.token.kind = (uint8_t)r.get(1);
        cp.token.value = (uint8_t)r.get(1);
        cp.token.left = (uint8_t)r.get(1);
        cp.crc = (uint32_t)r.get(4);
        cp.windowBytes = (uint32_t)r.get(4);
        const uint32_t packed = (uint32_t)r.get(4);
        if (!r.ok || packed > r.left) {
            ok = false;
            break;
        }
        cp.window.assign(r.p, r.p + packed);
        r.p += packed;
        r.left -= packed;
        // What a decoder resumes with must describe a place inside the block.
        const bool zlib = index->kind != PackedKind::ByteRle;
        const bool rlez = index->kind == PackedKind::Rlez;
        const Checkpoint* prev = i ? &index->points[(size_t)i - 1] : nullptr;
        ok = cp.in >= 0 && cp.in <= index->packedBytes && cp.out >= 0 && cp.out < index->valueBytes &&
             cp.runs >= 0 && cp.bits <= 7 && cp.token.kind <= 3 && cp.token.left <= 127 &&
             (cp.token.kind == 0) == (cp.token.left == 0) && (zlib || (cp.bits == 0 && cp.windowBytes == 0)) &&
             (rlez || (cp.runs == 0 && (!zlib || cp.token.kind == 0))) &&
             cp.windowBytes == (uint32_t)std::min<int64_t>(kWindow, rlez ? cp.runs : zlib ? cp.out : 0) &&
             (prev ? cp.in >= prev->in && cp.out > prev->out && cp.runs >= prev->runs
                   : cp.in == 0 && cp.out == 0 && cp.runs == 0 && cp.token.kind == 0 && cp.bits == 0);
    }
    if (!ok || r.left != 0) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "the checkpoint index is damaged (it describes an impossible block)");
        return nullptr;
    }
    return index;
}

// ------------------------------------------------------------- reading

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

bool unpackWhole(PackedKind kind, int64_t packedBytes, int64_t valueBytes, PackedFeed& feed, const ValueSink& sink,
                 PackedIndex* index, int64_t spacing, ZnString& reason)
{
    if (index) {
        index->kind = kind;
        index->packedBytes = packedBytes;
        index->valueBytes = valueBytes;
        index->spacing = spacing;
        index->points.assign(1, Checkpoint());
    }
    Decoder decoder(kind, packedBytes, valueBytes);
    Checkpoint start;
    return decoder.begin(start, reason) && decoder.pump(feed, sink, index, spacing, true, reason);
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
        size_t piece = s.firstPiece;
        int64_t item = 0, partial = 0;  // within the current piece
        uint8_t* dst = out + done;
        ValueSink sink = [&](const uint8_t* values, size_t n, int64_t at) {
            const int64_t end = at + (int64_t)n;
            while (piece < s.endPiece) {
                const PackedPiece& p = pieces[piece];
                const int64_t start = p.at + item * p.stride + partial;
                if (start >= end) return true;
                if (start < at) {
                    // Cannot happen with pieces in order; stop rather than
                    // read outside the chunk.
                    return false;
                }
                if (p.stride == p.itemBytes && partial == 0) {
                    // Consecutive items: as many as the chunk holds at once.
                    const int64_t whole = std::min(p.items - item, (end - start) / p.itemBytes);
                    if (whole > 0) {
                        memcpy(dst, values + (start - at), (size_t)(whole * p.itemBytes));
                        dst += whole * p.itemBytes;
                        item += whole;
                        if (item == p.items) {
                            item = 0;
                            ++piece;
                        }
                        continue;
                    }
                }
                const int64_t take = std::min(p.itemBytes - partial, end - start);
                memcpy(dst, values + (start - at), (size_t)take);
                dst += take;
                partial += take;
                if (partial == p.itemBytes) {
                    partial = 0;
                    if (++item == p.items) {
                        item = 0;
                        ++piece;
                    }
                }
            }
            return false;  // every piece served
        };
        Decoder decoder(index.kind, index.packedBytes, index.valueBytes);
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
        if (piece != s.endPiece) {
            // The stream ended before the values did: the index does not
            // describe this block.
            reason.fail(PelxaMeshErrorKind::Corrupt, "%s", kStaleIndex);
            return false;
        }
        done = dst - out;
    }
    return true;
}

}  // namespace pelxamesh
