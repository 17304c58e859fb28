// Writing side indexes, and finding and checking them for a document's reads.
#include "lazy/side_index.h"

#include <pelxamesh/mesh.h>

#include "lazy/loading.h"
#include "model/access.h"
#include "support/fnv_hash.h"
#include "support/task_pool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <new>

namespace pelxamesh {

// Appended to the data file's name: open looks for the side file under that name beside its data,
// and writeSideIndex writes it there.
const char* const kSideSuffix = ".pxi";

namespace {

// The first eight bytes of every side file; open refuses a file that starts with anything else.
const char kMagic[8] = {'P', 'X', 'M', 'S', 'I', 'D', 'E', '\0'};
// open ignores a side file of any other version rather than trying to read it.
const uint32_t kVersion = 1;
// Header: magic 0-7, version 8-11, entry count 12-15, data size 16-23, hashed bytes 24-31, hash
// 32-39, CRC 40-43, zero 44-47. An entry and a checkpoint record are also 48 bytes each, with
// padding that keeps their 4-byte fields aligned.
const size_t kHead = 48, kEntry = 48, kRecord = 48;
// A side file beyond this many times its data file's size (and a few MiB)
// is not one this library wrote: it is refused before anything is read.
const int64_t kMostPerDataByte = 4;

// Appends the low `bytes` bytes of v, least significant first; higher bits are dropped. For
// example, put(s, 0x0102, 2) appends 0x02 then 0x01.
void put(std::string& s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) s.push_back((char)(v >> (8 * i)));
}

// Inverse of put: assembles `bytes` little-endian bytes into a value, leaving the higher bits
// zero.
uint64_t get(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// start continues an earlier CRC, so pieces that are not adjacent can be checked as one stream, as
// the header and table CRC is.
uint32_t crc(const void* p, size_t n, uint32_t start = 0)
{
    return (uint32_t)crc32_z(start, static_cast<const Bytef*>(p), n);
}

uint64_t headerHash(const uint8_t* p, size_t n)
{
    return fnv1a64(p, n);
}

// Reads the first `bytes` bytes of the data file into memory and hashes them. With zero bytes no
// read is made. A failed read sets reason and leaves hash untouched.
bool hashOf(PelxaMeshSource& data, int64_t bytes, uint64_t& hash, ZnString& reason)
{
    std::vector<uint8_t> head((size_t)bytes);
    PelxaMeshSource::Range range{0, bytes, head.data()};
    ZnString why;
    if (bytes > 0 && !data.readRanges(&range, 1, &why)) {
        reason.fail(sourceKind(why), "cannot read %s: %s", data.name(), why.getString());
        return false;
    }
    hash = headerHash(head.data(), head.size());
    return true;
}

// With an error handler installed, the text goes to it with the library prefix and a newline.
// Otherwise it goes to the log at level 3, without either.
void warn(const std::string& text)
{
    const std::string line = "PelxaMesh: " + text + "\n";
    if (PelxaMesh::errorHandler)
        PelxaMesh::errorHandler(line.c_str());
    else
        ZnLogFile::theLogInstance().tracef(3, "PelxaMesh", "%s", text.c_str());
}

}  // namespace

// Builds the whole side file in memory. It holds the header, one table entry per block sorted by
// block offset, then one part per block in the same order. Each part holds its records, a CRC of
// those records, then the checkpoint windows.
bool sideIndexBytes(PelxaMeshSource& data, int64_t hashedBytes, const std::vector<SideBlock>& blocks,
                    std::string& bytes, ZnString& reason)
{
    uint64_t hash = 0;
    if (!hashOf(data, hashedBytes, hash, reason)) return false;
    // Sorting also lays the parts out in table order, which open requires: each part must start no
    // earlier than the end of the previous one.
    std::vector<SideBlock> sorted = blocks;
    std::sort(sorted.begin(), sorted.end(),
              [](const SideBlock& a, const SideBlock& b) { return a.blockOffset < b.blockOffset; });
    std::string s(kMagic, sizeof kMagic);
    put(s, kVersion, 4);
    put(s, sorted.size(), 4);
    put(s, (uint64_t)data.size(), 8);
    put(s, (uint64_t)hashedBytes, 8);
    put(s, hash, 8);
    // This is byte 40. The CRC is filled in once the table is complete, and bytes 44-47 stay zero.
    const size_t crcAt = s.size();
    put(s, 0, 8);  // the CRC, then a zero
    std::string parts;
    // Parts begin right after the header and table; with three blocks that is 48 + 3 x 48 = 192.
    const size_t partsAt = kHead + kEntry * sorted.size();
    for (const SideBlock& b : sorted) {
        const PackedIndex& index = *b.index;
        put(s, (uint64_t)b.blockOffset, 8);
        put(s, (uint64_t)index.packedBytes, 8);
        put(s, (uint64_t)index.valueBytes, 8);
        put(s, (uint64_t)index.spacing, 8);
        put(s, partsAt + parts.size(), 8);
        put(s, index.points.size(), 4);
        put(s, (uint8_t)index.kind, 1);
        put(s, 0, 3);
        // The records first, then the windows: a reader that wants one
        // window can fetch it alone.
        const size_t recordsAt = parts.size();
        for (const Checkpoint& cp : index.points) {
            put(parts, (uint64_t)cp.in, 8);
            put(parts, (uint64_t)cp.out, 8);
            put(parts, (uint64_t)cp.runs, 8);
            put(parts, cp.bits, 1);
            put(parts, cp.lastByte, 1);
            put(parts, cp.token.kind, 1);
            put(parts, cp.token.value, 1);
            put(parts, cp.token.left, 1);
            put(parts, 0, 3);
            put(parts, cp.crc, 4);
            put(parts, cp.windowBytes, 4);
            put(parts, cp.window.size(), 4);
            // Each window carries its own CRC in its record, so find can check a window without
            // trusting its neighbours.
            put(parts, crc(cp.window.data(), cp.window.size()), 4);
        }
        // The records' CRC sits right after them. find reads it at points x 48 bytes into the
        // part, and open counts it in a part's minimum size.
        put(parts, crc(parts.data() + recordsAt, parts.size() - recordsAt), 4);
        for (const Checkpoint& cp : index.points) parts.append(reinterpret_cast<const char*>(cp.window.data()), cp.window.size());
    }
    // Bytes 0-39, then 44-47, then the table.
    const uint32_t tableCrc = crc(s.data() + kHead, s.size() - kHead, crc(s.data() + 44, 4, crc(s.data(), 40)));
    // The CRC chain skips its own four bytes at 40-43; open recomputes the same chain from the
    // header and table it reads.
    for (int i = 0; i < 4; ++i) s[crcAt + i] = (char)(tableCrc >> (8 * i));
    bytes = s + parts;
    return true;
}

// Dropping side_ makes every later find return nothing. Since looked_ stays set, the file is not
// opened again, so one bad entry disables the whole side file.
void SideIndexFile::ignore(const std::string& why)
{
    warn("ignoring the side index " + sideName_ + ": " + why);
    side_.reset();
    table_.clear();
}

bool SideIndexFile::open()
{
    // Set first so that a failed open is not retried by later finds.
    looked_ = true;
    ZnString why;
    side_ = data_->openBeside(kSideSuffix, &why);
    if (!side_) {
        // Most files have none: its absence is no news. A side file that
        // is there but cannot be read is worth a word.
        sideName_ = std::string(data_->name()) + kSideSuffix;
        // Only failures other than NotFound, None and Usage produce a warning; a missing file is
        // silent.
        if (why.kind() != PelxaMeshErrorKind::NotFound && why.kind() != PelxaMeshErrorKind::None &&
            why.kind() != PelxaMeshErrorKind::Usage)
            warn("ignoring the side index " + sideName_ + ": " + why.getString());
        return false;
    }
    sideName_ = side_->name();
    const int64_t size = side_->size(), dataSize = data_->size();
    if (size < (int64_t)kHead) {
        ignore("it is too short to be one");
        return false;
    }
    // For a 10 MiB data file, a side file over 44 MiB is refused. When the data size is unknown
    // (negative), this check is skipped.
    if (dataSize >= 0 && size > kMostPerDataByte * dataSize + (int64_t(4) << 20)) {
        ignore("it is far larger than any index of its data file");
        return false;
    }
    uint8_t head[kHead];
    PelxaMeshSource::Range range{0, (int64_t)kHead, head};
    if (!side_->readRanges(&range, 1, &why)) {
        ignore(why.getString());
        return false;
    }
    if (memcmp(head, kMagic, sizeof kMagic) != 0) {
        ignore("it is not a side index");
        return false;
    }
    const uint32_t version = (uint32_t)get(head + 8, 4);
    if (version != kVersion) {
        ignore("it is of version " + std::to_string(version) + ", this library reads version " +
               std::to_string(kVersion));
        return false;
    }
    const uint64_t count = get(head + 12, 4);
    // Bounds the count by what the file can hold before allocating the table. For example, a
    // 1000-byte file has room for (1000 - 48) / 48 = 19 entries.
    if (count > (uint64_t)(size - (int64_t)kHead) / kEntry) {
        ignore("it is damaged (it claims more arrays than it holds)");
        return false;
    }
    std::vector<uint8_t> table((size_t)count * kEntry);
    range = {(int64_t)kHead, (int64_t)table.size(), table.data()};
    if (!table.empty() && !side_->readRanges(&range, 1, &why)) {
        ignore(why.getString());
        return false;
    }
    if ((uint32_t)get(head + 40, 4) != crc(table.data(), table.size(), crc(head + 44, 4, crc(head, 40)))) {
        ignore("it is damaged (its checksum does not match)");
        return false;
    }
    uint64_t hash = 0;
    const int64_t hashed = (int64_t)get(head + 24, 8);
    // The recorded data size must match the data file. The hashed length must lie within both the
    // data file and kSideHashedBytes, and the data file's prefix must still hash to the stored
    // value.
    if ((int64_t)get(head + 16, 8) != dataSize || hashed < 0 || hashed > std::min(dataSize, kSideHashedBytes) ||
        !hashOf(*data_, hashed, hash, why) || hash != get(head + 32, 8)) {
        ignore("it is of another file, or of this file before it changed");
        return false;
    }
    // The first part may not start inside the header or table.
    int64_t previous = (int64_t)(kHead + table.size());
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = table.data() + i * kEntry;
        // partEnd starts as the side file's size. Each following entry cuts the previous one's
        // partEnd at its own partOffset, so only the last part runs to the end of the file.
        Entry entry{(int64_t)get(e, 8),      (int64_t)get(e + 8, 8), (int64_t)get(e + 16, 8), (int64_t)get(e + 24, 8),
                    (int64_t)get(e + 32, 8), size,                   (uint32_t)get(e + 40, 4), (unsigned)e[44]};
        // Parts follow each other in the table's order, each at least its records.
        if (entry.partOffset < previous || entry.partOffset > size ||
            (uint64_t)entry.points > (uint64_t)(size - entry.partOffset) / kRecord) {
            ignore("it is damaged (it describes an impossible layout)");
            return false;
        }
        if (!table_.empty()) table_.back().partEnd = entry.partOffset;
        // The minimum end of this part: its records plus the 4-byte CRC. The next part may not
        // start before it.
        previous = entry.partOffset + (int64_t)entry.points * (int64_t)kRecord + 4;
        table_.push_back(entry);
    }
    return true;
}

std::shared_ptr<const PackedIndex> SideIndexFile::find(int64_t blockOffset, CodecKind kind, int64_t packed,
                                                      int64_t values)
{
    std::lock_guard<std::mutex> hold(lock_);
    // The side file is opened lazily, under the lock, by the first find.
    if (!looked_ && !open()) return nullptr;
    if (!side_) return nullptr;
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.blockOffset == blockOffset; });
    if (it == table_.end()) return nullptr;
    const Entry e = *it;
    // A block at the right offset but with a different kind or size means the side file describes
    // other data, so all of it is dropped.
    if (e.kind != (unsigned)kind || e.packedBytes != packed || e.valueBytes != values) {
        ignore("it is of another file, or of this file before it changed");
        return nullptr;
    }
    std::string part;
    try {
        part.resize((size_t)(e.partEnd - e.partOffset));
    } catch (const std::bad_alloc&) {
        ignore("its part for the block at " + std::to_string(blockOffset) + " is too large to hold");
        return nullptr;
    }
    PelxaMeshSource::Range range{e.partOffset, (int64_t)part.size(), &part[0]};
    ZnString why;
    if (!side_->readRanges(&range, 1, &why)) {
        ignore(why.getString());
        return nullptr;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(part.data());
    const size_t records = (size_t)e.points * kRecord;
    if ((uint32_t)get(p + records, 4) != crc(p, records)) {
        ignore("it is damaged (a checksum does not match)");
        return nullptr;
    }
    // The part in the bytes of a saved index, whose loading checks that it
    // describes a possible block.
    PackedIndex index;
    index.kind = kind;
    index.packedBytes = e.packedBytes;
    index.valueBytes = e.valueBytes;
    index.spacing = e.spacing;
    index.points.resize(e.points);
    // Cursor into the windows, which start after the records and their CRC.
    size_t window = records + 4;
    for (uint32_t i = 0; i < e.points; ++i) {
        const uint8_t* r = p + (size_t)i * kRecord;
        Checkpoint& cp = index.points[i];
        cp.in = (int64_t)get(r, 8);
        cp.out = (int64_t)get(r + 8, 8);
        cp.runs = (int64_t)get(r + 16, 8);
        cp.bits = r[24];
        cp.lastByte = r[25];
        cp.token.kind = r[26];
        cp.token.value = r[27];
        cp.token.left = r[28];
        cp.crc = (uint32_t)get(r + 32, 4);
        cp.windowBytes = (uint32_t)get(r + 36, 4);
        const uint32_t length = (uint32_t)get(r + 40, 4);
        // Each window's stored length must fit in what remains of the part and match its CRC
        // before it is copied.
        if (length > part.size() - window || crc(p + window, length) != (uint32_t)get(r + 44, 4)) {
            ignore("it is damaged (a checksum does not match)");
            return nullptr;
        }
        cp.window.assign(p + window, p + window + length);
        window += length;
    }
    // The checkpoints round-trip through save and load so that PackedIndex::load's own checks
    // apply. The part must also end exactly where the last window does.
    const std::string saved = index.save();
    ZnString reason;
    std::shared_ptr<const PackedIndex> loaded = PackedIndex::load(saved.data(), saved.size(), reason);
    if (!loaded || window != part.size()) {
        ignore("it is damaged (it describes an impossible block)");
        return nullptr;
    }
    std::shared_ptr<PackedIndex> marked = std::const_pointer_cast<PackedIndex>(loaded);
    // load returns a const index that nothing else holds yet; it is marked here before being
    // handed out.
    marked->fromSideFile = true;
    return loaded;
}

void SideIndexFile::distrust(const char* array)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!side_) return;
    // Called when a block read through an index from this file does not match; every later find
    // then returns nothing.
    ignore(std::string("the packed block of ") + array + " is not the one it describes");
}

}  // namespace pelxamesh

bool PelxaMesh::writeSideIndex(ZnString* why)
{
    using pelxamesh::PackedIndex;
    // The packed arrays recorded in one file; their indexes are built on
    // every thread at once, an array each.
    std::vector<Data*> packed;
    const char* file = nullptr;
    int64_t firstBlock = pelxamesh::kSideHashedBytes;
    for (Data* d : dataList) {
        // Arrays without a recorded file position are left out; all the rest must come from one
        // file.
        if (!d || d->getFilePos() <= 0 || !d->getFileName()) continue;
        if (!file) file = d->getFileName();
        if (strcmp(file, d->getFileName()) != 0) {
            if (why) why->fail(PelxaMeshErrorKind::Usage, "its arrays are recorded in more than one file (%s, %s)", file,
                               d->getFileName());
            return false;
        }
        // The hash covers the data file's bytes before its earliest recorded array, up to
        // kSideHashedBytes.
        firstBlock = std::min(firstBlock, d->getFilePos());
        if (PelxaMeshAccess::storedCodec(*d)) packed.push_back(d);
    }
    if (!file) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "it was not read with recorded positions from a file");
        return false;
    }
    // The first recorded array opens the data file that the hash is taken from.
    Data* first = nullptr;
    for (Data* d : dataList)
        if (d && d->getFilePos() > 0 && d->getFileName()) {
            first = d;
            break;
        }
    std::shared_ptr<PelxaMeshSource> source = pelxamesh::recordedSource(*first, 0, why);
    if (!source) return false;
    if (source->remote()) {
        if (why) why->fail(PelxaMeshErrorKind::Usage, "%s: side indexes are written beside files on this machine, not URLs",
                           source->name());
        return false;
    }
    std::vector<ZnString> reasons(packed.size());
    // Each task writes only its own slot. char is used rather than bool because std::vector<bool>
    // packs bits, so neighbouring writes from different threads would touch the same byte.
    std::vector<char> failed(packed.size(), 0);
    {
        pelxamesh::TaskPool pool(pelxamesh::threadCount(threads()));
        pool.run(packed.size(), [&](size_t i) {
            if (!packed[i]->indexPackedBlock(&reasons[i])) failed[i] = 1;
        });
    }
    // Results are read only after the pool's block ends. The first failing array in list order is
    // the one reported.
    for (size_t i = 0; i < packed.size(); ++i)
        if (failed[i]) {
            if (why) *why = reasons[i];
            return false;
        }
    std::vector<pelxamesh::SideBlock> blocks;
    for (Data* d : packed) blocks.push_back({d->getFilePos(), pelxamesh::knownIndex(*d)});
    std::string bytes;
    ZnString reason;
    // The hashed length is also capped at the data file's size.
    if (!pelxamesh::sideIndexBytes(*source, std::min(firstBlock, source->size()), blocks, bytes, reason)) {
        if (why) *why = reason;
        return false;
    }
    const std::string target = std::string(file) + pelxamesh::kSideSuffix;
    ZnAtomicFile out;
    FILE* fp = out.open(target.c_str());
    // A failed open, a short write or a failed commit all report errno under the target's name.
    if (!fp || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size() || !out.commit()) {
        if (why) why->fail(PelxaMeshErrorKind::IO, "cannot write %s: %s", target.c_str(), strerror(errno));
        return false;
    }
    return true;
}
