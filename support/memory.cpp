#include <pelxamesh/support.h>

#include <stdlib.h>
#include <sys/mman.h>

namespace {

const size_t kHugeBlock = size_t(2) << 20;

}  // namespace

void* znmalloc(size_t size)
{
    void* block = nullptr;
    if (size >= kHugeBlock) {
        // Fresh 4 KiB pages cost a fault each; a 2 MiB-aligned block advised for
        // huge pages is filled several times faster by a large read.
        if (posix_memalign(&block, kHugeBlock, size) != 0) block = nullptr;
        if (block) madvise(block, size, MADV_HUGEPAGE);
    } else {
        block = malloc(size ? size : 1);
    }
    if (!block) {
        char message[96];
        snprintf(message, sizeof message, "cannot allocate %zu bytes", size);
        throw ZnMemoryException(message);
    }
    return block;
}

void* znrealloc(void* block, size_t size)
{
    if (!block) return znmalloc(size);
    void* grown = realloc(block, size ? size : 1);
    if (!grown) {
        char message[96];
        snprintf(message, sizeof message, "cannot allocate %zu bytes", size);
        throw ZnMemoryException(message);
    }
    return grown;
}

void znfree(void* block)
{
    free(block);
}
