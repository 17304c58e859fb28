// In-place byte order reversal of arrays of 2-, 4- and 8-byte elements.
#ifndef PELXAMESH_SUPPORT_BYTESWAP_H
#define PELXAMESH_SUPPORT_BYTESWAP_H

#include <stddef.h>

namespace pelxamesh {

// Reverse the bytes of each of count elements at data, bit patterns (NaN
// payloads included) exactly preserved.
void swapBytes2(void* data, size_t count);
void swapBytes4(void* data, size_t count);
void swapBytes8(void* data, size_t count);

}  // namespace pelxamesh

#endif
