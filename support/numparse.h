// Locale-independent conversions of number text, equal to what atoi and atof
// give in the C locale whatever locale the host process has set.
#ifndef PELXAMESH_SUPPORT_NUMPARSE_H
#define PELXAMESH_SUPPORT_NUMPARSE_H

#include <stdint.h>

namespace pelxamesh {

namespace detail {

// Decimal forms whose digits fit 53 bits and whose exponent is small are one
// exact multiplication or division away from the correctly rounded value;
// everything else goes the general way.
inline bool exactDecimal(const char* p, const char* end, double& value)
{
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t mantissa = 0;
    int significant = 0, scale = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        if (mantissa == 0 && *p == '0') continue;
        if (++significant > 19) return false;
        mantissa = mantissa * 10 + (uint64_t)(*p - '0');
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
            digits = true;
            --scale;
            if (mantissa == 0 && *p == '0') continue;
            if (++significant > 19) return false;
            mantissa = mantissa * 10 + (uint64_t)(*p - '0');
        }
    }
    if (!digits) {
        value = 0.0;
        return true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        bool negativeExponent = false;
        if (q < end && (*q == '+' || *q == '-')) negativeExponent = *q++ == '-';
        if (q < end && *q >= '0' && *q <= '9') {
            int exponent = 0;
            for (; q < end && *q >= '0' && *q <= '9'; ++q) {
                if (exponent > 100000) return false;
                exponent = exponent * 10 + (*q - '0');
            }
            scale += negativeExponent ? -exponent : exponent;
        }
    }
    if (mantissa > (uint64_t(1) << 53) || scale < -22 || scale > 22) return false;
    double m = (double)mantissa;
    value = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
    if (negative) value = -value;
    return true;
}


}  // namespace detail

// atoi of the text [begin, end): leading white space, an optional sign and
// decimal digits; the value saturates at the 64-bit range and is then cut to
// its low 32 bits, as (int)strtol does. No digits give 0.
int textToInt(const char* begin, const char* end);

// atof of the text [begin, end) for decimal forms: an optional sign, digits
// with an optional point and an optional exponent; the longest such prefix
// counts, and text without one gives 0. Overflow gives an infinity, underflow
// the nearest denormal or zero.
double textToReal(const char* begin, const char* end);

// textToReal, inlined where the common short forms are read in bulk.
inline double textToRealInline(const char* begin, const char* end)
{
    double value;
    return detail::exactDecimal(begin, end, value) ? value : textToReal(begin, end);
}

// The data section's reading of a value: "inf", "-in..." and "nan" by their
// first three bytes (the NaN is the one log(-1) gives: quiet, sign bit set),
// anything else as textToReal.
double textToDouble(const char* begin, const char* end);

}  // namespace pelxamesh

#endif
