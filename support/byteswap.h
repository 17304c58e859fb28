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

// How the file byte order shows in an element of type: the size of the byte
// groups that are reversed (a complex value is two floats), or 0 when it
// leaves the element as it is (bytes, strings, unknown codes).
int swapUnit(int type);
// Reverses each group of unit bytes (2, 4 or 8) among the bytes at data; a
// partial group at the end is left alone.
void swapGroups(void* data, size_t bytes, int unit);

}  // namespace pelxamesh

#endif
