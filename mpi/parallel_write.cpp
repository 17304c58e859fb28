// The collective write: every process checks what it holds, all agree on
// one verdict before anything touches the disk, packed and text blocks are
// made from slabs and sized for the header, and the blocks go into a
// temporary file that process 0 renames over the target once all succeeded.
#include <pelxamesh/parallel.h>

#include "model/access.h"
#include "mpi/collective.h"
#include "support/byteswap.h"
#include "support/fnv_hash.h"
#include "mpi/joined_streams.h"
#include "writer/format_choice.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace pelxamesh {
namespace mpi {

namespace {

using Data = PelxaMesh::Data;
using Location = PelxaMesh::Location;
using Access = PelxaMeshAccess;
using Kind = PelxaMeshErrorKind;

std::string shownName(const Data* d)
{
    std::string name = d->name() ? d->name() : (d->reference() ? d->reference() : "(unnamed)");
    if (d->location() && d->location()->name()) name = std::string(d->location()->name()) + "/" + name;
    return name;
}

int64_t nodesOf(const Data* d)
{
    return d->location() ? d->location()->nNodes() : 0;
}

NodeBox wholeOf(const Location* l)
{
    NodeBox box;
    box.nDim = l->nDim();
    for (int k = 0; k < box.nDim; ++k) box.hi[k] = l->dims()[k];
    return box;
}

NodeBox emptyOf(const Location* l)
{
    NodeBox box;
    box.nDim = l->nDim();
    return box;
}

// The ranks compare 64 bits of what they each describe.
uint64_t hashOf(const std::string& text)
{
    return fnv1a64(text.data(), text.size());
}

// The header the serial writer prints for mesh, with the packed sizes given.
std::string headerText(const PelxaMesh& mesh, const FormatChoice& choice, unsigned short major,
                       unsigned short minor, const std::vector<int>& codedSizes)
{
    std::vector<int> saved;
    for (int i = 0; i < mesh.dataList.size(); ++i) {
        Data* d = mesh.dataList[i];
        saved.push_back(d ? d->getCodedSize() : 0);
        if (d) Access::codedSize(*d) = codedSizes[(size_t)i];
    }
    char* text = nullptr;
    size_t length = 0;
    FILE* fp = open_memstream(&text, &length);
    if (fp) {
        fprintf(fp, "# PelxaMesh %s %d.%d\n\n", choice.word, major, minor);
        mesh.info(fp);
        if (mesh.dataList.size() > 0) fputs("# Data section follows\n", fp);
        fclose(fp);
    }
    for (int i = 0; i < mesh.dataList.size(); ++i)
        if (mesh.dataList[i]) Access::codedSize(*mesh.dataList[i]) = saved[(size_t)i];
    if (!text) throw std::bad_alloc();
    std::string header(text, length);
    free(text);
    return header;
}

// The rows of an ASCII block for n nodes of values, as the serial writer
// prints them: through a document of one location that holds just them.
std::string asciiRows(const Data* d, const char* values, int64_t n)
{
    if (n == 0) return std::string();
    if (n > INT_MAX) failHere(Kind::Limit, "a slab of %lld nodes is too long to print at once", (long long)n);
    PelxaMesh one;
    int count = (int)n;
    Location* l = new Location("L", 1, &count);
    one.insert(l);
    Data* a = new Data("a", l, d->primType(), d->dim(), const_cast<char*>(values));
    one.insert(a);
    char* text = nullptr;
    size_t length = 0;
    FILE* fp = open_memstream(&text, &length);
    if (!fp) throw std::bad_alloc();
    const int ok = one.write(fp, PelxaMesh::ASCII, 3, 0);
    fclose(fp);
    std::string all(text ? text : "", length);
    free(text);
    const std::string opening = "# Data section follows\n@1\n";
    const size_t at = all.find(opening);
    if (!ok || at == std::string::npos || all.empty() || all.back() != '\n')
        failHere(Kind::IO, "array %s could not be printed as text", shownName(d).c_str());
    return all.substr(at + opening.size(), all.size() - (at + opening.size()) - 1);
}

// What this process holds of an array: the values of its box, the box's
// place in the lattice, and the boxes of all processes.
struct Share {
    const Data* data = nullptr;
    const Location* location = nullptr;
    NodeBox mine;
    std::vector<NodeBox> all;
    const char* values = nullptr;  // box layout, host order
    std::unique_ptr<char[]> owned;
    int64_t nodeBytes = 0;
    enum Mode { Skip, Raw, Packed, Text } mode = Skip;
    std::string piece;             // packed or text bytes of this process
    std::vector<int64_t> pieces;   // every process's piece length
    std::vector<int> order;        // processes in file order of their pieces
    int64_t blockBytes = 0;
};

// The code of a write that reported success: an error when it moved fewer
// items than asked, as a write cut short by a full disk can.
int wholeWrite(int rc, MPI_Status& status, MPI_Datatype type, int count)
{
    if (rc != MPI_SUCCESS || count == 0) return rc;
    int done = 0;
    MPI_Get_count(&status, type, &done);
    return done == count ? rc : MPI_ERR_IO;
}

// Writes len bytes at offset from every process, in rounds that every
// process takes part in, since MPI counts are ints.
int writeAtAll(MPI_File fh, MPI_Offset offset, const char* bytes, int64_t len, MPI_Comm comm)
{
    const int64_t kStep = int64_t(1) << 30;
    long long rounds = (len + kStep - 1) / kStep, most = 0;
    MPI_Allreduce(&rounds, &most, 1, MPI_LONG_LONG, MPI_MAX, comm);
    int rc = MPI_SUCCESS;
    for (long long r = 0; r < most; ++r) {
        const int64_t at = r * kStep;
        const int64_t take = at < len ? std::min(kStep, len - at) : 0;
        MPI_Status status;
        int here = wholeWrite(
            MPI_File_write_at_all(fh, offset + at, take ? bytes + at : nullptr, (int)take, MPI_BYTE, &status), status,
            MPI_BYTE, (int)take);
        if (here != MPI_SUCCESS && rc == MPI_SUCCESS) rc = here;
    }
    return rc;
}

// Gives the temporary file all its blocks before any data is written. A
// full disk is then found before a byte is written, and the file system
// keeps no blocks waiting for allocation: ext4 allocates and flushes those
// of a file renamed over another one inside the rename (0.7 s for 256 MiB
// here, as long as the write itself). Where the file system cannot
// allocate ahead, the writes allocate as they go.
void reserveSpace(const std::string& temporary, int64_t bytes, const char* path, Error& local)
{
#ifdef __linux__
    if (bytes <= 0) return;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    int e = 0;
    if (fallocate(fd, 0, 0, (off_t)bytes) != 0) e = errno;
    close(fd);
    if (e == ENOSPC || e == EDQUOT || e == EFBIG)
        local = Error{Kind::IO, "cannot write " + std::string(path) + " on process 0: " + strerror(e)};
#else
    (void)temporary, (void)bytes, (void)path, (void)local;
#endif
}

}  // namespace

ParallelWriter::ParallelWriter(MPI_Comm comm, MPI_Info info) : comm_(MPI_COMM_NULL), info_(MPI_INFO_NULL)
{
    MPI_Comm_dup(comm, &comm_);
    if (info != MPI_INFO_NULL) MPI_Info_dup(info, &info_);
}

ParallelWriter::~ParallelWriter()
{
    if (info_ != MPI_INFO_NULL) MPI_Info_free(&info_);
    if (comm_ != MPI_COMM_NULL) MPI_Comm_free(&comm_);
}

void ParallelWriter::setLocalBox(const char* location, const int64_t* lo, const int64_t* hi)
{
    Box box;
    for (int k = 0; k < 4; ++k) box.lo[k] = lo ? lo[k] : 0, box.hi[k] = hi ? hi[k] : 0;
    boxes_[location ? location : ""] = box;
}

void ParallelWriter::setBoxValues(const PelxaMesh::Data* array, const void* values, int64_t bytes)
{
    values_[array] = Values{values, bytes};
}

bool ParallelWriter::write(const PelxaMesh& mesh, const char* path, PelxaMesh::Format format, Error* error)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(comm_, &rank);
    MPI_Comm_size(comm_, &size);
    Error local, agreed;
    auto verdict = [&]() {
        if (agree(comm_, local, &agreed)) return true;
        if (error) *error = agreed;
        return false;
    };
    // Runs a stage that touches nothing shared: a failure becomes this
    // process's, told to all at the next verdict.
    auto stage = [&](auto body) {
        if (local.kind != Kind::None) return;
        try {
            body();
        } catch (const LocalFailure& f) {
            local = Error{f.kind, f.message};
        } catch (const ZnMemoryException&) {
            local = Error{Kind::Memory, "out of memory on process " + std::to_string(rank)};
        } catch (const std::bad_alloc&) {
            local = Error{Kind::Memory, "out of memory on process " + std::to_string(rank)};
        }
    };
    const FormatChoice choice = chooseFormat(format);
    std::string target, folder;
    std::vector<Share> shares((size_t)mesh.dataList.size());

    // 1. What this process holds, checked on its own.
    stage([&] {
        if (!path || !*path) failHere(Kind::Usage, "no path to write to (process %d)", rank);
        target = strcmp(path, "-") == 0 ? "./-" : path;
        const size_t slash = target.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        if (access(folder.c_str(), W_OK | X_OK) != 0) {
            const int e = errno;
            failHere(e == ENOENT || e == ENOTDIR ? Kind::NotFound : e == EACCES || e == EROFS ? Kind::Denied : Kind::IO,
                     "cannot write %s on process %d: %s", path, rank, strerror(e));
        }
        if (!mesh.parameters.printable())
            failHere(Kind::Usage, "the parameters hold a form the header cannot carry");
        for (const auto& named : boxes_) {
            const Location* l = mesh.findLocation(named.first.c_str());
            if (!l) failHere(Kind::NotFound, "process %d splits location '%s', which the document does not have", rank,
                             named.first.c_str());
            if (l->nDim() < 1 || l->nDim() > 4)
                failHere(Kind::Usage, "location '%s' has %d dimensions: only lattices of 1 to 4 are split", l->name(),
                         l->nDim());
            for (int k = 0; k < l->nDim(); ++k) {
                const Box& b = named.second;
                if (b.lo[k] < 0 || b.hi[k] < b.lo[k] || b.hi[k] > l->dims()[k])
                    failHere(Kind::Usage,
                             "the box of process %d on location '%s' lies outside the lattice: %lld to %lld on "
                             "dimension %d, which has %d nodes",
                             rank, l->name(), (long long)b.lo[k], (long long)b.hi[k], k, l->dims()[k]);
            }
        }
        for (int i = 0; i < mesh.dataList.size(); ++i) {
            Data* d = mesh.dataList[i];
            Share& s = shares[(size_t)i];
            if (!d || nodesOf(d) < 1) continue;
            const Location* l = d->location();
            if (l->nDim() < 1 || l->nDim() > 4)
                failHere(Kind::Usage, "array %s is on a location of %d dimensions (1 to 4)", shownName(d).c_str(),
                         l->nDim());
            s.data = d;
            s.location = l;
            const int64_t elementBytes = ZnPrimType::sizeOf(d->primType());
            s.nodeBytes = elementBytes * d->dim();
            if (choice.ascii && d->primType() == ZnPrimType::STRING)
                failHere(Kind::Usage, "array %s holds strings, which have no ASCII form: write it in a binary format",
                         shownName(d).c_str());
            auto split = boxes_.find(l->name() ? l->name() : "");
            if (split != boxes_.end()) {
                s.mine.nDim = l->nDim();
                for (int k = 0; k < l->nDim(); ++k) s.mine.lo[k] = split->second.lo[k], s.mine.hi[k] = split->second.hi[k];
            } else {
                s.mine = rank == 0 ? wholeOf(l) : emptyOf(l);
            }
            const int64_t want = s.mine.nodes() * s.nodeBytes;
            auto given = values_.find(d);
            if (given != values_.end()) {
                if (given->second.bytes != want || (want > 0 && !given->second.values))
                    failHere(Kind::Usage,
                             "array %s has %lld bytes of values on process %d, whose box of it holds %lld",
                             shownName(d).c_str(), (long long)given->second.bytes, rank, (long long)want);
                s.values = static_cast<const char*>(given->second.values);
                continue;
            }
            if (want == 0) continue;
            if (!d->dataPtr() && d->getFilePos() != 0) {
                ZnString why;
                if (!const_cast<Data*>(d)->readData(&why))
                    failHere(Kind::IO, "cannot load array %s on process %d: %s", shownName(d).c_str(), rank,
                             why.getString());
            }
            if (!d->dataPtr()) {
                if (split == boxes_.end())
                    failHere(Kind::Usage, "array %s holds no values on process 0, which writes it",
                             shownName(d).c_str());
                failHere(Kind::Usage, "array %s has no values for the box of process %d", shownName(d).c_str(), rank);
            }
            if (split == boxes_.end()) {
                s.values = static_cast<const char*>(d->dataPtr());
            } else {
                // The whole lattice is here: its box is cut out of it.
                s.owned.reset(new char[(size_t)want]);
                copyPart(static_cast<const char*>(d->dataPtr()), wholeOf(l), s.owned.get(), s.mine, s.mine,
                         s.nodeBytes);
                s.values = s.owned.get();
            }
        }
    });
    if (!verdict()) return false;

    // 2. The same document, split the same way, on every process: the
    // header each would write, the split locations and the format.
    {
        std::string described;
        stage([&] {
            std::vector<int> none((size_t)mesh.dataList.size(), 0);
            described = headerText(mesh, choice, versionMajor_, versionMinor_, none);
            for (const auto& named : boxes_) described += "\nsplit " + named.first;
            for (const Data* d : mesh.dataList)
                described += std::string("\ncodec ") + (d && d->getCodec() ? d->getCodec() : "");
            described += "\nlevel " + std::to_string(zipLevel_);
        });
        if (!verdict()) return false;
        unsigned long long h[2] = {hashOf(described), ~hashOf(described)}, both[2];
        MPI_Allreduce(h, both, 2, MPI_UNSIGNED_LONG_LONG, MPI_MAX, comm_);
        if (both[0] != h[0] || both[1] != h[1])
            local = Error{Kind::Usage, "the processes describe different documents (locations, arrays, parameters, "
                                       "fields, codecs or which locations are split)"};
        const uint64_t pathHash = hashOf(target);
        unsigned long long p[2] = {pathHash, ~pathHash}, pathBoth[2];
        MPI_Allreduce(p, pathBoth, 2, MPI_UNSIGNED_LONG_LONG, MPI_MAX, comm_);
        if (local.kind == Kind::None && (pathBoth[0] != p[0] || pathBoth[1] != p[1]))
            local = Error{Kind::Usage, "the processes name different files to write"};
        if (!verdict()) return false;
    }

    // 3. Every process's boxes, and the one verdict on them: inside (checked
    // above), no overlap, every node covered.
    for (Share& s : shares) {
        if (!s.data) continue;
        long long mine[8];
        for (int k = 0; k < 4; ++k) mine[k] = s.mine.lo[k], mine[4 + k] = s.mine.hi[k];
        std::vector<long long> every((size_t)size * 8);
        MPI_Allgather(mine, 8, MPI_LONG_LONG, every.data(), 8, MPI_LONG_LONG, comm_);
        s.all.assign((size_t)size, NodeBox());
        for (int r = 0; r < size; ++r) {
            NodeBox& b = s.all[(size_t)r];
            b.nDim = s.location->nDim();
            for (int k = 0; k < 4; ++k) b.lo[k] = every[(size_t)r * 8 + k], b.hi[k] = every[(size_t)r * 8 + 4 + k];
        }
    }
    {
        // The same arithmetic on the same boxes: every process finds the same fault.
        std::string fault;
        for (const Share& s : shares) {
            if (!s.data || !fault.empty()) continue;
            int64_t covered = 0;
            for (int a = 0; a < size && fault.empty(); ++a) {
                covered += s.all[(size_t)a].nodes();
                for (int b = a + 1; b < size && fault.empty(); ++b)
                    if (!intersect(s.all[(size_t)a], s.all[(size_t)b]).empty())
                        fault = "the boxes of processes " + std::to_string(a) + " and " + std::to_string(b) +
                                " on location '" + s.location->name() + "' overlap";
            }
            if (fault.empty() && covered != s.location->nNodes())
                fault = "the boxes of the processes on location '" + std::string(s.location->name()) + "' leave " +
                        std::to_string(s.location->nNodes() - covered) + " of its " +
                        std::to_string(s.location->nNodes()) + " nodes uncovered";
        }
        if (!fault.empty()) {
            if (error) *error = Error{Kind::Usage, fault};
            return false;
        }
    }

    // 4. Packed and text blocks: the boxes become runs of the file (moved
    // into slabs of the slowest dimension when they are not runs already),
    // each process makes its piece, and all learn every piece's length.
    for (Share& s : shares) {
        if (!s.data) continue;
        const Data* d = s.data;
        const bool packable = !choice.ascii && d->getCodec() && d->name() &&
                              (!strcmp(d->getCodec(), "VoZip") || !strcmp(d->getCodec(), "VoByteRLE") ||
                               !strcmp(d->getCodec(), "VoRLEZ"));
        s.mode = choice.ascii ? Share::Text : packable ? Share::Packed : Share::Raw;
        if (s.mode == Share::Raw) {
            s.blockBytes = d->byteCount();
            continue;
        }
        const int* dims = s.location->dims();
        bool runs = true;
        for (const NodeBox& b : s.all)
            if (!b.empty() && !isOneRun(b, dims)) runs = false;
        NodeBox stretch = s.mine;
        const char* stretchValues = s.values;
        std::unique_ptr<char[]> slab;
        s.order.resize((size_t)size);
        for (int r = 0; r < size; ++r) s.order[(size_t)r] = r;
        if (runs) {
            // Empty boxes last, so the last piece is the one that closes the stream.
            const int64_t end = s.location->nNodes();
            std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
                const NodeBox &x = s.all[(size_t)a], &y = s.all[(size_t)b];
                return (x.empty() ? end : firstNodeIndex(x, dims)) < (y.empty() ? end : firstNodeIndex(y, dims));
            });
        } else {
            // Slab r: planes [P r / size, P (r + 1) / size) of the slowest dimension.
            const int slow = s.location->nDim() - 1;
            const int64_t planes = dims[slow];
            std::vector<NodeBox> slabs((size_t)size, wholeOf(s.location));
            for (int r = 0; r < size; ++r) {
                slabs[(size_t)r].lo[slow] = planes * r / size;
                slabs[(size_t)r].hi[slow] = planes * (r + 1) / size;
            }
            stretch = slabs[(size_t)rank];
            // The parts go straight from the box to the slab, described by
            // types, with no staging buffer on either side: the exchange was
            // a third of a process's time in VoZip, mostly copies through
            // and page faults in two buffers of the box's size.
            std::vector<int> sendCounts((size_t)size, 0), recvCounts((size_t)size, 0), at((size_t)size, 0);
            std::vector<MPI_Datatype> sendTypes((size_t)size, MPI_BYTE), recvTypes((size_t)size, MPI_BYTE);
            MPI_Datatype node = MPI_DATATYPE_NULL;
            stage([&] {
                for (int r = 0; r < size; ++r) {
                    const int64_t out = intersect(s.mine, slabs[(size_t)r]).nodes() * s.nodeBytes;
                    const int64_t in = intersect(s.all[(size_t)r], stretch).nodes() * s.nodeBytes;
                    if (s.nodeBytes > INT_MAX || out > INT_MAX || in > INT_MAX)
                        failHere(Kind::Limit,
                                 "array %s has more bytes on process %d than MPI moves to one process at once",
                                 shownName(d).c_str(), rank);
                }
                slab.reset(new char[(size_t)(stretch.nodes() * s.nodeBytes) + 1]);
                copyPart(s.values, s.mine, slab.get(), stretch, intersect(s.mine, stretch), s.nodeBytes);
            });
            // A process that failed still exchanges, with nothing, and all stop after.
            int ready = local.kind == Kind::None, allReady = 0;
            MPI_Allreduce(&ready, &allReady, 1, MPI_INT, MPI_MIN, comm_);
            if (allReady) {
                MPI_Type_contiguous((int)s.nodeBytes, MPI_BYTE, &node);
                MPI_Type_commit(&node);
                for (int r = 0; r < size; ++r) {
                    if (r == rank) continue;
                    const NodeBox out = intersect(s.mine, slabs[(size_t)r]), in = intersect(s.all[(size_t)r], stretch);
                    if (!out.empty()) sendTypes[(size_t)r] = partType(s.mine, out, node), sendCounts[(size_t)r] = 1;
                    if (!in.empty()) recvTypes[(size_t)r] = partType(stretch, in, node), recvCounts[(size_t)r] = 1;
                }
                MPI_Alltoallw(s.values, sendCounts.data(), at.data(), sendTypes.data(), slab.get(), recvCounts.data(),
                              at.data(), recvTypes.data(), comm_);
                for (int r = 0; r < size; ++r) {
                    if (sendCounts[(size_t)r]) MPI_Type_free(&sendTypes[(size_t)r]);
                    if (recvCounts[(size_t)r]) MPI_Type_free(&recvTypes[(size_t)r]);
                }
                MPI_Type_free(&node);
            }
            stretchValues = slab.get();
        }
        const int64_t stretchBytes = local.kind == Kind::None ? stretch.nodes() * s.nodeBytes : 0;
        if (s.mode == Share::Text) {
            stage([&] { s.piece = asciiRows(d, stretchValues, stretch.nodes()); });
        } else {
            // Packed in file byte order.
            std::unique_ptr<char[]> swapped;
            const int unit = (int)ZnPrimType::sizeOf(d->primType());
            const char* input = stretchValues;
            stage([&] {
                if (choice.swap && unit > 1 && stretchBytes > 0) {
                    // The slab is this process's own: swapped where it lies.
                    char* target = slab.get();
                    if (!target) {
                        swapped.reset(new char[(size_t)stretchBytes]);
                        memcpy(swapped.get(), stretchValues, (size_t)stretchBytes);
                        target = swapped.get();
                    }
                    swapGroups(target, (size_t)stretchBytes, unit);
                    input = target;
                }
            });
            bool ok = local.kind == Kind::None;
            std::string why;
            packPiece(comm_, d->getCodec(), zipLevel_, input, ok ? stretchBytes : 0, s.order.data(), s.piece, ok,
                      why);
            if (!ok && local.kind == Kind::None)
                local = Error{Kind::Memory, "cannot pack array " + shownName(d) + " on process " +
                                                std::to_string(rank) + ": " + why};
        }
        long long length = (long long)s.piece.size();
        std::vector<long long> lengths((size_t)size);
        MPI_Allgather(&length, 1, MPI_LONG_LONG, lengths.data(), 1, MPI_LONG_LONG, comm_);
        s.pieces.assign(lengths.begin(), lengths.end());
        s.blockBytes = 0;
        for (long long n : lengths) s.blockBytes += n;
        // The marker's size field is 32 bits: a longer stream is written raw,
        // as the serial writer does.
        if (s.mode == Share::Packed && s.blockBytes > INT32_MAX) {
            s.mode = Share::Raw;
            s.piece.clear();
            s.blockBytes = d->byteCount();
        }
    }
    if (!verdict()) return false;

    // 5. The header with the packed sizes, and where every block lies.
    std::string header;
    std::vector<int64_t> dataAt(shares.size(), 0);
    std::vector<std::pair<int64_t, std::string>> frames;  // written by process 0
    stage([&] {
        std::vector<int> codedSizes(shares.size(), 0);
        for (size_t i = 0; i < shares.size(); ++i)
            if (shares[i].mode == Share::Packed) codedSizes[i] = (int)shares[i].blockBytes;
        header = headerText(mesh, choice, versionMajor_, versionMinor_, codedSizes);
        int64_t at = (int64_t)header.size();
        frames.emplace_back(0, header);
        bool any = false;
        for (size_t i = 0; i < shares.size(); ++i) {
            if (!shares[i].data) continue;
            // The newline that ends the block before, then this block's marker.
            std::string frame = (any ? "\n@" : "@") + std::to_string(i + 1) + "\n";
            frames.emplace_back(at, frame);
            at += (int64_t)frame.size();
            dataAt[i] = at;
            at += shares[i].blockBytes;
            any = true;
        }
        if (any) frames.emplace_back(at, "\n");
    });
    if (!verdict()) return false;

    // 6. The temporary file, named by process 0 beside the target and made
    // by the collective open, so hints that only take effect when a file is
    // created (striping) reach it.
    std::string temporary;
    if (rank == 0) {
        const size_t slash = target.rfind('/');
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base +
                    ".pxm-mpi-" + std::to_string((long)getpid()) + "-" + std::to_string((unsigned long)now.tv_nsec);
    }
    {
        long long length = (long long)temporary.size();
        MPI_Bcast(&length, 1, MPI_LONG_LONG, 0, comm_);
        temporary.resize((size_t)length);
        MPI_Bcast(&temporary[0], (int)length, MPI_CHAR, 0, comm_);
    }
    MPI_File fh = MPI_FILE_NULL;
    int rc = MPI_File_open(comm_, temporary.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE | MPI_MODE_EXCL, info_, &fh);
    if (rc != MPI_SUCCESS)
        local = Error{Kind::IO, "cannot write " + std::string(path) + " on process " + std::to_string(rank) +
                                    " (no temporary file can be made beside it): " + mpiErrorText(rc)};
    if (rank == 0 && local.kind == Kind::None && !frames.empty())
        reserveSpace(temporary, frames.back().first + (int64_t)frames.back().second.size(), path, local);
    if (!verdict()) {
        if (fh != MPI_FILE_NULL) MPI_File_close(&fh);
        if (rank == 0) unlink(temporary.c_str());
        return false;
    }

    // 7. The blocks: frames from process 0, boxes with collective MPI-IO.
    auto note = [&](int code, const Share* s) {
        if (code == MPI_SUCCESS || local.kind != Kind::None) return;
        local = Error{Kind::IO, "cannot write " + std::string(path) + " on process " + std::to_string(rank) +
                                    (s ? " (array " + shownName(s->data) + ")" : std::string()) + ": " +
                                    mpiErrorText(code)};
    };
    if (rank == 0)
        for (const auto& frame : frames) {
            MPI_Status status;
            const int count = (int)frame.second.size();
            note(wholeWrite(MPI_File_write_at(fh, frame.first, frame.second.data(), count, MPI_BYTE, &status), status,
                            MPI_BYTE, count),
                 nullptr);
        }
    for (size_t i = 0; i < shares.size(); ++i) {
        Share& s = shares[i];
        if (!s.data) continue;
        if (s.mode != Share::Raw) {
            MPI_Offset at = dataAt[i];
            for (int k = 0; k < size && s.order[(size_t)k] != rank; ++k) at += s.pieces[(size_t)s.order[(size_t)k]];
            note(writeAtAll(fh, at, s.piece.data(), (int64_t)s.piece.size(), comm_), &s);
            std::string().swap(s.piece);
            continue;
        }
        // In file byte order, from a swapped copy when the file is big-endian.
        const int64_t bytes = s.mine.nodes() * s.nodeBytes;
        const int unit = (int)ZnPrimType::sizeOf(s.data->primType());
        const char* out = s.values;
        std::unique_ptr<char[]> swapped;
        bool ok = local.kind == Kind::None;
        std::unique_ptr<BoxView> view;
        try {
            view.reset(new BoxView(ok ? s.mine : emptyOf(s.location), s.location->dims(), s.nodeBytes));
            if (ok && choice.swap && unit > 1 && bytes > 0) {
                swapped.reset(new char[(size_t)bytes]);
                memcpy(swapped.get(), s.values, (size_t)bytes);
                swapGroups(swapped.get(), (size_t)bytes, unit);
                out = swapped.get();
            }
        } catch (const LocalFailure& f) {
            if (local.kind == Kind::None) local = Error{f.kind, f.message};
            view.reset(new BoxView(emptyOf(s.location), s.location->dims(), s.nodeBytes));
        } catch (const std::bad_alloc&) {
            if (local.kind == Kind::None) local = Error{Kind::Memory, "out of memory on process " + std::to_string(rank)};
            view.reset(new BoxView(emptyOf(s.location), s.location->dims(), s.nodeBytes));
        }
        note(MPI_File_set_view(fh, dataAt[i] + view->offset(), MPI_BYTE, view->file(), "native", info_), &s);
        MPI_Status status;
        note(wholeWrite(MPI_File_write_all(fh, view->rows() ? out : nullptr, view->rows(), view->memory(), &status),
                        status, view->memory(), view->rows()),
             &s);
        // Explicit offsets of the packed blocks after it count in plain bytes again.
        note(MPI_File_set_view(fh, 0, MPI_BYTE, MPI_BYTE, "native", info_), &s);
    }
    note(MPI_File_close(&fh), nullptr);

    // 8. All or nothing: process 0 renames only when everyone succeeded.
    if (!verdict()) {
        if (rank == 0) unlink(temporary.c_str());
        return false;
    }
    if (rank == 0) {
        // The permissions pxm_write gives: the old file's, or what the
        // umask leaves of read and write for all.
        struct stat old;
        if (stat(target.c_str(), &old) == 0) {
            chmod(temporary.c_str(), old.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            chmod(temporary.c_str(), 0666 & ~mask);
        }
        if (rename(temporary.c_str(), target.c_str()) != 0) {
            const int e = errno;
            unlink(temporary.c_str());
            local = Error{Kind::IO, "cannot write " + std::string(path) + ": " + strerror(e)};
        }
    }
    return verdict();
}

}  // namespace mpi
}  // namespace pelxamesh
