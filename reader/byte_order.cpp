/*
 * Swaps each element of an array's values between big- and little-endian byte order, in place.
 */
#include <pelxamesh/mesh.h>

#include "support/byteswap.h"

void PelxaMesh::Data::swapByteOrder()
{
    int64_t count = elementCount();
    if (count <= 0 || !dataPtr_) return;
    pelxamesh::swapGroups(dataPtr_, (size_t)count * (size_t)ZnPrimType::sizeOf(primType_),
                          pelxamesh::swapUnit(primType_));
}
