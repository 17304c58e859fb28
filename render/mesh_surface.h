// The outer surface of a document's unstructured mesh, as triangles with
// flat normals, for drawing: nodes from the float[3] or double[3] array
// Coordinates on Nodes, cells from the Nodes array (1-based node indices) of
// each cell location (docs/conventions.md; FromTo for Edges). Faces that two
// solid cells share lie inside and are left out. Cells without faces (edges,
// vertex cells) come as line segments and points.
#ifndef PELXAMESH_RENDER_MESH_SURFACE_H
#define PELXAMESH_RENDER_MESH_SURFACE_H

#include <pelxamesh/pelxamesh.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace render {

// Corners of drawn primitives: positions (three numbers each), and for each
// corner its node, the cell it belongs to (an index in that cell location)
// and that location.
struct MeshCorners {
    std::vector<float> position;
    std::vector<int64_t> node, cell;
    std::vector<const PelxaMesh::Location*> cellLocation;

    size_t size() const { return node.size(); }
};

struct MeshSurface {
    int64_t nodes = 0;
    // Three per corner of each triangle, one triangle after the other.
    std::vector<float> position, normal;
    // For each corner: its node, the cell whose face it belongs to (an index
    // in that cell location), and that location.
    std::vector<int64_t> node, cell;
    std::vector<const PelxaMesh::Location*> cellLocation;
    // Smallest and largest x, y, z of the corners drawn.
    float bounds[6] = {0, 0, 0, 0, 0, 0};
    // The names of the cell locations drawn, in the document's order.
    std::vector<std::string> locations;

    size_t corners() const { return node.size(); }

    // Edges (a second-order edge by its ends): two corners a segment.
    MeshCorners lines;
    // Vertex cells: one corner each.
    MeshCorners points;
};

// The surface of mesh's cells, reading the arrays it needs; false with why
// ("array Nodes (@3) has 3 values per cell; ...") when the mesh cannot be
// drawn.
bool meshSurface(PelxaMesh& mesh, MeshSurface& out, std::string& why);

// Component of every node or cell of d, as numbers; false with why ("has no
// component 3") when it has none.
bool arrayComponent(PelxaMesh::Data& d, int component, std::vector<double>& out, std::string& why);

}  // namespace render

#endif
