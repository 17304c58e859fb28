// Package glue: initialisation, the command-info table and its helpers.
#include <pelxamesh/pelxamesh.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Counts by a linear scan over every registered type record, so a name registered twice gives 2.
int recordsNamed(const char* name)
{
    int n = 0;
    for (int i = 0; i < ZnTypeInfo::numTypes(); ++i)
        if (strcmp(ZnTypeInfo::getType(i)->getName(), name) == 0) ++n;
    return n;
}

TEST(PackageInit, RepeatedCallsRegisterEachCodecClassOnce)
{
    // The load hook has already run it once.
    int before = ZnTypeInfo::numTypes();
    pelxapackage_pelxamesh_init();
    pelxapackage_pelxamesh_init();
    EXPECT_EQ(ZnTypeInfo::numTypes(), before);
    for (const char* name : {"VoCodec", "VoByteRLECodec", "VoRLEZCodec", "VoZipCodec"}) EXPECT_EQ(recordsNamed(name), 1) << name;
}

// expected is the sign CmdInfo::compare must return: -1, 0 or 1.
struct CompareCase {
    const char* a;
    const char* b;
    int expected;
};

// Lets googletest print a failing case as its two quoted strings.
void PrintTo(const CompareCase& c, std::ostream* os) { *os << '"' << c.a << "\" vs \"" << c.b << '"'; }

class CmdInfoCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CmdInfoCompare, UnsignedBytesUpToTheFirstDifference)
{
    const CompareCase& c = GetParam();
    // The descriptions differ, one being null, so the result can only come from the names.
    EXPECT_EQ(CmdInfo::compare(CmdInfo(c.a, "x"), CmdInfo(c.b, nullptr)), c.expected);
}

// "a\xE9" against "az": 0xE9 is 233, above 'z' at 122, so the comparison gives 1 only when bytes
// are read as unsigned.
INSTANTIATE_TEST_SUITE_P(Table, CmdInfoCompare,
                         ::testing::Values(CompareCase{"abc", "abd", -1}, CompareCase{"abd", "abc", 1},
                                           CompareCase{"abc", "abc", 0}, CompareCase{"", "", 0},
                                           CompareCase{"ab", "abc", -1},  // a prefix is smaller
                                           CompareCase{"abc", "ab", 1}, CompareCase{"", "a", -1},
                                           CompareCase{"a\xE9", "az", 1},  // above 0x7F is larger
                                           CompareCase{"a\x7F", "a\x80", -1}));

class ParseInit : public ::testing::Test {
protected:
    // Fills the table with two entries so the tests can see Tcl_ParseInit empty it.
    void SetUp() override
    {
        getCmdInfo().append(CmdInfo("load", "load a file"));
        getCmdInfo().append(CmdInfo("save", "save a file"));
    }
    void expectTableEmptiedKeepingStorage(int capacity)
    {
        EXPECT_EQ(getCmdInfo().size(), 0);
        EXPECT_EQ(getCmdInfo().capacity(), capacity);
    }
};

TEST_F(ParseInit, OneArgumentGetsTheDefaultVector)
{
    char program[] = "viewer";
    char* vector[] = {program, nullptr};
    int argc = 1;
    char** argv = vector;
    // Read before the call, so a later equal capacity shows the entries were dropped without
    // freeing their storage.
    int capacity = getCmdInfo().capacity();
    Tcl_ParseInit(argc, argv);
    EXPECT_EQ(argc, 2);
    // With one argument argv points to a new vector that keeps the same program-name pointer and
    // adds "help".
    ASSERT_NE(argv, vector);
    EXPECT_EQ(argv[0], program);
    EXPECT_STREQ(argv[1], "help");
    expectTableEmptiedKeepingStorage(capacity);
}

TEST_F(ParseInit, ThreeArgumentsStayAsTheyAre)
{
    char a[] = "viewer", b[] = "-v", c[] = "file";
    char* vector[] = {a, b, c, nullptr};
    int argc = 3;
    char** argv = vector;
    int capacity = getCmdInfo().capacity();
    Tcl_ParseInit(argc, argv);
    EXPECT_EQ(argc, 3);
    // With three arguments the caller's own vector stays in place.
    EXPECT_EQ(argv, vector);
    expectTableEmptiedKeepingStorage(capacity);
}

}  // namespace
