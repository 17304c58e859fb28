// Floating-point from_chars and to_chars for a standard library that has
// only the integer ones: the libc++ of Debian's emscripten (3.1.6), which
// the WebAssembly build compiles with. There the C library's strtod and
// snprintf give the same values (its locale is always "C"), a little slower.
// Other builds use the standard functions themselves (namespace charconv is
// std).
#ifndef PELXAMESH_SUPPORT_CHARCONV_COMPAT_H
#define PELXAMESH_SUPPORT_CHARCONV_COMPAT_H

#include <charconv>

#ifdef __EMSCRIPTEN__

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <system_error>

namespace pelxamesh {
namespace charconv {

using std::chars_format;
using std::from_chars;
using std::from_chars_result;
using std::to_chars;
using std::to_chars_result;

// As std::from_chars: no leading blank or '+', no hexadecimal form.
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general)
{
    const char* p = first;
    if (p < last && *p == '-') ++p;
    if (p == last || *p == '+' || *p == '-' || *p == ' ' || (*p >= '\t' && *p <= '\r'))
        return {first, std::errc::invalid_argument};
    std::string text(first, last);
    // "0x..." is a zero followed by other text for from_chars.
    const size_t zero = (size_t)(p - first);
    if (text.size() > zero + 1 && text[zero] == '0' && (text[zero + 1] == 'x' || text[zero + 1] == 'X'))
        text.resize(zero + 1);
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (end == text.c_str()) return {first, std::errc::invalid_argument};
    const char* ptr = first + (end - text.c_str());
    if (errno == ERANGE) return {ptr, std::errc::result_out_of_range};
    value = v;
    return {ptr, std::errc()};
}

inline from_chars_result from_chars(const char* first, const char* last, float& value,
                                    chars_format format = chars_format::general)
{
    double v = 0;
    from_chars_result r = from_chars(first, last, v, format);
    if (r.ec == std::errc()) value = (float)v;
    return r;
}

// The text of snprintf with format and value when it fits between first
// and last.
template <typename T>
to_chars_result printed(char* first, char* last, const char* format, int precision, T value)
{
    char text[64];
    const int n = snprintf(text, sizeof text, format, precision, value);
    if (n < 0 || n > last - first) return {last, std::errc::value_too_large};
    memcpy(first, text, (size_t)n);
    return {first + n, std::errc()};
}

// The shortest text that reads back to value, in fixed or scientific form,
// whichever is shorter (fixed on a tie), as std::to_chars gives it.
template <typename T>
to_chars_result shortest(char* first, char* last, T value, int maxDigits)
{
    if (isnan(value) || isinf(value)) return printed(first, last, "%.*g", 0, (double)value);
    char best[64];
    int digits = 1;
    for (; digits < maxDigits; ++digits) {
        snprintf(best, sizeof best, "%.*e", digits - 1, (double)value);
        if ((T)strtod(best, nullptr) == value) break;
    }
    snprintf(best, sizeof best, "%.*e", digits - 1, (double)value);
    // The exponent as to_chars writes it: a sign and at least two digits.
    char* e = strchr(best, 'e');
    const int exponent = atoi(e + 1);
    std::string sci(best, e);
    char exp[16];
    snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    sci += exp;
    // The same digits in fixed form.
    std::string mantissa;
    bool negative = best[0] == '-';
    for (const char* c = best + (negative ? 1 : 0); c < e; ++c)
        if (*c != '.') mantissa += *c;
    std::string fixed = negative ? "-" : "";
    const int point = exponent + 1;  // digits before the point
    if (point <= 0) {
        fixed += "0." + std::string((size_t)-point, '0') + mantissa;
    } else if ((size_t)point >= mantissa.size()) {
        fixed += mantissa + std::string((size_t)point - mantissa.size(), '0');
    } else {
        fixed += mantissa.substr(0, (size_t)point) + "." + mantissa.substr((size_t)point);
    }
    const std::string& text = fixed.size() <= sci.size() ? fixed : sci;
    if ((ptrdiff_t)text.size() > last - first) return {last, std::errc::value_too_large};
    memcpy(first, text.data(), text.size());
    return {first + text.size(), std::errc()};
}

inline to_chars_result to_chars(char* first, char* last, double value)
{
    return shortest(first, last, value, 17);
}

inline to_chars_result to_chars(char* first, char* last, float value)
{
    return shortest(first, last, value, 9);
}

inline to_chars_result to_chars(char* first, char* last, double value, chars_format, int precision)
{
    return printed(first, last, "%.*g", precision, value);
}

}  // namespace charconv
}  // namespace pelxamesh

#else

namespace pelxamesh {
namespace charconv = std;
}

#endif

#endif
