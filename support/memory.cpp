#include <pelxamesh/support.h>

#include "support/memory_testing.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>

namespace {

const size_t kHugeBlock = size_t(2) << 20;

// The allocation-failure hook: unarmed (failAt < 0) it costs one relaxed
// load per allocation.
std::atomic<int64_t> failAt{-1};
std::atomic<int64_t> counted{0};

void injectedFailure()
{
    if (failAt.load(std::memory_order_relaxed) < 0) return;
    if (counted.fetch_add(1, std::memory_order_relaxed) == failAt.load(std::memory_order_relaxed))
        throw ZnMemoryException("cannot allocate (injected failure)");
}

}  // namespace

namespace pelxamesh {
namespace testing {

void failAllocation(int64_t index)
{
    counted.store(0);
    failAt.store(index);
}

int64_t allocationsCounted()
{
    return counted.load();
}

}  // namespace testing
}  // namespace pelxamesh

void* znmalloc(size_t size)
{
    injectedFailure();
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
    injectedFailure();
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
