// A test hook of znmalloc/znrealloc, for the fault-injection tests: not part
// of the public API.
#ifndef PELXAMESH_SUPPORT_MEMORY_TESTING_H
#define PELXAMESH_SUPPORT_MEMORY_TESTING_H

#include <stdint.h>

namespace pelxamesh {
namespace testing {

// From now on the allocation of that index (0 for the next one) through
// znmalloc/znrealloc raises ZnMemoryException as if memory had run out; a
// negative index disarms the hook. Restarts the count either way.
void failAllocation(int64_t index);
// Allocations through znmalloc/znrealloc since failAllocation() armed the hook.
int64_t allocationsCounted();

}  // namespace testing
}  // namespace pelxamesh

#endif
