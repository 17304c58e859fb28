// The mesh surface the viewer draws (render/mesh_surface.cpp), by a table
// of the cell kinds of docs/conventions.md: how many triangles, segments and
// points each gives, which nodes they join, and the faces two solids share
// left out; connectivity that does not fit its kind is refused with why.
#include <pelxamesh/pelxamesh.h>

#include "render/mesh_surface.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of the kinds table: a location of one cell kind, its connectivity declaration and text,
// and what the surface must hold for it.
struct SurfaceCase {
    const char* label;
    const char* location;
    const char* declaration;  // the connectivity's declaration
    int cells;
    const char* connectivity;
    // Expected counts of triangles drawn, line segments and points.
    size_t triangles, lines, points;
    std::vector<int64_t> firstNodes;  // the first corners drawn (0-based)
};

void PrintTo(const SurfaceCase& c, std::ostream* os)
{
    *os << c.label;
}

// 27 nodes on a 3 x 3 x 3 grid, then the cells.
std::string documentOf(const char* location, const char* declaration, int cells, const char* connectivity)
{
    // The grid puts node n (counting from 0) at x = n % 3, y = n / 3 % 3, z = n / 9, so node 13,
    // written 14 in the file, is the centre (1,1,1). The nodes are declared as @1 and the
    // connectivity as @2, and both blocks follow.
    std::string text = "# PelxaMesh 3D ASCII 3.0\nnNodes 27\ndefine " + std::string(location) + " " +
                       std::to_string(cells) + "\nNodes { float[3] Coordinates } @1\n" + location + " { " +
                       declaration + " } @2\n@1\n";
    for (int n = 0; n < 27; ++n)
        text += std::to_string(n % 3) + " " + std::to_string(n / 3 % 3) + " " + std::to_string(n / 9) + "\n";
    // Connectivity numbers in the text count from 1, while the surface's node indices count from
    // 0: "1 14 27" becomes {0, 13, 26}.
    return text + "@2\n" + connectivity + "\n";
}

// Ten node numbers, for a single quadratic tetrahedron.
const char* kTenNodes = "1 2 3 4 5 6 7 8 9 10";

class MeshSurfaceKinds : public ::testing::TestWithParam<SurfaceCase> {};

// Reads the built document, builds its surface and compares the counts and the first nodes drawn
// with the row.
TEST_P(MeshSurfaceKinds, DrawnByCorners)
{
    const SurfaceCase& c = GetParam();
    std::unique_ptr<PelxaMesh> doc(
        PelxaMesh::readFromString(documentOf(c.location, c.declaration, c.cells, c.connectivity).c_str()));
    ASSERT_NE(doc, nullptr);
    render::MeshSurface s;
    std::string why;
    ASSERT_TRUE(render::meshSurface(*doc, s, why)) << why;
    // corners() counts triangle corners, three per triangle. Two quadratic tetrahedra have 4 faces
    // each, so 8; the face on corners 1 2 3 that they share is dropped from both, leaving 6. A
    // hexahedron's 6 quads give 12 triangles, a prism's 2 triangles and 3 quads give 8, and a
    // pyramid's quad and 4 triangles give 6.
    EXPECT_EQ(s.corners() / 3, c.triangles);
    // A quadratic edge is drawn as one segment between its first two numbers: "4 6 5" gives {3,
    // 5}, and node 5, listed last, is left out.
    EXPECT_EQ(s.lines.size() / 2, c.lines);
    EXPECT_EQ(s.points.size(), c.points);
    // The nodes checked come from the triangles if any were expected, else from the segments, else
    // from the points. For QuadraticQuad the corners 1 2 5 4 become 0 1 4 3 and are split into
    // {0,1,4} and {0,4,3}.
    const std::vector<int64_t>& drawn = c.triangles ? s.node : c.lines ? s.lines.node : s.points.node;
    ASSERT_GE(drawn.size(), c.firstNodes.size());
    EXPECT_EQ(std::vector<int64_t>(drawn.begin(), drawn.begin() + (long)c.firstNodes.size()), c.firstNodes);
    // Each corner, segment end and point carries three coordinates.
    EXPECT_EQ(s.position.size(), 3 * s.corners());
    EXPECT_EQ(s.lines.position.size(), 3 * s.lines.size());
    EXPECT_EQ(s.points.position.size(), 3 * s.points.size());
    // The surface names each location it drew; here that is only the one under test.
    ASSERT_EQ(s.locations.size(), 1u);
    EXPECT_EQ(s.locations[0], c.location);
}

// Second-order cells show the faces of their first-order kind through
// their corners (listed first), never a middle node.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MeshSurfaceKinds,
    ::testing::Values(
        SurfaceCase{"QuadraticTriangle", "QuadraticTriangles", "int[6] Nodes", 1, "1 2 3 4 5 6", 1, 0, 0, {0, 1, 2}},
        SurfaceCase{"QuadraticQuad", "QuadraticQuadrilaterals", "int[8] Nodes", 1, "1 2 5 4 10 11 12 13", 2, 0, 0,
                    {0, 1, 4, 0, 4, 3}},
        SurfaceCase{"BiquadraticQuad", "BiquadraticQuadrilaterals", "int[9] Nodes", 1, "1 2 5 4 10 11 12 13 14", 2, 0,
                    0, {0, 1, 4}},
        SurfaceCase{"QuadraticTetra", "QuadraticTetrahedra", "int[10] Nodes", 1, kTenNodes, 4, 0, 0, {0, 2, 1}},
        SurfaceCase{"QuadraticTetraPair", "QuadraticTetrahedra", "int[10] Nodes", 2,
                    "1 2 3 10 4 5 6 7 8 9\n1 3 2 19 11 12 13 14 15 16", 6, 0, 0, {}},
        SurfaceCase{"QuadraticPyramid", "QuadraticPyramids", "int[13] Nodes", 1, "1 2 3 4 5 6 7 8 9 10 11 12 13", 6,
                    0, 0, {}},
        SurfaceCase{"QuadraticPrism", "QuadraticPrisms", "int[15] Nodes", 1, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", 8,
                    0, 0, {0, 1, 2}},
        SurfaceCase{"BiquadraticPrism", "BiquadraticPrisms", "int[18] Nodes", 1,
                    "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", 8, 0, 0, {0, 1, 2}},
        SurfaceCase{"QuadraticHexa", "QuadraticHexahedra", "int[20] Nodes", 1,
                    "1 2 5 4 10 11 14 13 3 6 7 8 9 12 15 16 17 18 19 20", 12, 0, 0, {0, 3, 4}},
        SurfaceCase{"TriquadraticHexa", "TriquadraticHexahedra", "int[27] Nodes", 1,
                    "1 2 5 4 10 11 14 13 3 6 7 8 9 12 15 16 17 18 19 20 21 22 23 24 25 26 27", 12, 0, 0, {0, 3, 4}},
        SurfaceCase{"Edge", "Edges", "int[2] FromTo", 2, "1 2\n2 27", 0, 2, 0, {0, 1, 1, 26}},
        SurfaceCase{"QuadraticEdge", "QuadraticEdges", "int[3] Nodes", 1, "4 6 5", 0, 1, 0, {3, 5}},
        SurfaceCase{"Vertex", "VertexCells", "int Nodes", 3, "1 14 27", 0, 0, 3, {0, 13, 26}}));

// Each bad document still reads, but building its surface fails and why gives the exact reason: a
// declared width below the kind's node count, or a node number outside 1 to 27, including 0, since
// numbers count from 1.
TEST(MeshSurface, RefusesConnectivityThatDoesNotFit)
{
    struct Bad {
        const char* location;
        const char* declaration;
        const char* connectivity;
        const char* why;
    };
    for (const Bad& b : {
             Bad{"QuadraticTetrahedra", "int[4] Nodes", "1 2 3 4",
                 "array Nodes (@2) has 4 values per cell; a cell of QuadraticTetrahedra has 10 nodes"},
             Bad{"QuadraticTriangles", "int[6] Nodes", "1 2 3 4 5 28",
                 "array Nodes (@2): cell 1 names node 28, not one of the 27 nodes (indices count from 1)"},
             Bad{"Edges", "int[2] FromTo", "0 1",
                 "array FromTo (@2): cell 1 names node 0, not one of the 27 nodes (indices count from 1)"},
         }) {
        std::unique_ptr<PelxaMesh> doc(
            PelxaMesh::readFromString(documentOf(b.location, b.declaration, 1, b.connectivity).c_str()));
        ASSERT_NE(doc, nullptr) << b.location;
        render::MeshSurface s;
        std::string why;
        EXPECT_FALSE(render::meshSurface(*doc, s, why)) << b.location;
        EXPECT_EQ(why, b.why);
    }
}

}  // namespace
