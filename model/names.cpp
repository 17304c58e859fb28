// The names of formats and interpolation methods, in one table each, for the
// writer and every front end.
#include <pelxamesh/mesh.h>

#include <strings.h>

#include <string>

namespace {

const char* const kMethodNames[] = {"Constant",    "Linear",        "Trilinear",     "EdgeElem",
                                    "LinearTetra", "TrilinearHexa", "LinearTriangle"};
const int kMethods = (int)(sizeof kMethodNames / sizeof kMethodNames[0]);

}  // namespace

const char* PelxaMesh::methodName(int method)
{
    return method >= 0 && method < kMethods ? kMethodNames[method] : nullptr;
}

int PelxaMesh::methodByName(const char* name)
{
    for (int i = 0; name && i < kMethods; ++i)
        if (strcasecmp(name, kMethodNames[i]) == 0) return i;
    return -1;
}

const char* PelxaMesh::formatName(int format)
{
    switch (format) {
    case ASCII: return "ASCII";
    case BINARY: return "BINARY";
    // Native binary is written as little-endian, so it is named so.
    case BINARY_LITTLE_ENDIAN:
    case BINARY_NATIVE: return "BINARY-LITTLE-ENDIAN";
    case FORTRAN_BINARY: return "FORTRAN-BINARY";
    default: return "unknown";
    }
}

std::string PelxaMesh::arrayLabel(const Data& d)
{
    std::string label = d.name() ? d.name() : "(unnamed)";
    if (d.reference()) label += std::string(" (") + d.reference() + ")";
    return label;
}
