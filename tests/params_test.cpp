// The parameter tree: ownership, lookups and the text that print() writes.
#include <pelxamesh/pelxamesh.h>

#include "support/numtext.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <charconv>
#include <random>
#include <string>

namespace {

// Runs print() on the bundle and returns everything it wrote to the FILE* as one string. The
// indent and name are passed through, so a test can check both a named root header and the
// bare-brace form that a null name gives.
std::string printed(const VoParamBundle& bundle, int indent = 0, const char* name = "Parameters")
{
    return testutil::captureStream([&](FILE* fp) { bundle.print(fp, indent, name); });
}

// Builds one entry of each form and checks the whole printed text at once. From the expected
// output: INT32 and FLOAT64 lists carry no type word, and integral doubles keep a ".0". FLOAT32,
// UINT8, INT16, UINT16 and COMPLEX lists, and strings of dim above 1, are prefixed with a type
// word that shows "[n]" only when n is above 1. An entry of dim 0 prints as its bare name.
TEST(ParamPrint, EveryEntryForm)
{
    VoParamBundle root("Parameters");
    int ints[3] = {1, -2, 2147483647};
    root.insert(new VoParameter("Count", 3, ints), 1);
    root.insert(new VoParameter("Empty", 0, ZnPrimType::INT32, nullptr), 0);
    double reals[3] = {0.5, 1.0, -4294967296.0};
    root.insert(new VoParameter("Scale", 3, ZnPrimType::FLOAT64, reals), 0);
    float floats[3] = {0.f, 0.5f, 1e-7f};
    root.insert(new VoParameter("Origin", 3, ZnPrimType::FLOAT32, floats), 0);
    float single = 3.f;
    root.insert(new VoParameter("One", 1, ZnPrimType::FLOAT32, &single), 0);
    unsigned char bytes[2] = {200, 7};
    root.insert(new VoParameter("Bytes", 2, ZnPrimType::UINT8, bytes), 0);
    short shorts[1] = {-5};
    root.insert(new VoParameter("Short", 1, ZnPrimType::INT16, shorts), 0);
    unsigned short ushorts[1] = {65535};
    root.insert(new VoParameter("UShort", 1, ZnPrimType::UINT16, ushorts), 0);
    float complexes[4] = {1.f, 2.f, 3.f, -4.5f};
    root.insert(new VoParameter("Wave", 2, ZnPrimType::COMPLEX, complexes), 0);
    // Embedded quotes come back escaped with a backslash, as the Label line of the expected text
    // shows.
    root.insert(new VoParameter("Label", 1, ZnPrimType::STRING, "a \"b\""), 0);
    root.insert(new VoParameter("Tag", 2, ZnPrimType::STRING, "x"), 0);
    VoParamBundle* materials = new VoParamBundle("Materials");
    // A bundle with no name prints as a bare "{" block at its indent instead of a "Name {" header.
    VoParamBundle* inner = new VoParamBundle(nullptr);
    int id = 3;
    inner->insert(new VoParameter("Color", 1, &id), 1);
    materials->insert(inner, 1);
    materials->insert(new VoParamBundle("Empty"), 0);
    materials->insert(new VoParamBundle(nullptr), 0);  // unnamed and empty: no header form
    root.insert(materials, 0);

    EXPECT_EQ(printed(root),
              "Parameters {\n"
              "    Count 1 -2 2147483647,\n"
              "    Empty,\n"
              "    Scale 0.5 1.0 -4294967296.0,\n"
              "    float[3] Origin 0 0.5 1e-07,\n"
              "    float One 3,\n"
              "    byte[2] Bytes 200 7,\n"
              "    short Short -5,\n"
              "    ushort UShort 65535,\n"
              "    complex[2] Wave 1 2 3 -4.5,\n"
              "    Label \"a \\\"b\\\"\",\n"
              "    char*[2] Tag \"x\",\n"
              "    Materials {\n"
              "        {\n"
              "            Color 3,\n"
              "        }\n"
              "        Empty {\n"
              "        }\n"
              "    }\n"
              "}\n");
    // An indent of 1 gives four spaces, and each nesting level above adds four more (8 and 12 in
    // the text above). A null name gives a bare brace even though the bundle itself is named "X",
    // and an empty bundle still prints both braces.
    EXPECT_EQ(printed(VoParamBundle("X"), 1, nullptr), "    {\n    }\n");
}

// value is the stored string's bytes; literal is the exact text expected between "S " and the
// trailing comma.
struct StringCase {
    const char* value;
    const char* literal;
};

// Lets gtest name a failing case by its expected literal instead of dumping the struct's raw
// bytes.
void PrintTo(const StringCase& c, std::ostream* os)
{
    *os << c.literal;
}

class ParamPrintString : public ::testing::TestWithParam<StringCase> {};

TEST_P(ParamPrintString, QuotesAreEscapedAndBackslashesKept)
{
    VoParamBundle b;
    b.insert(new VoParameter("S", 1, ZnPrimType::STRING, GetParam().value), 1);
    EXPECT_EQ(printed(b, 0, nullptr), std::string("{\n    S ") + GetParam().literal + ",\n}\n");
}

// Escaping rules these cases pin down: a quote gains a backslash, a backslash before any other
// byte is kept as is, and a newline is written raw. A backslash run at the very end gets one more
// backslash when its length is odd. For "end\", a run of one becomes two, so the closing quote
// that print() adds is not escaped.
INSTANTIATE_TEST_SUITE_P(Cases, ParamPrintString,
                         ::testing::Values(StringCase{"", "\"\""}, StringCase{"plain", "\"plain\""},
                                           StringCase{"a\"b", "\"a\\\"b\""},
                                           StringCase{"a\\nb", "\"a\\nb\""},        // kept as two bytes
                                           StringCase{"a\\\\b", "\"a\\\\b\""},      // even run: as is
                                           StringCase{"a\\\\\"", "\"a\\\\\\\"\""},  // even run before a quote
                                           StringCase{"line\nbreak", "\"line\nbreak\""},
                                           StringCase{"end\\", "\"end\\\\\""}));  // odd run at the end

// What the header reader does with a number word: an integer text is taken by
// atoi (32-bit wrap) and converted, anything else is parsed as a double.
double readBack(const std::string& text)
{
    // Any text without '.', 'e' or 'E' counts as an integer. This is why a double such as
    // -4294967296 must print with ".0": through the int path it would wrap instead of reading
    // back.
    bool integer = text.find_first_of(".eE") == std::string::npos;
    if (integer) return (double)(int)strtol(text.c_str(), nullptr, 10);
    return strtod(text.c_str(), nullptr);
}

// Prints a copy of p alone in a nameless bundle and returns its first value. That is the text from
// the last space before the first comma up to that comma; for "{\n    D 0.5,\n}\n" it is "0.5". A
// type prefix such as "float F 3," does not change the result.
std::string firstItem(const VoParameter& p)
{
    VoParamBundle b;
    b.insert(new VoParameter(p), 1);
    std::string text = printed(b, 0, nullptr);
    size_t start = text.rfind(' ', text.find(',')) + 1;
    return text.substr(start, text.find(',') - start);
}

TEST(ParamPrint, RealsReadBackToTheSameBits)
{
    // Fixed seed: every run tests the same 20000 bit patterns. The float uses the top 32 bits of
    // the same draw.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, 8);
        uint32_t fbits = (uint32_t)(bits >> 32);
        float f;
        memcpy(&f, &fbits, 4);
        // With i % 4 == 0 the double is an integer of up to 44 bits, past the 32-bit wrap of
        // readBack's integer path. With i % 4 == 1 the float gets an integer of up to 34 bits.
        if (i % 4 == 0) d = (double)(int64_t)(bits >> 20);  // integral values, some beyond 32 bits
        if (i % 4 == 1) f = (float)(int64_t)(bits >> 30);
        // NaNs are skipped: as the specials below show, a NaN prints as "0" and cannot read back
        // to its own bits.
        if (!isnan(d)) {
            std::string text = firstItem(VoParameter("D", 1, ZnPrimType::FLOAT64, &d));
            ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;  // keeps the list a double list
            double back = readBack(text);
            // The bytes are compared rather than the values, so -0.0 against 0.0, or any one-bit
            // rounding loss, counts as a failure.
            EXPECT_EQ(memcmp(&back, &d, 8), 0) << text;
        }
        if (!isnan(f)) {
            std::string text = firstItem(VoParameter("F", 1, ZnPrimType::FLOAT32, &f));
            // Float text is parsed as a double and then narrowed, so the shortest text only has to
            // round back to the same float, not the same double.
            float back = (float)readBack(text);
            EXPECT_EQ(memcmp(&back, &f, 4), 0) << text;
        }
    }
    // Infinities print as "1e999" and "-1e999", which strtod overflows back to infinity. NaN
    // prints as "0", and -0.0 keeps its sign through the ".0" form. The smallest subnormal and the
    // largest finite double print with just enough digits to survive the round trip.
    const double specials[] = {INFINITY, -INFINITY, NAN, -0.0, 5e-324, 1.7976931348623157e308};
    const char* texts[] = {"1e999", "-1e999", "0", "-0.0", "5e-324", "1.7976931348623157e+308"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(firstItem(VoParameter("D", 1, ZnPrimType::FLOAT64, &specials[i])), texts[i]);
}

TEST(ParamBundle, CopiesAreDeepAndLookupsFindTypedEntries)
{
    VoParamBundle b("B");
    b.insert(new VoParameter("Name", 1, ZnPrimType::STRING, "abc"), 1);
    short id[2] = {7, 8};
    b.insert(new VoParameter("Id", 2, ZnPrimType::INT16, id), 0);
    double dbl = 3;
    b.insert(new VoParameter("Real", 1, ZnPrimType::FLOAT64, &dbl), 0);
    VoParamBundle* nested = new VoParamBundle("Nested");
    nested->insert(new VoParameter("Deep", 0, ZnPrimType::INT32, nullptr), 1);
    b.insert(nested, 0);

    const char* text = nullptr;
    // findString succeeds only on a STRING entry: asking for "Id", an INT16 entry, fails and
    // leaves text as it was.
    EXPECT_TRUE(b.findString("Name", text));
    EXPECT_STREQ(text, "abc");
    EXPECT_FALSE(b.findString("Id", text));
    int values[2] = {};
    // findNum converts the INT16 values into ints when the requested count equals the entry's dim.
    // It fails on a count mismatch, on a FLOAT64 entry and on a nested bundle.
    EXPECT_TRUE(b.findNum("Id", 2, values));
    EXPECT_EQ(values[1], 8);
    EXPECT_FALSE(b.findNum("Id", 3, values));
    EXPECT_FALSE(b.findNum("Real", 1, values));  // not an integer
    EXPECT_FALSE(b.findNum("Nested", 1, values));

    // The copy is taken before the original is renamed and its nested bundle cleared. The copy
    // still has its own name and its nested entry, so nested bundles are duplicated, not shared.
    VoParamBundle copy(b);
    b.setName("Changed");
    static_cast<VoParamBundle*>(b.find("Nested"))->clear();
    EXPECT_STREQ(copy.name(), "B");
    ASSERT_EQ(copy.size(), 4);
    EXPECT_EQ(static_cast<VoParamBundle*>(copy.find("Nested"))->size(), 1);

    // Assigning a bundle its own child copies before it releases anything.
    VoParamBundle* child = static_cast<VoParamBundle*>(copy.find("Nested"));
    // child is owned by copy, so the assignment must copy child's contents before freeing copy's
    // old entries. Otherwise it would read from a freed bundle.
    copy = *child;
    EXPECT_STREQ(copy.name(), "Nested");
    ASSERT_EQ(copy.size(), 1);
    EXPECT_STREQ(copy.entry(0)->name(), "Deep");

    VoParamBundle target;
    // move() transfers the entries and leaves the source empty.
    target.move(copy);
    EXPECT_EQ(copy.size(), 0);
    EXPECT_EQ(target.size(), 1);
    // take() removes the entry and hands it to the caller, hence the delete below. On an empty
    // bundle it returns nullptr, and inserting nullptr adds nothing.
    VoParamBase* taken = target.take(0);
    EXPECT_EQ(target.size(), 0);
    EXPECT_EQ(target.take(0), nullptr);
    delete taken;
    target.insert(nullptr, 0);
    EXPECT_EQ(target.size(), 0);
}

// printable() tells whether print() would produce text that reads back as the same tree; each case
// below is one way that fails or holds.
TEST(ParamPrint, PrintableTellsWhatReadsBackExactly)
{
    struct {
        VoParamBase* entry;
        bool printable;
    } cases[] = {
        {new VoParameter("Scale", 1, ZnPrimType::INT32, nullptr), true},
        {new VoParameter("scale", 1, ZnPrimType::INT32, nullptr), false},  // read back as "Scale"
        {new VoParameter("flag", 0, ZnPrimType::INT32, nullptr), true},    // a bare name keeps its case
        {new VoParameter("Linear", 1, ZnPrimType::INT32, nullptr), false},  // a keyword
        {new VoParameter("NodeData", 1, ZnPrimType::INT32, nullptr), false},  // renamed on reading
        {new VoParameter("Two words", 1, ZnPrimType::INT32, nullptr), false},
        {new VoParameter("Empty", 0, ZnPrimType::FLOAT32, nullptr), false},  // reads back as an int
        {new VoParameter("Text", 1, ZnPrimType::STRING, "ends in \\"), false},
        {new VoParamBundle(nullptr), false},  // an unnamed bundle without entries is left out
        {new VoParamBundle("Materials"), true},
        {new VoParamBundle("BoundaryConditions"), false},  // read back as "BoundaryIds"
    };
    // Each entry is inserted into a fresh bundle, which then owns it: nothing in the cases array
    // is deleted afterwards.
    for (auto& c : cases) {
        VoParamBundle b;
        b.insert(c.entry, 1);
        EXPECT_EQ(b.printable(), c.printable) << printed(b);
    }
    // A NaN value makes the bundle unprintable, since its printed text could not read back to the
    // same bits.
    float nan = NAN;
    VoParamBundle withNan;
    withNan.insert(new VoParameter("N", 1, ZnPrimType::FLOAT32, &nan), 1);
    EXPECT_FALSE(withNan.printable());
}

TEST(Parameter, StorageByType)
{
    // With null data and a numeric type, room for dim values is still allocated and zero-filled.
    VoParameter room("R", 3, ZnPrimType::FLOAT64, nullptr);
    EXPECT_EQ(room.dim(), 3);
    EXPECT_EQ(((const double*)room.data())[2], 0.0);
    VoParameter empty("S", 1, ZnPrimType::STRING, nullptr);
    // A STRING entry with null data reads back as an empty string, not a null pointer.
    EXPECT_STREQ(empty.getString(), "");
    VoParameter unknown("U", 4, 12, nullptr);  // counted, nothing stored
    EXPECT_EQ(unknown.dim(), 4);
    // A negative count is clamped to a dim of 0.
    VoParameter negative("N", -2, ZnPrimType::INT32, nullptr);
    EXPECT_EQ(negative.dim(), 0);
    // Copy-construction and then assignment across types: the target takes the source's name and
    // its string storage.
    VoParameter copy = room;
    copy = empty;
    EXPECT_STREQ(copy.getString(), "");
    EXPECT_STREQ(copy.name(), "S");
}

}  // namespace
