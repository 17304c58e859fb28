// pelxamesh info: what a file holds, as text or JSON, without its values.
#include "commands.h"
#include "common.h"
#include "input.h"
#include "json.h"
#include "output.h"

#include <CLI/CLI.hpp>

#include <stdio.h>

#include <memory>
#include <string>

namespace tool {

namespace {

// Recursive. Each entry becomes an object with its name, and a bundle nests its entries under
// "entries". A string parameter gets "value"; any other type gets "values", an array of its items.
void parametersJson(Json& json, const VoParamBundle& bundle)
{
    json.beginArray();
    for (int i = 0; i < bundle.size(); ++i) {
        const VoParamBase* entry = bundle.entry(i);
        json.beginObject();
        json.key("name");
        json.value(entry->name());
        if (entry->isBundle()) {
            json.key("entries");
            parametersJson(json, *static_cast<const VoParamBundle*>(entry));
        } else {
            const VoParameter* p = static_cast<const VoParameter*>(entry);
            json.key("type");
            json.value(typeName(p->primType()));
            if (p->primType() == ZnPrimType::STRING) {
                json.key("value");
                json.value(p->getString());
            } else {
                json.key("values");
                json.beginArray();
                // Complex items are float pairs: a complex parameter of dim 3 gives 6 numbers.
                int items = p->primType() == ZnPrimType::COMPLEX ? 2 * p->dim() : p->dim();
                const bool integral = render::isIntegral(p->primType());
                // When data() is null the loop does not run, and "values" is an empty array.
                for (int k = 0; k < items && p->data(); ++k) {
                    double v = render::itemAsDouble(p->data(), p->primType(), k);
                    // Integral types are written as integers after passing through double; all
                    // other types are written as doubles.
                    if (integral)
                        json.value((int64_t)v);
                    else
                        json.value(v);
                }
                json.endArray();
            }
        }
        json.endObject();
    }
    json.endArray();
}

// Builds one JSON object with the keys file, format, formatCode, version, locations, arrays,
// fields and parameters, in that order, and finishes it.
void infoJson(const Input& doc)
{
    const PelxaMesh& mesh = *doc.mesh;
    Json json(stdout);
    json.beginObject();
    json.key("file");
    json.value(doc.name.c_str());
    json.key("format");
    json.value(formatName(doc.format));
    json.key("formatCode");
    json.value((int64_t)doc.format);
    json.key("version");
    // The version is a string "M.m", so 3.10 and 3.1 stay distinct.
    json.value((std::to_string(doc.versionMajor) + "." + std::to_string(doc.versionMinor)).c_str());

    json.key("locations");
    json.beginArray();
    for (const PelxaMesh::Location* l : mesh.locationList) {
        json.beginObject();
        json.key("name");
        json.value(l->name());
        json.key("dims");
        json.beginArray();
        for (int i = 0; i < l->nDim(); ++i) json.value((int64_t)l->dims()[i]);
        json.endArray();
        json.key("nodes");
        json.value(l->nNodes());
        json.endObject();
    }
    json.endArray();

    json.key("arrays");
    json.beginArray();
    for (const Data* d : mesh.dataList) {
        json.beginObject();
        json.key("reference");
        json.value(d->reference());
        json.key("name");
        json.value(d->name());
        json.key("location");
        // An array without a location passes nullptr here, as a field's empty array slot does
        // below.
        json.value(d->location() ? d->location()->name() : nullptr);
        json.key("type");
        json.value(typeName(d->primType()));
        json.key("dim");
        json.value((int64_t)d->dim());
        json.key("codec");
        json.value(d->getCodec());
        json.key("packedBytes");
        // "packedBytes" is given only for arrays with a codec, read as an unsigned 32-bit count;
        // otherwise it is null.
        if (d->getCodec())
            json.value((int64_t)(uint32_t)d->getCodedSize());
        else
            json.null();
        json.key("bytes");
        json.value(d->byteCount());
        json.key("offset");
        // As elsewhere in the tool, only a positive file position counts as recorded; otherwise
        // the offset is null.
        if (d->getFilePos() > 0)
            json.value(d->getFilePos());
        else
            json.null();
        json.endObject();
    }
    json.endArray();

    json.key("fields");
    json.beginArray();
    for (const PelxaMesh::Field* f : mesh.fieldList) {
        json.beginObject();
        json.key("name");
        json.value(f->name());
        json.key("type");
        json.value(typeName(f->primType()));
        json.key("dim");
        json.value((int64_t)f->dim());
        json.key("method");
        json.value(methodName(f->methodId()));
        json.key("arrays");
        json.beginArray();
        for (int i = 0; i < f->nData(); ++i) json.value(f->data(i) ? f->data(i)->reference() : nullptr);
        json.endArray();
        json.endObject();
    }
    json.endArray();

    json.key("parameters");
    parametersJson(json, mesh.parameters);
    json.endObject();
    json.finish();
}

// Gives the same sections as plain text, with "(none)" in place of an empty list and orNone in
// place of a missing name.
void infoText(const Input& doc)
{
    const PelxaMesh& mesh = *doc.mesh;
    printf("%s: %s, version %u.%u\n", doc.name.c_str(), formatName(doc.format), doc.versionMajor, doc.versionMinor);

    printf("Locations:\n");
    if (mesh.locationList.size() == 0) printf("  (none)\n");
    for (const PelxaMesh::Location* l : mesh.locationList) {
        std::string dims;
        // Dimensions are joined as "10 x 20 x 5".
        for (int i = 0; i < l->nDim(); ++i) dims += (i ? " x " : "") + std::to_string(l->dims()[i]);
        printf("  %-20s %-20s %lld nodes\n", orNone(l->name()), dims.c_str(), (long long)l->nNodes());
    }

    printf("Arrays:\n");
    if (mesh.dataList.size() == 0) printf("  (none)\n");
    for (const Data* d : mesh.dataList) {
        std::string type = std::string(typeName(d->primType())) + "[" + std::to_string(d->dim()) + "]";
        printf("  %-5s %-20s on %-14s %-10s %12lld bytes", orNone(d->reference()), orNone(d->name()),
               d->location() ? orNone(d->location()->name()) : "(detached)", type.c_str(), (long long)d->byteCount());
        if (d->getCodec())
            printf(", %s %u bytes packed", d->getCodec(), (unsigned)d->getCodedSize());
        if (d->getFilePos() > 0) printf(", at offset %lld", (long long)d->getFilePos());
        printf("\n");
    }

    printf("Fields:\n");
    if (mesh.fieldList.size() == 0) printf("  (none)\n");
    for (const PelxaMesh::Field* f : mesh.fieldList) {
        std::string arrays;
        // A field's null array slot shows as "(removed)", and a field with no slots shows "no
        // array".
        for (int i = 0; i < f->nData(); ++i) {
            const Data* d = f->data(i);
            arrays += i ? ", " : "";
            arrays += d ? arrayLabel(d) : "(removed)";
        }
        printf("  %-20s %s[%d] %s of %s\n", orNone(f->name()), typeName(f->primType()), f->dim(),
               methodName(f->methodId()), arrays.empty() ? "no array" : arrays.c_str());
    }

    // The tree in header form, which names itself.
    if (mesh.parameters.size() == 0)
        printf("Parameters:\n  (none)\n");
    else
        mesh.parameters.print(stdout, 0, "Parameters");
}

// The values are never read, only their positions. A failure to finish standard output turns the
// result into kBadFile even after everything was printed.
int runInfo(const std::string& file, bool asJson)
{
    Input doc;
    // Positions instead of values: the values are never shown.
    if (!openInput(file, Values::Positions, false, doc)) return kBadFile;
    if (asJson)
        infoJson(doc);
    else
        infoText(doc);
    return finishOutput(stdout, "standard output") ? kOk : kBadFile;
}

}  // namespace

// Parsed values live in a shared Args captured by the returned Run, which reads them when the
// command runs.
Run addInfo(CLI::App& command)
{
    struct Args {
        std::string file;
        bool json = false;
    };
    auto args = std::make_shared<Args>();
    command.description("Format, version, locations, arrays, fields and parameters of a file, without reading its "
                        "binary data");
    command.add_option("FILE", args->file, "The file ('-': standard input)")->required();
    command.add_flag("--json", args->json, "One JSON object instead of text (its keys are in the README)");
    return [args] { return runInfo(args->file, args->json); };
}

}  // namespace tool
