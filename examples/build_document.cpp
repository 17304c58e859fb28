// Builds a small document in memory and lists what it holds: a place to start
// when learning the library's document model.
#include <pelxamesh/pelxamesh.h>

#include <stdio.h>

static const char* methodName(PelxaMesh::MethodId m)
{
    static const char* const names[] = {"Constant",    "Linear",        "Trilinear",     "EdgeElem",
                                        "LinearTetra", "TrilinearHexa", "LinearTriangle"};
    return m >= 0 && m < 7 ? names[m] : "?";
}

int main()
{
    PelxaMesh mesh;

    // A 4 x 3 x 2 lattice with a temperature per node.
    PelxaMesh::Location* lattice = mesh.setNElements("Lattice", 4, 3, 2);
    PelxaMesh::Data* temperature = new PelxaMesh::Data("Temperature", lattice, ZnPrimType::FLOAT32, 1);
    float* t = static_cast<float*>(temperature->dataPtr());
    for (int64_t i = 0; i < lattice->nNodes(); ++i) t[i] = 20.0f + 0.5f * (float)i;
    mesh.insert(temperature);

    // Three nodes with coordinates, and a field interpolating the temperature.
    PelxaMesh::Location* nodes = new PelxaMesh::Location("Nodes", 3);
    mesh.insert(nodes);
    float xyz[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    PelxaMesh::Data* coords = new PelxaMesh::Data("Coordinates", nodes, ZnPrimType::FLOAT32, 3);
    for (int i = 0; i < 9; ++i) static_cast<float*>(coords->dataPtr())[i] = xyz[i];
    mesh.insert(coords);
    mesh.insert(new PelxaMesh::Field("T", 1, ZnPrimType::FLOAT32, PelxaMesh::Trilinear, temperature));

    // Parameters: a value list, a text and a nested bundle.
    float origin[3] = {0.f, 0.5f, 1.f};
    mesh.parameters.insert(new VoParameter("Origin", 3, ZnPrimType::FLOAT32, origin), 1);
    mesh.parameters.insert(new VoParameter("Content", 1, ZnPrimType::STRING, "demo \"lattice\""), 0);
    VoParamBundle* materials = new VoParamBundle("Materials");
    int id = 4;
    materials->insert(new VoParameter("Id", 1, &id), 1);
    mesh.parameters.insert(materials, 0);

    printf("Locations:\n");
    for (PelxaMesh::Location* l : mesh.locationList) {
        printf("  %-10s", l->name());
        for (int i = 0; i < l->nDim(); ++i) printf("%s%d", i ? " x " : " ", l->dims()[i]);
        printf("  (%lld nodes)\n", (long long)l->nNodes());
    }
    printf("Arrays:\n");
    for (PelxaMesh::Data* d : mesh.dataList) {
        printf("  %-12s on %-8s %s[%d], %lld bytes, first value %g\n", d->name(), d->location()->name(),
               ZnPrimType::nameOf(d->primType()), d->dim(), (long long)d->byteCount(),
               (double)static_cast<float*>(d->dataPtr())[0]);
    }
    printf("Fields:\n");
    for (PelxaMesh::Field* f : mesh.fieldList)
        printf("  %s: %s of %s\n", f->name(), methodName(f->methodId()), f->data(0)->name());
    printf("Parameter block:\n");
    mesh.parameters.print(stdout, 1, "Parameters");
    return 0;
}
