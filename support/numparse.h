// Locale-independent conversions of number text, equal to what atoi and atof
// give in the C locale whatever locale the host process has set.
#ifndef PELXAMESH_SUPPORT_NUMPARSE_H
#define PELXAMESH_SUPPORT_NUMPARSE_H

namespace pelxamesh {

// atoi of the text [begin, end): leading white space, an optional sign and
// decimal digits; the value saturates at the 64-bit range and is then cut to
// its low 32 bits, as (int)strtol does. No digits give 0.
int textToInt(const char* begin, const char* end);

// atof of the text [begin, end) for decimal forms: an optional sign, digits
// with an optional point and an optional exponent; the longest such prefix
// counts, and text without one gives 0. Overflow gives an infinity, underflow
// the nearest denormal or zero.
double textToReal(const char* begin, const char* end);

// The data section's reading of a value: "inf", "-in..." and "nan" by their
// first three bytes (the NaN is the one log(-1) gives: quiet, sign bit set),
// anything else as textToReal.
double textToDouble(const char* begin, const char* end);

}  // namespace pelxamesh

#endif
