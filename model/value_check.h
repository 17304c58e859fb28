// The checks of a declared parameter without building it.
#ifndef PELXAMESH_MODEL_VALUE_CHECK_H
#define PELXAMESH_MODEL_VALUE_CHECK_H

#include <pelxamesh/mesh.h>

namespace pelxamesh {

// Reports exactly what Value::createParam(list, name, type, n) would report,
// and capitalises name the same way, without making room for n items: for a
// declaration whose count the list cannot fill, which fails the read anyway.
void reportParamItems(const Value* list, char* name, ZnPrimType type, int n);

}  // namespace pelxamesh

#endif
