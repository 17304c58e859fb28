// Uses the installed library through its public header only.
#include <pelxamesh/pelxamesh.h>

#include <stdio.h>

int main()
{
    PelxaMesh mesh;
    PelxaMesh::Location* nodes = mesh.setNElements("Nodes", 4);
    PelxaMesh::Data* values = new PelxaMesh::Data("Values", nodes, ZnPrimType::INT32, 2);
    mesh.insert(values);
    PelxaMesh copy(mesh);
    if (copy.dataList.size() != 1 || copy.dataList[0]->location() != copy.locationList[0]) return 1;

    // The library's exception crosses the shared library boundary intact.
    const int dims[3] = {1 << 30, 1 << 30, 1 << 30};
    PelxaMesh::Location huge("Huge", 3, dims);
    try {
        PelxaMesh::Data tooBig("TooBig", &huge, ZnPrimType::FLOAT64, 1 << 30);
        return 1;
    } catch (const ZnMemoryException& e) {
        printf("caught: %s\n", e.what());
    }
    printf("pelxamesh %s: %d location(s), %lld bytes of values\n", PELXAMESH_VERSION_STRING,
           copy.locationList.size(), (long long)copy.dataList[0]->byteCount());
    return 0;
}
