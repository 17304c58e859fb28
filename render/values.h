// Element values as numbers, the way every front end shows them.
#ifndef PELXAMESH_RENDER_VALUES_H
#define PELXAMESH_RENDER_VALUES_H

#include <stdint.h>

namespace render {

// Element i of values of type (a complex value counts as two floats); NaN
// for a type without numbers. values need not be aligned.
double itemAsDouble(const void* values, int type, int64_t i);

// Whether type holds integers only (not float, double or complex).
bool isIntegral(int type);

// Significant digits of a value of type shown: all a float holds, or enough
// for every 32-bit integer.
int significantDigits(int type);

}  // namespace render

#endif
