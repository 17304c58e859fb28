#include "support/numtext.h"

#include <charconv>
#include <string.h>

namespace pelxamesh {

char* formatInt(char* out, int64_t value)
{
    return std::to_chars(out, out + kNumTextMax, value).ptr;
}

char* formatShortestDouble(char* out, double value)
{
    return std::to_chars(out, out + kNumTextMax, value).ptr;
}

char* formatShortestFloat(char* out, float value)
{
    // Readers convert text to double and narrow it to float. The shortest
    // float text nearly always survives that; where the double rounding would
    // land on a neighbour, the exact double form of the float is used instead.
    char* end = std::to_chars(out, out + kNumTextMax, value).ptr;
    double back = 0;
    std::from_chars(out, end, back);
    if ((float)back == value || value != value) return end;
    return std::to_chars(out, out + kNumTextMax, (double)value).ptr;
}

}  // namespace pelxamesh
