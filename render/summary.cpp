/*
 * Wraps the library's format and method names, giving "unknown" for a method the library cannot
 * name.
 */
#include "summary.h"

#include <pelxamesh/pelxamesh.h>

namespace render {

const char* formatName(int format)
{
    return PelxaMesh::formatName(format);
}

const char* methodName(int method)
{
    const char* name = PelxaMesh::methodName(method);
    return name ? name : "unknown";
}

}  // namespace render
