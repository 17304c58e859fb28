// One lattice written from MPI processes with pelxamesh_mpi: unpacked, VoZip
// packed, and read back box by box. Each process holds one box of a 2-D grid
// over y and z (MPI_Dims_create), the same boxes that mpi_hdf5 writes.
// Prints one line per measure: "mpi_bench <what> ranks=<n> bytes=<b>
// seconds=<best of reps>". Usage: mpi_bench write|zip|read FILE [MIB] [REPS]
#include <pelxamesh/pelxamesh_mpi.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc < 3) {
        if (rank == 0) fprintf(stderr, "usage: mpi_bench write|zip|read FILE [MIB] [REPS]\n");
        MPI_Finalize();
        return 2;
    }
    const char* what = argv[1];
    const char* path = argv[2];
    const int64_t mib = argc > 3 ? atoll(argv[3]) : 512;
    const int reps = argc > 4 ? atoi(argv[4]) : 3;
    // A cube of float nodes of about mib MiB: 512 MiB is 512^3.
    int64_t n = (int64_t)cbrt((double)mib * 1048576.0 / 4.0);
    const int64_t dims[3] = {n, n, n};
    int grid[2] = {0, 0};
    MPI_Dims_create(size, 2, grid);
    const int gy = rank % grid[0], gz = rank / grid[0];
    int64_t lo[3] = {0, n * gy / grid[0], n * gz / grid[1]};
    int64_t hi[3] = {n, n * (gy + 1) / grid[0], n * (gz + 1) / grid[1]};
    const int64_t nodes = (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
    std::vector<float> values((size_t)nodes);
    size_t m = 0;
    for (int64_t z = lo[2]; z < hi[2]; ++z)
        for (int64_t y = lo[1]; y < hi[1]; ++y)
            for (int64_t x = lo[0]; x < hi[0]; ++x)
                values[m++] = (float)(sin(0.01 * (double)x) * cos(0.02 * (double)y) + 0.001 * (double)z);
    const bool zip = strcmp(what, "zip") == 0, read = strcmp(what, "read") == 0;
    // The buffers the timed calls read from or write to are made once and
    // used by every repetition, as mpi_hdf5 does: on this machine a
    // process's first touch of a page from the kernel (a pread into it, a
    // pwrite from it) costs several times the copy, even after the process
    // has filled the page itself, and best-of-reps must compare the same
    // state of memory for both programs.
    std::vector<float> got(read ? (size_t)nodes : 0);
    pxm_doc* doc = nullptr;
    if (!read) {
        // The document holds its own copy of the values, as a simulation's
        // would from one step to the next.
        doc = pxm_create();
        pxm_add_location(doc, "Lattice", 3, dims);
        pxm_set_local_box(doc, "Lattice", lo, hi);
        pxm_add_array(doc, "T", "Lattice", PXM_FLOAT32, 1, values.data());
        if (zip) pxm_set_codec(doc, "T", "VoZip", -1);
    }
    double best = 1e30;
    int failed = 0;
    for (int r = 0; r < reps && !failed; ++r) {
        if (read) {
            pxm_doc* in = pxm_create();
            std::fill(got.begin(), got.end(), 0.0f);
            MPI_Barrier(MPI_COMM_WORLD);
            const double start = MPI_Wtime();
            pxm_status st = pxm_read(in, path, PXM_LAZY);
            if (st == PXM_OK) st = pxm_read_box_all(in, MPI_COMM_WORLD, 0, lo, hi, got.data(), got.size() * 4);
            MPI_Barrier(MPI_COMM_WORLD);
            const double took = MPI_Wtime() - start;
            if (st != PXM_OK || got != values) {
                if (rank == 0) fprintf(stderr, "mpi_bench: read: %s\n", st != PXM_OK ? pxm_error(in) : "other values");
                failed = 1;
            }
            if (took < best) best = took;
            pxm_destroy(in);
            continue;
        }
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        const pxm_status st = pxm_write_parallel(doc, MPI_COMM_WORLD, path, PXM_BINARY_LE);
        MPI_Barrier(MPI_COMM_WORLD);
        const double took = MPI_Wtime() - start;
        if (st != PXM_OK) {
            if (rank == 0) fprintf(stderr, "mpi_bench: %s\n", pxm_error(doc));
            failed = 1;
        }
        if (took < best) best = took;
    }
    pxm_destroy(doc);
    if (rank == 0 && !failed)
        printf("mpi_bench %s ranks=%d bytes=%lld seconds=%.4f\n", what, size, (long long)(n * n * n * 4), best);
    MPI_Finalize();
    return failed;
}
