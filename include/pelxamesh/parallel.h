// Writing one file from many MPI processes, and reading it back box by box:
// the C++ side of libpelxamesh_mpi (CMake target pelxamesh::mpi).
//
// Every process of the communicator describes the same document (locations,
// arrays, parameters, fields) and holds a half-open box lo <= node < hi of
// each lattice that is split over the processes; the boxes of all processes
// cover each such lattice exactly once. Arrays on the locations that are not
// split (connectivity, small arrays) are written from process 0's values.
//
// Every call here is collective: all processes of the communicator make it,
// in the same order, and all get the same result and the same message.
#ifndef PELXAMESH_PARALLEL_H
#define PELXAMESH_PARALLEL_H

#include <pelxamesh/errors.h>
#include <pelxamesh/mesh.h>

#include <mpi.h>
#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>

#if defined(__GNUC__) || defined(__clang__)
#define PELXAMESH_MPI_API __attribute__((visibility("default")))
#else
#define PELXAMESH_MPI_API
#endif

namespace pelxamesh {
namespace mpi {

// The failure of a collective call, the same on every process.
struct PELXAMESH_MPI_API Error {
    PelxaMeshErrorKind kind = PelxaMeshErrorKind::None;
    std::string message;
};

// One write of one document from all processes of a communicator.
class PELXAMESH_MPI_API ParallelWriter {
public:
    // comm is duplicated for the writer's own messages; info carries MPI-IO
    // hints (striping, collective buffering) to the file's open, or is
    // MPI_INFO_NULL. Collective over comm.
    explicit ParallelWriter(MPI_Comm comm, MPI_Info info = MPI_INFO_NULL);
    // Collective over the writer's communicator.
    ~ParallelWriter();
    ParallelWriter(const ParallelWriter&) = delete;
    ParallelWriter& operator=(const ParallelWriter&) = delete;

    // Splits the named location over the processes: this one holds nodes
    // lo[d] <= node < hi[d] on each dimension d (an empty box is allowed).
    // Checked, against the lattice and the other processes' boxes, by write().
    void setLocalBox(const char* location, const int64_t* lo, const int64_t* hi);
    // The values of array on this process's box: box nodes x dim() elements,
    // the first dimension fastest, in host byte order; kept by the caller
    // until write() returns. An array on a split location without such
    // values is written from the box of its own values, when it holds the
    // whole lattice.
    void setBoxValues(const PelxaMesh::Data* array, const void* values, int64_t bytes);
    // zlib level of VoZip and VoRLEZ streams: -1 (zlib's default) or 1 to 9.
    void setZipLevel(int level) { zipLevel_ = level; }
    // Version written in the first header line (3.0 unless set).
    void setVersion(unsigned short major, unsigned short minor)
    {
        versionMajor_ = major;
        versionMinor_ = minor;
    }

    // Writes mesh to path in format. Unpacked blocks are written with
    // collective MPI-IO straight from the boxes and give the very bytes a
    // single process writes from the whole lattice; packed and ASCII blocks
    // are made from slabs along the slowest dimension (the boxes are moved
    // into slabs first unless each already lies in one run of the file) and
    // joined into one valid stream. The file is written beside path under a
    // temporary name and renamed over path only when every process
    // succeeded; otherwise an existing file at path is left as it was, and
    // every process gets false with the same message in error.
    bool write(const PelxaMesh& mesh, const char* path, PelxaMesh::Format format, Error* error);

private:
    MPI_Comm comm_;
    MPI_Info info_;
    int zipLevel_ = -1;
    unsigned short versionMajor_ = 3, versionMinor_ = 0;
    struct Box {
        int64_t lo[4];
        int64_t hi[4];
    };
    std::map<std::string, Box> boxes_;
    struct Values {
        const void* values;
        int64_t bytes;
    };
    std::unordered_map<const PelxaMesh::Data*, Values> values_;
};

// Reads this process's box lo <= node < hi of array, all components of each
// node, into buffer (bufferBytes at least the box's bytes), first dimension
// fastest, in host byte order. Collective over comm; each process names its
// own box (an empty one takes part without reading). Where the array's block
// lies unpacked in a binary file whose position was recorded (a lazy read)
// on every process, the boxes are read with one collective MPI-IO read, so a
// parallel file system sees large requests; otherwise each process reads its
// box through the library's partial reads. info: MPI-IO hints or
// MPI_INFO_NULL. False, with the same message on every process, when any
// process failed.
PELXAMESH_MPI_API bool readBoxAll(MPI_Comm comm, MPI_Info info, PelxaMesh::Data& array, const int64_t* lo,
                                  const int64_t* hi, void* buffer, int64_t bufferBytes, Error* error);

}  // namespace mpi
}  // namespace pelxamesh

#endif
