#include "summary.h"

#include <pelxamesh/pelxamesh.h>

namespace render {

const char* formatName(int format)
{
    switch (format) {
    case PelxaMesh::ASCII: return "ASCII";
    case PelxaMesh::BINARY: return "BINARY";
    case PelxaMesh::BINARY_LITTLE_ENDIAN:
    case PelxaMesh::BINARY_NATIVE: return "BINARY-LITTLE-ENDIAN";
    case PelxaMesh::FORTRAN_BINARY: return "FORTRAN-BINARY";
    default: return "unknown";
    }
}

const char* methodName(int method)
{
    static const char* const names[] = {"Constant",    "Linear",        "Trilinear",     "EdgeElem",
                                        "LinearTetra", "TrilinearHexa", "LinearTriangle"};
    return method >= 0 && method < 7 ? names[method] : "unknown";
}

}  // namespace render
