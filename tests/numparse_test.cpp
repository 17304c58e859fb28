// Number text read the way atoi and atof read it in the C locale, whatever
// locale the process has set.
#include <pelxamesh/pelxamesh.h>

#include "support/numparse.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>

namespace {

using pelxamesh::textToDouble;
using pelxamesh::textToInt;
using pelxamesh::textToReal;

bool sameBits(double a, double b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

void expectLikeTheCLibrary(const std::string& text)
{
    const char* b = text.c_str();
    const char* e = b + text.size();
    EXPECT_EQ(textToInt(b, e), atoi(b)) << '"' << text << '"';
    double expected = atof(b);
    double got = textToReal(b, e);
    EXPECT_TRUE(sameBits(got, expected)) << '"' << text << "\" gave " << got << ", atof " << expected;
    EXPECT_TRUE(sameBits((double)(float)got, (double)(float)expected)) << text;
}

TEST(NumberText, TrickyTokens)
{
    const char* tokens[] = {
        "0", "-0", "+0", "+5", "-5", "1e5", "1-2", ".", "-", "+", "e", "E5", "-.e1", "+-1", "-+1", "++1", "--1",
        "1.", ".5", "-.5", "1.e2", "1e", "1e+", "1e-", "1e+5e5", "5.5.5", "0001", "00.100e-0001",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296", "4294967297",
        "9223372036854775807", "9223372036854775808", "-9223372036854775809", "99999999999999999999999",
        "1e308", "1.8e308", "1e400", "-1e400", "1e-300", "4.9e-324", "2.4e-324", "2.5e-324", "1e-400", "-1e-400",
        "2.2250738585072011e-308", "2.2250738585072012e-308", "1.00000005960464477550", "3.4028235677973366e38",
        "0.1", "123456789012345678901234567890", "0.000000000000000000000000000000000001",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
    };
    for (const char* t : tokens) expectLikeTheCLibrary(t);
}

TEST(NumberText, RandomTokens)
{
    // Random runs of the characters a value may be made of, random decimal
    // forms, and the decimal text of random doubles.
    std::mt19937_64 rng(20261212);
    const char alphabet[] = "0123456789.-+eE";
    char text[64];
    for (int i = 0; i < 1000000; ++i) {
        std::string token;
        switch (i % 3) {
        case 0: {
            size_t n = 1 + rng() % 12;
            for (size_t k = 0; k < n; ++k) token += alphabet[rng() % (sizeof alphabet - 1)];
            break;
        }
        case 1: {
            if (rng() % 3 == 0) token += '-';
            for (int k = (int)(rng() % 20); k > 0; --k) token += (char)('0' + rng() % 10);
            if (rng() % 2) token += '.';
            for (int k = (int)(rng() % 20); k > 0; --k) token += (char)('0' + rng() % 10);
            if (rng() % 2) token += "e" + std::to_string((int)(rng() % 700) - 350);
            break;
        }
        default: {
            uint64_t bits = rng();
            double d;
            memcpy(&d, &bits, 8);
            if (isnan(d) || isinf(d)) d = 1.5;
            snprintf(text, sizeof text, "%.*g", (int)(1 + rng() % 17), d);
            token = text;
            break;
        }
        }
        expectLikeTheCLibrary(token);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(NumberText, DataSectionWords)
{
    const char* words[] = {"inf", "-inf", "nan"};
    EXPECT_EQ(textToDouble(words[0], words[0] + 3), INFINITY);
    EXPECT_EQ(textToDouble(words[1], words[1] + 4), -INFINITY);
    double nan = textToDouble(words[2], words[2] + 3);
    EXPECT_TRUE(isnan(nan));
    EXPECT_TRUE(signbit(nan));  // the NaN that log(-1) gives
    EXPECT_EQ(textToDouble("2.5", "2.5" + 3), 2.5);
}

TEST(NumberText, IndependentOfTheProcessLocale)
{
    // A locale whose decimal separator is a comma, where one can be made.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"};
    const char* set = nullptr;
    for (const char* n : names)
        if ((set = setlocale(LC_NUMERIC, n))) break;
#ifdef PELXAMESH_TEST_LOCALES
    // The build generates a German locale of its own where the system has none.
    if (!set) {
        setenv("LOCPATH", PELXAMESH_TEST_LOCALES, 1);
        set = setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
#endif
    if (!set) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    EXPECT_EQ(atof("0.5"), 0.0) << "the locale " << set << " is not in effect";
    EXPECT_EQ(textToReal("0.5", "0.5" + 3), 0.5);
    // A whole document too: the header's reals and the data section's values.
    std::unique_ptr<PelxaMesh> doc(PelxaMesh::readFromString(
        "nNodes 2\nParameters { Scale 0.25 }\nNodes { double v } @1\n@1\n0.5 -1.5e-3\n"));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(static_cast<double*>(doc->dataList[0]->dataPtr())[1], -1.5e-3);
    const VoParameter* scale = static_cast<const VoParameter*>(doc->parameters.find("Scale"));
    EXPECT_EQ(((const double*)scale->data())[0], 0.25);
    EXPECT_EQ(textToReal("1e400", "1e400" + 5), INFINITY);  // the slow path too
    EXPECT_EQ(textToReal("2.4e-324", "2.4e-324" + 8), 0.0);
    setlocale(LC_NUMERIC, "C");
}

}  // namespace
