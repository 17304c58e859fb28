/*
 * Decides whether a name can be written as a header word: first a character check, then a refusal
 * of any exact match with a fixed list of words.
 */
#include "support/header_words.h"

#include <string.h>

namespace pelxamesh {

bool isHeaderName(const char* name)
{
    if (!name || !*name) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    // A digit or '-' is accepted only after the first character, so "a-1" passes while "-a" and
    // "1a" fail.
    for (const char* p = name + 1; *p; ++p)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '-') return false;
    // The comparison is case-sensitive, so "define" is refused while "Define" passes.
    static const char* const reserved[] = {
        "define", "Field", "Constant", "Linear", "Trilinear", "EdgeElem", "LinearTetra", "TrilinearHexa",
        "LinearTriangle", "byte", "short", "ushort", "int", "float", "double", "complex", "nNodes", "nVertices",
        "nEdges", "nTriangles", "nTetrahedra", "nTetras", "nBoundaryTriangles", "NodeData", "VertexData", "EdgeData",
        "TriangleData", "TetrahedronData", "BoundaryTriangleData"};
    for (const char* word : reserved)
        if (strcmp(name, word) == 0) return false;
    return true;
}

}  // namespace pelxamesh
