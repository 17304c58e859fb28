// The header lexer: tokens, values and line numbers, from texts and files.
#include <pelxamesh/pelxamesh.h>

#include "model/parse_state.h"
#include "reader/lexer.h"
#include "reader/tokens.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pelxamesh;

// Gives each token a readable name with its value. A single-character token with a printable code
// from 33 to 126 is shown quoted; any other code is shown as a plain number, such as 0 for the
// end, a negative code, or 11 for a vertical tab.
std::string describe(int code, const TokenValue& v)
{
    std::ostringstream out;
    switch (code) {
    case token::NUMBER: out << "NUMBER(" << v.integer << ")"; break;
    case token::FILEFORMAT: out << "FILEFORMAT(" << v.integer << ")"; break;
    case token::TYPE: out << "TYPE(" << v.integer << ")"; break;
    case token::REAL: out << "REAL(" << v.real << ")"; break;
    case token::STRING: out << "STRING(" << v.text << ")"; break;
    case token::NAME: out << "NAME(" << v.text << ")"; break;
    case token::NELEM: out << "NELEM(" << v.text << ")"; break;
    case token::MARKER: out << "MARKER(" << v.text << ")"; break;
    case token::CODECMARKER: out << "CODECMARKER(" << v.marker << "," << v.text << "," << v.size << ")"; break;
    case token::LOCATION: out << "LOCATION"; break;
    case token::MATERIALS: out << "MATERIALS"; break;
    case token::PARAMETERS: out << "PARAMETERS"; break;
    case token::BOUNDARY: out << "BOUNDARY"; break;
    case token::PARAMINFO: out << "PARAMINFO"; break;
    case token::FIELD: out << "FIELD"; break;
    case token::CONSTANT: out << "CONSTANT"; break;
    case token::LINEAR: out << "LINEAR"; break;
    case token::TRILINEAR: out << "TRILINEAR"; break;
    case token::EDGEELEM: out << "EDGEELEM"; break;
    case token::LINEARTETRA: out << "LINEARTETRA"; break;
    case token::TRILINEARHEXA: out << "TRILINEARHEXA"; break;
    case token::LINEARTRIANGLE: out << "LINEARTRIANGLE"; break;
    default:
        if (code > 32 && code < 127) {
            out << "'" << (char)code << "'";
        } else {
            out << code;
        }
    }
    // The token's strings are freed here, so each TokenValue is described exactly once.
    free(v.text);
    free(v.marker);
    return out.str();
}

struct Lexed {
    std::string tokens;  // descriptions separated by blanks, ending with the end token
    // Text that ends in a newline counts the line after it: a single newline gives 2.
    int lines;           // line number at the end
};

// Lexes text until a code of 0 or less, as the grammar would.
Lexed lexAll(const std::string& text, PelxaMesh* mesh = nullptr)
{
    // Serves as the lexer's document when the caller passes none.
    PelxaMesh scratch;
    detail::inputName = "<string>";
    detail::lineNumber = 1;
    // Resets the process-wide state the lexer reads and writes; the versions start at 0 so that a
    // first line can set them.
    PelxaMesh::format = PelxaMesh::ASCII;
    PelxaMesh::versionMajor = PelxaMesh::versionMinor = 0;
    Lexer& lexer = theLexer();
    lexer.restart(text.c_str(), nullptr, mesh ? mesh : &scratch, false);
    std::string out;
    // Stops after 10000 tokens if no end code ever comes.
    for (int guard = 0; guard < 10000; ++guard) {
        TokenValue v{};
        int code = lexer.lex(v);
        if (!out.empty()) out += ' ';
        out += describe(code, v);
        // The end token is described before the break, so each expected string ends with 0 or a
        // negative code.
        if (code <= 0) break;
    }
    return {out, detail::lineNumber};
}

// One text, and the exact token string lexAll must give for it.
struct LexCase {
    const char* input;
    const char* tokens;
};

// Makes gtest show the case's input text when a case fails.
void PrintTo(const LexCase& c, std::ostream* os)
{
    *os << '"' << c.input << '"';
}

class LexTokens : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTokens, SplitsAsTheRulesSay)
{
    testutil::ErrorCapture errors;
    EXPECT_EQ(lexAll(GetParam().input).tokens, GetParam().tokens);
}

// Keyword cases. A keyword matches only as a whole word and the longest match wins, so "defines"
// is a name. "unsigned" followed by blanks or a newline and then "char" or "short" is one type,
// but in "unsigned chars" the type ends inside the word and leaves NAME(s). A count word such as
// nNodes gives NELEM with the plural name, and a word such as NodeData gives NAME with it.
INSTANTIATE_TEST_SUITE_P(
    Keywords, LexTokens,
    ::testing::Values(
        // Keywords are whole words only; the longer name wins.
        LexCase{"define defines Field Fields", "LOCATION NAME(defines) FIELD NAME(Fields) 0"},
        LexCase{"int int32 char chars unsignedchar", "TYPE(2) NAME(int32) NAME(char) NAME(chars) NAME(unsignedchar) 0"},
        LexCase{"float[3]", "TYPE(3) '[' NUMBER(3) ']' 0"},
        LexCase{"byte short ushort double complex", "TYPE(0) TYPE(1) TYPE(7) TYPE(4) TYPE(5) 0"},
        LexCase{"unsigned char unsigned  short unsigned\n\tshort", "TYPE(0) TYPE(7) TYPE(7) 0"},
        LexCase{"unsigned chars", "TYPE(0) NAME(s) 0"},  // the longer match ends inside the name
        LexCase{"unsigned", "NAME(unsigned) 0"},
        LexCase{"char * char\n*x char-*", "TYPE(6) TYPE(6) NAME(x) NAME(char-) '*' 0"},
        LexCase{"Constant Linear Trilinear EdgeElem LinearTetra TrilinearHexa LinearTriangle",
                "CONSTANT LINEAR TRILINEAR EDGEELEM LINEARTETRA TRILINEARHEXA LINEARTRIANGLE 0"},
        LexCase{"nNodes 2 nTetras 7 nNodesX nNodes2",
                "NELEM(Nodes) NUMBER(2) NELEM(Tetrahedra) NUMBER(7) NAME(nNodesX) NAME(nNodes2) 0"},
        LexCase{"nVertices nEdges nTriangles nTetrahedra nBoundaryTriangles",
                "NELEM(Vertices) NELEM(Edges) NELEM(Triangles) NELEM(Tetrahedra) NELEM(BoundaryTriangles) 0"},
        LexCase{"NodeData VertexData EdgeData TriangleData TetrahedronData BoundaryTriangleData",
                "NAME(Nodes) NAME(Vertices) NAME(Edges) NAME(Triangles) NAME(Tetrahedra) NAME(BoundaryTriangles) 0"},
        LexCase{"Parameters { Parameters 3 Materials{ BoundaryConditions\n\n{ ParameterInfo",
                "PARAMETERS '{' NAME(Parameters) NUMBER(3) MATERIALS '{' BOUNDARY '{' NAME(ParameterInfo) 0"},
        LexCase{"a-b a.b a:b _x a = 1", "NAME(a-b) NAME(a) '.' NAME(b) NAME(a) ':' NAME(b) NAME(_x) NAME(a) NUMBER(1) 0"}));

// Number cases. A number ends before a letter, so "3D" gives 3 and then D. A sign joins the number
// only when it comes directly before it. "1e" and "1e+" stay an integer followed by other tokens,
// and "inf" and "nan" are names. Integers out of the int range come back wrapped: 2147483648 gives
// -2147483648, the 20-digit number gives -1, and -2147483649 gives 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LexTokens,
    ::testing::Values(
        LexCase{"3D 1e 1.5.3", "NUMBER(3) NAME(D) NUMBER(1) NAME(e) REAL(1.5) REAL(0.3) 0"},
        LexCase{"+5 - 5 -5 -.5e-3", "'+' NUMBER(5) '-' NUMBER(5) NUMBER(-5) REAL(-0.0005) 0"},
        LexCase{"1. .5 1e3 1.e2 1E+2 .5e1 1e+ . -", "REAL(1) REAL(0.5) REAL(1000) REAL(100) REAL(100) REAL(5) "
                                                   "NUMBER(1) NAME(e) '+' '.' '-' 0"},
        LexCase{"inf nan -inf", "NAME(inf) NAME(nan) '-' NAME(inf) 0"},
        LexCase{"2147483648 99999999999999999999 -2147483649", "NUMBER(-2147483648) NUMBER(-1) NUMBER(2147483647) 0"}));

// Marker cases. "@" starts a marker only when a digit, letter or underscore follows it, as in @1
// and @a_2. "@3(VoZip, 20 )" is one codec marker, even with newlines inside. A blank right after
// "(", a missing codec or a missing comma leaves a plain marker followed by ordinary tokens.
INSTANTIATE_TEST_SUITE_P(
    Markers, LexTokens,
    ::testing::Values(
        LexCase{" @1 @a_2 @ @-", "MARKER(@1) MARKER(@a_2) '@' '@' '-' 0"},
        LexCase{"x @3(VoZip, 20 ) @3( VoZip,20)",
                "NAME(x) CODECMARKER(@3,VoZip,20) MARKER(@3) '(' NAME(VoZip) ',' NUMBER(20) ')' 0"},
        LexCase{"@2(VoZip,1234)", "CODECMARKER(@2,VoZip,1234) 0"},  // at a line start too
        LexCase{"x @1(A,\n3\n)", "NAME(x) CODECMARKER(@1,A,3) 0"},
        LexCase{"x @1(,3) @1(A 3)", "NAME(x) MARKER(@1) '(' ',' NUMBER(3) ')' MARKER(@1) '(' NAME(A) NUMBER(3) ')' 0"}));

// Only an escaped quote is unescaped; other backslash pairs keep both characters. A string may
// span lines. A comment runs to the newline, and one that reaches the end of the input ends with
// -1 instead of 0. A vertical tab comes back as its own token 11, and byte 0xc3 comes back as -61,
// its value as a signed char, which ends the loop.
INSTANTIATE_TEST_SUITE_P(
    StringsCommentsAndBytes, LexTokens,
    ::testing::Values(
        LexCase{"\"a\\\"b\" \"a\\nb\" \"a\\\\b\"", "STRING(a\"b) STRING(a\\nb) STRING(a\\\\b) 0"},
        LexCase{"\"multi\nline\" x", "STRING(multi\nline) NAME(x) 0"},
        LexCase{"x # comment\ny", "NAME(x) NAME(y) 0"},
        LexCase{"x # comment at the end", "NAME(x) -1"},
        LexCase{"x \x0b y", "NAME(x) 11 NAME(y) 0"},
        LexCase{"x \xc3 y", "NAME(x) -61"},
        LexCase{"a\r\nb\f c", "NAME(a) NAME(b) NAME(c) 0"},
        LexCase{"{}(),[]", "'{' '}' '(' ')' ',' '[' ']' 0"}));

// A line that starts with "#" and whose next word is a recognised name gives FILEFORMAT. A version
// counts only when the newline, or "\r\n", follows it directly. A lower-case name, a blank before
// "#", a missing newline or a word between "#" and the name make the line an ordinary comment. In
// 65537.70000 each part keeps its value modulo 65536, so 65537 gives 1 and 70000 gives 4464.
TEST(Lexer, FirstLinesGiveFormatAndVersion)
{
    struct Case {
        const char* input;
        const char* tokens;
        int major, minor;
    } cases[] = {
        {"# PelxaMesh 3D ASCII 2.1\n", "FILEFORMAT(100) 0", 2, 1},
        {"#PelxaMeshBINARY\n", "FILEFORMAT(101) 0", 0, 0},
        {"# PelxaMesh 3D BINARY-LITTLE-ENDIAN 2.1\n", "FILEFORMAT(103) 0", 2, 1},
        {"# PelxaMesh FORTRAN BINARY\n", "FILEFORMAT(101) 0", 0, 0},  // BINARY ranks before FORTRAN
        {"# PelxaMesh FORTRAN 1.0\n", "FILEFORMAT(105) 0", 1, 0},
        {"# KorvaGrid 3D ASCII 1.0\n", "FILEFORMAT(100) 0", 1, 0},
        {"# KorvaGrid BINARY-LITTLE-ENDIAN 5.7\n", "FILEFORMAT(101) 0", 5, 7},
        {"# PelxaMesh ASCII BINARY\n", "FILEFORMAT(100) 0", 0, 0},
        {"#\n\n  PelxaMesh 3D ASCII 3.0\n", "FILEFORMAT(100) 0", 3, 0},
        {"# PelxaMesh 3D ASCII 2.1 \n", "FILEFORMAT(100) 0", 0, 0},  // a trailing blank: no version
        {"# PelxaMesh 3D ASCII 2.1\r\n", "FILEFORMAT(100) 0", 2, 1},
        {"# PelxaMesh 3D ASCII 65537.70000\n", "FILEFORMAT(100) 0", 1, 4464},
        {"# pelxamesh 3D ASCII 2.1\n", "0", 0, 0},
        {" # PelxaMesh 3D ASCII 2.1\n", "0", 0, 0},
        {"# PelxaMesh 3D ASCII 2.1", "-1", 0, 0},
        {"# Foo PelxaMesh ASCII\n", "0", 0, 0},
        {"x # PelxaMesh ASCII\n", "NAME(x) 0", 0, 0},
    };
    for (const Case& c : cases) {
        Lexed lexed = lexAll(c.input);
        EXPECT_EQ(lexed.tokens, c.tokens) << c.input;
        EXPECT_EQ(PelxaMesh::versionMajor, c.major) << c.input;
        EXPECT_EQ(PelxaMesh::versionMinor, c.minor) << c.input;
    }
    // A version on a later first line counts only while the major version is 0.
    Lexed twice = lexAll("# PelxaMesh ASCII 2.1 \n# PelxaMesh BINARY 4.5\n# PelxaMesh ASCII 6.7\n");
    // The first line ends in a blank and sets no version, so the major version stays 0 and the
    // second line sets 4.5; the third line's 6.7 is ignored because the major version is then 4.
    EXPECT_EQ(twice.tokens, "FILEFORMAT(100) FILEFORMAT(101) FILEFORMAT(100) 0");
    EXPECT_EQ(PelxaMesh::versionMajor, 4);
    EXPECT_EQ(PelxaMesh::versionMinor, 5);
}

// A newline inside one token is not counted: in a multi-line keyword, a string, a codec marker or
// "char\n*". A whole first line counts once, however many newlines it spans.
TEST(Lexer, LineNumbers)
{
    EXPECT_EQ(lexAll("# PelxaMesh 3D ASCII 2.1\n").lines, 2);
    EXPECT_EQ(lexAll("#\n\n PelxaMesh ASCII\nx").lines, 2);            // the first line counts once
    EXPECT_EQ(lexAll("Parameters\n\n{\n}").lines, 2);                  // inside the keyword: not counted
    EXPECT_EQ(lexAll("\"a\nb\"\n").lines, 2);                          // inside a string: not counted
    EXPECT_EQ(lexAll("x @1(A,\n3)\ny").lines, 2);                      // inside a codec marker: not counted
    // Three newlines, two of them in "\r\n" pairs, take the count from 1 to 4; the newline that
    // ends the comment counts too.
    EXPECT_EQ(lexAll("a # c\nb\r\n\r\nc").lines, 4);
    // "char\n*" is one TYPE token, so its newline leaves the count at 1.
    EXPECT_EQ(lexAll("char\n*").lines, 1);
    // Carriage returns change nothing.
    const char* unix = "# PelxaMesh 3D ASCII 2.1\nnNodes 2\n# note\nNodes { float[3] C } @1\n";
    const char* dos = "# PelxaMesh 3D ASCII 2.1\r\nnNodes 2\r\n# note\r\nNodes { float[3] C } @1\r\n";
    Lexed a = lexAll(unix), b = lexAll(dos);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.lines, b.lines);
    // Four lines, each ending in a newline, leave the count at 5.
    EXPECT_EQ(a.lines, 5);
}

TEST(Lexer, UnterminatedStringReportsEndOfFile)
{
    testutil::ErrorCapture errors;
    EXPECT_EQ(lexAll("x \"abc\\").tokens, "NAME(x) STRING(abc) 0");
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0], "PelxaMesh: End of file (<string>, line 1)\n");
}

// Names, strings and markers far longer than any fixed buffer come back whole.
TEST(Lexer, LongTokensAndStringsHaveNoLimit)
{
    std::string name(100000, 'n');
    std::string text(50000, 's');
    Lexed lexed = lexAll(name + " \"" + text + "\" " + "@" + name);
    EXPECT_EQ(lexed.tokens, "NAME(" + name + ") STRING(" + text + ") MARKER(@" + name + ") 0");
}

}  // namespace
