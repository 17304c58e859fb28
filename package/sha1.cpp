/*
 * Computes the SHA-1 digest of a byte buffer in one call: whole 64-byte blocks go straight from
 * the input through compressBlock, and the tail is padded in a local buffer of one or two blocks.
 * The five state words are then written out as hexadecimal.
 */
#include "package/sha1.h"

#include <stdint.h>
#include <string.h>

namespace pelxamesh {
namespace {

// Callers pass only 1, 5 and 30; a shift of 0 would give v >> 32, which C++ leaves undefined.
inline uint32_t rol(uint32_t v, int s) { return v << s | v >> (32 - s); }

void compressBlock(uint32_t h[5], const unsigned char* block)
{
    uint32_t w[80];
    // Each 32-bit word is read big-endian, first byte highest.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               block[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

}  // namespace

std::string sha1Hex(const void* data, size_t n)
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t full = n / 64 * 64;
    for (size_t i = 0; i < full; i += 64) compressBlock(h, p + i);
    // The tail, the 0x80 marker and the bit length fill one or two blocks.
    unsigned char last[128] = {};
    size_t rest = n - full;
    if (rest) memcpy(last, p + full, rest);
    last[rest] = 0x80;
    // The tail, the 0x80 byte and the 8-byte length must fit one block: 55 tail bytes make 64 and
    // use one block, 56 make 65 and need two.
    size_t blocks = rest + 9 <= 64 ? 1 : 2;
    uint64_t bits = (uint64_t)n * 8;
    // The bit count goes big-endian into the last 8 bytes of the final padded block.
    for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = (unsigned char)(bits >> (8 * i));
    for (size_t b = 0; b < blocks; ++b) compressBlock(h, last + 64 * b);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Each state word prints as 8 digits, highest nibble first, so five words make 40.
    for (uint32_t v : h)
        for (int s = 28; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
    return out;
}

}  // namespace pelxamesh
