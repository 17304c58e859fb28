#include <pelxamesh/mesh.h>

#include "support/byteswap.h"
#include "model/progress.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool writeAll(const void* values, size_t size, size_t count, FILE* fp)
{
    return ZnRawData::fwrite(values, size, count, fp) == count;
}

}  // namespace

// Swapped values go out through a staging buffer that stays in cache: one
// read of the array instead of swapping all of it in place and back, which
// costs two more passes over memory than the write itself, and the array is
// never seen in file byte order.
bool PelxaMesh::Data::writeRawData(FILE* fp, bool swap)
{
    if (writeFunc_) return writeFunc_(fp, swap, this, userData_);
    if (!dataPtr_) return false;
    int64_t count = elementCount();
    if (count <= 0) return true;
    size_t size = (size_t)ZnPrimType::sizeOf(primType_);
    if (size == 0) return true;
    if (!swap || !pelxamesh::swapUnit(primType_))
        return pelxamesh::progress::inPieces(count, (int64_t)size, [&](int64_t first, int64_t n) {
            return writeAll((const char*)dataPtr_ + first * size, size, (size_t)n, fp);
        });

    const size_t kStage = size_t(256) << 10;
    unsigned char* stage = (unsigned char*)malloc(kStage);
    if (!stage) {
        swapByteOrder();
        bool ok = writeAll(dataPtr_, size, (size_t)count, fp);
        swapByteOrder();
        return ok;
    }
    const size_t perChunk = kStage / size;
    const unsigned char* src = (const unsigned char*)dataPtr_;
    bool ok = true;
    for (size_t done = 0; ok && done < (size_t)count; done += perChunk) {
        size_t n = (size_t)count - done < perChunk ? (size_t)count - done : perChunk;
        memcpy(stage, src + done * size, n * size);
        pelxamesh::swapGroups(stage, (size_t)n * size, pelxamesh::swapUnit(primType_));
        ok = writeAll(stage, size, n, fp) && pelxamesh::progress::add((int64_t)(n * size));
    }
    free(stage);
    return ok;
}
