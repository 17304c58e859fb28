// Parameter value lists turned into typed parameters.
#include <pelxamesh/pelxamesh.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testutil::dup;

// An item of a value list in a test case: an integer, a real or a string.
struct Item {
    // One of Value::INTEGER, Value::REAL or Value::STRING; it decides which of the other two
    // fields makeList reads.
    int kind;
    double number;
    const char* text;
};
// I, R and S build the items of the table below, and each sets only the field that matches its
// kind.
Item I(int v) { return {Value::INTEGER, (double)v, nullptr}; }
Item R(double v) { return {Value::REAL, v, nullptr}; }
Item S(const char* t) { return {Value::STRING, 0, t}; }

// Links one new Value per item, in order, and returns the head. An empty item list returns
// nullptr, which ZeroCountNoValues and EmptyIntoString pass on to createParam.
Value* makeList(const std::vector<Item>& items)
{
    Value* head = nullptr;
    // tail points at the link to fill next: first head, then the last item's next. The loop
    // therefore needs no special case for the first item.
    Value** tail = &head;
    for (const Item& item : items) {
        Value* v = item.kind == Value::INTEGER ? new Value((int)item.number)
                   : item.kind == Value::REAL  ? new Value(item.number)
                                               : new Value(dup(item.text));
        *tail = v;
        tail = &v->next;
    }
    return head;
}

struct ParamCase {
    const char* label;
    std::vector<Item> items;
    int declaredType;  // -1: inferred
    // Passed only to the four-argument createParam and ignored when declaredType is -1.
    int declaredCount;
    int type;  // expected type, or -1 for no parameter
    std::vector<double> values;  // expected numeric items (complex: re, im, ...)
    // Expected error messages in order, without the prefix and the parenthesized tail that the
    // test cuts from each captured message.
    std::vector<std::string> messages;
};

const char* kMany = "To many items in parameter value list";
const char* kFew = "Not enough items in parameter value list";
const char* kMismatch = "Value list doesn't match type specification";
const char* kMixed = "Parameter values are not of same type";

void PrintTo(const ParamCase& c, std::ostream* os)
{
    *os << c.label;
}

class CreateParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(CreateParam, TypesCountsAndMessages)
{
    const ParamCase& c = GetParam();
    testutil::ErrorCapture errors;
    Value* list = makeList(c.items);
    // A writable copy, because the last check expects createParam to upper-case its first letter
    // in place.
    char* name = dup("name");
    // A negative declaredType selects the form that infers the type from the items.
    VoParameter* p = c.declaredType < 0 ? Value::createParam(list, name)
                                        : Value::createParam(list, name, c.declaredType, c.declaredCount);
    std::vector<std::string> got;
    // Keeps the characters from index 11 up to the first " (", so a message is compared without
    // its fixed-length prefix and its parenthesized tail.
    for (const std::string& m : errors.all()) got.push_back(m.substr(11, m.find(" (") - 11));
    EXPECT_EQ(got, c.messages);
    if (c.type < 0) {
        // Every case with type -1 expects no parameter at all.
        EXPECT_EQ(p, nullptr);
    } else {
        ASSERT_NE(p, nullptr);
        // The parameter's own name has its first letter upper-cased.
        EXPECT_STREQ(p->name(), "Name");
        EXPECT_EQ((int)p->primType(), c.type);
        std::vector<double> values;
        // A complex parameter stores two numbers per item. ComplexPairs with count 2 therefore
        // yields 4 numbers: 1, 2, 3 and 4.
        int n = c.type == ZnPrimType::COMPLEX ? 2 * p->dim() : p->dim();
        // Strings, and types without a positive element size, have no numbers to compare, so
        // UnknownTypeCountsOnly checks only the type.
        bool stored = c.type != ZnPrimType::STRING && ZnPrimType::sizeOf(c.type) > 0;
        for (int i = 0; i < n && stored; ++i) {
            const void* d = p->data();
            // The table's labels tie the codes to element types: 0 byte, 1 short, 7 unsigned
            // short, 2 int, 4 double. The default reads floats, which covers FloatRounds (3) and
            // the complex pairs (5).
            switch (c.type) {
            case 0: values.push_back(((const unsigned char*)d)[i]); break;
            case 1: values.push_back(((const short*)d)[i]); break;
            case 7: values.push_back(((const unsigned short*)d)[i]); break;
            case 2: values.push_back(((const int*)d)[i]); break;
            case 4: values.push_back(((const double*)d)[i]); break;
            default: values.push_back(((const float*)d)[i]); break;
            }
        }
        if (stored) {
            EXPECT_EQ(values, c.values);
        }
    }
    // Upper-cased in the caller's string, unless the inferred form refused the list first.
    bool refusedFirst = c.messages.size() == 1 && c.messages[0] == kMixed;
    // Only a case refused with kMixed alone leaves "name" as it was. The kMismatch cases still
    // upper-case it before they refuse.
    EXPECT_STREQ(name, refusedFirst ? "name" : "Name");
    delete p;
    delete list;
    free(name);
}


// Worked truncations: 300 - 256 = 44 for the byte, and -70000 + 65536 = -4464 for the short.
// TooFew pads the missing third value with 0 and reports kFew. TooMany keeps the first three
// values and reports kMany.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateParam,
    ::testing::Values(
        ParamCase{"IntsInferInt", {I(1), I(2), I(3)}, -1, 0, 2, {1, 2, 3}, {}},
        ParamCase{"ARealMakesDouble", {I(1), R(2.5), I(3)}, -1, 0, 4, {1, 2.5, 3}, {}},
        ParamCase{"OneString", {S("text")}, -1, 0, 6, {}, {}},
        ParamCase{"TwoStrings", {S("a"), S("b")}, -1, 0, -1, {}, {kMixed}},
        ParamCase{"StringThenNumber", {S("a"), I(1)}, -1, 0, -1, {}, {kMixed}},
        ParamCase{"NumberThenString", {I(1), S("a")}, -1, 0, -1, {}, {kMixed}},
        ParamCase{"TooMany", {I(1), I(2), I(3), I(4)}, 3, 3, 3, {1, 2, 3}, {kMany}},
        ParamCase{"TooFew", {I(1), I(2)}, 3, 3, 3, {1, 2, 0}, {kFew}},
        ParamCase{"RealIntoInt", {I(1), R(2.5)}, 2, 2, -1, {}, {kMismatch}},
        ParamCase{"StringIntoFloat", {S("x")}, 3, 1, -1, {}, {kMismatch}},
        ParamCase{"NumberIntoString", {I(1)}, 6, 1, -1, {}, {kMismatch}},
        ParamCase{"ComplexPairs", {I(1), I(2), I(3), I(4)}, 5, 2, 5, {1, 2, 3, 4}, {}},
        ParamCase{"ComplexMissingImaginary", {I(1), I(2), I(3)}, 5, 2, 5, {1, 2, 3, 0}, {kFew}},
        ParamCase{"ComplexStringImaginary", {I(1), S("x")}, 5, 1, -1, {}, {kMismatch}},
        ParamCase{"ByteKeepsLow8Bits", {I(300)}, 0, 1, 0, {44}, {}},
        ParamCase{"ShortKeepsLow16Bits", {I(-70000)}, 1, 1, 1, {-4464}, {}},
        ParamCase{"UshortKeepsLow16Bits", {I(65535)}, 7, 1, 7, {65535}, {}},
        ParamCase{"DoubleFromInt", {I(-3)}, 4, 1, 4, {-3}, {}},
        ParamCase{"FloatRounds", {R(0.1)}, 3, 1, 3, {(double)0.1f}, {}},
        ParamCase{"ZeroCountNoValues", {}, 3, 0, 3, {}, {}},
        ParamCase{"UnknownTypeCountsOnly", {I(1), S("s")}, 9, 2, 9, {}, {}},
        ParamCase{"EmptyIntoString", {}, 6, 1, -1, {}, {kMismatch}},
        ParamCase{"NegativeCountTakesNothing", {I(1), I(2)}, 7, -1, 7, {}, {kMany}}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.label); });

TEST(CreateParamName, OnlyALeadingLetterChanges)
{
    testutil::ErrorCapture errors;
    Value one(1);
    // Writable arrays, since createParam may change the first letter in place. A leading digit is
    // left alone.
    char digit[] = "3d";
    VoParameter* p = one.createParam(digit);
    EXPECT_STREQ(p->name(), "3d");
    delete p;
    char lower[] = "scale";
    // Declared type 2 and count 1, the same form as the table's declared cases.
    p = one.createParam(lower, 2, 1);
    EXPECT_STREQ(lower, "Scale");
    delete p;
}

TEST(ValueList, LongListsAndCopies)
{
    Value* head = new Value(0);
    Value* tail = head;
    for (int i = 1; i < 1000000; ++i) tail = tail->next = new Value(i);
    tail->next = new Value(dup("end"));
    // Copy construction duplicates the whole chain, so the count and the last string below come
    // from the copy after the original is gone.
    Value copy(*head);
    delete head;  // a million items: destroyed without recursion
    int n = 0;
    const Value* last = &copy;
    // Walks the copy's next links, counting the items and keeping the last one.
    for (const Value* v = &copy; v; v = v->next) ++n, last = v;
    EXPECT_EQ(n, 1000001);
    EXPECT_STREQ(last->content.s, "end");
    Value s(dup("text"));
    s = copy;  // replaces the string and the (empty) rest
    EXPECT_TRUE(s.isNum());
    // The copied items are 0, 1, 2 and so on, so the third item holds 2.
    EXPECT_EQ(s.next->next->content.i, 2);
}

}  // namespace
