/*
 * Gives collective calls one verdict and the datatypes they use. failHere raises a LocalFailure on
 * one process, and agree then turns each process's failure into a verdict shared by all, through a
 * min-reduction and broadcasts. NodeBox, intersect and copyPart measure boxes of nodes and move
 * them between buffers. partType and BoxView build committed MPI types that pick a box out of a
 * buffer or place it in the lattice stored in the file. A BoxView frees its types only when it
 * built them.
 */
#include "mpi/collective.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace pelxamesh {
namespace mpi {

void failHere(PelxaMeshErrorKind kind, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // A message longer than 1023 bytes is cut short.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw LocalFailure{kind, text};
}

bool agree(MPI_Comm comm, const Error& mine, Error* out)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    // A process without a failure offers size, which no rank equals, so the minimum is the lowest
    // failing rank: with size 4 and ranks 1 and 3 failing, first is 1.
    int candidate = mine.kind == PelxaMeshErrorKind::None ? size : rank;
    int first = size;
    MPI_Allreduce(&candidate, &first, 1, MPI_INT, MPI_MIN, comm);
    if (first == size) return true;
    // The lowest failing process tells its kind and text to all.
    long long head[2] = {(long long)mine.kind, (long long)mine.message.size()};
    // Every process has the same first after the reduction, so all join this broadcast with one
    // root.
    MPI_Bcast(head, 2, MPI_LONG_LONG, first, comm);
    // Receivers size their buffer from the broadcast length first; empty text skips the second
    // broadcast.
    std::string text = rank == first ? mine.message : std::string((size_t)head[1], ' ');
    if (head[1] > 0) MPI_Bcast(&text[0], (int)head[1], MPI_CHAR, first, comm);
    if (out) {
        out->kind = PelxaMeshErrorKind(head[0]);
        out->message = text;
    }
    return false;
}

std::string mpiErrorText(int code)
{
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) return "MPI error " + std::to_string(code);
    return std::string(text, (size_t)length);
}

int64_t NodeBox::nodes() const
{
    if (nDim < 1) return 0;
    int64_t n = 1;
    // A dimension with hi <= lo counts 0, so the product is 0; nDim 0 also gives 0.
    for (int d = 0; d < nDim; ++d) n *= hi[d] > lo[d] ? hi[d] - lo[d] : 0;
    return n;
}

NodeBox intersect(const NodeBox& a, const NodeBox& b)
{
    NodeBox c;
    c.nDim = a.nDim;
    for (int d = 0; d < a.nDim; ++d) {
        c.lo[d] = a.lo[d] > b.lo[d] ? a.lo[d] : b.lo[d];
        c.hi[d] = a.hi[d] < b.hi[d] ? a.hi[d] : b.hi[d];
        // Disjoint ranges collapse to lo == hi, so nodes() of the result is 0.
        if (c.hi[d] < c.lo[d]) c.hi[d] = c.lo[d];
    }
    return c;
}

void copyPart(const char* source, const NodeBox& from, char* target, const NodeBox& to, const NodeBox& part,
              int64_t nodeBytes)
{
    if (part.empty()) return;
    int64_t count[4] = {1, 1, 1, 1};
    for (int d = 0; d < part.nDim; ++d) count[d] = part.count(d);
    // Offsets of a node (in nodes) within each buffer.
    auto at = [&](const NodeBox& box, const int64_t* node) {
        int64_t index = 0, stride = 1;
        for (int d = 0; d < box.nDim; ++d) {
            index += (node[d] - box.lo[d]) * stride;
            stride *= box.count(d);
        }
        return index;
    };
    // Dimension 0 is fastest in both buffers, so each row of count[0] nodes is contiguous and
    // takes one memcpy; unused dimensions keep count 1.
    const size_t row = (size_t)(count[0] * nodeBytes);
    int64_t node[4] = {part.lo[0], part.lo[1], part.lo[2], part.lo[3]};
    for (int64_t w = 0; w < count[3]; ++w)
        for (int64_t z = 0; z < count[2]; ++z)
            for (int64_t y = 0; y < count[1]; ++y) {
                node[1] = part.lo[1] + y;
                node[2] = part.lo[2] + z;
                node[3] = part.lo[3] + w;
                memcpy(target + at(to, node) * nodeBytes, source + at(from, node) * nodeBytes, row);
            }
}

MPI_Datatype partType(const NodeBox& holder, const NodeBox& part, MPI_Datatype node)
{
    // Subarrays count the slowest dimension first.
    int sizes[4], subsizes[4], starts[4];
    for (int d = 0; d < holder.nDim; ++d) {
        // MPI_ORDER_C wants the slowest dimension first, so the indices are reversed: with nDim 2,
        // dimension 0 goes to slot 1.
        const int k = holder.nDim - 1 - d;
        sizes[k] = (int)holder.count(d);
        subsizes[k] = (int)part.count(d);
        starts[k] = (int)(part.lo[d] - holder.lo[d]);
    }
    MPI_Datatype type;
    MPI_Type_create_subarray(holder.nDim, sizes, subsizes, starts, MPI_ORDER_C, node, &type);
    MPI_Type_commit(&type);
    return type;
}

int64_t firstNodeIndex(const NodeBox& box, const int* dims)
{
    int64_t index = 0, stride = 1;
    for (int d = 0; d < box.nDim; ++d) {
        // With dims {10,5} and lo {2,3}, the index is 2 + 3 * 10 = 32.
        index += box.lo[d] * stride;
        stride *= dims[d];
    }
    return index;
}

bool isOneRun(const NodeBox& box, const int* dims)
{
    // Whole along the fastest dimensions, any range on one, single beyond.
    int d = 0;
    while (d < box.nDim && box.lo[d] == 0 && box.hi[d] == dims[d]) ++d;
    for (int k = d + 1; k < box.nDim; ++k)
        if (box.count(k) > 1) return false;
    return true;
}

BoxView::BoxView(const NodeBox& box, const int* dims, int64_t nodeBytes)
{
    // A view of no bytes is not portable; plain bytes, of which none are
    // taken, are.
    if (box.empty()) return;
    if (nodeBytes > INT_MAX || box.count(0) * nodeBytes > INT_MAX)
        failHere(PelxaMeshErrorKind::Limit, "a row of %lld nodes of %lld bytes is more than MPI counts in one type",
                 (long long)box.count(0), (long long)nodeBytes);
    // Rows are the nodes of the other dimensions: counts {3,4,2} give 8.
    const int64_t rows = box.nodes() / box.count(0);
    if (rows > INT_MAX)
        failHere(PelxaMeshErrorKind::Limit, "a box of %lld rows is more than MPI counts in one call", (long long)rows);
    // Whole rows of bytes, then one strided level per slower dimension: the
    // type names each row of the box as one run of bytes, as a parallel
    // HDF5 hyperslab does.
    MPI_Type_contiguous((int)(box.count(0) * nodeBytes), MPI_BYTE, &node_);
    MPI_Datatype level = node_;
    // Consecutive lattice rows lie dims[0] * nodeBytes apart; each slower level multiplies the
    // stride by its dimension.
    MPI_Aint stride = (MPI_Aint)(dims[0] * nodeBytes);
    std::vector<MPI_Datatype> made;
    for (int d = 1; d < box.nDim; ++d) {
        MPI_Datatype next;
        MPI_Type_create_hvector((int)box.count(d), 1, stride, level, &next);
        made.push_back(next);
        level = next;
        stride *= dims[d];
    }
    // The duplicate stays valid after the intermediate types are freed; with nDim 1 it copies
    // node_ itself.
    MPI_Type_dup(level, &file_);
    MPI_Type_commit(&file_);
    for (MPI_Datatype& t : made) MPI_Type_free(&t);
    MPI_Type_contiguous((int)(box.count(0) * nodeBytes), MPI_BYTE, &memory_);
    MPI_Type_commit(&memory_);
    offset_ = firstNodeIndex(box, dims) * nodeBytes;
    rows_ = (int)rows;
}

BoxView::~BoxView()
{
    // An empty box leaves rows_ at 0 and the types at their defaults, which are not freed.
    if (rows_ == 0) return;
    MPI_Type_free(&memory_);
    MPI_Type_free(&file_);
    MPI_Type_free(&node_);
}

}  // namespace mpi
}  // namespace pelxamesh
