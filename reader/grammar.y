/* The header grammar: statements that build a document as each completes. */

%define api.pure full
%define api.prefix {pxm}
%define parse.error custom
/* Each token's line, for messages about a construct that completes only after
   the parser has read on. */
%locations
%param {pelxamesh::ParseContext* ctx}
/* A bare name before "{" opens that name's bundle (the shift), never an
   unnamed bundle after an entry without values. */
%expect 1

%code requires {
#include <pelxamesh/mesh.h>

#include "reader/parse_context.h"

struct PxmTypeSpec {
    int dim;
    int primType;
};

struct PxmCodecMarker {
    char* codec;
    char* marker;
    unsigned size;
};

struct PxmValueList {
    Value* head;
    Value* tail;
};
}

%code {
#include "reader/grammar_actions.h"
#include "reader/lexer.h"

int pxmlex(PXMSTYPE* value, PXMLTYPE* where, pelxamesh::ParseContext* ctx);
void pxmerror(PXMLTYPE* where, pelxamesh::ParseContext* ctx, const char* message);

using namespace pelxamesh::actions;

/* An action that raises stops the parse: the exception is kept, and the next
   token the parser asks for is one no rule accepts. */
#define GUARDED(body) do { try { body } catch (...) { ctx->fail(std::current_exception()); } } while (0)
}

%union {
    int integer;
    double real;
    char* text;
    PxmCodecMarker codecMarker;
    PxmTypeSpec type;
    PxmValueList values;
    Value* value;
    VoParamBase* param;
    VoParamBundle* bundle;
    PelxaMesh::Field* field;
}

%token HEADLINE 258
%token LOCATION 259 MATERIALS 260 PARAMETERS 261 BOUNDARY 262 PARAMINFO 263
%token <integer> NUMBER 264 FILEFORMAT 265
%token <real> REAL 266
%token <text> STRING 267 NAME 268 NELEM 269 MARKER 270
%token <codecMarker> CODECMARKER 271
%token FIELD 272 CONSTANT 273 LINEAR 274 EDGEELEM 275 LINEARTETRA 276 TRILINEAR 277 TRILINEARHEXA 278
%token LINEARTRIANGLE 279
%token <integer> TYPE 280
%token '{' '}' '(' ')' ',' '[' ']'

%type <field> inter
%type <type> type
%type <bundle> paramBaseList
%type <param> paramBase
%type <values> valueList
%type <value> value

%destructor { free($$); } <text>
%destructor { free($$.codec); free($$.marker); } <codecMarker>
%destructor { delete $$.head; } <values>
%destructor { delete $$; } <value> <param> <bundle> <field>

%%

pelxamesh
    : stat
    | pelxamesh stat
    ;

stat
    : FILEFORMAT                              { PelxaMesh::format = (PelxaMesh::Format)$1; }
    | location
    | NAME '{' type NAME '}' MARKER           { GUARDED(declareData(ctx, $1, $3, $4, $6, nullptr, 0);); }
    | NAME '{' type NAME '}' CODECMARKER      { GUARDED(declareData(ctx, $1, $3, $4, $6.marker, $6.codec, $6.size);); }
    | NAME '{' type '}' MARKER                { GUARDED(declareData(ctx, $1, $3, nullptr, $5, nullptr, 0);); }
    | MATERIALS '{' paramBaseList '}'         { GUARDED(addTopBundle(ctx, $3, "Materials");); }
    | MATERIALS '{' '}'
    | BOUNDARY '{' paramBaseList '}'          { GUARDED(addTopBundle(ctx, $3, "BoundaryIds");); }
    | BOUNDARY '{' '}'
    | PARAMINFO '{' paramBaseList '}'         { GUARDED(addTopBundle(ctx, $3, "ParameterInfo");); }
    | PARAMINFO '{' '}'
    | PARAMETERS '{' paramBaseList '}'        { GUARDED(addParameters(ctx, $3);); }
    | PARAMETERS '{' '}'
    | FIELD '{' type NAME '}' inter           { GUARDED(addField(ctx, $6, $3, $4);); }
    | FIELD '{' type '}' inter                { GUARDED(addField(ctx, $5, $3, nullptr);); }
    ;

inter
    : CONSTANT '(' MARKER ')'                 { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::Constant);); }
    | LINEAR '(' MARKER ')'                   { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::Linear);); }
    | TRILINEAR '(' MARKER ')'                { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::Trilinear);); }
    | EDGEELEM '(' MARKER ')'                 { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::EdgeElem);); }
    | LINEARTETRA '(' MARKER ')'              { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::LinearTetra);); }
    | TRILINEARHEXA '(' MARKER ')'            { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::TrilinearHexa);); }
    | LINEARTRIANGLE '(' MARKER ')'           { $$ = nullptr; GUARDED($$ = referenceField(ctx, $3, PelxaMesh::LinearTriangle);); }
    ;

location
    : LOCATION NAME NUMBER                    { int d[] = {$3}; GUARDED(addLocation(ctx, $2, 1, d, @1.first_line);); }
    | LOCATION NAME NUMBER NUMBER             { int d[] = {$3, $4}; GUARDED(addLocation(ctx, $2, 2, d, @1.first_line);); }
    | LOCATION NAME NUMBER NUMBER NUMBER      { int d[] = {$3, $4, $5}; GUARDED(addLocation(ctx, $2, 3, d, @1.first_line);); }
    | LOCATION NAME NUMBER NUMBER NUMBER NUMBER
                                              { int d[] = {$3, $4, $5, $6}; GUARDED(addLocation(ctx, $2, 4, d, @1.first_line);); }
    | NELEM NUMBER                            { int d[] = {$2}; GUARDED(addLocation(ctx, $1, 1, d, @1.first_line);); }
    ;

paramBaseList
    : paramBase                               { $$ = nullptr; GUARDED($$ = newList(ctx, $1);); }
    | paramBaseList paramBase                 { $$ = $1; GUARDED(appendEntry(ctx, $1, $2);); }
    ;

paramBase
    : type NAME valueList                     { $$ = nullptr; GUARDED($$ = typedParameter(ctx, $2, $1, $3);); }
    | NAME valueList                          { $$ = nullptr; GUARDED($$ = inferredParameter(ctx, $1, $2);); }
    | paramBase ','                           { $$ = $1; }
    | NAME '{' '}'                            { $$ = nullptr; GUARDED($$ = namedBundle(ctx, $1, nullptr);); }
    | NAME '{' paramBaseList '}'              { $$ = nullptr; GUARDED($$ = namedBundle(ctx, $1, $3);); }
    | NAME                                    { $$ = nullptr; GUARDED($$ = bareName(ctx, $1);); }
    | MATERIALS '{' '}'                       { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "Materials", nullptr);); }
    | MATERIALS '{' paramBaseList '}'         { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "Materials", $3);); }
    | BOUNDARY '{' '}'                        { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "BoundaryIds", nullptr);); }
    | BOUNDARY '{' paramBaseList '}'          { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "BoundaryIds", $3);); }
    | PARAMINFO '{' '}'                       { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "ParameterInfo", nullptr);); }
    | PARAMINFO '{' paramBaseList '}'         { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "ParameterInfo", $3);); }
    | PARAMETERS '{' '}'                      { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "Parameters", nullptr);); }
    | PARAMETERS '{' paramBaseList '}'        { $$ = nullptr; GUARDED($$ = keywordBundle(ctx, "Parameters", $3);); }
    | '{' paramBaseList '}'                   { $$ = nullptr; GUARDED($$ = anonymousBundle(ctx, $2);); }
    ;

valueList
    : value                                   { $$.head = $$.tail = $1; }
    | valueList value                         { $$ = appendValue($1, $2); }
    ;

value
    : NUMBER                                  { $$ = nullptr; GUARDED($$ = new Value($1);); }
    | REAL                                    { $$ = nullptr; GUARDED($$ = new Value($1);); }
    | STRING                                  { $$ = nullptr; GUARDED($$ = newText(ctx, $1);); }
    ;

type
    : TYPE                                    { $$.dim = 1; $$.primType = $1; }
    | TYPE '[' NUMBER ']'                     { $$.dim = $3; $$.primType = $1; }
    ;

%%

namespace {

const char* symbolName(yysymbol_kind_t kind)
{
    // The names the messages use for the end of input and for an unknown token.
    if (kind == YYSYMBOL_YYEOF) return "$end";
    if (kind == YYSYMBOL_YYUNDEF) return "$undefined";
    return yysymbol_name(kind);
}

}  // namespace

// The reports below allocate: an exception must not leave the parser, which
// would then skip releasing the values on its stack.
static int yyreport_syntax_error(const yypcontext_t* yyctx, pelxamesh::ParseContext* ctx)
{
    if (ctx->failure || ctx->stopped) return 0;  // the parse stops for that, not for a syntax error
    yysymbol_kind_t expected[4];
    int n = yypcontext_expected_tokens(yyctx, expected, 4);
    GUARDED(
        ZnString message;
        message.printf("syntax error, unexpected %s", symbolName(yypcontext_token(yyctx)));
        for (int i = 0; i < n; ++i) {
            message += i == 0 ? ", expecting " : " or ";
            message += symbolName(expected[i]);
        }
        PelxaMesh::error(message.getString());
    );
    return 0;
}

void pxmerror(PXMLTYPE*, pelxamesh::ParseContext* ctx, const char* message)
{
    if (!ctx->failure && !ctx->stopped) GUARDED(PelxaMesh::error(message););
}

int pelxamesh::parseHeader(ParseContext& ctx)
{
    int result = pxmparse(&ctx);
    if (ctx.failure) std::rethrow_exception(ctx.failure);
    // A byte that the grammar takes for the end of the input may stand in
    // the middle of a damaged header; what follows it must not go unread.
    if (result == 0 && !ctx.stopped && !ctx.lexer->endedCleanly()) result = 1;
    return result;
}
