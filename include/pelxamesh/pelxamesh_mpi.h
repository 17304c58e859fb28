/* One file written by many MPI processes, and read back box by box: the C
   interface of libpelxamesh_mpi (CMake target pelxamesh::mpi), beside
   <pelxamesh/pelxamesh_c.h>.

   Every process of a communicator builds the same document (locations,
   arrays, parameters, fields, codecs) and, for each lattice that is split
   over the processes, calls pxm_set_local_box before adding the arrays on
   it. The boxes of all processes must cover each split lattice exactly once;
   an empty box is allowed. Arrays on locations that are not split (mesh
   connectivity, small arrays) are written from process 0's values.

   The calls that take an MPI_Comm are collective: every process of the
   communicator makes them, in the same order, and they return the same
   status on every process, with the same message in pxm_error(). A failure
   on any process (a bad box, a document that differs, values missing, a path
   that cannot be written, a full disk) is such a failure on all of them, and
   no process is left waiting. */
#ifndef PELXAMESH_PELXAMESH_MPI_H
#define PELXAMESH_PELXAMESH_MPI_H

#include <pelxamesh/pelxamesh_c.h>

#include <mpi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* This process holds nodes lo[d] <= node < hi[d] of the named location
   (one entry per dimension, from 0): every array added on it afterwards is
   given the values of that box only, box nodes x components, the first
   dimension fastest. Whether the box lies inside the lattice, and fits with
   the other processes' boxes, is checked by pxm_write_parallel, on all of
   them at once. Not collective. */
PXM_API pxm_status pxm_set_local_box(pxm_doc *doc, const char *location, const int64_t *lo, const int64_t *hi);

/* Writes doc to path from all processes of comm. Unpacked blocks are written
   by every process into its box with collective MPI-IO and give the very
   bytes pxm_write gives for the whole lattice on one process; packed blocks
   (pxm_set_codec) are packed by every process over its slab of the array and
   joined into one stream. The file is made beside path under a temporary
   name and renamed over path only when every process succeeded: on a failure
   an existing file stays as it was. Collective. */
PXM_API pxm_status pxm_write_parallel(pxm_doc *doc, MPI_Comm comm, const char *path, pxm_format format);
/* pxm_write_parallel with MPI-IO hints for the file (striping_factor,
   striping_unit, cb_nodes, romio_cb_write, ...); MPI_INFO_NULL for none. */
PXM_API pxm_status pxm_write_parallel_info(pxm_doc *doc, MPI_Comm comm, const char *path, pxm_format format,
                                           MPI_Info info);

/* Reads this process's box lo <= node < hi of array i (all components of
   each node, the first dimension fastest) into buffer of bytes bytes; each
   process names its own box, an empty one included. Where the array lies
   unpacked in a binary file read with PXM_LAZY on every process, the boxes
   are read with one collective MPI-IO read; otherwise each process reads its
   box as pxm_read_box does. Collective. */
PXM_API pxm_status pxm_read_box_all(pxm_doc *doc, MPI_Comm comm, int i, const int64_t *lo, const int64_t *hi,
                                    void *buffer, size_t bytes);

/* The same for Fortran's communicator handles (MPI_Comm_c2f). */
PXM_API pxm_status pxm_write_parallel_f(pxm_doc *doc, MPI_Fint comm, const char *path, pxm_format format);
PXM_API pxm_status pxm_read_box_all_f(pxm_doc *doc, MPI_Fint comm, int i, const int64_t *lo, const int64_t *hi,
                                      void *buffer, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
