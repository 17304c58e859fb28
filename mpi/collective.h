// What the collective calls share: one verdict for all processes, boxes of
// nodes, and the file views that place a box in a block of the file.
#ifndef PELXAMESH_MPI_COLLECTIVE_H
#define PELXAMESH_MPI_COLLECTIVE_H

#include <pelxamesh/parallel.h>

#include <mpi.h>
#include <stdint.h>

#include <string>

namespace pelxamesh {
namespace mpi {

// A failure found on this process, before all processes hear of it.
struct LocalFailure {
    PelxaMeshErrorKind kind;
    std::string message;
};

// Throws a LocalFailure with a printf-style message.
[[noreturn]] void failHere(PelxaMeshErrorKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Every process passes its own failure (kind None: none); all get true when
// nobody failed, else false with the failure of the lowest failing process
// in *out, so every process reports the same text. Collective.
bool agree(MPI_Comm comm, const Error& mine, Error* out);

// The text of an MPI error code.
std::string mpiErrorText(int code);

// Nodes lo <= node < hi on dimensions 0 to nDim - 1, the first fastest.
struct NodeBox {
    int nDim = 0;
    int64_t lo[4] = {0, 0, 0, 0};
    int64_t hi[4] = {0, 0, 0, 0};

    int64_t count(int d) const { return hi[d] - lo[d]; }
    int64_t nodes() const;
    bool empty() const { return nodes() == 0; }
};

// The common part of two boxes of one lattice (possibly empty).
NodeBox intersect(const NodeBox& a, const NodeBox& b);

// Copies the nodes of part (inside both from and to) from a buffer that
// holds box from to one that holds box to, nodeBytes each.
void copyPart(const char* source, const NodeBox& from, char* target, const NodeBox& to, const NodeBox& part,
              int64_t nodeBytes);

// A type that picks the nodes of part out of a buffer that holds box
// holder, each one node; committed, for the caller to free.
MPI_Datatype partType(const NodeBox& holder, const NodeBox& part, MPI_Datatype node);

// Position of a box's first node in the lattice's node order, and whether
// its nodes follow each other there without a gap.
int64_t firstNodeIndex(const NodeBox& box, const int* dims);
bool isOneRun(const NodeBox& box, const int* dims);

// A file view that shows the nodes of box inside a lattice of dims, each
// nodeBytes long, from offset() bytes after the lattice's first node, and
// the memory type that lays the box's buffer out in whole first-dimension
// rows: rows() of type memory(). The types are freed by the destructor. An
// empty box gets a view of no bytes.
class BoxView {
public:
    BoxView(const NodeBox& box, const int* dims, int64_t nodeBytes);
    ~BoxView();
    BoxView(const BoxView&) = delete;
    BoxView& operator=(const BoxView&) = delete;

    MPI_Datatype file() const { return file_; }
    MPI_Datatype memory() const { return memory_; }
    int rows() const { return rows_; }
    MPI_Offset offset() const { return offset_; }

private:
    MPI_Datatype node_ = MPI_DATATYPE_NULL, file_ = MPI_BYTE, memory_ = MPI_BYTE;
    int rows_ = 0;
    MPI_Offset offset_ = 0;
};

}  // namespace mpi
}  // namespace pelxamesh

#endif
