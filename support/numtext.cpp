#include "support/numtext.h"

#include <charconv>
#include <cmath>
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


// ------------------------------------------------------------ "%g" text
//
// printf rounds the exact binary value to six significant digits, which
// to_chars with a precision does too, but several times slower than the
// shortest round-trip conversion. The shortest digits s of a value v give
// the same six digits whenever they can be trusted:
//  - s has at most six digits and v is normal: s lies within half an ulp of
//    v, far closer than half a step of the six-digit grid, so s is the
//    nearest six-digit decimal;
//  - s has seven or more digits and is not itself a midpoint of the grid
//    (seventh digit 5 and nothing after): a midpoint strictly between v and
//    s would be a decimal of at most s's length, closer to v and inside the
//    round-trip interval, which the shortest-then-closest choice rules out;
//    so rounding s gives the rounding of v.
// The remaining values (subnormals, exact midpoints) take the slow path.

namespace {

const int kGeneralDigits = 6;

// Writes the general form of digits[0..n) x 10^exp10 (first digit nonzero,
// no trailing zeros, n <= 6), as printf's "%g" lays it out.
char* layoutGeneral(char* out, bool negative, const char* digits, int n, int exp10)
{
    if (negative) *out++ = '-';
    if (exp10 < -4 || exp10 >= kGeneralDigits) {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            memcpy(out, digits + 1, (size_t)n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        int e = exp10;
        if (e < 0) {
            *out++ = '-';
            e = -e;
        } else {
            *out++ = '+';
        }
        if (e >= 100) *out++ = char('0' + e / 100);
        *out++ = char('0' + e / 10 % 10);
        *out++ = char('0' + e % 10);
        return out;
    }
    if (exp10 < 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = -1; i > exp10; --i) *out++ = '0';
        memcpy(out, digits, (size_t)n);
        return out + n;
    }
    int whole = exp10 + 1;
    if (n <= whole) {
        memcpy(out, digits, (size_t)n);
        out += n;
        for (int i = n; i < whole; ++i) *out++ = '0';
        return out;
    }
    memcpy(out, digits, (size_t)whole);
    out += whole;
    *out++ = '.';
    memcpy(out, digits + whole, (size_t)(n - whole));
    return out + (n - whole);
}

// Rewrites the shortest scientific text of a value ("-d.ddde+XX") in the
// general form with six digits; null when the shortcut does not hold.
char* generalFromShortest(char* out, const char* text, const char* end, bool normal)
{
    bool negative = *text == '-';
    if (negative) ++text;
    char digits[24];
    int n = 0;
    const char* p = text;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.' && n < (int)sizeof digits) digits[n++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    if (n <= kGeneralDigits) {
        if (!normal) return nullptr;
    } else {
        char next = digits[kGeneralDigits];
        if (next == '5' && n == kGeneralDigits + 1) return nullptr;
        n = kGeneralDigits;
        if (next >= '5') {
            int i = n - 1;
            while (i >= 0 && digits[i] == '9') digits[i--] = '0';
            if (i < 0) {
                digits[0] = '1';
                ++exp10;
            } else {
                ++digits[i];
            }
        }
    }
    while (n > 1 && digits[n - 1] == '0') --n;
    return layoutGeneral(out, negative, digits, n, exp10);
}

char* nonFinite(char* out, bool isNan, bool negative)
{
    if (isNan) {
        memcpy(out, "nan", 3);
        return out + 3;
    }
    if (negative) *out++ = '-';
    memcpy(out, "inf", 3);
    return out + 3;
}

}  // namespace

char* formatGeneral(char* out, double value)
{
    if (!std::isfinite(value)) return nonFinite(out, std::isnan(value), std::signbit(value));
    if (value == 0) {
        if (std::signbit(value)) *out++ = '-';
        *out++ = '0';
        return out;
    }
    char text[kNumTextMax];
    char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    char* done = generalFromShortest(out, text, end, std::isnormal(value));
    if (done) return done;
    return std::to_chars(out, out + kNumTextMax, value, std::chars_format::general, kGeneralDigits).ptr;
}

char* formatGeneral(char* out, float value)
{
    if (!std::isfinite(value)) return nonFinite(out, std::isnan(value), std::signbit(value));
    if (value == 0) {
        if (std::signbit(value)) *out++ = '-';
        *out++ = '0';
        return out;
    }
    char text[kNumTextMax];
    char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    char* done = generalFromShortest(out, text, end, std::isnormal(value));
    if (done) return done;
    return std::to_chars(out, out + kNumTextMax, (double)value, std::chars_format::general, kGeneralDigits).ptr;
}

}  // namespace pelxamesh
