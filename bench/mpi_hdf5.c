/* The peer of mpi_bench: the same lattice and the same boxes written and
   read with parallel HDF5's collective MPI-IO (H5Pset_fapl_mpio, a hyperslab
   per process, H5FD_MPIO_COLLECTIVE transfers). Prints "mpi_hdf5 <what>
   ranks=<n> bytes=<b> seconds=<best of reps>".
   Usage: mpi_hdf5 write|read FILE [MIB] [REPS] */
#include <hdf5.h>
#include <mpi.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc < 3) {
        if (rank == 0) fprintf(stderr, "usage: mpi_hdf5 write|read FILE [MIB] [REPS]\n");
        MPI_Finalize();
        return 2;
    }
    const int read = strcmp(argv[1], "read") == 0;
    const char *path = argv[2];
    const long long mib = argc > 3 ? atoll(argv[3]) : 512;
    const int reps = argc > 4 ? atoi(argv[4]) : 3;
    /* The edge of a float cube of about mib MiB: 512 MiB is 134,217,728 floats, whose cube root is
       512. */
    const hsize_t n = (hsize_t)cbrt((double)mib * 1048576.0 / 4.0);
    int grid[2] = {0, 0};
    /* With zeros in, MPI picks a balanced grid whose product is size, larger factor first. For
       example, 6 ranks give 3 × 2, and rank 4 gets gy = 1 and gz = 1. */
    MPI_Dims_create(size, 2, grid);
    const int gy = rank % grid[0], gz = rank / grid[0];
    /* HDF5 lists the slowest dimension first: z, y, x. */
    hsize_t start[3] = {n * gz / grid[1], n * gy / grid[0], 0};
    /* Each count is the difference of two rounded-down bounds, so neighbouring boxes meet exactly
       and cover n even when it does not divide. For example, n = 512 over 3 gives bounds 0, 170,
       341, 512. */
    hsize_t count[3] = {n * (gz + 1) / grid[1] - start[0], n * (gy + 1) / grid[0] - start[1], n};
    const size_t nodes = (size_t)(count[0] * count[1] * count[2]);
    float *values = malloc(nodes * sizeof *values), *got = malloc(nodes * sizeof *got);
    if (!values || !got) MPI_Abort(MPI_COMM_WORLD, 1);
    size_t m = 0;
    /* Values depend on global coordinates, so every box is distinct and a read can be checked
       against what this rank would have written. */
    for (hsize_t z = start[0]; z < start[0] + count[0]; ++z)
        for (hsize_t y = start[1]; y < start[1] + count[1]; ++y)
            for (hsize_t x = 0; x < n; ++x)
                values[m++] = (float)(sin(0.01 * (double)x) * cos(0.02 * (double)y) + 0.001 * (double)z);
    const hsize_t dims[3] = {n, n, n};
    double best = 1e30;
    int failed = 0;
    for (int r = 0; r < reps && !failed; ++r) {
        /* The property lists are created and closed outside the timed span. */
        hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_fapl_mpio(fapl, MPI_COMM_WORLD, MPI_INFO_NULL);
        hid_t dxpl = H5Pcreate(H5P_DATASET_XFER);
        H5Pset_dxpl_mpio(dxpl, H5FD_MPIO_COLLECTIVE);
        /* The barriers on both sides make the time that of the slowest rank, measured from a
           common start. */
        MPI_Barrier(MPI_COMM_WORLD);
        const double t0 = MPI_Wtime();
        hid_t file, set;
        if (read) {
            file = H5Fopen(path, H5F_ACC_RDONLY, fapl);
            set = H5Dopen2(file, "T", H5P_DEFAULT);
        } else {
            /* H5F_ACC_TRUNC replaces the file on every repetition. The dataset is little-endian
               32-bit float. */
            file = H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
            hid_t space = H5Screate_simple(3, dims, NULL);
            set = H5Dcreate2(file, "T", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            H5Sclose(space);
        }
        hid_t filespace = H5Dget_space(set);
        /* The hyperslab picks this rank's box in the file, and memspace describes the same box
           laid out contiguously in memory. */
        H5Sselect_hyperslab(filespace, H5S_SELECT_SET, start, NULL, count, NULL);
        hid_t memspace = H5Screate_simple(3, count, NULL);
        herr_t rc = read ? H5Dread(set, H5T_NATIVE_FLOAT, memspace, filespace, dxpl, got)
                         : H5Dwrite(set, H5T_NATIVE_FLOAT, memspace, filespace, dxpl, values);
        H5Sclose(memspace);
        H5Sclose(filespace);
        H5Dclose(set);
        /* Closing the file falls inside the timed span, so its finishing work is counted. */
        H5Fclose(file);
        MPI_Barrier(MPI_COMM_WORLD);
        const double took = MPI_Wtime() - t0;
        H5Pclose(dxpl);
        H5Pclose(fapl);
        /* A failure stops the remaining repetitions through the loop condition, but the time
           already taken still enters best. */
        if (rc < 0 || (read && memcmp(got, values, nodes * sizeof *got) != 0)) failed = 1;
        if (took < best) best = took;
    }
    if (rank == 0 && !failed)
        printf("mpi_hdf5 %s ranks=%d bytes=%llu seconds=%.4f\n", argv[1], size, (unsigned long long)(n * n * n * 4),
               best);
    if (rank == 0 && failed) fprintf(stderr, "mpi_hdf5: %s failed\n", argv[1]);
    free(values);
    free(got);
    MPI_Finalize();
    return failed;
}
