// The hand-written lexer against a flex scanner written from the same token
// rules: on many random headers both must give the same tokens, values, line
// numbers, versions, "End of file" reports and numbers out of range.
#include <pelxamesh/pelxamesh.h>

#include "model/parse_state.h"
#include "reader/lexer.h"
#include "reader/tokens.h"
#include "tests/reference/reference_lexer.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pelxamesh;

// One run's results in a form both lexers can fill, so the test compares them field by field:
// token descriptions in order, the version numbers a first line set, whether an "End of file"
// report came, and how many "number out of range" reports came.
struct Lexed {
    std::vector<std::string> tokens;  // each with its value and the line after it
    int major = 0, minor = 0;
    bool endOfFile = false;
    int outOfRange = 0;
};

std::string describe(int code, int integer, double real, const char* text, const char* marker, unsigned size,
                     int line)
{
    std::ostringstream out;
    out << code;
    switch (code) {
    case token::NUMBER:
    case token::FILEFORMAT:
    case token::TYPE: out << "(" << integer << ")"; break;
    case token::REAL: {
        uint64_t bits;
        // A real is printed as the hex of its 8 bytes, not as a decimal, so two values that differ
        // only past the stream's printing precision, or in the sign of zero, still compare
        // unequal.
        memcpy(&bits, &real, 8);
        out << "(" << std::hex << bits << std::dec << ")";
        break;
    }
    case token::STRING:
    case token::NAME:
    case token::NELEM:
    case token::MARKER: out << "(" << text << ")"; break;
    case token::CODECMARKER: out << "(" << marker << "," << text << "," << size << ")"; break;
    default: break;
    }
    out << "@" << line;
    return out.str();
}

// Runs the reference scanner over the same bytes; it fills a caller-sized token array and the two
// version numbers, and leaves its end-of-file flag and out-of-range count in globals read after
// the run.
Lexed reference(const std::string& input)
{
    // Room for one token per input byte plus two, the same bound the library loop uses as its
    // guard.
    std::vector<RefToken> tokens(input.size() + 2);
    Lexed result;
    int n = refLexAll(input.data(), input.size(), tokens.data(), (int)tokens.size(), &result.major, &result.minor);
    for (int i = 0; i < n; ++i) {
        const RefToken& t = tokens[i];
        int code = t.code == REF_BLOCK ? REF_BLOCK : t.code;
        result.tokens.push_back(describe(code, t.integer, t.real, t.text, t.marker, t.size, t.line));
        // Each token's strings are freed once, after being described; free on a null pointer does
        // nothing.
        free(t.text);
        free(t.marker);
    }
    result.endOfFile = refEndOfFile != 0;
    result.outOfRange = refOutOfRange;
    return result;
}

// The library's lexer reports a block marker through its scanner; with no
// array to fill that is an "Undefined reference", which stands in for the
// reference's block token here.
std::vector<std::string>* blocks;
// Globals because the error handler is a plain function that gets only the message; library()
// resets them before each run.
bool endOfFile;
int outOfRange;

// Sorts each report by a substring of its text; a report that matches none of the three is
// dropped.
void onError(const char* message)
{
    if (strstr(message, "number out of range")) ++outOfRange;
    // A block marker is pushed straight into the token list in describe's form, code then "@" and
    // the current line, so it keeps its place among the tokens the loop records.
    if (strstr(message, "Undefined reference")) blocks->push_back("1000@" + std::to_string(detail::lineNumber));
    if (strstr(message, "End of file")) endOfFile = true;
}

// Runs the library lexer until it returns 0 or less, recording every token including the end one,
// then collects the versions and reports from the shared static state it leaves.
Lexed library(const std::string& input)
{
    PelxaMesh mesh;
    Lexed result;
    // The lexer reads and updates these process-wide values, so each run resets them; the versions
    // start at 0 because a first line sets a version only while the major version is 0.
    detail::inputName = "<string>";
    detail::lineNumber = 1;
    PelxaMesh::format = PelxaMesh::BINARY;  // blocks are then skipped, in header mode
    PelxaMesh::versionMajor = PelxaMesh::versionMinor = 0;
    // Points the handler at this run's token list so that block reports land among the lexed
    // tokens in the order they happen.
    blocks = &result.tokens;
    endOfFile = false;
    outOfRange = 0;
    PelxaMesh::setErrorHandler(onError);
    Lexer& lexer = theLexer();
    lexer.restart(input.c_str(), nullptr, &mesh, false);
    // The guard caps the loop in case the lexer never returns an end code.
    for (size_t guard = 0; guard < input.size() + 2; ++guard) {
        TokenValue v{};
        int code = lexer.lex(v);
        // The line is read after lex returns, so each token records the line the lexer stopped on.
        result.tokens.push_back(describe(code, v.integer, v.real, v.text, v.marker, v.size, detail::lineNumber));
        free(v.text);
        free(v.marker);
        if (code <= 0) break;
    }
    // The handler is removed so that later reports no longer write to the globals or to a finished
    // result.
    PelxaMesh::setErrorHandler(nullptr);
    result.major = PelxaMesh::versionMajor;
    result.minor = PelxaMesh::versionMinor;
    result.endOfFile = endOfFile;
    result.outOfRange = outOfRange;
    return result;
}

// Random headers made of the words, near-words, numbers, markers, strings,
// comments and first lines that the rules tell apart, with every kind of
// separator and now and then a random byte.
std::string randomHeader(std::mt19937& rng)
{
    // Exact words mixed with near-misses (a longer name, a split keyword, a broken marker or
    // string, a first line with one part wrong), so each rule's edge is exercised on both lexers.
    static const char* const words[] = {
        "define", "defines", "Field", "Fields", "Constant", "Linear", "LinearX", "Trilinear", "TrilinearHexa",
        "EdgeElem", "LinearTetra", "LinearTriangle", "byte", "short", "ushort", "int", "int32", "float", "float[3]",
        "double", "complex", "char", "chars", "char*", "char *", "char\n*", "char-", "unsigned", "unsigned char",
        "unsigned  short", "unsigned\nchar", "unsignedchar", "unsigned chars", "nNodes", "nNodesX", "nNodes2",
        "nVertices", "nEdges", "nTriangles", "nTetrahedra", "nTetras", "nBoundaryTriangles", "NodeData",
        "VertexData", "EdgeData", "TriangleData", "TetrahedronData", "BoundaryTriangleData", "Materials",
        "Parameters", "BoundaryConditions", "ParameterInfo", "Materials-x", "a-b", "_x", "x", "inf", "nan",
        "{", "}", "(", ")", ",", "[", "]", "=", "+", "-", ".", "*", ":", "/", "@", "@1", "@a_2", "@-",
        "@1(VoZip,12)", "@3(VoZip, 20 )", "@3( VoZip,20)", "@1(A,\n3\n)", "@1(,3)", "@1(A 3)", "@2(VoRLEZ,",
        "\"", "\"a\\\"b\"", "\"a\\\\b\"", "\"a\\nb\"", "\"multi\nline\"", "\"end\\", "#", "# comment",
        "# PelxaMesh 3D ASCII 2.1\n", "#PelxaMeshBINARY\n", "# PelxaMesh 3D BINARY-LITTLE-ENDIAN 2.1\n",
        "# PelxaMesh FORTRAN BINARY\n", "# PelxaMesh FORTRAN 1.0\n", "# KorvaGrid 3D ASCII 1.0\n",
        "# KorvaGrid BINARY-LITTLE-ENDIAN 5.7\n", "#\n\n PelxaMesh ASCII 3.0\n", "# PelxaMesh ASCII 2.1 \n",
        "# PelxaMesh ASCII 2.1\r\n", "# pelxamesh ASCII 2.1\n", "# PelxaMesh ASCII 65537.70000\n",
        "# PelxaMesh 3D ASCII", "# Data section follows\n", "2147483647", "2147483648", "-2147483648",
        "-2147483649", "4294967296", "99999999999", "0000000000002", "@1(VoZip,4294967295)", "@1(VoZip,\n4294967296)",
    };
    // The blank and the newline are listed more than once so they are picked more often; the empty
    // separator lets neighbouring pieces run together into one token.
    static const char* const separators[] = {" ", " ", " ", "\n", "\n", "\t", "\r\n", "\f", "", "  \n  ", "\v"};
    const char numberChars[] = "0123456789-.eE+";
    std::string out;
    int n = 1 + (int)(rng() % 30);
    for (int i = 0; i < n; ++i) {
        // Out of 10 picks, two give a run of 1 to 8 number characters, one gives a single random
        // byte and the other seven give a word.
        switch (rng() % 10) {
        case 0:
        case 1: {
            int len = 1 + (int)(rng() % 8);
            // The minus one leaves out the array's closing zero byte.
            for (int k = 0; k < len; ++k) out += numberChars[rng() % (sizeof numberChars - 1)];
            break;
        }
        // The byte ranges over 1 to 255 and is never 0: the library reads input.c_str(), where a
        // zero byte would end the text early, while the reference still reads input.size() bytes.
        case 2: out += (char)(1 + rng() % 255); break;
        default: out += words[rng() % (sizeof words / sizeof words[0])]; break;
        }
        out += separators[rng() % (sizeof separators / sizeof separators[0])];
    }
    return out;
}

TEST(LexerReference, RandomHeadersGiveTheSameTokens)
{
    // A fixed seed gives the same 50000 headers on every run, so a failure repeats with the same
    // input.
    std::mt19937 rng(4242);
    int compared = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string input = randomHeader(rng);
        Lexed a = library(input), b = reference(input);
        ASSERT_EQ(a.tokens, b.tokens) << "input: \"" << input << "\"";
        ASSERT_EQ(a.major, b.major) << input;
        ASSERT_EQ(a.minor, b.minor) << input;
        ASSERT_EQ(a.endOfFile, b.endOfFile) << input;
        ASSERT_EQ(a.outOfRange, b.outOfRange) << input;
        ++compared;
    }
    // Reached only when no ASSERT failed, since a failed ASSERT returns from the test.
    EXPECT_EQ(compared, 50000);
}

}  // namespace
