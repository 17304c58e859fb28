// How a write format becomes a file: its header word, ASCII or binary, and
// whether values go to the file big-endian. Shared by the serial writer and
// the MPI writer, so that both write the same file for the same format.
#ifndef PELXAMESH_WRITER_FORMAT_CHOICE_H
#define PELXAMESH_WRITER_FORMAT_CHOICE_H

#include <pelxamesh/mesh.h>

namespace pelxamesh {

struct FormatChoice {
    const char* word;
    bool ascii;
    bool swap;  // values go to the file big-endian
};

inline FormatChoice chooseFormat(PelxaMesh::Format format)
{
    if (format == PelxaMesh::BINARY) format = PelxaMesh::defaultBinaryFormat;
    if (format == PelxaMesh::BINARY_NATIVE) format = PelxaMesh::BINARY_LITTLE_ENDIAN;
    if (format == PelxaMesh::ASCII) return {"3D ASCII", true, true};
    if (format == PelxaMesh::BINARY_LITTLE_ENDIAN) return {"BINARY-LITTLE-ENDIAN", false, false};
    return {"3D BINARY", false, true};
}

}  // namespace pelxamesh

#endif
