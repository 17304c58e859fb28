/*
 * Sorts a document's arrays by location into lattices, one mesh of nodes with element blocks, and
 * a skipped list that gives a reason for each array, and derives a uniform lattice's origin and
 * spacing from the BoundingBox parameter. LayoutOf first groups the arrays by location, then walks
 * the locations in document order, so the first Nodes location and the first fitting Coordinates
 * array win. An element block needs an integer node-index array with one column per corner.
 * Without both nodes and coordinates, the mesh's arrays move to skipped and the mesh is emptied.
 */
#include "vtkPelxaMeshLayout.h"

#include <cmath>
#include <cstring>
#include <map>

namespace pelxamesh_vtk
{
namespace
{
// VTK's cell type numbers: VTK_VERTEX, VTK_LINE, ... (kept as numbers so
// this file needs no VTK header).
const CellKind kinds[] = {
  { "VertexCells", "Nodes", 1, 1 },
  { "Edges", "FromTo", 2, 3 },
  { "Triangles", "Nodes", 3, 5 },
  { "BoundaryTriangles", "Nodes", 3, 5 },
  { "Quadrilaterals", "Nodes", 4, 9 },
  { "Tetrahedra", "Nodes", 4, 10 },
  { "Pyramids", "Nodes", 5, 14 },
  { "Prisms", "Nodes", 6, 13 },
  { "Hexahedra", "Nodes", 8, 12 },
  { "QuadraticEdges", "Nodes", 3, 21 },
  { "QuadraticTriangles", "Nodes", 6, 22 },
  { "QuadraticQuadrilaterals", "Nodes", 8, 23 },
  { "BiquadraticQuadrilaterals", "Nodes", 9, 28 },
  { "QuadraticTetrahedra", "Nodes", 10, 24 },
  { "QuadraticPyramids", "Nodes", 13, 27 },
  { "QuadraticPrisms", "Nodes", 15, 26 },
  { "BiquadraticPrisms", "Nodes", 18, 32 },
  { "QuadraticHexahedra", "Nodes", 20, 25 },
  { "TriquadraticHexahedra", "Nodes", 27, 29 },
};

bool IsFloat(const PelxaMesh::Data* a)
{
  return a->primType() == ZnPrimType::FLOAT32 || a->primType() == ZnPrimType::FLOAT64;
}

bool IsInteger(const PelxaMesh::Data* a)
{
  // Only these four types count as integer node indices; a connectivity array of any other type
  // leaves its location without a block.
  int t = a->primType();
  return t == ZnPrimType::UINT8 || t == ZnPrimType::INT16 || t == ZnPrimType::INT32 ||
    t == ZnPrimType::UINT16;
}

bool IsCoordinates(const PelxaMesh::Data* a)
{
  // The array must be named exactly Coordinates, hold three components and be float32 or float64.
  return a->name() && std::strcmp(a->name(), "Coordinates") == 0 && a->dim() == 3 && IsFloat(a);
}

bool Same(const char* a, const char* b)
{
  // A null name on either side never matches, so a nameless location is neither Nodes nor a cell
  // kind.
  return a && b && std::strcmp(a, b) == 0;
}
}

const CellKind* CellKindOf(const char* locationName)
{
  for (const CellKind& k : kinds)
  {
    if (Same(k.location, locationName))
    {
      return &k;
    }
  }
  return nullptr;
}

std::string ArrayName(const PelxaMesh::Data* data)
{
  if (data->name() && *data->name())
  {
    return data->name();
  }
  // An empty name counts as none: name "" with a null reference gives "values".
  return data->reference() ? data->reference() : "values";
}

Layout LayoutOf(const PelxaMesh& doc)
{
  Layout out;
  std::map<PelxaMesh::Location*, std::vector<PelxaMesh::Data*>> byLocation;
  for (int i = 0; i < doc.dataList.size(); ++i)
  {
    PelxaMesh::Data* a = doc.dataList[i];
    if (!a->location())
    {
      out.skipped.emplace_back(a, "it has no location");
    }
    else if (a->primType() == ZnPrimType::STRING)
    {
      out.skipped.emplace_back(a, "it holds strings, which VTK's numeric arrays cannot");
    }
    else
    {
      byLocation[a->location()].push_back(a);
    }
  }
  std::vector<PelxaMesh::Data*> nodeArrays;
  for (int i = 0; i < doc.locationList.size(); ++i)
  {
    PelxaMesh::Location* loc = doc.locationList[i];
    // operator[] gives an empty list for a location without arrays, so every location is still
    // sorted.
    const std::vector<PelxaMesh::Data*>& mine = byLocation[loc];
    if (Same(loc->name(), "Nodes"))
    {
      // Only the first location named Nodes becomes the mesh's node location.
      if (!out.mesh.nodes)
      {
        out.mesh.nodes = loc;
      }
      for (PelxaMesh::Data* a : mine)
      {
        // After the first fitting Coordinates array, any further one is kept as an ordinary node
        // array.
        if (IsCoordinates(a) && !out.mesh.coordinates)
        {
          out.mesh.coordinates = a;
        }
        else
        {
          nodeArrays.push_back(a);
        }
      }
    }
    else if (const CellKind* kind = CellKindOf(loc->name()))
    {
      PelxaMesh::Data* conn = nullptr;
      for (PelxaMesh::Data* a : mine)
      {
        // For Triangles this takes the first integer array named Nodes with 3 components.
        if (Same(a->name(), kind->connectivity) && IsInteger(a) && a->dim() == kind->corners)
        {
          conn = a;
          break;
        }
      }
      if (!conn)
      {
        // All of the location's arrays are skipped, e.g. "Triangles has no node-index array Nodes
        // of 3 integers".
        for (PelxaMesh::Data* a : mine)
        {
          out.skipped.emplace_back(a,
            std::string(loc->name()) + " has no node-index array " + kind->connectivity + " of " +
              std::to_string(kind->corners) + " integers");
        }
        continue;
      }
      ElementBlock block{ loc, kind, conn, {} };
      for (PelxaMesh::Data* a : mine)
      {
        if (a != conn)
        {
          block.arrays.push_back(a);
        }
      }
      out.mesh.blocks.push_back(block);
    }
    else if (loc->nDim() >= 1 && loc->nDim() <= 3)
    {
      Lattice lattice{ loc, {}, nullptr };
      for (PelxaMesh::Data* a : mine)
      {
        if (!lattice.coordinates && IsCoordinates(a))
        {
          lattice.coordinates = a;
        }
        else
        {
          lattice.arrays.push_back(a);
        }
      }
      out.lattices.push_back(lattice);
    }
    else
    {
      // Locations with fewer than 1 or more than 3 dimensions cannot be shown, so their arrays are
      // skipped.
      for (PelxaMesh::Data* a : mine)
      {
        out.skipped.emplace_back(
          a, "location " + std::string(loc->name() ? loc->name() : "") + " has " +
            std::to_string(loc->nDim()) + " dimensions");
      }
    }
  }
  // A mesh exists only when there is a Nodes location or a block, and it also needs both nodes and
  // coordinates.
  if (out.mesh.nodes || !out.mesh.blocks.empty())
  {
    if (!out.mesh.nodes || !out.mesh.coordinates)
    {
      std::string reason =
        out.mesh.nodes ? "Nodes has no float[3] Coordinates" : "the document has no Nodes";
      for (PelxaMesh::Data* a : nodeArrays)
      {
        out.skipped.emplace_back(a, reason);
      }
      for (const ElementBlock& b : out.mesh.blocks)
      {
        for (PelxaMesh::Data* a : b.arrays)
        {
          out.skipped.emplace_back(a, reason);
        }
      }
      // Resetting clears nodes, coordinates and blocks; hasMesh stays false.
      out.mesh = Mesh();
    }
    else
    {
      out.hasMesh = true;
      out.mesh.arrays = nodeArrays;
    }
  }
  return out;
}

bool LatticeGeometry(const PelxaMesh& doc, const PelxaMesh::Location& location, double origin[3],
  double spacing[3], std::string& why)
{
  // These defaults are the result when the document has no BoundingBox.
  for (int a = 0; a < 3; ++a)
  {
    origin[a] = 0;
    spacing[a] = 1;
  }
  VoParamBase* entry = doc.parameters.find("BoundingBox");
  if (!entry)
  {
    return true;
  }
  // A bundle is treated like a non-numeric box.
  const VoParameter* box = entry->isBundle() ? nullptr : static_cast<const VoParameter*>(entry);
  int type = box ? (int)box->primType() : -1;
  if (!box || type == ZnPrimType::STRING || type == ZnPrimType::COMPLEX)
  {
    why = "BoundingBox is not a list of numbers";
    return false;
  }
  const int ndim = location.nDim();
  const int count = box->dim();
  // Each lattice dimension needs a low and a high value: a 2-D lattice needs at least 4 numbers.
  if (count < 2 * ndim)
  {
    why = "BoundingBox has " + std::to_string(count) + " numbers, a lattice of " + std::to_string(ndim) +
      " dimensions needs " + std::to_string(2 * ndim);
    return false;
  }
  std::vector<double> v(count);
  for (int i = 0; i < count; ++i)
  {
    const void* d = box->data();
    switch (type)
    {
      case ZnPrimType::UINT8: v[i] = ((const uint8_t*)d)[i]; break;
      case ZnPrimType::INT16: v[i] = ((const int16_t*)d)[i]; break;
      case ZnPrimType::INT32: v[i] = ((const int32_t*)d)[i]; break;
      case ZnPrimType::FLOAT32: v[i] = ((const float*)d)[i]; break;
      case ZnPrimType::FLOAT64: v[i] = ((const double*)d)[i]; break;
      case ZnPrimType::UINT16: v[i] = ((const uint16_t*)d)[i]; break;
      // Types not listed here read as 0.
      default: v[i] = 0;
    }
    if (!std::isfinite(v[i]))
    {
      why = "BoundingBox holds a number that is not finite";
      return false;
    }
  }
  // Pairs beyond the lattice's dimensions, up to three axes, still set the origin; spacing there
  // stays 1.
  for (int axis = 0; axis < 3 && axis < count / 2; ++axis)
  {
    double lo = v[2 * axis], hi = v[2 * axis + 1];
    origin[axis] = lo;
    if (axis >= ndim)
    {
      continue;
    }
    int n = location.dims()[axis];
    // A reversed range fails, and so does a zero-width range for more than one node.
    if (hi < lo || (hi == lo && n > 1))
    {
      char text[200];
      snprintf(text, sizeof text, "BoundingBox gives axis %d the range %g to %g, which cannot hold %d nodes",
        axis, lo, hi, n);
      why = text;
      return false;
    }
    if (n > 1)
    {
      // Nodes span the whole range: 0 to 10 with 5 nodes gives spacing 2.5, and a single node
      // keeps spacing 1.
      spacing[axis] = (hi - lo) / (n - 1);
    }
  }
  return true;
}

}
