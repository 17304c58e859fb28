// Locale-independent number text: what the C locale's printf and strtod give,
// whatever locale the host process has set.
#ifndef PELXAMESH_SUPPORT_NUMTEXT_H
#define PELXAMESH_SUPPORT_NUMTEXT_H

#include <stddef.h>
#include <stdint.h>

namespace pelxamesh {

// Each formatter writes at most kNumTextMax bytes (no NUL) at out and returns
// the end of what it wrote.
const size_t kNumTextMax = 40;

// Decimal integer.
char* formatInt(char* out, int64_t value);
// Shortest text that reads back (through double) to exactly this float.
char* formatShortestFloat(char* out, float value);
// Shortest text that reads back to exactly this double.
char* formatShortestDouble(char* out, double value);

// The text of printf's "%g" in the C locale (six significant digits, general
// form) for a finite value or an infinity ("inf", "-inf"); every NaN gives
// "nan", whatever its sign. The float form gives the text of the value
// widened to double.
char* formatGeneral(char* out, double value);
char* formatGeneral(char* out, float value);
// formatGeneral's text, and in back the double a correctly rounding parser
// reads it back to (computed from the digits where that is exact, else by
// parsing the text); infinities and NaN give themselves.
char* formatGeneralReadBack(char* out, double value, double& back);

}  // namespace pelxamesh

#endif
