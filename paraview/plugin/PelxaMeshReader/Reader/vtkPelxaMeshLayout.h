// What a document's locations and arrays are as grids and meshes, as
// docs/conventions.md has it: the same sorting and checks as the Python
// bridge's conventions module, so both ParaView readers show a file alike.
#ifndef vtkPelxaMeshLayout_h
#define vtkPelxaMeshLayout_h

#include <pelxamesh/pelxamesh.h>

#include <string>
#include <vector>

namespace pelxamesh_vtk
{

// A cell kind of an element location: its node-index array, corners per
// cell and VTK's cell type.
struct CellKind
{
  const char* location;
  const char* connectivity;
  int corners;
  int vtkType;
};

// The kind of an element location by its name, or null.
const CellKind* CellKindOf(const char* locationName);

struct Lattice
{
  PelxaMesh::Location* location;
  std::vector<PelxaMesh::Data*> arrays;
  PelxaMesh::Data* coordinates; // null: uniform
};

struct ElementBlock
{
  PelxaMesh::Location* location;
  const CellKind* kind;
  PelxaMesh::Data* connectivity;
  std::vector<PelxaMesh::Data*> arrays;
};

struct Mesh
{
  PelxaMesh::Location* nodes = nullptr;
  PelxaMesh::Data* coordinates = nullptr;
  std::vector<PelxaMesh::Data*> arrays;
  std::vector<ElementBlock> blocks;
};

struct Layout
{
  std::vector<Lattice> lattices;
  bool hasMesh = false;
  Mesh mesh;
  // Arrays that have no place in a grid or a mesh, each with the reason.
  std::vector<std::pair<PelxaMesh::Data*, std::string>> skipped;
};

// Sorts every array of doc (with a VTK form) into lattices and one mesh.
Layout LayoutOf(const PelxaMesh& doc);

// Origin and spacing of a uniform lattice from the document's BoundingBox;
// false with the reason in why for a box that would give a wrong grid.
bool LatticeGeometry(const PelxaMesh& doc, const PelxaMesh::Location& location, double origin[3],
  double spacing[3], std::string& why);

// The array's name as lists and VTK show it: its name, else its reference.
std::string ArrayName(const PelxaMesh::Data* data);

}

#endif
