// One packed stream made of pieces that the processes pack apart: each
// process packs its stretch of the array's bytes, the stretches in file order
// join into a stream that any reader of the codec unpacks whole.
#ifndef PELXAMESH_MPI_JOINED_STREAMS_H
#define PELXAMESH_MPI_JOINED_STREAMS_H

#include <mpi.h>
#include <stdint.h>

#include <string>

namespace pelxamesh {
namespace mpi {

// Where a process's stretch stands among the others'.
struct StretchPlace {
    bool first;  // no bytes of the array come before it
    bool last;   // none come after it
    int order;   // its position in file order
};

// Packs n bytes at src (in file byte order) as this process's piece of the
// array's stream of codec "VoZip", "VoByteRLE" or "VoRLEZ"; order[k] is the
// process whose stretch is k-th in the file. The pieces of all processes in
// that order are the whole stream. Collective over comm (VoZip and VoRLEZ
// exchange checksums and lengths); throws LocalFailure only before its first
// exchange, so a failure cannot leave others waiting: a process that failed
// still takes part, with an empty piece, and reports through ok = false.
void packPiece(MPI_Comm comm, const char* codec, int level, const char* src, int64_t n, const int* order,
               std::string& piece, bool& ok, std::string& why);

}  // namespace mpi
}  // namespace pelxamesh

#endif
