// Which elements of a document the header text can declare.
#ifndef PELXAMESH_WRITER_HEADER_FORM_H
#define PELXAMESH_WRITER_HEADER_FORM_H

#include <pelxamesh/mesh.h>

namespace pelxamesh {

// A location needs a name: both the count line and the "define" line carry it.
bool hasHeaderForm(const PelxaMesh::Location* location);
// Whether the location's sizes, written as the header states them, read back.
bool hasReadableSizes(const PelxaMesh::Location* location);
// An array needs a named location (a detached array has none) and a known type.
bool hasHeaderForm(const PelxaMesh::Data* data);
// A field needs a known type.
bool hasHeaderForm(const PelxaMesh::Field* field);

}  // namespace pelxamesh

#endif
