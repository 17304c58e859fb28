// The collective writer and reader under mpiexec with 1 to 4 processes:
// every process runs every case, and process 0 compares the file with what
// one process writes from the whole lattice (unpacked and text output byte
// for byte, packed output by reading it back). Bad input must fail on every
// process with one message and leave the old file alone.
#include <pelxamesh/parallel.h>
#include <pelxamesh/pelxamesh_mpi.h>

#include <dirent.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

int rank = 0, size = 1;
// Counts the failed checks on this process only; main sums the counts over all processes at the
// end.
int failures = 0;
// The folder given on the command line; every file these cases write or read lies under it.
std::string dir;

// Filled in by main from MPI_COMM_WORLD before any case runs; the splits read them to pick this
// process's box, and last-process rules use size - 1.
void check(bool ok, const char* format, ...)
{
    if (ok) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "process %d: FAILED: %s\n", rank, text);
    ++failures;
}

// Returns the file's raw bytes; a file that cannot be opened gives an empty string, which
// sameBytes counts as a mismatch.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The lattice values: distinct per node and component, with runs for the
// run-length codecs (the int16 array repeats along x).
float floatAt(int64_t x, int64_t y, int64_t z) { return (float)(x + 100 * y + 10000 * z) * 0.25f - 7.0f; }
// The x term is multiplied by zero, so the value repeats along x; e.g. y = 1, z = 0, c = 2 gives
// (7 + 2) % 5 - 2 = 2.
int16_t shortAt(int64_t x, int64_t y, int64_t z, int c) { return (int16_t)((y * 7 + z * 3 + c) % 5 - 2 + 0 * x); }

// Only the first nd entries of dims are used; the rest are 0 in kLattices.
struct Lattice {
    int nd;
    int64_t dims[4];
    // Product of the first nd sizes; e.g. 9 x 5 x 7 gives 315 nodes.
    int64_t nodes() const
    {
        int64_t n = 1;
        for (int d = 0; d < nd; ++d) n *= dims[d];
        return n;
    }
};

// A split of the lattice: this process's box.
typedef std::function<void(const Lattice&, int64_t* lo, int64_t* hi)> Split;

// Equal parts of n for part p of parts.
void part(int64_t n, int p, int parts, int64_t& lo, int64_t& hi)
{
    // Integer division makes neighbouring parts meet exactly and together cover 0..n; e.g. n = 29
    // in 3 parts gives [0,9), [9,19) and [19,29).
    lo = n * p / parts;
    hi = n * (p + 1) / parts;
}

// Processes as a grid g[0] x g[1] x g[2] over the first dimensions.
void gridSplit(const Lattice& l, const int* g, int64_t* lo, int64_t* hi)
{
    // The rank is read as mixed-radix digits, x first: the part along d is r % g[d], then r is
    // divided by g[d]; e.g. g = {2, 2, 1} and rank 3 give part 1 in x and part 1 in y.
    int r = rank;
    // Dimensions past nd get the empty range [0,0); a fourth dimension is never split.
    for (int d = 0; d < 4; ++d) lo[d] = 0, hi[d] = d < l.nd ? l.dims[d] : 0;
    for (int d = 0; d < 3 && d < l.nd; ++d) {
        part(l.dims[d], r % g[d], g[d], lo[d], hi[d]);
        r /= g[d];
    }
}

// All processes along the last dimension, but at most the third; a 1-D lattice is cut along x.
// E.g. the 9 x 5 x 7 lattice on 4 processes gets z ranges [0,1), [1,3), [3,5) and [5,7).
const Split kSlowest = [](const Lattice& l, int64_t* lo, int64_t* hi) {
    int g[3] = {1, 1, 1};
    g[l.nd - 1 < 2 ? l.nd - 1 : 2] = size;
    gridSplit(l, g, lo, hi);
};
// All processes along x, whatever the number of dimensions.
const Split kFastest = [](const Lattice& l, int64_t* lo, int64_t* hi) {
    int g[3] = {size, 1, 1};
    gridSplit(l, g, lo, hi);
};
const Split kGrid = [](const Lattice& l, int64_t* lo, int64_t* hi) {
    // 4 -> 2 x 2 (x 1), 3 -> 1 x 3 on 2-D and 3-D lattices, else along x.
    int g[3] = {size, 1, 1};
    if (size == 4 && l.nd >= 2) g[0] = 2, g[1] = 2;
    // E.g. the 11 x 6 lattice on 3 processes gets y ranges [0,2), [2,4) and [4,6), each with all
    // of x.
    if (size == 3 && l.nd >= 2) g[0] = 1, g[1] = 3;
    gridSplit(l, g, lo, hi);
};
// All nodes on the last process; the others hold empty boxes.
const Split kLastOnly = [](const Lattice& l, int64_t* lo, int64_t* hi) {
    for (int d = 0; d < 4; ++d) lo[d] = 0, hi[d] = d < l.nd ? l.dims[d] : 0;
    // Non-last processes keep the full y and z ranges but an empty x range, so their node count is
    // zero; with one process, that process holds everything.
    if (rank != size - 1) hi[0] = 0;
};

// Fills t with one float per node and v with three interleaved int16 per node, x fastest, then y,
// then z, matching the order the node values are compared in everywhere.
void boxValues(const Lattice& l, const int64_t* lo, const int64_t* hi, std::vector<float>& t,
               std::vector<int16_t>& v)
{
    t.clear();
    v.clear();
    // Dimensions past nd keep [0,1) so the loops run once there; hi of 0 for those dimensions in
    // the whole-lattice box is never copied.
    int64_t a[3] = {0, 0, 0}, b[3] = {1, 1, 1};
    for (int d = 0; d < l.nd; ++d) a[d] = lo[d], b[d] = hi[d];
    for (int64_t z = a[2]; z < b[2]; ++z)
        for (int64_t y = a[1]; y < b[1]; ++y)
            for (int64_t x = a[0]; x < b[0]; ++x) {
                t.push_back(floatAt(x, y, z));
                for (int c = 0; c < 3; ++c) v.push_back(shortAt(x, y, z, c));
            }
}

// The Corners array: the two Cells nodes times four components.
const int32_t kCells[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// The document every process builds: a split lattice with a float array and
// a 3-component int16 array, an unsplit location with connectivity, a
// parameter and a field. whole: the lattice's full values (the serial
// reference) instead of this process's box.
pxm_doc* makeDoc(const Lattice& l, const Split& split, bool whole, const char* codec)
{
    pxm_doc* doc = pxm_create();
    pxm_add_location(doc, "Lattice", l.nd, l.dims);
    const int64_t two = 2;
    pxm_add_location(doc, "Cells", 1, &two);
    int64_t lo[4], hi[4];
    // The serial reference sets no local box, so pxm_write sees an ordinary document holding the
    // whole lattice.
    if (whole) {
        for (int d = 0; d < 4; ++d) lo[d] = 0, hi[d] = d < l.nd ? l.dims[d] : 0;
    } else {
        split(l, lo, hi);
        check(pxm_set_local_box(doc, "Lattice", lo, hi) == PXM_OK, "set_local_box: %s", pxm_error(doc));
    }
    std::vector<float> t;
    std::vector<int16_t> v;
    boxValues(l, lo, hi, t, v);
    // Happens on the non-last processes under kLastOnly; the placeholder float and three shorts
    // lie outside the empty box.
    if (t.empty()) t.push_back(0), v.resize(3);  // pxm_add_array needs a pointer
    // Later reads address the arrays by index, so this order matters: T is 0, V is 1, Corners is
    // 2.
    check(pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, t.data()) == PXM_OK, "add T: %s", pxm_error(doc));
    check(pxm_add_array(doc, "V", "Lattice", PXM_INT16, 3, v.data()) == PXM_OK, "add V: %s", pxm_error(doc));
    check(pxm_add_array(doc, "Corners", "Cells", PXM_INT32, 4, kCells) == PXM_OK, "add Corners: %s", pxm_error(doc));
    const double scale[2] = {0.5, 2};
    pxm_set_reals(doc, "Units/Scale", 2, scale);
    pxm_add_field(doc, "Temperature", "T", PXM_TRILINEAR);
    // V stays unpacked: its view must not shape the packed blocks after it.
    if (codec) {
        // Only T and Corners get the codec, leaving V unpacked between them.
        pxm_set_codec(doc, "T", codec, -1);
        pxm_set_codec(doc, "Corners", codec, -1);
    }
    return doc;
}

// Same on every process: a true of each.
bool everywhere(bool ok)
{
    // MPI_MIN over 0/1 flags gives 1 only when every process passed true; it is collective, so
    // every process must reach it in the same order.
    int mine = ok ? 1 : 0, all = 0;
    MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all == 1;
}

bool sameTextEverywhere(const std::string& text)
{
    // A 64-bit FNV-1a hash of the text's bytes.
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    // Both maxima equal this process's own values only if every hash is the same: a larger hash
    // elsewhere raises most[0], a smaller one has a larger complement and raises most[1].
    unsigned long long mine[2] = {h, ~h}, most[2];
    MPI_Allreduce(mine, most, 2, MPI_UNSIGNED_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
    return everywhere(most[0] == h && most[1] == ~h);
}

// 1-D with 29 nodes, 2-D with 11 x 6, 3-D with 9 x 5 x 7 = 315 nodes.
const Lattice kLattices[] = {{1, {29, 0, 0, 0}}, {2, {11, 6, 0, 0}}, {3, {9, 5, 7, 0}}};
const char* const kSplitNames[] = {"slowest", "fastest", "grid", "last-only"};
// Indexed by the same s as kSplitNames.
const Split* const kSplits[] = {&kSlowest, &kFastest, &kGrid, &kLastOnly};
// Indexed by the same f as kFormatNames.
const pxm_format kFormats[] = {PXM_BINARY_LE, PXM_BINARY_BE, PXM_ASCII};
const char* const kFormatNames[] = {"le", "be", "ascii"};

// Unpacked and text output: the bytes of one process's write of the whole.
void sameBytes(const Lattice& l, int s, int f)
{
    char name[256];
    snprintf(name, sizeof name, "%s/same_%dd_%s_%s", dir.c_str(), l.nd, kSplitNames[s], kFormatNames[f]);
    const std::string parallel = std::string(name) + ".pxm", serial = std::string(name) + ".serial.pxm";
    // Every process writes its own box into the one file collectively.
    pxm_doc* doc = makeDoc(l, *kSplits[s], false, nullptr);
    const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, parallel.c_str(), kFormats[f]);
    check(st == PXM_OK, "%s: %s", name, pxm_error(doc));
    pxm_destroy(doc);
    bool same = true;
    // Only process 0 writes the reference; kSlowest is passed but unused because whole is true.
    if (rank == 0) {
        pxm_doc* whole = makeDoc(l, kSlowest, true, nullptr);
        check(pxm_write(whole, serial.c_str(), kFormats[f]) == PXM_OK, "serial %s", pxm_error(whole));
        pxm_destroy(whole);
        const std::string a = slurp(parallel), b = slurp(serial);
        // An empty parallel file counts as different even if the serial file is empty too.
        same = !a.empty() && a == b;
        check(same, "%s differs from the serial file (%zu and %zu bytes)", name, a.size(), b.size());
    }
    // The other processes pass true, so this spreads process 0's verdict to all.
    check(everywhere(same), "%s: not the same bytes", name);
}

// Twelve little-endian cases, four big-endian and two text; the grid files written here for the
// 3-D lattice are read again by collectiveReads, so this must run first.
void byteIdentity()
{
    // Every split of every lattice little-endian; big-endian (swapped on
    // each process) and text on the 3-D lattice.
    for (const Lattice& l : kLattices)
        for (int s = 0; s < 4; ++s) sameBytes(l, s, 0);
    for (int s = 0; s < 4; ++s) sameBytes(kLattices[2], s, 1);
    sameBytes(kLattices[2], 2, 2);
    sameBytes(kLattices[2], 3, 2);
}

// Packed output: read back whole by the library on process 0.
void packedReadsBack(const Lattice& l, int s, int f, const char* codec)
{
    char name[256];
    // The codec name is part of the file name, so each codec keeps its own file; collectiveReads
    // reads one of these by name.
    snprintf(name, sizeof name, "%s/packed_%dd_%s_%s_%s.pxm", dir.c_str(), l.nd, kSplitNames[s], kFormatNames[f],
             codec);
    pxm_doc* doc = makeDoc(l, *kSplits[s], false, codec);
    check(pxm_write_parallel(doc, MPI_COMM_WORLD, name, kFormats[f]) == PXM_OK, "%s: %s", name, pxm_error(doc));
    pxm_destroy(doc);
    bool ok = true;
    if (rank == 0) {
        pxm_doc* back = pxm_create();
        ok = pxm_read(back, name, 0) == PXM_OK;
        check(ok, "reading %s: %s", name, pxm_error(back));
        int64_t lo[4] = {0, 0, 0, 0}, hi[4];
        // The full-lattice box, used only for the expected values.
        for (int d = 0; d < 4; ++d) hi[d] = d < l.nd ? l.dims[d] : 1;
        std::vector<float> t, gotT(l.nodes());
        std::vector<int16_t> v, gotV(3 * l.nodes());
        boxValues(l, lo, hi, t, v);
        int32_t corners[8] = {0};
        struct pxm_array_info info;
        if (ok) {
            // Sizes are in bytes: 4 per float and 2 per int16; for the 3-D lattice 315 x 4 = 1260
            // and 945 x 2 = 1890.
            ok = pxm_read_values(back, 0, gotT.data(), gotT.size() * 4) == PXM_OK &&
                 pxm_read_values(back, 1, gotV.data(), gotV.size() * 2) == PXM_OK &&
                 pxm_read_values(back, 2, corners, sizeof corners) == PXM_OK && pxm_array_info(back, 0, &info) == PXM_OK;
            check(ok, "values of %s: %s", name, pxm_error(back));
        }
        if (ok) {
            // info belongs to array 0, T, which must declare the codec it was given.
            check(strcmp(info.codec, codec) == 0, "%s declares codec '%s'", name, info.codec);
            check(gotT == t && gotV == v && memcmp(corners, kCells, sizeof corners) == 0, "%s holds other values",
                  name);
        }
        pxm_destroy(back);
    }
    check(everywhere(ok), "%s did not read back", name);
}

void packedOutput()
{
    // Every codec over every split of the 3-D lattice (runs of the file,
    // boxes moved into slabs, empty boxes), both byte orders; the smaller
    // lattices over a grid.
    const char* const codecs[] = {"VoZip", "VoByteRLE", "VoRLEZ"};
    for (const char* codec : codecs)
        for (int s = 0; s < 4; ++s) packedReadsBack(kLattices[2], s, s % 2 == 0 ? 1 : 0, codec);
    // k = 0 and 1 are the 1-D and 2-D lattices, both over the grid split.
    for (int k = 0; k < 2; ++k) {
        packedReadsBack(kLattices[k], 2, 0, "VoZip");
        packedReadsBack(kLattices[k], 2, 1, "VoRLEZ");
    }
}

// Every process's box read back collectively, from lazily read files
// (unpacked: one MPI-IO read; packed: partial reads), with another split
// than the one written.
void collectiveReads()
{
    // Needs the files written by byteIdentity and packedOutput earlier in main.
    const Lattice& l = kLattices[2];
    const char* const files[] = {"same_3d_grid_le.pxm", "same_3d_grid_be.pxm", "packed_3d_slowest_be_VoZip.pxm",
                                 "same_3d_grid_ascii.pxm"};
    for (const char* file : files)
        for (int s = 0; s < 4; ++s) {
            // Every split on one file, one split on the others.
            if (file != files[0] && s != 2) continue;
            const std::string path = dir + "/" + file;
            pxm_doc* doc = pxm_create();
            check(pxm_read(doc, path.c_str(), PXM_LAZY) == PXM_OK, "lazy read of %s: %s", file, pxm_error(doc));
            int64_t lo[4], hi[4];
            (*kSplits[s])(l, lo, hi);
            std::vector<float> t, gotT;
            std::vector<int16_t> v, gotV;
            boxValues(l, lo, hi, t, v);
            // One element longer than the box, so an empty box still passes a non-null buffer; the
            // extra element is dropped before comparing.
            gotT.assign(t.size() + 1, -1);
            gotV.assign(v.size() + 1, -1);
            // Collective: every process calls it, including those whose box is empty.
            const pxm_status a = pxm_read_box_all(doc, MPI_COMM_WORLD, 0, lo, hi, gotT.data(), gotT.size() * 4);
            const pxm_status b = pxm_read_box_all(doc, MPI_COMM_WORLD, 1, lo, hi, gotV.data(), gotV.size() * 2);
            check(a == PXM_OK && b == PXM_OK, "read_box_all of %s (%s split): %s", file, kSplitNames[s],
                  pxm_error(doc));
            gotT.pop_back();
            gotV.pop_back();
            check(gotT == t && gotV == v, "read_box_all of %s (%s split) gave other values", file, kSplitNames[s]);
            pxm_destroy(doc);
        }
}

// ------------------------------------------------------------------ bad input

// A fault made on some processes; every process must fail alike.
struct BadCase {
    // The case is skipped when fewer processes run; expected must appear in the failure message.
    const char* name;
    int leastProcesses;
    const char* expected;  // part of the message
    std::function<pxm_status(const std::string& path)> run;
};


// Builds a document with only T on the grid box after change has edited that box; the results of
// set_local_box and add_array are ignored, so only the write's status and message are examined.
pxm_status writeWithBox(const std::string& path, const std::function<void(int64_t*, int64_t*)>& change)
{
    const Lattice& l = kLattices[2];
    pxm_doc* doc = pxm_create();
    pxm_add_location(doc, "Lattice", 3, l.dims);
    int64_t lo[4], hi[4];
    kGrid(l, lo, hi);
    change(lo, hi);
    pxm_set_local_box(doc, "Lattice", lo, hi);
    int64_t n = 1;
    // Dimensions with hi not above lo count as zero, so a reversed box yields no nodes.
    for (int d = 0; d < 3; ++d) n *= hi[d] > lo[d] ? hi[d] - lo[d] : 0;
    // At least one float, so data() is never null.
    std::vector<float> t((size_t)(n > 0 ? n : 1), 1.0f);
    pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, t.data());
    const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, path.c_str(), PXM_BINARY_LE);
    // Outlives this call; the text is also passed on through the environment variable that
    // badInput reads after run returns.
    static std::string message;
    message = pxm_error(doc);
    pxm_destroy(doc);
    // Collective, so every process must reach it whatever its own write status.
    check(sameTextEverywhere(message), "the message differs between processes: %s", message.c_str());
    setenv("PXM_TEST_LAST_MESSAGE", message.c_str(), 1);
    return st;
}

void badInput()
{
    // With one process, last is 0.
    const int last = size - 1;
    const std::vector<BadCase> cases = {
        {"overlapping boxes", 2, "overlap", [&](const std::string& p) {
             return writeWithBox(p, [&](int64_t* lo, int64_t* hi) {
                 // Process 1 stretches its box down to the origin and at least one node wide in x,
                 // covering part of process 0's box.
                 if (rank == 1) lo[0] = 0, lo[1] = 0, lo[2] = 0, hi[0] = hi[0] > 0 ? hi[0] : 1;
                 (void)hi;
             });
         }},
        {"uncovered nodes", 1, "uncovered", [&](const std::string& p) {
             return writeWithBox(p, [&](int64_t* lo, int64_t* hi) {
                 // The grid split never cuts z on the 3-D lattice, so the last process has z in
                 // [0,7); dropping to 6 leaves its nodes at z = 6 uncovered.
                 if (rank == last && hi[2] > lo[2]) --hi[2];
                 (void)lo;
             });
         }},
        {"box outside the lattice", 1, "outside the lattice", [&](const std::string& p) {
             return writeWithBox(p, [&](int64_t* lo, int64_t* hi) {
                 // The lattice is 7 deep in z, so hi = 8 reaches one layer past it; lo is kept at
                 // most 8.
                 if (rank == last) hi[2] = 8, lo[2] = lo[2] < 8 ? lo[2] : 8;
             });
         }},
        {"processes disagree on the document", 2, "different documents", [&](const std::string& p) {
             const Lattice& l = kLattices[2];
             pxm_doc* doc = makeDoc(l, kGrid, false, nullptr);
             // Only the last process adds the Extra parameter, so the documents differ; needs two
             // processes to differ at all.
             if (rank == last) {
                 const int32_t one = 1;
                 pxm_set_ints(doc, "Extra", 1, &one);
             }
             const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, p.c_str(), PXM_BINARY_BE);
             std::string message = pxm_error(doc);
             check(sameTextEverywhere(message), "the message differs between processes: %s", message.c_str());
             setenv("PXM_TEST_LAST_MESSAGE", message.c_str(), 1);
             pxm_destroy(doc);
             return st;
         }},
        {"values missing on a process", 1, "no values for the box of process", [&](const std::string& p) {
             // Through the C++ interface: the last process gives no values.
             const Lattice& l = kLattices[2];
             PelxaMesh mesh;
             int dims[3] = {(int)l.dims[0], (int)l.dims[1], (int)l.dims[2]};
             // Values are given per process through the writer, not the data object.
             PelxaMesh::Location* loc = new PelxaMesh::Location("Lattice", 3, dims);
             mesh.insert(loc);
             PelxaMesh::Data* d = new PelxaMesh::Data("T", loc, ZnPrimType::FLOAT32, 1, nullptr, nullptr);
             mesh.insert(d);
             int64_t lo[4], hi[4];
             kGrid(l, lo, hi);
             std::vector<float> t, unused;
             std::vector<int16_t> v;
             boxValues(l, lo, hi, t, v);
             pelxamesh::mpi::ParallelWriter writer(MPI_COMM_WORLD);
             writer.setLocalBox("Lattice", lo, hi);
             // The last process gives no values for its box; with one process no values are given
             // at all.
             if (rank != last) writer.setBoxValues(d, t.data(), (int64_t)t.size() * 4);
             pelxamesh::mpi::Error e;
             const bool ok = writer.write(mesh, p.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, &e);
             check(sameTextEverywhere(e.message), "the message differs between processes: %s", e.message.c_str());
             setenv("PXM_TEST_LAST_MESSAGE", e.message.c_str(), 1);
             // A failed write reports e.kind converted to pxm_status.
             return ok ? PXM_OK : (pxm_status)(int)e.kind;
         }},
        {"a path one process cannot write", 1, "No such file or directory", [&](const std::string& p) {
             // Only the last process names a file in a folder that does not exist.
             const std::string mine = rank == last ? dir + "/no-such-folder/target.pxm" : p;
             pxm_doc* doc = makeDoc(kLattices[2], kGrid, false, "VoZip");
             const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, mine.c_str(), PXM_BINARY_LE);
             std::string message = pxm_error(doc);
             check(sameTextEverywhere(message), "the message differs between processes: %s", message.c_str());
             setenv("PXM_TEST_LAST_MESSAGE", message.c_str(), 1);
             pxm_destroy(doc);
             return st;
         }},
        {"no room for the file", 1, "File too large", [&](const std::string& p) {
             // Process 0 may make no file longer than a part of this one:
             // found before any data is written, told to all.
             struct rlimit saved;
             getrlimit(RLIMIT_FSIZE, &saved);
             void (*handler)(int) = SIG_DFL;
             if (rank == 0) {
                 handler = signal(SIGXFSZ, SIG_IGN);
                 struct rlimit small = saved;
                 small.rlim_cur = 1024;
                 setrlimit(RLIMIT_FSIZE, &small);
             }
             pxm_doc* doc = makeDoc(kLattices[2], kGrid, false, nullptr);
             const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, p.c_str(), PXM_BINARY_LE);
             if (rank == 0) {
                 // Restored right after the write so the later cases run under the old limit.
                 setrlimit(RLIMIT_FSIZE, &saved);
                 signal(SIGXFSZ, handler);
             }
             std::string message = pxm_error(doc);
             check(sameTextEverywhere(message), "the message differs between processes: %s", message.c_str());
             setenv("PXM_TEST_LAST_MESSAGE", message.c_str(), 1);
             pxm_destroy(doc);
             return st;
         }},
        {"different paths", 2, "different files", [&](const std::string& p) {
             // Only the last process names a different file.
             const std::string mine = rank == last ? p + ".other" : p;
             pxm_doc* doc = makeDoc(kLattices[2], kGrid, false, nullptr);
             const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, mine.c_str(), PXM_BINARY_LE);
             std::string message = pxm_error(doc);
             setenv("PXM_TEST_LAST_MESSAGE", message.c_str(), 1);
             pxm_destroy(doc);
             return st;
         }},
    };
    const std::string folder = dir + "/bad";
    // All cases write into this folder, so the listing afterwards shows any file left behind; the
    // barrier keeps the others from going on before it exists.
    if (rank == 0) mkdir(folder.c_str(), 0777);
    MPI_Barrier(MPI_COMM_WORLD);
    for (const BadCase& c : cases) {
        if (size < c.leastProcesses) continue;
        const std::string path = folder + "/target.pxm";
        const std::string old = std::string("the old file: ") + c.name;
        // The temporary stream is closed at the end of the statement; the barrier keeps any
        // process from writing before the old file is complete.
        if (rank == 0) std::ofstream(path, std::ios::binary) << old;
        MPI_Barrier(MPI_COMM_WORLD);
        const pxm_status st = c.run(path);
        // An unset variable gives an empty message.
        const std::string message = getenv("PXM_TEST_LAST_MESSAGE") ? getenv("PXM_TEST_LAST_MESSAGE") : "";
        check(st != PXM_OK, "%s: written", c.name);
        check(message.find(c.expected) != std::string::npos, "%s: the message '%s' does not say '%s'", c.name,
              message.c_str(), c.expected);
        // A process whose write succeeded makes this check fail on all processes.
        check(everywhere(st != PXM_OK), "%s: not a failure on every process", c.name);
        // Every process must finish before process 0 inspects the folder.
        MPI_Barrier(MPI_COMM_WORLD);
        if (rank == 0) {
            check(slurp(path) == old, "%s: the old file was replaced", c.name);
            DIR* listing = opendir(folder.c_str());
            int entries = 0;
            while (struct dirent* e = readdir(listing))
                if (e->d_name[0] != '.' || strstr(e->d_name, "pxm-mpi")) ++entries;
            closedir(listing);
            check(entries == 1, "%s: %d files in the folder, not just the old one", c.name, entries);
        }
        if (rank == 0 && getenv("PXM_TEST_VERBOSE")) printf("%-40s %s\n", c.name, message.c_str());
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The cases below call collectives, so every process must run them in this same order.
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    // Checked before any collective call, so every process leaves alike with status 2.
    if (argc < 2) {
        if (rank == 0) fprintf(stderr, "usage: mpi_write_test <folder>\n");
        MPI_Finalize();
        return 2;
    }
    dir = argv[1];
    byteIdentity();
    packedOutput();
    collectiveReads();
    badInput();
    int all = 0;
    // Sums the failures of all processes, so every process exits 1 if any check failed anywhere.
    MPI_Allreduce(&failures, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0) printf("%s with %d processes: %d failures\n", all ? "FAILED" : "passed", size, all);
    MPI_Finalize();
    return all ? 1 : 0;
}
