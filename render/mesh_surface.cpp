/*
 * Builds drawable geometry from an unstructured mesh. meshSurface reads the node coordinates as
 * floats. For each cell location whose name matches a CellKind, it reads that location's
 * connectivity array, checks every node index and expands each cell into faces from the kind's
 * corner table. Solid kinds drop every face whose corner set occurs more than once among the cells
 * of that same location; faces are not matched across locations. The remaining faces become
 * flat-shaded triangles, two per quad, while segments and points go to separate corner lists, and
 * the bounding box grows with every corner emitted. arrayComponent reads one component per entry
 * of an array's location.
 */
#include "render/mesh_surface.h"

#include "render/slice.h"
#include "render/values.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

namespace render {

namespace {

using Data = PelxaMesh::Data;

// The cell kinds whose faces are drawn: nodes per cell, each face's
// corners (a -1 ends a triangle), and whether the cells are solids, whose
// inner faces are left out. A second-order cell lists its corners first
// (docs/conventions.md), so it is drawn by the faces of its first-order
// kind: flat faces through its corners.
struct CellKind {
    const char* name;
    // Values per cell in the connectivity array; meshSurface rejects an array whose dim differs.
    int nodes;
    bool solid;
    // Four slots per face: a -1 in the last slot makes a triangle, a -2 from the second or third
    // slot makes a point or a segment, and meshSurface turns these sentinels into a corner count.
    std::vector<std::array<int, 4>> faces;
};

const std::vector<std::array<int, 4>> kTriangle = {{0, 1, 2, -1}};
const std::vector<std::array<int, 4>> kQuad = {{0, 1, 2, 3}};
const std::vector<std::array<int, 4>> kTetra = {{0, 2, 1, -1}, {0, 1, 3, -1}, {1, 2, 3, -1}, {0, 3, 2, -1}};
// The pyramid's quad base comes first, then one triangle per base edge meeting at corner 4.
const std::vector<std::array<int, 4>> kPyramid = {{0, 3, 2, 1}, {0, 1, 4, -1}, {1, 2, 4, -1}, {2, 3, 4, -1},
                                                  {3, 0, 4, -1}};
// Two triangular ends followed by three quad sides.
const std::vector<std::array<int, 4>> kPrism = {{0, 1, 2, -1}, {3, 5, 4, -1}, {0, 3, 4, 1}, {1, 4, 5, 2},
                                                {2, 5, 3, 0}};
const std::vector<std::array<int, 4>> kHexa = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                               {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};

// Exact, case-sensitive match over a fixed table; a name not listed gives nullptr, and meshSurface
// then skips that location.
const CellKind* cellKind(const char* name)
{
    static const CellKind kinds[] = {
        {"Triangles", 3, false, kTriangle},
        {"BoundaryTriangles", 3, false, kTriangle},
        {"Quadrilaterals", 4, false, kQuad},
        {"Tetrahedra", 4, true, kTetra},
        {"Pyramids", 5, true, kPyramid},
        {"Prisms", 6, true, kPrism},
        {"Hexahedra", 8, true, kHexa},
        {"QuadraticTriangles", 6, false, kTriangle},
        {"QuadraticQuadrilaterals", 8, false, kQuad},
        {"BiquadraticQuadrilaterals", 9, false, kQuad},
        {"QuadraticTetrahedra", 10, true, kTetra},
        {"QuadraticPyramids", 13, true, kPyramid},
        {"QuadraticPrisms", 15, true, kPrism},
        {"BiquadraticPrisms", 18, true, kPrism},
        {"QuadraticHexahedra", 20, true, kHexa},
        {"TriquadraticHexahedra", 27, true, kHexa},
        // Cells without faces: a "face" of two corners is a segment, of
        // one a point.
        {"Edges", 2, false, {{0, 1, -2, -2}}},
        {"QuadraticEdges", 3, false, {{0, 1, -2, -2}}},
        {"VertexCells", 1, false, {{0, -2, -2, -2}}},
    };
    for (const CellKind& k : kinds)
        if (strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

std::string labelOf(const Data& d)
{
    return "array " + PelxaMesh::arrayLabel(d);
}

// Scans the whole list without stopping, so when several arrays on l share the name the last one
// wins; null entries and unnamed arrays are passed over.
Data* arrayOn(PelxaMesh& mesh, const PelxaMesh::Location* l, const char* name)
{
    Data* found = nullptr;
    for (Data* d : mesh.dataList)
        if (d && d->location() == l && d->name() && strcmp(d->name(), name) == 0) found = d;
    return found;
}

// Only a dim-3 FLOAT32 or FLOAT64 array is accepted. out receives every value as a float, with x,
// y and z of each node in turn, so the caller gets the node count as out.size() / 3.
bool nodeCoordinates(PelxaMesh& mesh, std::vector<float>& out, std::string& why)
{
    const PelxaMesh::Location* nodes = mesh.findLocation("Nodes");
    if (!nodes) {
        why = "the file has no location Nodes, so no mesh";
        return false;
    }
    Data* coords = arrayOn(mesh, nodes, "Coordinates");
    if (!coords || coords->dim() != 3 ||
        (coords->primType() != ZnPrimType::FLOAT32 && coords->primType() != ZnPrimType::FLOAT64)) {
        why = "the mesh has no float[3] or double[3] array Coordinates on Nodes";
        return false;
    }
    ZnString reason;
    const void* values = coords->readData(&reason);
    const int64_t n = coords->elementCount();
    // A null result is an error only when there are values to read; an empty array yields an empty
    // out.
    if (!values && n > 0) {
        why = std::string("its Coordinates cannot be read: ") + reason.getString();
        return false;
    }
    out.resize((size_t)n);
    for (int64_t i = 0; i < n; ++i) out[(size_t)i] = (float)itemAsDouble(values, coords->primType(), i);
    return true;
}

// One face, segment or point of a cell: n corners (1 to 4, 0-based node indices), the cell's index
// within its location, and that location.
struct Face {
    int64_t corner[4];
    int n;
    int64_t cell;
    const PelxaMesh::Location* location;
};

}  // namespace

// Value i of out is taken from position i * comps + component, so with comps 3 and component 1,
// entry 2 reads value 7. Strings and types of no size are refused, and an array on no location
// yields an empty out.
bool arrayComponent(Data& d, int component, std::vector<double>& out, std::string& why)
{
    const int comps = slice::componentCount(d);
    if (d.primType() == ZnPrimType::STRING || ZnPrimType::sizeOf(d.primType()) <= 0) {
        why = "holds no numbers";
        return false;
    }
    if (component < 0 || component >= comps) {
        why = "has no component " + std::to_string(component);
        return false;
    }
    ZnString reason;
    const void* values = d.readData(&reason);
    const int64_t n = d.location() ? d.location()->nNodes() : 0;
    if (!values && n > 0) {
        why = std::string("cannot be read: ") + reason.getString();
        return false;
    }
    out.resize((size_t)n);
    for (int64_t i = 0; i < n; ++i) out[(size_t)i] = itemAsDouble(values, d.primType(), i * comps + component);
    return true;
}

bool meshSurface(PelxaMesh& mesh, MeshSurface& out, std::string& why)
{
    // out is reset on entry, so a false return can leave it partly filled, for example with nodes
    // and some location names.
    out = MeshSurface();
    std::vector<float> points;
    if (!nodeCoordinates(mesh, points, why)) return false;
    const int64_t nNodes = (int64_t)points.size() / 3;
    out.nodes = nNodes;

    // Faces of every cell location, each cell's faces in turn.
    std::vector<Face> faces;
    // Locations are taken in list order, so faces and the names in out.locations follow that
    // order.
    for (int li = 0; li < mesh.locationList.size(); ++li) {
        const PelxaMesh::Location* l = mesh.locationList[li];
        const CellKind* kind = l->name() ? cellKind(l->name()) : nullptr;
        if (!kind) continue;
        // Edges keep their two node indices in FromTo, and every other kind, QuadraticEdges
        // included, uses Nodes. A location without that array is skipped without an error.
        Data* conn = arrayOn(mesh, l, strcmp(l->name(), "Edges") == 0 ? "FromTo" : "Nodes");
        if (!conn) continue;
        // A wrong number of values per cell stops the whole surface, not just this location.
        if (conn->dim() != kind->nodes) {
            why = labelOf(*conn) + " has " + std::to_string(conn->dim()) + " values per cell; a cell of " + l->name() +
                  " has " + std::to_string(kind->nodes) + " nodes";
            return false;
        }
        ZnString reason;
        const void* values = conn->readData(&reason);
        if (!values && conn->elementCount() > 0) {
            why = labelOf(*conn) + " cannot be read: " + reason.getString();
            return false;
        }
        // For a cell location, nNodes() counts its cells; row c of conn starts at value c *
        // kind->nodes.
        const int64_t cells = l->nNodes();
        std::vector<Face> own;
        for (int64_t c = 0; c < cells; ++c) {
            // 27 is the largest node count in the table (TriquadraticHexahedra).
            int64_t corner[27];
            for (int k = 0; k < kind->nodes; ++k) {
                const double v = itemAsDouble(values, conn->primType(), c * kind->nodes + k);
                // The test is negated so that NaN fails too. A value must be a whole number from 1
                // to nNodes, so 0, 2.5 or nNodes + 1 each abort the surface.
                if (!(v >= 1 && v <= (double)nNodes) || v != floor(v)) {
                    why = labelOf(*conn) + ": cell " + std::to_string(c + 1) + " names node " +
                          std::to_string((long long)v) + ", not one of the " + std::to_string(nNodes) +
                          " nodes (indices count from 1)";
                    return false;
                }
                corner[k] = (int64_t)v - 1;
            }
            for (const auto& f : kind->faces) {
                // The corner count comes from the sentinels: {0, 1, -2, -2} gives 2, {0, 1, 2, -1}
                // gives 3, and four indices give 4.
                Face face{{0, 0, 0, 0}, f[1] == -2 ? 1 : f[2] == -2 ? 2 : f[3] < 0 ? 3 : 4, c, l};
                for (int k = 0; k < face.n; ++k) face.corner[k] = corner[f[k]];
                own.push_back(face);
            }
        }
        // Sorting each face's corners gives a key that ignores orientation and starting corner.
        // Once the keys are sorted, equal keys sit next to each other, and only a run of length
        // one survives, so a face met two or more times is dropped entirely.
        if (kind->solid) {
            // A face that two cells share lies inside.
            std::vector<std::pair<std::vector<int64_t>, size_t>> keys;
            keys.reserve(own.size());
            for (size_t i = 0; i < own.size(); ++i) {
                std::vector<int64_t> key(own[i].corner, own[i].corner + own[i].n);
                std::sort(key.begin(), key.end());
                keys.emplace_back(std::move(key), i);
            }
            std::sort(keys.begin(), keys.end());
            for (size_t i = 0; i < keys.size();) {
                size_t j = i + 1;
                while (j < keys.size() && keys[j].first == keys[i].first) ++j;
                if (j == i + 1) faces.push_back(own[keys[i].second]);
                i = j;
            }
        } else {
            faces.insert(faces.end(), own.begin(), own.end());
        }
        // Recorded for every location that has a kind and a connectivity array, even one with zero
        // cells.
        out.locations.push_back(l->name());
    }
    // This also covers a mesh whose cell locations all have zero cells.
    if (faces.empty()) {
        why = "the mesh has no cells to draw";
        return false;
    }

    // The box starts inverted; because faces is not empty, at least one corner passes through
    // grow.
    float box[6] = {INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    const auto grow = [&](const float* p) {
        for (int e = 0; e < 3; ++e) {
            box[2 * e] = std::min(box[2 * e], p[e]);
            box[2 * e + 1] = std::max(box[2 * e + 1], p[e]);
        }
    };
    for (const Face& f : faces) {
        // Points and segments get no normal and are not triangulated; each corner is copied along
        // with its node, cell and location.
        if (f.n < 3) {
            MeshCorners& into = f.n == 2 ? out.lines : out.points;
            for (int k = 0; k < f.n; ++k) {
                const float* p = &points[3 * f.corner[k]];
                into.position.insert(into.position.end(), p, p + 3);
                into.node.push_back(f.corner[k]);
                into.cell.push_back(f.cell);
                into.cellLocation.push_back(f.location);
                grow(p);
            }
            continue;
        }
        // A quad is fanned from corner 0: t = 0 gives corners (0, 1, 2) and t = 1 gives (0, 2, 3).
        const int tris = f.n == 4 ? 2 : 1;
        for (int t = 0; t < tris; ++t) {
            const int64_t c[3] = {f.corner[0], f.corner[t + 1], f.corner[t + 2]};
            const float* a = &points[3 * c[0]];
            const float* b = &points[3 * c[1]];
            const float* d = &points[3 * c[2]];
            const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
            // The cross product (b - a) x (d - a) makes the normal follow the corner order. A
            // triangle of zero area gets a zero normal rather than a division by zero.
            float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
            const float len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (float& x : n) x = len > 0 ? x / len : 0;
            for (int k = 0; k < 3; ++k) {
                const float* p = &points[3 * c[k]];
                for (int e = 0; e < 3; ++e) {
                    out.position.push_back(p[e]);
                    out.normal.push_back(n[e]);
                }
                grow(p);
                out.node.push_back(c[k]);
                out.cell.push_back(f.cell);
                out.cellLocation.push_back(f.location);
            }
        }
    }
    std::copy(box, box + 6, out.bounds);
    return true;
}

}  // namespace render
