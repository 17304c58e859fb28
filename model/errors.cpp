/*
 * Keeps the parser's error state in statics that the whole program shares. The input name and line
 * number set during parsing appear in every message. error sends the message to the installed
 * handler, or to the log when there is none, and then sets parseError.
 */
#include <pelxamesh/mesh.h>

#include "model/parse_state.h"

namespace pelxamesh {
namespace detail {
const char* inputName = nullptr;
int lineNumber = 0;
}  // namespace detail
}  // namespace pelxamesh

void (*PelxaMesh::errorHandler)(const char*) = nullptr;
int PelxaMesh::parseError = 0;
PelxaMesh::Format PelxaMesh::format = PelxaMesh::Format(0);
int64_t PelxaMesh::currentFilePosition = 0;
int64_t PelxaMesh::recordFilePosition = 0;
unsigned short PelxaMesh::versionMajor = 0;
unsigned short PelxaMesh::versionMinor = 0;
PelxaMesh::Format PelxaMesh::defaultBinaryFormat = PelxaMesh::BINARY_NATIVE;
int64_t PelxaMesh::maxReadBytes = 0;
// The default spacing is 2 MiB, that is 2 << 20 = 2097152 bytes.
int64_t PelxaMesh::packedCheckpointSpacing = int64_t(2) << 20;

void PelxaMesh::error(const char* message)
{
    using namespace pelxamesh::detail;
    const char* input = inputName ? inputName : "no input";
    if (!message) message = "";
    if (errorHandler) {
        ZnString text;
        // With a handler the message gains the library's prefix and a newline; the log form
        // carries neither.
        text.printf("PelxaMesh: %s (%s, line %d)\n", message, input, lineNumber);
        errorHandler(text.getString());
    } else {
        ZnLogFile::theLogInstance().tracef(3, "PelxaMesh", "%s (%s, line %d)", message, input, lineNumber);
    }
    parseError = 1;
}

void PelxaMesh::setErrorHandler(void (*handler)(const char*))
{
    errorHandler = handler;
}
