// SHA-1 of a byte string, for the build tag's checksum (an identity check
// of the file, not a security measure).
#ifndef PELXAMESH_PACKAGE_SHA1_H
#define PELXAMESH_PACKAGE_SHA1_H

#include <stddef.h>

#include <string>

namespace pelxamesh {

// The digest of n bytes at data as 40 lower-case hexadecimal digits.
std::string sha1Hex(const void* data, size_t n);

}  // namespace pelxamesh

#endif
