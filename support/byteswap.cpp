#include "support/byteswap.h"

#include <pelxamesh/support.h>

#include <stdint.h>
#include <string.h>

namespace pelxamesh {

// Each loop works on integers loaded with memcpy, so any bit pattern comes
// out exactly reversed. The baseline instruction set has no byte shuffle, so
// the loops are also built for AVX2 and picked at load time: about six times
// faster on a cached block, which is what lets big-endian files read at
// nearly the speed of little-endian ones.
// Not under ThreadSanitizer: the clones' resolver runs while the program is
// being loaded, before the sanitizer's runtime is up, and its instrumented
// code crashes there.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__SANITIZE_THREAD__)
#define PELXAMESH_SWAP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PELXAMESH_SWAP_CLONES
#endif

PELXAMESH_SWAP_CLONES void swapBytes2(void* data, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i, p += 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        v = __builtin_bswap16(v);
        memcpy(p, &v, 2);
    }
}

namespace {

// Without a byte shuffle, two elements per 64-bit step: reversing all eight
// bytes and rotating by 32 bits reverses each half in place.
void swapPairs4(void* data, size_t count)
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The plain loop, which the compiler turns into byte shuffles with AVX2.
__attribute__((target("avx2"))) void swapShuffled4(void* data, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        memcpy(p, &v, 4);
    }
}

using SwapFunction = void (*)(void*, size_t);

SwapFunction chooseSwap4()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? swapShuffled4 : swapPairs4;
}
#endif

}  // namespace

void swapBytes4(void* data, size_t count)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const SwapFunction swap = chooseSwap4();
    swap(data, count);
#else
    swapPairs4(data, count);
#endif
}

PELXAMESH_SWAP_CLONES void swapBytes8(void* data, size_t count)
{
    unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < count; ++i, p += 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        memcpy(p, &v, 8);
    }
}

int swapUnit(int type)
{
    switch (ZnPrimType::sizeOf(type)) {
    case 2: return 2;
    case 4: return 4;
    case 8: return type == ZnPrimType::COMPLEX ? 4 : type == ZnPrimType::FLOAT64 ? 8 : 0;
    default: return 0;
    }
}

void swapGroups(void* data, size_t bytes, int unit)
{
    switch (unit) {
    case 2: swapBytes2(data, bytes / 2); break;
    case 4: swapBytes4(data, bytes / 4); break;
    case 8: swapBytes8(data, bytes / 8); break;
    default: break;
    }
}

}  // namespace pelxamesh
