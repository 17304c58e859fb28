// What loading a whole array and reading a part of it share: the source an
// array's position was recorded in, checked to be still the one that was read.
#ifndef PELXAMESH_LAZY_LOADING_H
#define PELXAMESH_LAZY_LOADING_H

#include "model/access.h"
#include "sources/file_source.h"

#include <memory>
#include <mutex>
#include <vector>

namespace pelxamesh {

// The source to read d's recorded block from: the one its document was read
// through, or, for an array that holds none, its file opened anew by name.
// Either must still be what was read and hold storedBytes bytes from d's
// position. Null, with the reason in why (when not null), otherwise.
std::shared_ptr<PelxaMeshSource> recordedSource(const PelxaMesh::Data& d, int64_t storedBytes, ZnString* why);

// Writes "array <reference/name> of <file>: " into why, then the reason, of kind.
void describeFailure(const PelxaMesh::Data& d, PelxaMeshErrorKind kind, const char* reason, ZnString* why);
// The same with the words and the kind of an inner failure, after prefix.
void describeFailure(const PelxaMesh::Data& d, const char* prefix, const ZnString& inner, ZnString* why);

// Reads length bytes at offset of source into dest, in pieces while a
// progress handler listens. Returns length, fewer when the source ends
// early, or -1: a read error (reason in why) or a cancelled load (reported).
int64_t readAll(PelxaMeshSource& source, int64_t offset, void* dest, int64_t length, ZnString* why);

// Held while an array's own state changes under partial reads running
// beside it (its index built or set); chosen by the array, so arrays of a
// document rarely wait for each other.
std::mutex& arrayLock(const PelxaMesh::Data* d);

struct PackedPiece;
class PackedIndex;

// The index of d's packed block when it has one (set, built, or given by
// its document's side file); null otherwise, and none is built.
std::shared_ptr<const PackedIndex> knownIndex(PelxaMesh::Data& d);

// Drops d's index when it came from a side file and d's block was found
// other than it says: the side file is then given up, with a warning.
void distrustIndex(PelxaMesh::Data& d);

// Decodes the whole block through index: packed holds all its packed bytes,
// values gets all its values, the stretches between checkpoints decoded on
// up to threads threads at once. False with the reason when a stretch is
// not the one the index describes (values then partly written).
bool unpackStretches(const PackedIndex& index, const uint8_t* packed, uint8_t* values, int threads, ZnString& reason);

// Reads pieces (in increasing order) of d's recorded packed block into out,
// in the file's byte order, through the block's index, built first when d
// has none. False with the reason in why.
bool readPackedPart(PelxaMesh::Data& d, const std::vector<PackedPiece>& pieces, unsigned char* out, ZnString* why);

}  // namespace pelxamesh

#endif
