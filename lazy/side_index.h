// The side index FILE.pxi: the checkpoint indexes of every packed block of
// FILE in a file beside it (its layout is in docs/side-index.md), written
// once and found by every later read of FILE, by path or by URL.
//
// It is a cache, never trusted: it is tied to its data file by the file's
// size, a hash of its header and the CRC-32 of every stretch it describes,
// and one that does not match (stale, damaged, foreign, of another version)
// is ignored with a warning naming it; the read goes on without it.
#ifndef PELXAMESH_LAZY_SIDE_INDEX_H
#define PELXAMESH_LAZY_SIDE_INDEX_H

#include "lazy/packed_index.h"

#include <pelxamesh/source.h>

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelxamesh {

// What is appended to a data file's name (or a URL's path) to name its side index.
extern const char* const kSideSuffix;
// Bytes of the data file's start that a side index hashes at most: its
// header, or as much of it as the first request for a remote file brings.
const int64_t kSideHashedBytes = int64_t(64) << 10;

// One packed block to index: where it starts in the data file, and its index.
struct SideBlock {
    int64_t blockOffset;
    std::shared_ptr<const PackedIndex> index;
};

// The bytes of a side index of data (whose first hashedBytes bytes are
// hashed) holding blocks (in any order). False with the reason when data
// cannot be read.
bool sideIndexBytes(PelxaMeshSource& data, int64_t hashedBytes, const std::vector<SideBlock>& blocks,
                    std::string& bytes, ZnString& reason);

// The side index of one document's data file: looked for once, when an
// array first asks for an index, and kept (or its absence) for the
// document. Safe to use from several threads at once.
class SideIndexFile {
public:
    explicit SideIndexFile(std::shared_ptr<PelxaMeshSource> data) : data_(std::move(data)) {}

    // The index the side file holds for the block at blockOffset, of kind,
    // packed and values bytes; null when there is no side file, it does
    // not match the data file (said once, in a warning naming it) or holds
    // no such block. Only the side file's table and that block's part of
    // it are read.
    std::shared_ptr<const PackedIndex> find(int64_t blockOffset, CodecKind kind, int64_t packed, int64_t values);
    // Gives up the side file after a stretch of array was found other than
    // it says (warned once): no later read uses it.
    void distrust(const char* array);

private:
    struct Entry {
        int64_t blockOffset, packedBytes, valueBytes, spacing, partOffset, partEnd;
        uint32_t points;
        unsigned kind;
    };
    // Opens the side file and reads its table; false (and warned) when it
    // is absent or does not match. Under lock_.
    bool open();
    // Warns that the side file is ignored, and why; drops it.
    void ignore(const std::string& why);

    std::mutex lock_;
    bool looked_ = false;
    std::shared_ptr<PelxaMeshSource> data_, side_;
    std::string sideName_;
    std::vector<Entry> table_;
};

}  // namespace pelxamesh

#endif
