// A test switch of the atomic replacement, for the fault tests: not part of
// the public API.
#ifndef PELXAMESH_WRITER_ATOMIC_FILE_TESTING_H
#define PELXAMESH_WRITER_ATOMIC_FILE_TESTING_H

namespace pelxamesh {
namespace testing {

// False makes the atomic replacement behave as on a filesystem without
// unnamed files: every temporary gets a name in the target's folder at once.
void useUnnamedTemporaries(bool use);

}  // namespace testing
}  // namespace pelxamesh

#endif
