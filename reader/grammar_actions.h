// What the header grammar's rules do when they complete. Every function takes
// over the values passed to it (texts are blocks for free()) and releases or
// hands on each of them, also when it raises; a null value (left by an
// earlier failure) is accepted everywhere.
#ifndef PELXAMESH_READER_GRAMMAR_ACTIONS_H
#define PELXAMESH_READER_GRAMMAR_ACTIONS_H

#include "reader/grammar.hpp"

namespace pelxamesh {
namespace actions {

void declareData(ParseContext* ctx, char* location, PxmTypeSpec type, char* name, char* reference, char* codec,
                 unsigned codedSize);
void addTopBundle(ParseContext* ctx, VoParamBundle* list, const char* name);
void addParameters(ParseContext* ctx, VoParamBundle* list);
void addField(ParseContext* ctx, PelxaMesh::Field* field, PxmTypeSpec type, char* name);
PelxaMesh::Field* referenceField(ParseContext* ctx, char* reference, PelxaMesh::MethodId method);
// line: where the declaration starts, for its messages.
void addLocation(ParseContext* ctx, char* name, int nDim, const int* dims, int line);

VoParamBundle* newList(ParseContext* ctx, VoParamBase* first);
void appendEntry(ParseContext* ctx, VoParamBundle* list, VoParamBase* entry);
VoParamBase* typedParameter(ParseContext* ctx, char* name, PxmTypeSpec type, PxmValueList values);
VoParamBase* inferredParameter(ParseContext* ctx, char* name, PxmValueList values);
VoParamBase* namedBundle(ParseContext* ctx, char* name, VoParamBundle* list);
VoParamBase* bareName(ParseContext* ctx, char* name);
VoParamBase* keywordBundle(ParseContext* ctx, const char* name, VoParamBundle* list);
VoParamBase* anonymousBundle(ParseContext* ctx, VoParamBundle* list);
PxmValueList appendValue(PxmValueList list, Value* value);
Value* newText(ParseContext* ctx, char* text);

}  // namespace actions
}  // namespace pelxamesh

#endif
