/* A simulation's lattice split over MPI processes, written as one file: the
   processes form a 3-D grid of boxes (MPI_Dims_create), each fills only its
   own box of a temperature (unpacked) and a density (VoZip), and all write
   together; then each reads its box back with one collective read.
   Usage: mpiexec -n 4 write_lattice_mpi [OUTPUT]   (default lattice_mpi.pxm) */
#include <pelxamesh/pelxamesh_mpi.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { NX = 48, NY = 36, NZ = 24 };

static float temperature(int64_t i, int64_t j, int64_t k)
{
    return 300.0f + 50.0f * (float)sin(0.2 * (double)i) * (float)cos(0.3 * (double)j) + (float)k;
}

static float density(int64_t i, int64_t j, int64_t k)
{
    /* Layers of equal values: the kind of data that packs well. */
    (void)i;
    (void)j;
    return 1000.0f + (float)(k / 4);
}

/* Stops every process with the message: a collective call fails alike on all. */
static void check(pxm_status status, pxm_doc *doc, int rank)
{
    if (status == PXM_OK) return;
    if (rank == 0) fprintf(stderr, "write_lattice_mpi: %s: %s\n", pxm_strstatus(status), pxm_error(doc));
    MPI_Abort(MPI_COMM_WORLD, 1);
}

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char *path = argc > 1 ? argv[1] : "lattice_mpi.pxm";

    /* This process's box of the grid of boxes: lo <= node < hi. */
    const int64_t dims[3] = {NX, NY, NZ};
    int grid[3] = {0, 0, 0}, periods[3] = {0, 0, 0}, at[3];
    MPI_Dims_create(size, 3, grid);
    MPI_Comm cart;
    MPI_Cart_create(MPI_COMM_WORLD, 3, grid, periods, 0, &cart);
    MPI_Cart_coords(cart, rank, 3, at);
    int64_t lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
        lo[d] = dims[d] * at[d] / grid[d];
        hi[d] = dims[d] * (at[d] + 1) / grid[d];
    }
    const int64_t n = (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
    float *t = malloc((size_t)(n > 0 ? n : 1) * sizeof *t);
    float *rho = malloc((size_t)(n > 0 ? n : 1) * sizeof *rho);
    if (!t || !rho) MPI_Abort(MPI_COMM_WORLD, 1);
    int64_t m = 0;
    for (int64_t k = lo[2]; k < hi[2]; ++k)
        for (int64_t j = lo[1]; j < hi[1]; ++j)
            for (int64_t i = lo[0]; i < hi[0]; ++i, ++m) {
                t[m] = temperature(i, j, k);
                rho[m] = density(i, j, k);
            }

    /* The same document on every process; the arrays hold only the box. */
    pxm_doc *doc = pxm_create();
    check(pxm_add_location(doc, "Lattice", 3, dims), doc, rank);
    check(pxm_set_local_box(doc, "Lattice", lo, hi), doc, rank);
    check(pxm_add_array(doc, "Temperature", "Lattice", PXM_FLOAT32, 1, t), doc, rank);
    check(pxm_add_array(doc, "Density", "Lattice", PXM_FLOAT32, 1, rho), doc, rank);
    check(pxm_set_codec(doc, "Density", "VoZip", -1), doc, rank);
    const double box[6] = {0, 4.8, 0, 3.6, 0, 2.4};
    check(pxm_set_reals(doc, "BoundingBox", 6, box), doc, rank);
    check(pxm_set_text(doc, "Units/Temperature", "K"), doc, rank);
    check(pxm_write_parallel(doc, MPI_COMM_WORLD, path, PXM_BINARY_LE), doc, rank);
    pxm_destroy(doc);

    /* Each process's box again, read by all processes in one collective call. */
    pxm_doc *back = pxm_create();
    check(pxm_read(back, path, PXM_LAZY), back, rank);
    int index;
    check(pxm_find_array(back, "Temperature", &index), back, rank);
    float *got = malloc((size_t)(n > 0 ? n : 1) * sizeof *got);
    if (!got) MPI_Abort(MPI_COMM_WORLD, 1);
    check(pxm_read_box_all(back, MPI_COMM_WORLD, index, lo, hi, got, (size_t)n * sizeof *got), back, rank);
    int same = n == 0 || memcmp(got, t, (size_t)n * sizeof *got) == 0, all;
    MPI_Allreduce(&same, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    pxm_destroy(back);
    if (rank == 0)
        printf("wrote %s from %d processes (%d x %d x %d boxes): Lattice %d x %d x %d, Temperature, Density (VoZip); "
               "boxes read back %s\n",
               path, size, grid[0], grid[1], grid[2], NX, NY, NZ, all ? "the same" : "DIFFERENT");
    free(got);
    free(t);
    free(rho);
    MPI_Comm_free(&cart);
    MPI_Finalize();
    return all ? 0 : 1;
}
