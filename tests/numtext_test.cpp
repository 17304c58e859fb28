// The "%g" formatter against the C library's own "%g" in the C locale.
#include "support/numtext.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>

namespace {

std::string general(double v)
{
    char text[pelxamesh::kNumTextMax];
    return std::string(text, pelxamesh::formatGeneral(text, v));
}

std::string general(float v)
{
    char text[pelxamesh::kNumTextMax];
    return std::string(text, pelxamesh::formatGeneral(text, v));
}

std::string printfG(double v)
{
    char text[64];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// NaN is the one value whose text differs from printf's by design: its sign
// is never written.
std::string expected(double v)
{
    return isnan(v) ? std::string("nan") : printfG(v);
}

template <typename Float, typename Bits>
Float fromBits(Bits bits)
{
    Float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

TEST(GeneralFormat, MatchesPrintfOnSpecialValues)
{
    const double doubles[] = {0.0, -0.0, 0.5, 1, -1, 100000, 999999, 1e6, 999999.5, 999998.5, 1234567,
                              0.0001, 0.00009999995, 0.000099999949, 1e-5, 123456.5, 0.1, 1.0 / 3,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              1e100, 1e-100, 9.999995e-300, 2.5, 0.125, 1e22, 9.9999949999e15};
    for (double v : doubles) EXPECT_EQ(general(v), expected(v)) << printfG(v);
    const float floats[] = {0.0f, -0.0f, 0.5f, 1234565.0f, 1234575.0f, 16777216.0f, 0.1f, 3.4028235e38f,
                            1.17549435e-38f, 1.4e-45f, -1.4e-45f, 5.877472e-39f, 9.999995e-5f, 1e-5f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (float v : floats) EXPECT_EQ(general(v), expected(v)) << printfG(v);
    EXPECT_EQ(general(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(general(-std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(general(-std::numeric_limits<float>::quiet_NaN()), "nan");
}

// Every bit pattern is as likely as any other, so all exponents, subnormals
// and NaN payloads come up; the decimal values aim at the rounding ties of
// the six-digit grid, where a formatter that rounds twice goes wrong.
TEST(GeneralFormat, MatchesPrintfOnMillionsOfRandomValues)
{
    std::mt19937_64 random(20240611);
    const int kEach = 1000000;
    int mismatches = 0;
    auto check = [&](auto v) {
        std::string got = general(v);
        std::string want = expected((double)v);
        if (got != want && ++mismatches <= 10) ADD_FAILURE() << "got " << got << " want " << want;
        // The value the writer takes the text to read back to, which decides
        // whether it counts the value as changed, must be the parser's.
        char text[pelxamesh::kNumTextMax];
        double back = 0;
        std::string withBack(text, pelxamesh::formatGeneralReadBack(text, (double)v, back));
        double parsed = strtod(want.c_str(), nullptr);
        if ((withBack != want || (back != parsed && !(back != back && parsed != parsed))) && ++mismatches <= 10)
            ADD_FAILURE() << want << " reads back to " << parsed << ", the writer took " << back;
    };
    for (int i = 0; i < kEach; ++i) check(fromBits<float>((uint32_t)random()));
    for (int i = 0; i < kEach; ++i) check(fromBits<double>((uint64_t)random()));
    std::uniform_int_distribution<int> digits(1000000, 9999999), exponent(-45, 38);
    for (int i = 0; i < kEach; ++i) {
        char text[40];
        snprintf(text, sizeof text, "%d%se%d", digits(random), i % 2 ? "5" : "", exponent(random));
        double d = strtod(text, nullptr);
        check(d);
        check((float)d);
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
