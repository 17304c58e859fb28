#include <pelxamesh/mesh.h>

#include "support/byteswap.h"

void PelxaMesh::Data::swapByteOrder()
{
    int64_t count = elementCount();
    if (count <= 0 || !dataPtr_) return;
    switch (ZnPrimType::sizeOf(primType_)) {
    case 2: pelxamesh::swapBytes2(dataPtr_, (size_t)count); break;
    case 4: pelxamesh::swapBytes4(dataPtr_, (size_t)count); break;
    case 8:
        if (primType_ == ZnPrimType::COMPLEX) {
            pelxamesh::swapBytes4(dataPtr_, 2 * (size_t)count);  // two floats per element
        } else if (primType_ == ZnPrimType::FLOAT64) {
            pelxamesh::swapBytes8(dataPtr_, (size_t)count);
        }
        break;
    default: break;
    }
}
