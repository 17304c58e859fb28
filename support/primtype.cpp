#include <pelxamesh/support.h>

// Strings have no fixed element size; they are stored as bytes.
const int ZnPrimType::primTypeSize[ZnPrimType::NUM_TYPES] = {1, 2, 4, 4, 8, 8, 1, 2};

const char* const ZnPrimType::primTypeName[ZnPrimType::NUM_TYPES] = {
    "byte", "short", "int", "float", "double", "complex", "char*", "ushort"};
