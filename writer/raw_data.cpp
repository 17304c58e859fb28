#include <pelxamesh/mesh.h>

bool PelxaMesh::Data::writeRawData(FILE* fp, bool swap)
{
    if (writeFunc_) return writeFunc_(fp, swap, this, userData_);
    if (!dataPtr_) return false;
    int64_t count = elementCount();
    if (count <= 0) return true;
    if (swap) swapByteOrder();
    size_t size = (size_t)ZnPrimType::sizeOf(primType_);
    size_t written = ZnRawData::fwrite(dataPtr_, size, (size_t)count, fp);
    if (swap) swapByteOrder();
    return written == (size_t)count;
}
