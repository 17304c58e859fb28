// In-place byte order reversal of arrays of 2-, 4- and 8-byte elements.
#ifndef PELXAMESH_SUPPORT_BYTESWAP_H
#define PELXAMESH_SUPPORT_BYTESWAP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace pelxamesh {

// Each loop works on integers loaded with memcpy, so any bit pattern (a NaN
// payload included) comes out exactly reversed, and the compiler vectorises it.
inline void swapBytes2(void* data, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i, p += 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        v = __builtin_bswap16(v);
        memcpy(p, &v, 2);
    }
}

// Two elements per 64-bit load: reversing all eight bytes and rotating by 32
// bits reverses each half in place, twice the work of one bswap32 per step.
inline void swapBytes4(void* data, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    size_t i = 0;
    for (; i + 2 <= count; i += 2, p += 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        v = v << 32 | v >> 32;
        memcpy(p, &v, 8);
    }
    if (i < count) {
        uint32_t v;
        memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        memcpy(p, &v, 4);
    }
}

inline void swapBytes8(void* data, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i, p += 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        memcpy(p, &v, 8);
    }
}

}  // namespace pelxamesh

#endif
