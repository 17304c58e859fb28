#include <pelxamesh/mesh.h>

#include "writer/header_form.h"

#include <inttypes.h>
#include <string.h>

namespace {

// Standard locations are declared by their node count alone.
struct CountLine {
    const char* location;
    const char* keyword;
};

const CountLine kCountLines[] = {
    {"Nodes", "nNodes"},         {"Vertices", "nVertices"},     {"Edges", "nEdges"},
    {"Triangles", "nTriangles"}, {"Tetrahedra", "nTetrahedra"}, {"BoundaryTriangles", "nBoundaryTriangles"},
};

// The label of an array on a standard location tells the reader whether it is
// one of the location's own geometry or connectivity arrays.
struct Label {
    const char* location;
    const char* ownArrays[3];
    const char* ownLabel;
    const char* otherLabel;
};

const Label kLabels[] = {
    {"Nodes", {"Coordinates"}, "Nodes", "NodeData"},
    {"Edges", {"FromTo"}, "Edges", "EdgeData"},
    {"Triangles", {"Edges", "UpperLower"}, "Triangles", "TriangleData"},
    {"Tetrahedra", {"Nodes", "Edges", "Triangles"}, "Tetrahedra", "TetrahedronData"},
    {"BoundaryTriangles", {"Nodes"}, "BoundaryTriangles", "BoundaryTriangleData"},
};

const char* const kMethodWords[] = {"Constant",    "Linear",        "Trilinear",     "EdgeElem",
                                    "LinearTetra", "TrilinearHexa", "LinearTriangle"};

void writeTypeSpec(FILE* fp, ZnPrimType type, int dim)
{
    fputs(ZnPrimType::nameOf(type), fp);
    if (dim > 1) fprintf(fp, "[%d]", dim);
}

void writeLocationLabel(FILE* fp, const PelxaMesh::Location* location, const char* arrayName)
{
    const char* label = location->name();
    for (const Label& l : kLabels) {
        if (strcmp(l.location, location->name()) != 0) continue;
        label = l.otherLabel;
        for (const char* own : l.ownArrays)
            if (own && arrayName && strcmp(own, arrayName) == 0) label = l.ownLabel;
        break;
    }
    fprintf(fp, "%s ", label);
}

void writeFieldMethod(FILE* fp, int method, int blockNumber)
{
    if (method >= 0 && method < (int)(sizeof kMethodWords / sizeof kMethodWords[0]))
        fputs(kMethodWords[method], fp);
    fprintf(fp, "(@%d)\n", blockNumber);
}

int dataIndex(const PelxaMesh& mesh, const PelxaMesh::Data* data)
{
    return data ? mesh.dataList.find(const_cast<PelxaMesh::Data*>(data)) : -1;
}

void writeLocation(FILE* fp, const PelxaMesh::Location& location)
{
    for (const CountLine& c : kCountLines) {
        if (strcmp(c.location, location.name()) == 0) {
            fprintf(fp, "%s %" PRId64 "\n", c.keyword, location.nNodes());
            return;
        }
    }
    fprintf(fp, "define %s", location.name());
    for (int i = 0; i < location.nDim(); ++i) fprintf(fp, " %d", location.dims()[i]);
    fputc('\n', fp);
}

}  // namespace

namespace pelxamesh {

bool hasHeaderForm(const PelxaMesh::Location* location)
{
    return location && location->name();
}

bool hasHeaderForm(const PelxaMesh::Data* data)
{
    return data && hasHeaderForm(data->location()) && ZnPrimType::nameOf(data->primType());
}

bool hasHeaderForm(const PelxaMesh::Field* field)
{
    return field && ZnPrimType::nameOf(field->primType());
}

}  // namespace pelxamesh

// Elements that have no header form (a location without a name, an array
// without a location or of an unknown type, a field of an unknown type) are
// left out of the listing; arrays keep their block numbers all the same, so
// the numbers always match the document's positions.
void PelxaMesh::info(FILE* fp) const
{
    using pelxamesh::hasHeaderForm;
    if (!fp) return;
    fputc('\n', fp);
    for (const Location* l : locationList)
        if (hasHeaderForm(l)) writeLocation(fp, *l);
    fputc('\n', fp);

    if (parameters.size() > 0) {
        parameters.print(fp, 0, "Parameters");
        fputc('\n', fp);
    }

    for (int i = 0; i < dataList.size(); ++i) {
        const Data* d = dataList[i];
        if (!hasHeaderForm(d)) continue;
        writeLocationLabel(fp, d->location(), d->name());
        fputs("{ ", fp);
        writeTypeSpec(fp, d->primType(), d->dim());
        if (d->name()) fprintf(fp, " %s", d->name());
        fputs(" } ", fp);
        if (d->getCodec() && d->getCodedSize() != 0)
            fprintf(fp, "@%d(%s,%d)\n", i + 1, d->getCodec(), d->getCodedSize());
        else
            fprintf(fp, "@%d\n", i + 1);
    }

    for (const Field* f : fieldList) {
        if (!hasHeaderForm(f)) continue;
        fputs("Field { ", fp);
        writeTypeSpec(fp, f->primType(), f->dim());
        if (f->name()) fprintf(fp, " %s", f->name());
        fputs(" } ", fp);
        writeFieldMethod(fp, f->methodId(), dataIndex(*this, f->data(0)) + 1);
    }
    fputc('\n', fp);
}
