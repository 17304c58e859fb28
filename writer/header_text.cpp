#include <pelxamesh/mesh.h>

#include "support/header_words.h"
#include "writer/header_form.h"

#include <inttypes.h>
#include <string.h>

#include <unordered_map>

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

// A count of 0 or less keeps its brackets too: without them it would read
// back as one value per node, which the block does not hold.
void writeTypeSpec(FILE* fp, ZnPrimType type, int dim)
{
    fputs(ZnPrimType::nameOf(type), fp);
    if (dim != 1) fprintf(fp, "[%d]", dim);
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
    if (const char* name = PelxaMesh::methodName(method)) fputs(name, fp);
    fprintf(fp, "(@%d)\n", blockNumber);
}

// Positions of the arrays, looked up once per field: a list scan per field
// would make documents of many fields quadratic to write.
class DataIndex {
public:
    explicit DataIndex(const PelxaMesh& mesh)
    {
        for (int i = mesh.dataList.size() - 1; i >= 0; --i) positions_[mesh.dataList[i]] = i;  // the first wins
    }
    int operator()(const PelxaMesh::Data* data) const
    {
        auto it = data ? positions_.find(data) : positions_.end();
        return it == positions_.end() ? -1 : it->second;
    }

private:
    std::unordered_map<const PelxaMesh::Data*, int> positions_;
};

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

// Names must be words the reader takes back as the same name.
bool hasHeaderForm(const PelxaMesh::Location* location)
{
    return location && isHeaderName(location->name());
}

// The sizes as the header states them must read back: a count line holds
// a count of 0 to 2^31 - 1, a declaration one to four sizes of 0 and up.
bool hasReadableSizes(const PelxaMesh::Location* location)
{
    if (!location || !location->name()) return false;
    for (const CountLine& c : kCountLines)
        if (strcmp(c.location, location->name()) == 0)
            return location->nNodes() >= 0 && location->nNodes() <= INT32_MAX;
    if (location->nDim() < 1 || location->nDim() > 4) return false;
    for (int i = 0; i < location->nDim(); ++i)
        if (location->dims()[i] < 0) return false;
    return true;
}

bool hasHeaderForm(const PelxaMesh::Data* data)
{
    return data && hasHeaderForm(data->location()) && ZnPrimType::nameOf(data->primType()) &&
           (!data->name() || isHeaderName(data->name()));
}

bool hasHeaderForm(const PelxaMesh::Field* field)
{
    return field && ZnPrimType::nameOf(field->primType()) && (!field->name() || isHeaderName(field->name()));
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

    const DataIndex dataIndex(*this);
    for (const Field* f : fieldList) {
        if (!hasHeaderForm(f)) continue;
        fputs("Field { ", fp);
        writeTypeSpec(fp, f->primType(), f->dim());
        if (f->name()) fprintf(fp, " %s", f->name());
        fputs(" } ", fp);
        writeFieldMethod(fp, f->methodId(), dataIndex(f->data(0)) + 1);
    }
    fputc('\n', fp);
}
