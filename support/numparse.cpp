#include "support/numparse.h"
#include "support/charconv_compat.h"

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace pelxamesh {

int textToInt(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // strtol saturates at the long range; the int conversion then keeps the
    // low 32 bits of the saturated value.
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = (unsigned)(*p - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            break;
        }
        value = value * 10 + digit;
    }
    uint64_t bits = negative ? uint64_t(0) - value : value;
    return (int)(uint32_t)bits;
}

namespace {

locale_t cLocale()
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c;
}

}  // namespace


double textToReal(const char* begin, const char* end)
{
    double fast;
    if (detail::exactDecimal(begin, end, fast)) return fast;
    const char* p = begin;
    // from_chars takes no leading '+', which atof allows (but only one sign).
    if (p < end && *p == '+') {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) return 0.0;
    }
    double value = 0.0;
    charconv::from_chars_result r = charconv::from_chars(p, end, value, std::chars_format::general);
    if (r.ec == std::errc()) return value;
    if (r.ec == std::errc::invalid_argument) return 0.0;
    // Out of range: from_chars leaves the value alone where strtod gives an
    // infinity or the correctly rounded tiny value; ask strtod, in the C locale.
    char small[128];
    size_t n = (size_t)(r.ptr - p);
    char* copy = n < sizeof small ? small : (char*)malloc(n + 1);
    if (!copy) return 0.0;
    memcpy(copy, p, n);
    copy[n] = '\0';
    value = strtod_l(copy, nullptr, cLocale());
    if (copy != small) free(copy);
    return value;
}

double textToDouble(const char* begin, const char* end)
{
    size_t n = (size_t)(end - begin);
    if (n >= 3) {
        if (memcmp(begin, "inf", 3) == 0) return std::numeric_limits<double>::infinity();
        if (memcmp(begin, "-in", 3) == 0) return -std::numeric_limits<double>::infinity();
        if (memcmp(begin, "nan", 3) == 0) return -std::numeric_limits<double>::quiet_NaN();
    }
    return textToReal(begin, end);
}

}  // namespace pelxamesh
