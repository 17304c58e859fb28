// 64-bit FNV-1a: a hash of bytes that needs no table, for telling texts
// apart (a side index's header against the file's, the document every MPI
// process describes). Not for anything an attacker chooses to collide.
#ifndef PELXAMESH_SUPPORT_FNV_HASH_H
#define PELXAMESH_SUPPORT_FNV_HASH_H

#include <stddef.h>
#include <stdint.h>

namespace pelxamesh {

inline uint64_t fnv1a64(const void* bytes, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace pelxamesh

#endif
