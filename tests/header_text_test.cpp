// The header text that info prints: locations, parameters, declarations with
// their labels and codec markers, fields, and what has no header form.
#include <pelxamesh/pelxamesh.h>

#include "model/access.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Data = PelxaMesh::Data;
using Field = PelxaMesh::Field;
using Location = PelxaMesh::Location;
using testutil::captureStream;

// Returns the text that info writes to the stream captureStream hands to the lambda.
std::string infoText(const PelxaMesh& mesh)
{
    return captureStream([&](FILE* fp) { mesh.info(fp); });
}

TEST(Info, EmptyDocumentIsThreeNewlines)
{
    PelxaMesh mesh;
    // The three blank separators remain when every section is empty: one at the start, one after
    // the locations and one at the end.
    EXPECT_EQ(infoText(mesh), "\n\n\n");
}

// Standard names print as "n<Name>" with the product of their dims, e.g. 10*20 gives nNodes 200;
// any other name prints as "define", followed by each dim.
TEST(Info, LocationsCountLinesAndDefines)
{
    PelxaMesh mesh;
    const int lattice[] = {64, 64, 64};
    const int plane[] = {10, 20};
    const int five[] = {1, 2, 3, 4, 5};
    // 100000*100000*3 = 30000000000, more than an int can hold, and it must print in full.
    const int huge[] = {100000, 100000, 3};
    mesh.insert(new Location("Lattice", 3, lattice));
    mesh.insert(new Location("Nodes", 2, plane));  // a standard location prints its product
    mesh.insert(new Location("Vertices", 4));
    mesh.insert(new Location("Edges", 0));
    mesh.insert(new Location("Triangles", 7));
    mesh.insert(new Location("Tetrahedra", 8));
    mesh.insert(new Location("BoundaryTriangles", 9));
    mesh.insert(new Location("nodes", 5));  // names compare case-sensitively
    // A location with no dims prints "define Shapeless" and no numbers.
    mesh.insert(new Location("Shapeless", 0, nullptr));
    mesh.insert(new Location("Five", 5, five));
    mesh.insert(new Location("Tetrahedra", 3, huge));  // beyond 32 bits: the whole count
    EXPECT_EQ(infoText(mesh),
              "\n"
              "define Lattice 64 64 64\n"
              "nNodes 200\n"
              "nVertices 4\n"
              "nEdges 0\n"
              "nTriangles 7\n"
              "nTetrahedra 8\n"
              "nBoundaryTriangles 9\n"
              "define nodes 5\n"
              "define Shapeless\n"
              "define Five 1 2 3 4 5\n"
              "nTetrahedra 30000000000\n"
              "\n\n");
}

// The Parameters block sits between the locations and the declarations, each separated by a blank
// line; nesting indents four spaces per level, and each value ends with a comma.
TEST(Info, ParameterBlockAndDeclarationsFollowTheLocations)
{
    PelxaMesh mesh;
    Location* nodes = mesh.setNElements("Nodes", 2);
    const int bounds[] = {0, 1, 2};
    mesh.parameters.insert(new VoParameter("Bounds", 3, bounds), 0);
    VoParamBundle* materials = new VoParamBundle("Materials");
    materials->insert(new VoParameter("Name", 1, ZnPrimType::STRING, "Steel"), 0);
    mesh.parameters.insert(materials, 0);
    mesh.insert(new Data("Coordinates", nodes, ZnPrimType::FLOAT32, 3));
    EXPECT_EQ(infoText(mesh),
              "\n"
              "nNodes 2\n"
              "\n"
              "Parameters {\n"
              "    Bounds 0 1 2,\n"
              "    Materials {\n"
              "        Name \"Steel\",\n"
              "    }\n"
              "}\n"
              "\n"
              "Nodes { float[3] Coordinates } @1\n"
              "\n");
}

// The label is the word that must open the declaration line for an array of that name on that
// location.
struct LabelCase {
    const char* location;
    const char* array;  // null: an unnamed array
    const char* label;
};

void PrintTo(const LabelCase& c, std::ostream* os)
{
    *os << c.location << "/" << (c.array ? c.array : "(unnamed)");
}

class InfoLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(InfoLabel, DeclarationOpensWithTheLabelAndOneBlank)
{
    const LabelCase& c = GetParam();
    PelxaMesh mesh;
    Location* l = mesh.setNElements(c.location, 1);
    mesh.insert(new Data(c.array, l, ZnPrimType::INT32, 1));
    std::string text = infoText(mesh);
    // For Nodes/Temperature this builds "NodeData { int Temperature } @1\n"; the leading "\n" in
    // the search forces the label to start its line.
    std::string line = std::string(c.label) + " { int" + (c.array ? std::string(" ") + c.array : "") + " } @1\n";
    EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
}

// A location keeps its own label only for array names it uses for its structure, such as
// Nodes/Coordinates or Triangles/Edges; the match is case-sensitive ("coordinates" gives
// NodeData), and every other name gets the singular word plus "Data".
INSTANTIATE_TEST_SUITE_P(
    Table, InfoLabel,
    ::testing::Values(LabelCase{"Nodes", "Coordinates", "Nodes"}, LabelCase{"Nodes", "Temperature", "NodeData"},
                      LabelCase{"Nodes", "coordinates", "NodeData"}, LabelCase{"Nodes", nullptr, "NodeData"},
                      LabelCase{"Edges", "FromTo", "Edges"}, LabelCase{"Edges", "Weight", "EdgeData"},
                      LabelCase{"Triangles", "Edges", "Triangles"}, LabelCase{"Triangles", "UpperLower", "Triangles"},
                      LabelCase{"Triangles", "Nodes", "TriangleData"},
                      LabelCase{"Tetrahedra", "Nodes", "Tetrahedra"}, LabelCase{"Tetrahedra", "Edges", "Tetrahedra"},
                      LabelCase{"Tetrahedra", "Triangles", "Tetrahedra"},
                      LabelCase{"Tetrahedra", "Coordinates", "TetrahedronData"},
                      LabelCase{"BoundaryTriangles", "Nodes", "BoundaryTriangles"},
                      LabelCase{"BoundaryTriangles", "Edges", "BoundaryTriangleData"},
                      LabelCase{"Vertices", "Coordinates", "Vertices"}, LabelCase{"Vertices", nullptr, "Vertices"},
                      LabelCase{"Lattice", "Data", "Lattice"}));

// The type words are float, byte, ushort, double, short, complex and char*; a count of 1 prints no
// brackets, and any other count prints "[n]".
TEST(Info, TypeWordsDimsNamesAndCodecMarkers)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Lattice", 4);
    Data* zipped = new Data("Density", l, ZnPrimType::FLOAT32, 1);
    zipped->setCodec("VoZip");
    // codedSize gives write access to the packed size, so the test can set 1234 without packing
    // any data.
    PelxaMeshAccess::codedSize(*zipped) = 1234;
    Data* neverPacked = new Data("Mask", l, ZnPrimType::UINT8, 1);
    neverPacked->setCodec("VoByteRLE");  // a codec name without a packed size
    Data* sizeOnly = new Data("Labels", l, ZnPrimType::UINT16, 1);
    PelxaMeshAccess::codedSize(*sizeOnly) = 99;  // a packed size without a codec name
    mesh.insert(zipped);
    mesh.insert(neverPacked);
    mesh.insert(sizeOnly);
    mesh.insert(new Data(nullptr, l, ZnPrimType::FLOAT64, 2));
    mesh.insert(new Data("Flat", l, ZnPrimType::INT16, 0, (Data::WriteFunc) nullptr, nullptr));
    mesh.insert(new Data("Signal", l, ZnPrimType::COMPLEX, 1, (Data::WriteFunc) nullptr, nullptr));
    mesh.insert(new Data("Tag", l, ZnPrimType::STRING, 8, (Data::WriteFunc) nullptr, nullptr));
    EXPECT_EQ(infoText(mesh),
              "\n"
              "define Lattice 4\n"
              "\n"
              "Lattice { float Density } @1(VoZip,1234)\n"
              "Lattice { byte Mask } @2\n"
              "Lattice { ushort Labels } @3\n"
              "Lattice { double[2] } @4\n"
              "Lattice { short[0] Flat } @5\n"  // a count of 0 keeps its brackets
              "Lattice { complex Signal } @6\n"
              "Lattice { char*[8] Tag } @7\n"
              "\n");
}

TEST(Info, FieldsNameTheBlockOfTheirFirstArray)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Nodes", 3);
    Data* first = new Data("A", l, ZnPrimType::FLOAT32, 1);
    Data* second = new Data("B", l, ZnPrimType::FLOAT32, 3);
    Data* gone = new Data("C", l, ZnPrimType::FLOAT32, 1);
    Data* foreign = new Data("D", l, ZnPrimType::FLOAT32, 1);  // never inserted
    mesh.insert(first);
    mesh.insert(second);
    mesh.insert(gone);
    for (int method = 0; method <= 7; ++method)
        mesh.insert(new Field("F", 1, ZnPrimType::FLOAT32, PelxaMesh::MethodId(method), second));
    Data* both[] = {first, second};
    // A field with two arrays refers only to its first one, here @1.
    mesh.insert(new Field("Pair", 3, ZnPrimType::FLOAT64, PelxaMesh::Constant, 2, both));
    mesh.insert(new Field(nullptr, 1, ZnPrimType::INT32, PelxaMesh::Linear, gone));
    mesh.insert(new Field("Foreign", 1, ZnPrimType::FLOAT32, PelxaMesh::Linear, foreign));
    mesh.insert(new Field("Empty", 1, ZnPrimType::FLOAT32, PelxaMesh::Linear, 0, nullptr));
    // After this removal and delete, fields still point at gone and foreign, and both of those
    // fields print @0, as does the field with no arrays.
    mesh.remove(gone);
    delete foreign;
    EXPECT_EQ(infoText(mesh),
              "\n"
              "nNodes 3\n"
              "\n"
              "NodeData { float A } @1\n"
              "NodeData { float[3] B } @2\n"
              "Field { float F } Constant(@2)\n"
              "Field { float F } Linear(@2)\n"
              "Field { float F } Trilinear(@2)\n"
              "Field { float F } EdgeElem(@2)\n"
              "Field { float F } LinearTetra(@2)\n"
              "Field { float F } TrilinearHexa(@2)\n"
              "Field { float F } LinearTriangle(@2)\n"
              "Field { float F } (@2)\n"
              "Field { double[3] Pair } Constant(@1)\n"
              "Field { int } Linear(@0)\n"
              "Field { float Foreign } Linear(@0)\n"
              "Field { float Empty } Linear(@0)\n"
              "\n");
}

// A location without a name and an array whose location was removed have no
// header form: info leaves them out and every other array keeps its number.
TEST(Info, ElementsWithoutHeaderFormAreLeftOutAndNumbersKept)
{
    // Insert slots set the numbers: Lost @1, OnNameless @2, the null @3, Kept @4, Odd @5; the
    // output keeps @4 for Kept and @1 for OnLost, although arrays 1, 2, 3 and 5 print nothing.
    PelxaMesh mesh;
    Location* nameless = new Location(nullptr, 2);
    mesh.insert(nameless);
    Location* doomed = mesh.setNElements("Doomed", 2);
    Location* nodes = mesh.setNElements("Nodes", 2);
    Data* detached = new Data("Lost", doomed, ZnPrimType::FLOAT32, 1);
    Data* kept = new Data("Kept", nodes, ZnPrimType::FLOAT32, 1);
    mesh.insert(detached);
    mesh.insert(new Data("OnNameless", nameless, ZnPrimType::INT32, 1));
    // A null insert still takes a number, so Kept becomes @4 and not @3.
    mesh.insert((Data*)nullptr);
    mesh.insert(kept);
    // Odd and OddField carry type values that info prints no line for, so both are left out.
    mesh.insert(new Data("Odd", nodes, ZnPrimType(12), 1, (Data::WriteFunc) nullptr, nullptr));
    mesh.insert(new Field("OnKept", 1, ZnPrimType::FLOAT32, PelxaMesh::Linear, kept));
    mesh.insert(new Field("OnLost", 1, ZnPrimType::FLOAT32, PelxaMesh::Linear, detached));
    mesh.insert(new Field("OddField", 1, ZnPrimType(-3), PelxaMesh::Linear, kept));
    // Removing the location clears the location of every array on it, so Lost loses its
    // declaration but keeps number 1.
    mesh.remove(doomed);
    ASSERT_EQ(detached->location(), nullptr);
    EXPECT_EQ(infoText(mesh),
              "\n"
              "nNodes 2\n"
              "\n"
              "NodeData { float Kept } @4\n"
              "Field { float OnKept } Linear(@4)\n"
              "Field { float OnLost } Linear(@1)\n"
              "\n");
    mesh.info(nullptr);  // no stream: nothing to do
}

}  // namespace
