// Saving and loading checkpoint indexes (the layout is in packed_index.h).
#include "lazy/packed_index.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace pelxamesh {

namespace {

// Eight bytes that open every saved index; load() refuses anything that does not start with them
// before it reads any field.
const char kMagic[8] = {'P', 'X', 'M', 'I', 'N', 'D', 'E', 'X'};
// Format version written right after the magic; load() accepts only this exact value.
const uint32_t kVersion = 1;

// Appends the low bytes bytes of v, least significant first: v = 0x0102 with bytes = 2 appends
// 0x02 then 0x01.
void put(std::string& s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) s.push_back((char)(v >> (8 * i)));
}

// Consumes little-endian fields from a bounded span. A read that would pass the end sets ok to
// false and yields 0 without moving, so a caller can read several fields and check ok once.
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

// Position of the last checkpoint whose out is at or below at: upper_bound finds the first with
// out above it, and one step back gives the answer. With outs 0, 100, 200 and at = 150, the first
// above is 200 (position 2), so 1 is returned; an at below every out gives 0.
size_t PackedIndex::before(int64_t at) const
{
    auto it = std::upper_bound(points.begin(), points.end(), at,
                               [](int64_t v, const Checkpoint& cp) { return v < cp.out; });
    return it == points.begin() ? 0 : (size_t)(it - points.begin()) - 1;
}

int64_t PackedIndex::memoryBytes() const
{
    // Capacities, not sizes, are counted, so space reserved but unused is included.
    int64_t bytes = (int64_t)(sizeof *this + points.capacity() * sizeof(Checkpoint));
    for (const Checkpoint& cp : points) bytes += (int64_t)cp.window.capacity();
    return bytes;
}

std::string PackedIndex::save() const
{
    // Layout: magic, version (4), kind (1), packed, value and spacing sizes (8 each), count (8),
    // then per checkpoint 41 fixed bytes and its window, then the checksum.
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
    // CRC-32 of every byte before it, magic included.
    put(s, crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()), 4);
    return s;
}

std::shared_ptr<const PackedIndex> PackedIndex::load(const void* bytes, size_t length, ZnString& reason)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // The shortest acceptable input holds the magic, the 4-byte version and the 4-byte checksum.
    if (length < sizeof kMagic + 8 || memcmp(b, kMagic, sizeof kMagic) != 0) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "these are not the bytes of a checkpoint index");
        return nullptr;
    }
    // The span stops before the trailing checksum, so no field can be read out of it.
    Reader r{b + sizeof kMagic, length - sizeof kMagic - 4};
    const uint32_t version = (uint32_t)r.get(4);
    if (version != kVersion) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "the checkpoint index is of version %u, this library reads version %u",
                    (unsigned)version, (unsigned)kVersion);
        return nullptr;
    }
    Reader tail{b + length - 4, 4};
    // The version is checked first, so an input of another version is reported as that rather than
    // as damage.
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
    index->kind = (CodecKind)kind;
    bool ok = sane;
    // Allocated only after count is bounded by the remaining bytes divided by the 41 fixed bytes
    // each checkpoint takes.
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
        // A window longer than the bytes left ends the load as damaged.
        if (!r.ok || packed > r.left) {
            ok = false;
            break;
        }
        cp.window.assign(r.p, r.p + packed);
        r.p += packed;
        r.left -= packed;
        // What a decoder resumes with must describe a place inside the block.
        const bool zlib = index->kind != CodecKind::ByteRle;
        const bool rlez = index->kind == CodecKind::Rlez;
        const Checkpoint* prev = i ? &index->points[(size_t)i - 1] : nullptr;
        // Only a zlib-based kind may carry a bit offset or a window, and only Rlez may carry runs.
        // The window length must equal the smaller of kZlibWindow and runs (Rlez) or out (the
        // other zlib kind). The first checkpoint sits at the very start, and each later one must
        // strictly advance out.
        ok = cp.in >= 0 && cp.in <= index->packedBytes && cp.out >= 0 && cp.out < index->valueBytes &&
             cp.runs >= 0 && cp.bits <= 7 && cp.token.kind <= 3 && cp.token.left <= 127 &&
             (cp.token.kind == 0) == (cp.token.left == 0) && (zlib || (cp.bits == 0 && cp.windowBytes == 0)) &&
             (rlez || (cp.runs == 0 && (!zlib || cp.token.kind == 0))) &&
             cp.windowBytes == (uint32_t)std::min<int64_t>(kZlibWindow, rlez ? cp.runs : zlib ? cp.out : 0) &&
             (prev ? cp.in >= prev->in && cp.out > prev->out && cp.runs >= prev->runs
                   : cp.in == 0 && cp.out == 0 && cp.runs == 0 && cp.token.kind == 0 && cp.bits == 0);
    }
    // Bytes left over between the last checkpoint and the checksum make the index damaged too.
    if (!ok || r.left != 0) {
        reason.fail(PelxaMeshErrorKind::Corrupt, "the checkpoint index is damaged (it describes an impossible block)");
        return nullptr;
    }
    return index;
}

}  // namespace pelxamesh
