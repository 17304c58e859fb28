// The collective read of every process's box of one array.
#include <pelxamesh/parallel.h>

#include "model/access.h"
#include "mpi/collective.h"
#include "support/byteswap.h"
#include "support/fnv_hash.h"

#include <string.h>

#include <memory>
#include <new>
#include <string>

namespace pelxamesh {
namespace mpi {

namespace {

using Data = PelxaMesh::Data;
using Kind = PelxaMeshErrorKind;

// The ranks compare 64 bits of what they each describe.
uint64_t hashOf(const std::string& text)
{
    // Hashes exactly size() bytes of the text, so equal texts give equal hashes on every rank.
    return fnv1a64(text.data(), text.size());
}

// Builds the array's name for messages: its name, else its reference, else "(unnamed)". When its
// location has a name, that comes first with a slash, as in "grid/T".
std::string shownName(const Data& d)
{
    std::string name = d.name() ? d.name() : (d.reference() ? d.reference() : "(unnamed)");
    if (d.location() && d.location()->name()) name = std::string(d.location()->name()) + "/" + name;
    return name;
}

}  // namespace

// Collective over comm: every process must call it, even with an empty box, because each path ends
// in MPI_Allreduce or agree calls that all ranks must reach. The result is true only when agree
// accepts every process's local error state.
bool readBoxAll(MPI_Comm comm, MPI_Info info, PelxaMesh::Data& array, const int64_t* lo, const int64_t* hi,
                void* buffer, int64_t bufferBytes, Error* error)
{
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    Error local, agreed;
    // Each call is a collective point. The failing branches below still call it, so no process is
    // left waiting in agree.
    auto verdict = [&]() {
        if (agree(comm, local, &agreed)) return true;
        if (error) *error = agreed;
        return false;
    };
    NodeBox box;
    int64_t needed = 0;
    bool direct = false;
    std::string where;
    try {
        const PelxaMesh::Location* l = array.location();
        // The checks throw LocalFailure, which is caught below. A bad box becomes this process's
        // error, shared at the verdict instead of ending the process early.
        if (!lo || !hi) failHere(Kind::Usage, "no box given on process %d", rank);
        if (!l || l->nDim() < 1 || l->nDim() > 4)
            failHere(Kind::Usage, "array %s is not on a location of 1 to 4 dimensions", shownName(array).c_str());
        box.nDim = l->nDim();
        for (int k = 0; k < box.nDim; ++k) {
            // hi is exclusive: lo 2 and hi 5 on a dimension of 5 nodes covers nodes 2, 3 and 4. hi
            // equal to the dimension is allowed, and lo equal to hi gives an empty box.
            if (lo[k] < 0 || hi[k] < lo[k] || hi[k] > l->dims()[k])
                failHere(Kind::Usage,
                         "the box of process %d, %lld to %lld on dimension %d of array %s, is outside 0 to %d "
                         "(lo <= hi)",
                         rank, (long long)lo[k], (long long)hi[k], k, shownName(array).c_str(), l->dims()[k]);
            box.lo[k] = lo[k];
            box.hi[k] = hi[k];
        }
        // Bytes per node are the element size times the components: a 4-byte type with dim 3 gives
        // 12.
        const int64_t nodeBytes = ZnPrimType::sizeOf(array.primType()) * array.dim();
        needed = box.nodes() * nodeBytes;
        // Only an empty box may come with a NULL buffer.
        if (needed > 0 && !buffer) failHere(Kind::Usage, "the buffer is NULL on process %d", rank);
        if (bufferBytes < needed)
            failHere(Kind::Usage, "a buffer of %lld bytes on process %d is smaller than the %lld bytes of its box",
                     (long long)bufferBytes, rank, (long long)needed);
        // An unpacked block of a binary file, located but not loaded.
        direct = !array.dataPtr() && array.getFilePos() > 0 && array.getFileName() &&
                 !PelxaMeshAccess::storedCodec(array) && array.getFileFormat() != PelxaMesh::ASCII;
        if (direct) where = std::string(array.getFileName()) + "@" + std::to_string(array.getFilePos());
    } catch (const LocalFailure& f) {
        local = Error{f.kind, f.message};
    }
    if (!verdict()) return false;

    // Collective MPI-IO only when every process reads the same block.
    const uint64_t h = direct ? hashOf(where) : 0;
    // Under MAX, all[1] equals h and all[2] equals ~h only when no rank has a larger or a smaller
    // hash, so every rank names the same file and position. The MIN below adds that every rank is
    // direct, so all ranks take the same branch into the collective open.
    unsigned long long mine[3] = {direct ? 1ull : 0ull, h, ~h}, all[3];
    MPI_Allreduce(mine, all, 3, MPI_UNSIGNED_LONG_LONG, MPI_MAX, comm);
    int directHere = direct ? 1 : 0, directEverywhere = 0;
    MPI_Allreduce(&directHere, &directEverywhere, 1, MPI_INT, MPI_MIN, comm);
    if (directEverywhere && all[1] == h && all[2] == ~h) {
        const int64_t nodeBytes = ZnPrimType::sizeOf(array.primType()) * array.dim();
        MPI_File fh;
        int rc = MPI_File_open(comm, array.getFileName(), MPI_MODE_RDONLY, info, &fh);
        if (rc != MPI_SUCCESS) {
            local = Error{Kind::IO, "cannot read " + std::string(array.getFileName()) + " on process " +
                                        std::to_string(rank) + ": " + mpiErrorText(rc)};
            verdict();
            return false;
        }
        auto note = [&](int code) {
            if (code != MPI_SUCCESS && local.kind == Kind::None)
                local = Error{Kind::IO, "cannot read array " + shownName(array) + " on process " +
                                            std::to_string(rank) + ": " + mpiErrorText(code)};
        };
        // If the real view throws, an empty box's view stands in, so this process still joins the
        // collective set_view and read_all with zero rows.
        std::unique_ptr<BoxView> view;
        try {
            view.reset(new BoxView(box, array.location()->dims(), nodeBytes));
        } catch (const LocalFailure& f) {
            local = Error{f.kind, f.message};
            NodeBox none;
            none.nDim = box.nDim;
            view.reset(new BoxView(none, array.location()->dims(), nodeBytes));
        }
        note(MPI_File_set_view(fh, array.getFilePos() + view->offset(), MPI_BYTE, view->file(), "native", info));
        MPI_Status status;
        // With zero rows no buffer is passed, matching the NULL buffer allowed for an empty box.
        note(MPI_File_read_all(fh, view->rows() ? buffer : nullptr, view->rows(), view->memory(), &status));
        if (local.kind == Kind::None && view->rows()) {
            int count = 0;
            MPI_Get_count(&status, view->memory(), &count);
            // Fewer rows than asked means the file ended inside the array.
            if (count != view->rows())
                local = Error{Kind::Corrupt, "array " + shownName(array) + " runs past the end of " +
                                                 array.getFileName() + " (process " + std::to_string(rank) + ")"};
        }
        note(MPI_File_close(&fh));
        const int unit = (int)ZnPrimType::sizeOf(array.primType());
        // When the file is not little-endian, the buffer is swapped in groups of one element's
        // size. Single-byte elements need no swap, and a failed read skips it.
        if (local.kind == Kind::None && array.getFileFormat() != PelxaMesh::BINARY_LITTLE_ENDIAN && unit > 1)
            swapGroups(buffer, (size_t)needed, unit);
        return verdict();
    }

    // Packed, loaded or from elsewhere: each process reads its own box.
    if (needed > 0) {
        Data::Box part;
        // Dimensions beyond the location's start at 0 with count 1, so the box spans all four
        // dimensions of Data::Box.
        for (int k = 0; k < 4; ++k) part.first[k] = 0, part.count[k] = 1, part.step[k] = 1;
        for (int k = 0; k < box.nDim; ++k) part.first[k] = box.lo[k], part.count[k] = box.count(k);
        ZnString why;
        try {
            // A failure that carries no error kind is reported as IO.
            if (!array.readBox(part, Data::AllComponents, buffer, needed, &why))
                local = Error{why.kind() == Kind::None ? Kind::IO : why.kind(),
                              "cannot read a box of array " + shownName(array) + " on process " +
                                  std::to_string(rank) + ": " + why.getString()};
        } catch (const ZnMemoryException&) {
            local = Error{Kind::Memory, "out of memory on process " + std::to_string(rank)};
        } catch (const std::bad_alloc&) {
            local = Error{Kind::Memory, "out of memory on process " + std::to_string(rank)};
        }
    }
    return verdict();
}

}  // namespace mpi
}  // namespace pelxamesh
