#include "reader/grammar_actions.h"

#include "model/access.h"
#include "model/parse_state.h"
#include "model/value_check.h"
#include "reader/lexer.h"
#include "reader/tokens.h"

#include <stdlib.h>

#include <memory>

namespace pelxamesh {
namespace actions {

namespace {

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

}  // namespace

void declareData(ParseContext* ctx, char* location, PxmTypeSpec type, char* name, char* reference, char* codec,
                 unsigned codedSize)
{
    Text ownLocation(location), ownName(name), ownReference(reference), ownCodec(codec);
    PelxaMesh::Location* at = ctx->index->findLocation(location);
    if (!at) {
        PelxaMesh::error("Undefined data location");
        return;
    }
    PelxaMesh::Data* data =
        PelxaMeshAccess::createDataOn(*ctx->mesh, name, at, type.primType, type.dim, reference, codec, codedSize);
    // The new array holds the name, reference and codec now.
    ownName.release();
    ownReference.release();
    ownCodec.release();
    ctx->index->added(data);
}

void addTopBundle(ParseContext* ctx, VoParamBundle* list, const char* name)
{
    std::unique_ptr<VoParamBundle> own(list);
    if (!own) return;
    own->setName(name);
    ctx->mesh->parameters.insert(own.release(), 1);
}

void addParameters(ParseContext* ctx, VoParamBundle* list)
{
    std::unique_ptr<VoParamBundle> own(list);
    if (own) ctx->mesh->parameters.move(*own);
}

void addField(ParseContext* ctx, PelxaMesh::Field* field, PxmTypeSpec type, char* name)
{
    std::unique_ptr<PelxaMesh::Field> own(field);
    Text ownName(name);
    if (!own) return;
    PelxaMesh::setField(field, type.primType, type.dim, ownName.release());
    ctx->mesh->insert(field);
    own.release();
}

PelxaMesh::Field* referenceField(ParseContext* ctx, char* reference, PelxaMesh::MethodId method)
{
    Text own(reference);
    PelxaMesh::Data* data = ctx->index->findData(reference);
    if (!data) {
        ZnString message;
        message.printf("Unresolved reference %s", reference);
        PelxaMesh::error(message.getString());
    }
    return new PelxaMesh::Field(nullptr, 0, 0, method, data);
}

void addLocation(ParseContext* ctx, char* name, int nDim, const int* dims, int line)
{
    Text own(name);
    for (int i = 0; i < nDim; ++i) {
        if (dims[i] < 0) {
            // Sizes multiply into a byte count: a negative one would read
            // some other size of block, far from where it went wrong.
            ZnString message;
            message.printf("negative size %d of location %s", dims[i], name ? name : "");
            // The parser may have read on: the message names the declaration's line.
            int current = detail::lineNumber;
            detail::lineNumber = line;
            PelxaMesh::error(message.getString());
            detail::lineNumber = current;
            ctx->stopped = true;
            return;
        }
    }
    std::unique_ptr<PelxaMesh::Location> location(new PelxaMesh::Location(name, nDim, dims));
    ctx->mesh->insert(location.get());
    ctx->index->added(location.release());
}

VoParamBundle* newList(ParseContext*, VoParamBase* first)
{
    std::unique_ptr<VoParamBase> own(first);
    std::unique_ptr<VoParamBundle> list(new VoParamBundle(nullptr));
    list->insert(own.release(), 1);
    return list.release();
}

void appendEntry(ParseContext*, VoParamBundle* list, VoParamBase* entry)
{
    std::unique_ptr<VoParamBase> own(entry);
    if (list) list->insert(own.release(), 0);
}

VoParamBase* typedParameter(ParseContext*, char* name, PxmTypeSpec type, PxmValueList values)
{
    Text ownName(name);
    std::unique_ptr<Value> ownValues(values.head);
    // A count the values cannot fill fails the read whatever else happens:
    // report it without making room for the items, so a few bytes of header
    // cannot claim gigabytes.
    int64_t given = 0;
    for (const Value* v = values.head; v; v = v->next) ++given;
    int64_t needed = (int64_t)type.dim * (type.primType == ZnPrimType::COMPLEX ? 2 : 1);
    bool sized = type.primType != ZnPrimType::STRING && ZnPrimType::sizeOf(type.primType) > 0;
    if (sized && needed > given) {
        reportParamItems(values.head, name, type.primType, type.dim);
        return nullptr;
    }
    return Value::createParam(values.head, name, type.primType, type.dim);
}

VoParamBase* inferredParameter(ParseContext*, char* name, PxmValueList values)
{
    Text ownName(name);
    std::unique_ptr<Value> ownValues(values.head);
    return Value::createParam(values.head, name);
}

VoParamBase* namedBundle(ParseContext*, char* name, VoParamBundle* list)
{
    Text ownName(name);
    std::unique_ptr<VoParamBundle> own(list ? list : new VoParamBundle(nullptr));
    own->setName(name);
    return own.release();
}

VoParamBase* bareName(ParseContext*, char* name)
{
    Text own(name);
    return new VoParameter(name, 0, (const int*)nullptr);
}

VoParamBase* keywordBundle(ParseContext*, const char* name, VoParamBundle* list)
{
    std::unique_ptr<VoParamBundle> own(list ? list : new VoParamBundle(nullptr));
    own->setName(name);
    return own.release();
}

VoParamBase* anonymousBundle(ParseContext*, VoParamBundle* list)
{
    if (!list) return nullptr;
    std::unique_ptr<VoParamBundle> own(list);
    const char* text = nullptr;
    int id = 0;
    if (list->findString("Name", text)) {
        list->setName(text);
    } else if (list->findNum("Id", 1, &id)) {
        ZnString name;
        list->setName(name.printf("Id%d", id));
    }
    return own.release();
}

PxmValueList appendValue(PxmValueList list, Value* value)
{
    if (!value) return list;
    if (!list.head) return PxmValueList{value, value};
    list.tail->next = value;
    list.tail = value;
    return list;
}

Value* newText(ParseContext*, char* text)
{
    Text own(text);
    Value* value = new Value(text);
    own.release();
    return value;
}

}  // namespace actions
}  // namespace pelxamesh

int pxmlex(PXMSTYPE* value, PXMLTYPE* where, pelxamesh::ParseContext* ctx)
{
    using namespace pelxamesh;
    // After a failure every further token is one that no rule accepts, so
    // the parser stops and releases what it holds.
    if (ctx->failure || ctx->stopped) return token::HEADLINE;
    TokenValue v{};
    int code;
    try {
        code = ctx->lexer->lex(v);
    } catch (...) {
        ctx->fail(std::current_exception());
        return token::HEADLINE;
    }
    if (ctx->lexer->refused()) {
        // Reported already; a number out of range carries no text.
        free(v.text);
        free(v.marker);
        ctx->stopped = true;
        return token::HEADLINE;
    }
    // The line after a token is the one it starts on (newlines inside tokens
    // are not counted), but for the first line, which counts its own.
    where->first_line = where->last_line = detail::lineNumber;
    switch (code) {
    case token::NUMBER:
    case token::FILEFORMAT:
    case token::TYPE: value->integer = v.integer; break;
    case token::REAL: value->real = v.real; break;
    case token::STRING:
    case token::NAME:
    case token::NELEM:
    case token::MARKER: value->text = v.text; break;
    case token::CODECMARKER:
        value->codecMarker.codec = v.text;
        value->codecMarker.marker = v.marker;
        value->codecMarker.size = v.size;
        break;
    default: break;
    }
    return code;
}
