#include "support/numtext.h"
#include "support/charconv_compat.h"

#include <cmath>
#include <string.h>

namespace pelxamesh {

char* formatInt(char* out, int64_t value)
{
    return charconv::to_chars(out, out + kNumTextMax, value).ptr;
}

char* formatShortestDouble(char* out, double value)
{
    return charconv::to_chars(out, out + kNumTextMax, value).ptr;
}

char* formatShortestFloat(char* out, float value)
{
    // Readers convert text to double and narrow it to float. The shortest
    // float text nearly always survives that; where the double rounding would
    // land on a neighbour, the exact double form of the float is used instead.
    char* end = charconv::to_chars(out, out + kNumTextMax, value).ptr;
    double back = 0;
    charconv::from_chars(out, end, back);
    if ((float)back == value || value != value) return end;
    return charconv::to_chars(out, out + kNumTextMax, (double)value).ptr;
}


// ------------------------------------------------------------ "%g" text
//
// printf rounds the exact binary value v to six significant digits: with X
// the decimal exponent of the result, the digits are v x 10^(5-X) rounded to
// an integer. That product, computed in double arithmetic with a correctly
// rounded power of ten, is off from the exact one by at most two roundings,
// under 3e-10 for a product below 10^6. So rounding the computed product
// gives printf's digits unless its fraction lies within that distance of
// one half; those rare values, and magnitudes whose power of ten would leave
// the double range, take to_chars with a precision, which is exact but
// several times slower.

namespace {

const int kGeneralDigits = 6;
const int kMinPower = -300, kMaxPower = 300;  // fast path: |v| within 1e-290 .. 1e290
const double kTieWindow = 1e-8;

struct PowersOfTen {
    double value[kMaxPower - kMinPower + 1];
    PowersOfTen()
    {
        for (int k = kMinPower; k <= kMaxPower; ++k) {
            char text[16] = "1e";
            char* end = charconv::to_chars(text + 2, text + sizeof text, k).ptr;
            charconv::from_chars(text, end, value[k - kMinPower]);  // correctly rounded
        }
    }
    // 10^k for kMinPower <= k <= kMaxPower.
    double operator[](int k) const { return value[k - kMinPower]; }
};

const PowersOfTen& powersOfTen()
{
    static const PowersOfTen table;
    return table;
}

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

// |v| x 10^k with at most two roundings: an exact power of ten is used as a
// divisor rather than its inexact reciprocal.
double scaled(double magnitude, int k)
{
    if (k < 0 && k >= -22) return magnitude / powersOfTen()[-k];
    return magnitude * powersOfTen()[k];
}

// The six-digit form of a finite nonzero v, or null where the computed
// product cannot be trusted. When back is not null it receives the double
// that the text reads back to, or NaN where that is not known cheaply.
char* generalFast(char* out, double v, double* back)
{
    double magnitude = std::fabs(v);
    if (!(magnitude > 1e-290 && magnitude < 1e290)) return nullptr;
    int binaryExp;
    std::frexp(magnitude, &binaryExp);
    int exp10 = (int)std::floor((binaryExp - 1) * 0.30102999566398120);  // within one of the truth
    double y = scaled(magnitude, kGeneralDigits - 1 - exp10);
    if (y < 99999.5) y = scaled(magnitude, kGeneralDigits - 1 - --exp10);
    else if (y >= 1000000.0) y = scaled(magnitude, kGeneralDigits - 1 - ++exp10);
    double whole = std::floor(y);
    double fraction = y - whole;
    if (std::fabs(fraction - 0.5) < kTieWindow) return nullptr;
    uint32_t n6 = (uint32_t)whole + (fraction > 0.5);
    if (n6 >= 1000000) {
        n6 = 100000;
        ++exp10;
    }
    const uint32_t n6Saved = n6;
    char digits[kGeneralDigits];
    for (int i = kGeneralDigits - 1; i >= 0; --i) {
        digits[i] = char('0' + n6 % 10);
        n6 /= 10;
    }
    if (back) {
        // The text is n6 x 10^(exp10 - 5). With an exactly representable
        // power of ten, one multiplication or division rounds once, which is
        // exactly what a correctly rounding parser gives for that text.
        const int k = exp10 - (kGeneralDigits - 1);
        const double digitsValue = (double)(n6Saved);
        if (k >= 0 && k <= 22)
            *back = digitsValue * powersOfTen()[k];
        else if (k < 0 && k >= -22)
            *back = digitsValue / powersOfTen()[-k];
        else
            *back = NAN;
        if (v < 0) *back = -*back;
    }
    int n = kGeneralDigits;
    while (n > 1 && digits[n - 1] == '0') --n;
    return layoutGeneral(out, v < 0, digits, n, exp10);
}

}  // namespace

char* formatGeneral(char* out, double value)
{
    if (!std::isfinite(value)) {
        if (std::isnan(value)) {
            memcpy(out, "nan", 3);
            return out + 3;
        }
        if (value < 0) *out++ = '-';
        memcpy(out, "inf", 3);
        return out + 3;
    }
    if (value == 0) {
        if (std::signbit(value)) *out++ = '-';
        *out++ = '0';
        return out;
    }
    if (char* done = generalFast(out, value, nullptr)) return done;
    return charconv::to_chars(out, out + kNumTextMax, value, std::chars_format::general, kGeneralDigits).ptr;
}

char* formatGeneral(char* out, float value)
{
    return formatGeneral(out, (double)value);
}

char* formatGeneralReadBack(char* out, double value, double& back)
{
    if (std::isfinite(value) && value != 0) {
        back = NAN;
        char* end = generalFast(out, value, &back);
        if (!end)
            end = charconv::to_chars(out, out + kNumTextMax, value, std::chars_format::general, kGeneralDigits).ptr;
        if (std::isnan(back)) charconv::from_chars(out, end, back);
        return end;
    }
    back = value;  // zeros, infinities and NaN read back as they are
    return formatGeneral(out, value);
}

}  // namespace pelxamesh
