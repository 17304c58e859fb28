// The header grammar through readFromString: what each statement builds and
// the exact messages of what it refuses.
#include <pelxamesh/pelxamesh.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testutil::ErrorCapture;

struct SyntaxCase {
    const char* input;
    const char* message;  // the handler's text without "PelxaMesh: " and the place
};

// Google Test finds this overload by argument-dependent lookup and uses it to print a parameter,
// so a failing row is shown as its quoted input instead of raw bytes.
void PrintTo(const SyntaxCase& c, std::ostream* os)
{
    *os << '"' << c.input << '"';
}

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, ExactMessageWithExpectedTokens)
{
    // The capture is created before the read, so every message the read reports lands in
    // errors.all().
    ErrorCapture errors;
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::readFromString(GetParam().input));
    EXPECT_EQ(mesh, nullptr);
    // ASSERT rather than EXPECT, so that an empty list stops the test before index 0 is read on
    // the next line.
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0], std::string("PelxaMesh: ") + GetParam().message + " (<string>, line 1)\n");
}

// One node, a coordinate array @1 and a field type block, so that each tail appended in the test
// below starts exactly where the field's method name is parsed.
const char* const kField = "nNodes 1 Nodes { float x } @1 Field { float f } ";

// The rows walk each statement token by token, so every state's "expecting" list is pinned; ""
// ends at $end, and the last row's byte has no token at all, which shows as $undefined.
INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "syntax error, unexpected $end"},
        SyntaxCase{"define }", "syntax error, unexpected '}', expecting NAME"},
        SyntaxCase{"define L }", "syntax error, unexpected '}', expecting NUMBER"},
        SyntaxCase{"define L", "syntax error, unexpected $end, expecting NUMBER"},
        SyntaxCase{"define L 1 }", "syntax error, unexpected '}'"},
        SyntaxCase{"define L 1 2 3 4 5", "syntax error, unexpected NUMBER"},
        SyntaxCase{"nNodes }", "syntax error, unexpected '}', expecting NUMBER"},
        SyntaxCase{"Field }", "syntax error, unexpected '}', expecting '{'"},
        SyntaxCase{"Nodes }", "syntax error, unexpected '}', expecting '{'"},
        SyntaxCase{"Nodes { }", "syntax error, unexpected '}', expecting TYPE"},
        SyntaxCase{"Field { }", "syntax error, unexpected '}', expecting TYPE"},
        SyntaxCase{"Nodes { float ]", "syntax error, unexpected ']', expecting NAME or '}'"},
        SyntaxCase{"Field { float ]", "syntax error, unexpected ']', expecting NAME or '}'"},
        SyntaxCase{"Nodes { float x ]", "syntax error, unexpected ']', expecting '}'"},
        SyntaxCase{"Field { float x ]", "syntax error, unexpected ']', expecting '}'"},
        SyntaxCase{"Nodes { float } ]", "syntax error, unexpected ']', expecting MARKER"},
        SyntaxCase{"Nodes { float x } ]", "syntax error, unexpected ']', expecting MARKER or CODECMARKER"},
        SyntaxCase{"Nodes { float [ ]", "syntax error, unexpected ']', expecting NUMBER"},
        SyntaxCase{"Nodes { float [ 3 }", "syntax error, unexpected '}', expecting ']'"},
        SyntaxCase{"Parameters { float ]", "syntax error, unexpected ']', expecting NAME"},
        SyntaxCase{"Parameters { float x }", "syntax error, unexpected '}', expecting NUMBER or REAL or STRING"},
        SyntaxCase{"Parameters { a 1 } ,", "syntax error, unexpected ','"},
        SyntaxCase{"Parameters { { } }", "syntax error, unexpected '}'"},
        SyntaxCase{"Parameters { a 1 ] }", "syntax error, unexpected ']'"},
        SyntaxCase{"\x0b", "syntax error, unexpected $undefined"},
        SyntaxCase{"Field { float f } ]", "syntax error, unexpected ']'"}));

// Rows after a field's method need an array to refer to first.
TEST(SyntaxErrors, AfterTheMethodOfAField)
{
    // A tail is appended to kField, so all these rows share one valid prefix and differ only after
    // the field block.
    struct {
        const char* tail;
        const char* message;
    } cases[] = {
        {"Linear ]", "syntax error, unexpected ']', expecting '('"},
        {"Constant ( ]", "syntax error, unexpected ']', expecting MARKER"},
        {"LinearTetra ( @1 ]", "syntax error, unexpected ']', expecting ')'"},
    };
    // Each row gets its own capture, so the count of one message is per row and not cumulative.
    for (const auto& c : cases) {
        ErrorCapture errors;
        // The temporary std::string lives until the end of the full expression, so its c_str()
        // stays valid for the whole readFromString call.
        std::unique_ptr<PelxaMesh> mesh(PelxaMesh::readFromString((std::string(kField) + c.tail).c_str()));
        EXPECT_EQ(mesh, nullptr);
        // Streaming the tail names the failing row, since a plain loop gives Google Test no
        // parameter name to print.
        ASSERT_EQ(errors.all().size(), 1u) << c.tail;
        EXPECT_EQ(errors.all()[0], std::string("PelxaMesh: ") + c.message + " (<string>, line 1)\n");
    }
}

TEST(Grammar, EveryStatementForm)
{
    ErrorCapture errors;
    // Covers define with one to four numbers, an nTetras count, a second define of Grid, named and
    // unnamed arrays, a codec marker "(VoZip,9)", and one field for each method name, several on
    // one line.
    const char* text =
        "# PelxaMesh 3D ASCII 3.0\n"
        "define Line 0\n"
        "define Grid 0 3\n"
        "define Cube 1 2 3\n"
        "define Hyper 1 2 3 4\n"
        "nTetras 0\n"
        "define Grid 5\n"
        "Line { int Id } @1\n"
        "Line { float[2] } @2\n"
        "Grid { byte Mask } @3(VoZip,9)\n"
        "Field { float[2] Velocity } Constant(@2)\n"
        "Field { int } TrilinearHexa(@1)\n"
        "Field { float g } Linear(@2) Field { float h } Trilinear(@2) Field { float i } EdgeElem(@2)\n"
        "Field { float j } LinearTetra(@2) Field { float k } LinearTriangle(@2)\n";
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::readFromString(text));
    // On failure, the first captured message is shown, or nothing if the read reported none.
    ASSERT_NE(mesh, nullptr) << (errors.all().empty() ? "" : errors.all()[0]);
    // Six locations in text order: Line, Grid, Cube, Hyper, the Tetrahedra created by nTetras, and
    // the second Grid.
    ASSERT_EQ(mesh->locationList.size(), 6);
    // Arrays on locations without nodes need no blocks, so the header stands alone.
    const int expectedDims[6][4] = {{0}, {0, 3}, {1, 2, 3}, {1, 2, 3, 4}, {0}, {5}};
    const int expectedN[6] = {1, 2, 3, 4, 1, 1};
    for (int i = 0; i < 6; ++i) {
        PelxaMesh::Location* l = mesh->locationList[i];
        // ASSERT, so that dims() is never read past nDim() when a count is wrong.
        ASSERT_EQ(l->nDim(), expectedN[i]);
        for (int k = 0; k < l->nDim(); ++k) EXPECT_EQ(l->dims()[k], expectedDims[i][k]);
    }
    EXPECT_STREQ(mesh->locationList[4]->name(), "Tetrahedra");
    EXPECT_STREQ(mesh->locationList[5]->name(), "Grid");  // a second definition is a second location
    ASSERT_EQ(mesh->dataList.size(), 3);
    // The second array declared, "Line { float[2] } @2", has no name and a dim of 2.
    PelxaMesh::Data* unnamed = mesh->dataList[1];
    EXPECT_EQ(unnamed->name(), nullptr);
    EXPECT_EQ(unnamed->dim(), 2);
    PelxaMesh::Data* packed = mesh->dataList[2];
    EXPECT_STREQ(packed->getCodec(), "VoZip");
    EXPECT_EQ(packed->getCodedSize(), 9);
    EXPECT_STREQ(packed->reference(), "@3");
    // "define Grid 5" comes before "Grid { byte Mask } @3", yet the array binds to the earlier
    // Grid at index 1, not to the one at index 5.
    EXPECT_EQ(packed->location(), mesh->locationList[1]);  // the first Grid
    // An array declared without a codec marker has no codec name.
    EXPECT_EQ(mesh->dataList[0]->getCodec(), nullptr);
    ASSERT_EQ(mesh->fieldList.size(), 7);
    // In text order the methods read Constant 0, TrilinearHexa 5, Linear 1, Trilinear 2, EdgeElem
    // 3, LinearTetra 4 and LinearTriangle 6.
    const int methods[7] = {0, 5, 1, 2, 3, 4, 6};
    for (int i = 0; i < 7; ++i) EXPECT_EQ((int)mesh->fieldList[i]->methodId(), methods[i]);
    PelxaMesh::Field* velocity = mesh->fieldList[0];
    EXPECT_STREQ(velocity->name(), "Velocity");
    EXPECT_EQ(velocity->dim(), 2);
    EXPECT_EQ((int)velocity->primType(), 3);
    EXPECT_EQ(velocity->data(0), unnamed);
    EXPECT_EQ(mesh->fieldList[1]->name(), nullptr);
    // "Field { int } TrilinearHexa(@1)" has no name and refers to the first array.
    EXPECT_EQ(mesh->fieldList[1]->data(0), mesh->dataList[0]);
    EXPECT_TRUE(errors.all().empty());
}

// Both references are resolved at the point they appear, so a later declaration does not rescue
// them.
TEST(Grammar, ReferencesAndLocationsMustBeDeclaredFirst)
{
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"nNodes 1\nField { float f } Linear(@2)\nNodes { float x } @2\n", "Unresolved reference @2 (<string>, line 2)"},
        {"Lattice { float x } @1\ndefine Lattice 3\n", "Undefined data location (<string>, line 1)"},
    };
    for (const auto& c : cases) {
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::readFromString(c.text), nullptr);
        // Only the first message is checked; these messages already carry their place, so only
        // "\n" is appended.
        ASSERT_FALSE(errors.all().empty());
        EXPECT_EQ(errors.all()[0], std::string("PelxaMesh: ") + c.message + "\n");
    }
}

// Checks the entry's kind before the cast; returns null when the name is missing or names a
// bundle.
const VoParameter* param(const VoParamBundle& b, const char* name)
{
    VoParamBase* e = b.find(name);
    return e && !e->isBundle() ? static_cast<const VoParameter*>(e) : nullptr;
}

const VoParamBundle* bundle(const VoParamBundle& b, const char* name)
{
    VoParamBase* e = b.find(name);
    return e && e->isBundle() ? static_cast<const VoParamBundle*>(e) : nullptr;
}

TEST(Grammar, ParameterBlocks)
{
    // Names written in lower case ("count", "scale", "origin") are looked up capitalized below;
    // BoundaryConditions is stored as BoundaryIds; the extra commas after origin are accepted.
    const char* text =
        "Parameters { count 3, scale 1 2.5, float[2] origin 1 2,,, Content \"text\", Flag }\n"
        "Parameters { Second 1 Materials { } Sub { } BoundaryConditions { } ParameterInfo { } Parameters { } }\n"
        "Materials { Water { Id 1 } { name \"Air\" } { Id 7 } { Other 2 } }\n"
        "Materials { }\n"
        "BoundaryConditions { Wall { Id 2 } }\n"
        "ParameterInfo { Units \"mm\" }\n";
    ErrorCapture errors;
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::readFromString(text));
    ASSERT_NE(mesh, nullptr) << (errors.all().empty() ? "" : errors.all()[0]);
    const VoParamBundle& p = mesh->parameters;
    // 14 = 5 entries of the first block + 6 of the second + Materials, BoundaryIds and
    // ParameterInfo at top level; the empty top-level "Materials { }" adds none.
    ASSERT_EQ(p.size(), 14);
    EXPECT_EQ((int)param(p, "Count")->primType(), 2);
    EXPECT_EQ((int)param(p, "Scale")->primType(), 4);
    // The list "1 2.5" mixes an integer and a real and is stored as doubles, so index 1 holds 2.5.
    EXPECT_EQ(((const double*)param(p, "Scale")->data())[1], 2.5);
    EXPECT_EQ(param(p, "Origin")->dim(), 2);
    EXPECT_STREQ(param(p, "Content")->getString(), "text");
    EXPECT_EQ(param(p, "Flag")->dim(), 0);  // a bare name: an int without values
    // find returns the first entry of that name, the empty Materials inside the second block, not
    // the four-entry one at index 11.
    EXPECT_EQ(bundle(p, "Materials")->size(), 0);  // inside a block an empty one counts
    EXPECT_EQ(bundle(p, "Sub")->size(), 0);
    EXPECT_NE(bundle(p, "BoundaryIds"), nullptr);
    EXPECT_NE(bundle(p, "ParameterInfo"), nullptr);
    EXPECT_NE(bundle(p, "Parameters"), nullptr);
    // The top-level blocks after the two Parameters blocks.
    const VoParamBundle* materials = static_cast<const VoParamBundle*>(p.entry(11));
    EXPECT_STREQ(materials->name(), "Materials");
    ASSERT_EQ(materials->size(), 4);
    EXPECT_STREQ(materials->entry(0)->name(), "Water");
    // An unnamed group is named by its name parameter ("Air") or by its Id, as "Id7"; "{ Other 2
    // }" has neither and stays unnamed.
    EXPECT_STREQ(materials->entry(1)->name(), "Air");
    EXPECT_STREQ(materials->entry(2)->name(), "Id7");
    EXPECT_EQ(materials->entry(3)->name(), nullptr);
    EXPECT_STREQ(p.entry(12)->name(), "BoundaryIds");
    EXPECT_STREQ(p.entry(13)->name(), "ParameterInfo");
}

TEST(Grammar, ParameterMessagesFailTheRead)
{
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"Parameters { float[3] a 1 2 3 4 }", "To many items in parameter value list"},
        {"Parameters { float[3] a 1 2 }", "Not enough items in parameter value list"},
        {"Parameters { int[2] a 1 2.5 }", "Value list doesn't match type specification"},
        {"Parameters { a \"x\" \"y\" }", "Parameter values are not of same type"},
        // Counts the values cannot fill are reported without room made for them.
        {"Parameters { complex[2000000000] a 1 2 3 }", "Not enough items in parameter value list"},
        {"Parameters { double[2147483647] a 1 \"x\" }", "Value list doesn't match type specification"},
    };
    for (const auto& c : cases) {
        ErrorCapture errors;
        EXPECT_EQ(PelxaMesh::readFromString(c.text), nullptr) << c.text;
        // Each case must report exactly one message; the first four cases cover a list that is too
        // long, too short, of the wrong kind, and of mixed kinds.
        ASSERT_EQ(errors.all().size(), 1u) << c.text;
        EXPECT_EQ(errors.all()[0], std::string("PelxaMesh: ") + c.message + " (<string>, line 1)\n");
    }
}

// nested(2) yields Parameters { b { b { x 1 } } }, with each brace on its own line, so depth
// counts only the b bundles.
std::string nested(int depth)
{
    std::string text = "# PelxaMesh 3D ASCII 3.0\nParameters {\n";
    for (int i = 0; i < depth; ++i) text += "b {\n";
    text += "x 1\n";
    for (int i = 0; i < depth; ++i) text += "}\n";
    return text + "}\n";
}

TEST(Grammar, NestingDepthIsLimited)
{
    ErrorCapture errors;
    std::unique_ptr<PelxaMesh> deep(PelxaMesh::readFromString(nested(4996).c_str()));
    ASSERT_NE(deep, nullptr);
    const VoParamBundle* b = &deep->parameters;
    int depth = 0;
    while (b->size() == 1 && b->entry(0)->isBundle()) b = static_cast<const VoParamBundle*>(b->entry(0)), ++depth;
    EXPECT_EQ(depth, 4996);
    EXPECT_TRUE(errors.all().empty());
    // One level more than the deepest accepted text makes the read fail.
    EXPECT_EQ(PelxaMesh::readFromString(nested(4997).c_str()), nullptr);
    ASSERT_EQ(errors.all().size(), 1u);
    // 28 characters are "PelxaMesh: " (11) plus "memory exhausted " (17), so only the message is
    // compared and not the place that follows it.
    EXPECT_EQ(errors.all()[0].substr(0, 28), "PelxaMesh: memory exhausted ");
}

TEST(Grammar, HeaderOfItsFirstLineOnly)
{
    // A header line with no statements after it: the read succeeds with an empty mesh.
    std::unique_ptr<PelxaMesh> mesh(PelxaMesh::readFromString("# PelxaMesh 3D BINARY-LITTLE-ENDIAN 2.1\n"));
    ASSERT_NE(mesh, nullptr);
    // format and the version numbers are read through the class, not the instance, so they hold
    // what the latest header set.
    EXPECT_EQ(PelxaMesh::format, PelxaMesh::BINARY_LITTLE_ENDIAN);
    EXPECT_EQ(PelxaMesh::versionMajor, 2);
    EXPECT_EQ(PelxaMesh::versionMinor, 1);
    EXPECT_EQ(mesh->locationList.size() + mesh->dataList.size() + mesh->fieldList.size() + mesh->parameters.size(), 0);
}

}  // namespace
