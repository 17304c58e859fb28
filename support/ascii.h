// Character helpers that behave as in the C locale whatever locale the host set.
#ifndef PELXAMESH_SUPPORT_ASCII_H
#define PELXAMESH_SUPPORT_ASCII_H

#include <stdlib.h>
#include <string.h>

#include <pelxamesh/support.h>

namespace pelxamesh {

inline int asciiUpper(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Equal when both strings match letter for letter, ignoring ASCII case.
inline bool equalsIgnoreCase(const char* a, const char* b)
{
    while (*a && *b && asciiUpper((unsigned char)*a) == asciiUpper((unsigned char)*b)) ++a, ++b;
    return asciiUpper((unsigned char)*a) == asciiUpper((unsigned char)*b);
}

// A copy of text in a block for free(), or null for null; raises
// ZnMemoryException when memory runs out.
inline char* duplicate(const char* text)
{
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char* copy = (char*)znmalloc(n);
    memcpy(copy, text, n);
    return copy;
}

}  // namespace pelxamesh

#endif
