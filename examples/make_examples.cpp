// Writes the sample files of examples/ into a folder:
//   lattice.pxm      ASCII: a 12 x 10 x 8 lattice of temperatures with a parameter tree
//   tetra_mesh.pxm   little-endian binary: a cube cut into tetrahedra, with node
//                    coordinates, connectivity, a material per tetrahedron and fields
//   labels.pxm       big-endian binary: a 64^3 uint8 label volume packed by VoRLEZ,
//                    nodes 0.5 apart
// The lattices and the mesh follow docs/conventions.md (geometry from
// BoundingBox, one-based connectivity). Every value comes from a formula, so
// running it again gives the same bytes, and has at most six significant
// digits, so the files convert to ASCII and back without losing a bit.
#include <pelxamesh/pelxamesh.h>

#include <math.h>
#include <stdio.h>

#include <string>

namespace {

using Data = PelxaMesh::Data;

template <typename T>
T* values(Data* d)
{
    return static_cast<T*>(d->dataPtr());
}

bool writeLattice(const std::string& path)
{
    PelxaMesh mesh;
    const int nx = 12, ny = 10, nz = 8;
    PelxaMesh::Location* lattice = mesh.setNElements("Lattice", nx, ny, nz);
    Data* temperature = new Data("Temperature", lattice, ZnPrimType::FLOAT32, 1);
    mesh.insert(temperature);
    float* t = values<float>(temperature);
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                // A warm spot in a cool box, in steps of 1/8 degree so the text stays short.
                double r2 = (i - 4.0) * (i - 4.0) + (j - 5.0) * (j - 5.0) + (k - 3.0) * (k - 3.0);
                t[(k * ny + j) * nx + i] = (float)(floor((20.0 + 60.0 * exp(-r2 / 12.0)) * 8.0) / 8.0);
            }
    mesh.insert(new PelxaMesh::Field("T", 1, ZnPrimType::FLOAT32, PelxaMesh::Trilinear, temperature));

    float box[6] = {0, 11, 0, 9, 0, 7};
    mesh.parameters.insert(new VoParameter("BoundingBox", 6, ZnPrimType::FLOAT32, box), 1);
    mesh.parameters.insert(new VoParameter("CoordType", 1, ZnPrimType::STRING, "uniform"), 0);
    mesh.parameters.insert(new VoParameter("Content", 1, ZnPrimType::STRING, "12x10x8 float, uniform coordinates"), 0);
    VoParamBundle* materials = new VoParamBundle("Materials");
    const char* names[] = {"Exterior", "Water", "Steel"};
    const float colors[][3] = {{0, 0, 0}, {0.2f, 0.4f, 0.9f}, {0.6f, 0.6f, 0.65f}};
    for (int m = 0; m < 3; ++m) {
        VoParamBundle* material = new VoParamBundle(names[m]);
        material->insert(new VoParameter("Id", 1, &m), 1);
        material->insert(new VoParameter("Color", 3, ZnPrimType::FLOAT32, colors[m]), 1);
        materials->insert(material, 0);
    }
    mesh.parameters.insert(materials, 0);
    VoParamBundle* units = new VoParamBundle("Units");
    units->insert(new VoParameter("Temperature", 1, ZnPrimType::STRING, "degC"), 0);
    double spacing = 1;  // as the BoundingBox gives it: 11 over 12 nodes
    units->insert(new VoParameter("Spacing", 1, ZnPrimType::FLOAT64, &spacing), 1);
    mesh.parameters.insert(units, 0);
    return mesh.write(path.c_str(), PelxaMesh::ASCII, 3, 0) == 1;
}

bool writeTetraMesh(const std::string& path)
{
    PelxaMesh mesh;
    // A cube of n^3 cells, each cut into 6 tetrahedra around its diagonal.
    const int n = 5, side = n + 1;
    PelxaMesh::Location* nodes = new PelxaMesh::Location("Nodes", side * side * side);
    PelxaMesh::Location* tetras = new PelxaMesh::Location("Tetrahedra", 6 * n * n * n);
    mesh.insert(nodes);
    mesh.insert(tetras);

    Data* coords = new Data("Coordinates", nodes, ZnPrimType::FLOAT32, 3);
    Data* pressure = new Data("Pressure", nodes, ZnPrimType::FLOAT64, 1);
    Data* velocity = new Data("Velocity", nodes, ZnPrimType::FLOAT32, 3);
    Data* cells = new Data("Nodes", tetras, ZnPrimType::INT32, 4);
    Data* material = new Data("Materials", tetras, ZnPrimType::UINT8, 1);
    for (Data* d : {coords, pressure, velocity, cells, material}) mesh.insert(d);

    auto at = [&](int i, int j, int k) { return (k * side + j) * side + i; };
    for (int k = 0; k < side; ++k)
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                // Each value is one division of small integers, so it has a
                // short decimal form and survives a trip through ASCII.
                int v = at(i, j, k);
                values<float>(coords)[3 * v] = (float)i / n;
                values<float>(coords)[3 * v + 1] = (float)j / n;
                values<float>(coords)[3 * v + 2] = (float)k / n;
                values<double>(pressure)[v] = 101325.0 + 200.0 * (n - k) + 2.0 * i * j;
                // A swirl around the cube's vertical axis.
                values<float>(velocity)[3 * v] = (float)(n - 2 * j) / (2 * n);
                values<float>(velocity)[3 * v + 1] = (float)(2 * i - n) / (2 * n);
                values<float>(velocity)[3 * v + 2] = (float)k / (10 * n);
            }
    // The six tetrahedra of a cell share the diagonal from corner 0 to corner 7.
    static const int kTets[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7}, {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
    int* conn = values<int>(cells);
    unsigned char* mat = values<unsigned char>(material);
    int t = 0;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                for (const auto& tet : kTets) {
                    for (int c = 0; c < 4; ++c) {
                        int corner = tet[c];
                        // Numbering is one-based in these files.
                        conn[4 * t + c] = 1 + at(i + (corner & 1), j + ((corner >> 1) & 1), k + ((corner >> 2) & 1));
                    }
                    mat[t] = (unsigned char)(k < n / 2 ? 1 : 2);
                    ++t;
                }

    mesh.insert(new PelxaMesh::Field("p", 1, ZnPrimType::FLOAT64, PelxaMesh::LinearTetra, pressure));
    mesh.insert(new PelxaMesh::Field("v", 3, ZnPrimType::FLOAT32, PelxaMesh::LinearTetra, velocity));
    mesh.insert(new PelxaMesh::Field("material", 1, ZnPrimType::UINT8, PelxaMesh::Constant, material));

    VoParamBundle* materials = new VoParamBundle("Materials");
    const char* names[] = {"Exterior", "Fluid", "Solid"};
    for (int m = 0; m < 3; ++m) {
        VoParamBundle* entry = new VoParamBundle(names[m]);
        entry->insert(new VoParameter("Id", 1, &m), 1);
        materials->insert(entry, 0);
    }
    mesh.parameters.insert(materials, 0);
    mesh.parameters.insert(new VoParameter("Content", 1, ZnPrimType::STRING, "tetrahedral grid of a unit cube"), 0);
    return mesh.write(path.c_str(), PelxaMesh::BINARY_LITTLE_ENDIAN, 2, 1) == 1;
}

bool writeLabels(const std::string& path)
{
    PelxaMesh mesh;
    const int n = 64;
    PelxaMesh::Location* lattice = mesh.setNElements("Lattice", n, n, n);
    Data* labels = new Data("Labels", lattice, ZnPrimType::UINT8, 1);
    labels->setCodec("VoRLEZ");
    mesh.insert(labels);
    unsigned char* l = values<unsigned char>(labels);
    // Two overlapping balls in a slab: long runs, as label volumes have.
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                int a = (i - 24) * (i - 24) + (j - 30) * (j - 30) + (k - 32) * (k - 32);
                int b = (i - 42) * (i - 42) + (j - 34) * (j - 34) + (k - 28) * (k - 28);
                unsigned char v = k < 6 ? 3 : 0;
                if (a < 18 * 18) v = 1;
                if (b < 14 * 14) v = 2;
                l[(k * n + j) * n + i] = v;
            }
    mesh.insert(new PelxaMesh::Field("labels", 1, ZnPrimType::UINT8, PelxaMesh::Constant, labels));
    // Nodes half a unit apart: the box spans the outermost nodes.
    float box[6] = {0, 31.5f, 0, 31.5f, 0, 31.5f};
    mesh.parameters.insert(new VoParameter("BoundingBox", 6, ZnPrimType::FLOAT32, box), 1);
    mesh.parameters.insert(new VoParameter("CoordType", 1, ZnPrimType::STRING, "uniform"), 0);
    VoParamBundle* materials = new VoParamBundle("Materials");
    const char* names[] = {"Exterior", "Inner", "Outer", "Floor"};
    for (int m = 0; m < 4; ++m) {
        VoParamBundle* entry = new VoParamBundle(names[m]);
        entry->insert(new VoParameter("Id", 1, &m), 1);
        materials->insert(entry, 0);
    }
    mesh.parameters.insert(materials, 0);
    return mesh.write(path.c_str(), PelxaMesh::FORTRAN_BINARY, 3, 0) == 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_examples FOLDER\n");
        return 2;
    }
    std::string folder = argv[1];
    struct {
        const char* name;
        bool (*write)(const std::string&);
    } files[] = {{"lattice.pxm", writeLattice}, {"tetra_mesh.pxm", writeTetraMesh}, {"labels.pxm", writeLabels}};
    for (const auto& f : files) {
        std::string path = folder + "/" + f.name;
        if (!f.write(path)) {
            fprintf(stderr, "make_examples: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
